#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/value/NumberValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 51: the 32-bit hash of a text, 4 bytes big-endian.
class TextHashValue final : public NumberValue<int32_t, VALUE_TEXT_HASH, codec::Int> {
 public:
  using NumberValue::NumberValue;
};

inline std::shared_ptr<TextHashValue> NewTextHashValue(int32_t v) {
  return std::make_shared<TextHashValue>(v);
}

}  // namespace korvex::baselib::lang::value
