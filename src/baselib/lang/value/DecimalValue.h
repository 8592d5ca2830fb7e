#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/value/NumberValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 20: a signed 64-bit number written as a decimal (1 to 9 bytes).
class DecimalValue final : public NumberValue<int64_t, VALUE_DECIMAL, codec::Decimal> {
 public:
  using NumberValue::NumberValue;
};

inline std::shared_ptr<DecimalValue> NewDecimalValue(int64_t v) {
  return std::make_shared<DecimalValue>(v);
}

}  // namespace korvex::baselib::lang::value
