#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/value/NumberValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 21: a signed 32-bit number, 4 bytes big-endian.
class IntValue final : public NumberValue<int32_t, VALUE_DECIMAL_INT, codec::Int> {
 public:
  using NumberValue::NumberValue;
};

inline std::shared_ptr<IntValue> NewIntValue(int32_t v) { return std::make_shared<IntValue>(v); }

}  // namespace korvex::baselib::lang::value
