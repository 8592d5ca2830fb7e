#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/value/NumberValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 40: a 64-bit float, its 8 IEEE bytes.
class DoubleValue final : public NumberValue<double, VALUE_DOUBLE, codec::Double> {
 public:
  using NumberValue::NumberValue;
};

inline std::shared_ptr<DoubleValue> NewDoubleValue(double v) {
  return std::make_shared<DoubleValue>(v);
}

}  // namespace korvex::baselib::lang::value
