/*
 * Binds the shared sequence behaviour to a vector of floats, its type code and its codec, adding
 * nothing but the inherited constructors.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/value/SequenceValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 72: 16-bit count, then 4-byte IEEE elements.
class FloatArray final : public SequenceValue<std::vector<float>, ARRAY_FLOAT, codec::FloatArray> {
 public:
  using SequenceValue::SequenceValue;
};

inline std::shared_ptr<FloatArray> NewFloatArray(std::vector<float> v) {
  // Moved on, so a caller that passes a temporary pays for no element copy here.
  return std::make_shared<FloatArray>(std::move(v));
}

}  // namespace korvex::baselib::lang::value
