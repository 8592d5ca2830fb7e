#pragma once

#include <memory>
#include <string>

#include "baselib/lang/value/Value.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 10: one byte, 1 for true; any other byte reads as false.
class BoolValue final : public Value {
 public:
  BoolValue() = default;
  explicit BoolValue(bool v) : Val(v) {}

  // Equal 0; this false and other true -1; this true and other false 1.
  int32_t CompareTo(const Value* other) const override {
    if (other == nullptr) return 1;
    if (const int32_t k = CodeOrder(*other); k != 0) return k;
    const bool o = static_cast<const BoolValue&>(*other).Val;
    return Val == o ? 0 : (Val ? 1 : -1);
  }
  bool Equals(const Value* other) const override {
    return other != nullptr && other->GetValueType() == VALUE_BOOLEAN &&
           static_cast<const BoolValue&>(*other).Val == Val;
  }
  uint8_t GetValueType() const override { return VALUE_BOOLEAN; }
  void Read(io::DataInputX& in) override { Val = in.ReadBool(); }
  void Write(io::DataOutputX& out) const override { out.WriteBool(Val); }
  std::string ToString() const override { return Val ? "true" : "false"; }

  bool Val = false;
};

inline std::shared_ptr<BoolValue> NewBoolValue(bool v) { return std::make_shared<BoolValue>(v); }

}  // namespace korvex::baselib::lang::value
