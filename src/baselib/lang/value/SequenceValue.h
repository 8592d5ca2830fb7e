#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "baselib/lang/value/NumberValue.h"
#include "baselib/lang/value/Value.h"

namespace korvex::baselib::lang::value {

// Order of two elements: bytes unsigned, integers signed, texts by bytes; floats by ordinary
// ordering, a pair where either is not a number counting as equal.
template <class E>
int32_t ElementOrder(const E& a, const E& b) {
  if constexpr (std::is_same_v<E, std::string>) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else {
    return a < b ? -1 : (b < a ? 1 : 0);
  }
}

template <class E>
std::string ElementText(const E& e) {
  if constexpr (std::is_same_v<E, std::string>) {
    return e;
  } else {
    return NumberText(e);
  }
}

/// The kinds holding a sequence: BlobValue, IP4Value and the four arrays. `Codec` names the
/// body's reader and writer.
template <class Seq, uint8_t kCode, class Codec>
class SequenceValue : public Value {
 public:
  SequenceValue() = default;
  explicit SequenceValue(Seq v) : Val(std::move(v)) {}

  // Not reversed: at the first differing element this greater 1, smaller -1; no difference:
  // this length minus the other's.
  int32_t CompareTo(const Value* other) const override {
    if (other == nullptr) return 1;
    if (const int32_t k = CodeOrder(*other); k != 0) return k;
    const Seq& o = static_cast<const SequenceValue&>(*other).Val;
    const size_t n = std::min(Val.size(), o.size());
    for (size_t i = 0; i < n; ++i) {
      if (const int32_t c = ElementOrder(Val[i], o[i]); c != 0) return c;
    }
    const int64_t diff = static_cast<int64_t>(Val.size()) - static_cast<int64_t>(o.size());
    return static_cast<int32_t>(std::clamp<int64_t>(diff, INT32_MIN, INT32_MAX));
  }
  // Same length and every pair equal by the element order above.
  bool Equals(const Value* other) const override {
    if (other == nullptr || other->GetValueType() != kCode) return false;
    const Seq& o = static_cast<const SequenceValue&>(*other).Val;
    if (o.size() != Val.size()) return false;
    for (size_t i = 0; i < Val.size(); ++i) {
      if (ElementOrder(Val[i], o[i]) != 0) return false;
    }
    return true;
  }
  uint8_t GetValueType() const override { return kCode; }
  void Read(io::DataInputX& in) override { Val = Codec::Read(in); }
  void Write(io::DataOutputX& out) const override { Codec::Write(out, Val); }
  std::string ToString() const override {
    std::string s = "[";
    for (size_t i = 0; i < Val.size(); ++i) {
      if (i > 0) s += ' ';
      s += ElementText(Val[i]);
    }
    return s + "]";
  }

  Seq Val{};
};

namespace codec {
struct Blob {
  static std::vector<uint8_t> Read(io::DataInputX& in) { return in.ReadBlob(); }
  static void Write(io::DataOutputX& out, const std::vector<uint8_t>& v) { out.WriteBlob(v); }
};
struct IntArray {
  static std::vector<int32_t> Read(io::DataInputX& in) { return in.ReadIntArray(); }
  static void Write(io::DataOutputX& out, const std::vector<int32_t>& v) { out.WriteIntArray(v); }
};
struct LongArray {
  static std::vector<int64_t> Read(io::DataInputX& in) { return in.ReadLongArray(); }
  static void Write(io::DataOutputX& out, const std::vector<int64_t>& v) { out.WriteLongArray(v); }
};
struct FloatArray {
  static std::vector<float> Read(io::DataInputX& in) { return in.ReadFloatArray(); }
  static void Write(io::DataOutputX& out, const std::vector<float>& v) { out.WriteFloatArray(v); }
};
struct TextArray {
  static std::vector<std::string> Read(io::DataInputX& in) { return in.ReadTextArray(); }
  static void Write(io::DataOutputX& out, const std::vector<std::string>& v) {
    out.WriteTextArray(v);
  }
};
}  // namespace codec

}  // namespace korvex::baselib::lang::value
