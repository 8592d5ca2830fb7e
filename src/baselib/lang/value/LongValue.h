#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/value/NumberValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 22: a signed 64-bit number, 8 bytes big-endian.
class LongValue final : public NumberValue<int64_t, VALUE_DECIMAL_LONG, codec::Long> {
 public:
  using NumberValue::NumberValue;
};

inline std::shared_ptr<LongValue> NewLongValue(int64_t v) { return std::make_shared<LongValue>(v); }

}  // namespace korvex::baselib::lang::value
