#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/value/SummaryValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 46: sum, count, minimum and maximum, 28 bytes; every field starts at 0.
class LongSummary final : public BasicSummary<int64_t, VALUE_LONG_SUMMARY> {};

inline std::shared_ptr<LongSummary> NewLongSummary() { return std::make_shared<LongSummary>(); }

}  // namespace korvex::baselib::lang::value
