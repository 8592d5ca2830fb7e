#pragma once

#include <cstdint>
#include <string>

#include "baselib/lang/value/Value.h"

namespace korvex::baselib::lang::value {

/// Type code 0, no body. One shared instance: NULL_VALUE() of value.h.
class NullValue final : public Value {
 public:
  // Equal to another null; greater than everything else, absent included.
  int32_t CompareTo(const Value* other) const override {
    return other != nullptr && other->GetValueType() == 0 ? 0 : 1;
  }
  bool Equals(const Value* other) const override {
    return other != nullptr && other->GetValueType() == 0;
  }
  uint8_t GetValueType() const override { return 0; }
  void Read(io::DataInputX&) override {}
  void Write(io::DataOutputX&) const override {}
  std::string ToString() const override { return "null"; }
};

}  // namespace korvex::baselib::lang::value
