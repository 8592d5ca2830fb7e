#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/value/NumberValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 30: a 32-bit float, its 4 IEEE bytes.
class FloatValue final : public NumberValue<float, VALUE_FLOAT, codec::Float> {
 public:
  using NumberValue::NumberValue;
};

inline std::shared_ptr<FloatValue> NewFloatValue(float v) {
  return std::make_shared<FloatValue>(v);
}

}  // namespace korvex::baselib::lang::value
