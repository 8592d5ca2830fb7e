#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/value/SummaryValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 45: sum, count, minimum and maximum, 28 bytes; every field starts at 0.
class DoubleSummary final : public BasicSummary<double, VALUE_DOUBLE_SUMMARY> {};

inline std::shared_ptr<DoubleSummary> NewDoubleSummary() {
  return std::make_shared<DoubleSummary>();
}

}  // namespace korvex::baselib::lang::value
