#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "baselib/lang/value/Value.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 50: a text as a blob of its bytes.
class TextValue final : public Value {
 public:
  TextValue() = default;
  explicit TextValue(std::string v) : Val(std::move(v)) {}
  // The text copied once, straight from a view (of a reader's buffer).
  TextValue(std::in_place_t, std::string_view v) : Val(v) {}

  // Reversed byte order, like the numbers: equal 0, this before the other 1, after -1.
  int32_t CompareTo(const Value* other) const override {
    if (other == nullptr) return 1;
    if (const int32_t k = CodeOrder(*other); k != 0) return k;
    const int c = Val.compare(static_cast<const TextValue&>(*other).Val);
    return c == 0 ? 0 : (c < 0 ? 1 : -1);
  }
  bool Equals(const Value* other) const override {
    return other != nullptr && other->GetValueType() == VALUE_TEXT &&
           static_cast<const TextValue&>(*other).Val == Val;
  }
  uint8_t GetValueType() const override { return VALUE_TEXT; }
  // Copied straight from the input into the text, with no text between.
  void Read(io::DataInputX& in) override { Val.assign(in.ReadTextView()); }
  void Write(io::DataOutputX& out) const override { out.WriteText(Val); }
  std::string ToString() const override { return Val; }

  std::string Val;
};

inline std::shared_ptr<TextValue> NewTextValue(std::string v) {
  return std::make_shared<TextValue>(std::move(v));
}

}  // namespace korvex::baselib::lang::value
