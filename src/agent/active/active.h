#pragma once

#include <memory>

#include "baselib/lang/value/MapValue.h"

namespace korvex::agent::active {

/// The active transactions as 18 parallel lists, one row per transaction. This build has no
/// transaction intake, so every list is empty.
std::shared_ptr<korvex::baselib::lang::value::MapValue> GetActiveTxList();

}  // namespace korvex::agent::active
