/*
 * Applies the generic sequence handling to a vector of signed 64-bit integers under its own type
 * code and codec.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/value/SequenceValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 74: 16-bit count, then 8-byte elements.
class LongArray final : public SequenceValue<std::vector<int64_t>, ARRAY_LONG, codec::LongArray> {
 public:
  using SequenceValue::SequenceValue;
};

inline std::shared_ptr<LongArray> NewLongArray(std::vector<int64_t> v) {
  // Moving hands over the vector's buffer instead of duplicating the elements.
  return std::make_shared<LongArray>(std::move(v));
}

}  // namespace korvex::baselib::lang::value
