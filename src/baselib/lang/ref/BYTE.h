#pragma once

#include <cstdint>
#include <memory>

namespace korvex::baselib::lang::ref {

/// A byte passed by reference, so that a callee can set it for its caller.
struct BYTE {
  explicit BYTE(uint8_t value) : Value(value) {}
  int32_t HashCode() const { return Value; }
  bool Equals(const BYTE* o) const { return o != nullptr && o->Value == Value; }

  uint8_t Value;
};

inline std::shared_ptr<BYTE> NewBYTE(uint8_t value) { return std::make_shared<BYTE>(value); }

}  // namespace korvex::baselib::lang::ref
