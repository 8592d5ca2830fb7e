/*
 * Ties the common sequence code to a vector of signed 32-bit integers, with the type code and
 * codec that go with it.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/value/SequenceValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 71: 16-bit count, then 4-byte elements.
class IntArray final : public SequenceValue<std::vector<int32_t>, ARRAY_INT, codec::IntArray> {
 public:
  using SequenceValue::SequenceValue;
};

inline std::shared_ptr<IntArray> NewIntArray(std::vector<int32_t> v) {
  // The by-value parameter is moved, so its elements are not copied again.
  return std::make_shared<IntArray>(std::move(v));
}

}  // namespace korvex::baselib::lang::value
