/*
 * Turns an extension pack into bytes and back. Write and Read go through the same steps in the
 * same order: base header, mark byte, project-wide flag, counted table of text keys and int32
 * values, then one value. A change to one needs the same change in the other.
 */
#include "baselib/lang/pack/ExtensionPack.h"

#include <string>
#include <utility>
#include <vector>

#include "baselib/lang/value/value.h"
#include "error/Error.h"

namespace korvex::baselib::lang::pack {

namespace value = korvex::baselib::lang::value;

namespace {
// A header entry is at least an empty text (one byte) and an int32.
constexpr int64_t MIN_HEADER_ENTRY = 5;
}  // namespace

void ExtensionPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteByte(0).WriteBool(IsProjectWide);
  // The entries are listed first because the count goes out ahead of them and has to match the
  // number written.
  std::vector<std::pair<std::string, int32_t>> header;
  for (auto it = Header.Entries(); it.HasMoreElements();) {
    const auto e = it.NextElement().Get();
    header.emplace_back(e->GetKey(), e->GetValue());
  }
  out.WriteDecimal(std::ssize(header));
  for (const auto& [k, v] : header) out.WriteText(k).WriteInt(v);
  if (Value != nullptr) {
    value::WriteValue(out, *Value);
  } else {
    // A null Value goes out as an empty int map, so Read still finds the type it demands.
    value::WriteValue(out, value::IntMapValue());
  }
}

void ExtensionPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  (void)in.ReadByte();
  IsProjectWide = in.ReadBool();
  const int64_t n = in.CheckedCount(in.ReadDecimal(), MIN_HEADER_ENTRY);
  for (int64_t i = 0; i < n; ++i) {
    std::string k = in.ReadText();
    (void)Header.Put(std::move(k), in.ReadInt());
  }
  std::shared_ptr<value::Value> v = value::ReadValue(in);
  if (v->GetValueType() != value::INT_VALUE_MAP) {
    throw Error("extension pack value is not an int map: " + std::to_string(v->GetValueType()));
  }
  // The pointer cast does no check of its own; the type test above makes it valid.
  Value = std::static_pointer_cast<value::IntMapValue>(std::move(v));
}

}  // namespace korvex::baselib::lang::pack
