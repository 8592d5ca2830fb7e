#pragma once

#include <cstdint>
#include <memory>

namespace korvex::baselib::lang::ref {

/// An integer passed by reference, so that a callee can set it for its caller.
struct INT {
  explicit INT(int64_t value) : Value(value) {}
  // The low 32 bits.
  int32_t HashCode() const { return static_cast<int32_t>(Value); }
  bool Equals(const INT* o) const { return o != nullptr && o->Value == Value; }

  int64_t Value;
};

inline std::shared_ptr<INT> NewINT(int64_t value) { return std::make_shared<INT>(value); }

}  // namespace korvex::baselib::lang::ref
