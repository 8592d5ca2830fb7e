#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <type_traits>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/value/Value.h"

namespace korvex::baselib::lang::value {

/// Shortest decimal text of a number (floats round-trip).
template <class T>
std::string NumberText(T v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

/// The kinds holding one number: DecimalValue, IntValue, LongValue, TextHashValue, FloatValue,
/// DoubleValue. `Codec` names the body's reader and writer.
template <class T, uint8_t kCode, class Codec>
class NumberValue : public Value {
 public:
  NumberValue() = default;
  explicit NumberValue(T v) : Val(v) {}

  // Reversed: the larger value sorts first. Equal 0, this smaller 1, otherwise -1 (also when
  // either float is not a number).
  int32_t CompareTo(const Value* other) const override {
    if (other == nullptr) return 1;
    if (const int32_t k = CodeOrder(*other); k != 0) return k;
    const T o = static_cast<const NumberValue&>(*other).Val;
    if (Val == o) return 0;
    return Val < o ? 1 : -1;
  }
  // Floats: a NaN equals nothing, 0 equals -0.
  bool Equals(const Value* other) const override {
    return other != nullptr && other->GetValueType() == kCode &&
           static_cast<const NumberValue&>(*other).Val == Val;
  }
  uint8_t GetValueType() const override { return kCode; }
  void Read(io::DataInputX& in) override { Val = static_cast<T>(Codec::Read(in)); }
  void Write(io::DataOutputX& out) const override { Codec::Write(out, Val); }
  std::string ToString() const override { return NumberText(Val); }

  T Val{};
};

namespace codec {
struct Decimal {
  static int64_t Read(io::DataInputX& in) { return in.ReadDecimal(); }
  static void Write(io::DataOutputX& out, int64_t v) { out.WriteDecimal(v); }
};
struct Int {
  static int32_t Read(io::DataInputX& in) { return in.ReadInt(); }
  static void Write(io::DataOutputX& out, int32_t v) { out.WriteInt(v); }
};
struct Long {
  static int64_t Read(io::DataInputX& in) { return in.ReadLong(); }
  static void Write(io::DataOutputX& out, int64_t v) { out.WriteLong(v); }
};
struct Float {
  static float Read(io::DataInputX& in) { return in.ReadFloat(); }
  static void Write(io::DataOutputX& out, float v) { out.WriteFloat(v); }
};
struct Double {
  static double Read(io::DataInputX& in) { return in.ReadDouble(); }
  static void Write(io::DataOutputX& out, double v) { out.WriteDouble(v); }
};
}  // namespace codec

}  // namespace korvex::baselib::lang::value
