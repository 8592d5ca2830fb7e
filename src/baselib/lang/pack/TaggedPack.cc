/*
 * Writes and reads the layout shared by packs with a category, hashed tags and one map of values,
 * and turns those values into numbers. Write emits the header, a zero byte, the category, the tag
 * hash, the tags and then the map that Body() supplies; Read takes them in the same order and
 * replaces the stored hash. GetFloat and GetLong look names up in that same map.
 */
#include "baselib/lang/pack/TaggedPack.h"

#include "baselib/lang/value/IntValue.h"
#include "baselib/lang/value/LongValue.h"
#include "baselib/lang/value/SummaryValue.h"
#include "baselib/lang/value/value.h"
#include "baselib/util/hash/hash.h"
#include "error/Error.h"

namespace korvex::baselib::lang::pack {

namespace detail {

namespace {
// The cast is unchecked, so the caller must have matched the value's type code to Kind first.
template <class Kind>
auto Num(const value::Value* v) {
  return static_cast<const Kind*>(v)->Val;
}
}  // namespace

// Null and types without a numeric reading, such as text, give 0, so a caller cannot tell them
// from a real zero.
double ValueAsDouble(const value::Value* v) {
  if (v == nullptr) return 0;
  switch (v->GetValueType()) {
    case value::VALUE_DECIMAL:
      return static_cast<double>(Num<value::DecimalValue>(v));
    case value::VALUE_DECIMAL_INT:
      return Num<value::IntValue>(v);
    case value::VALUE_DECIMAL_LONG:
      return static_cast<double>(Num<value::LongValue>(v));
    case value::VALUE_FLOAT:
      return Num<value::FloatValue>(v);
    case value::VALUE_DOUBLE:
      return Num<value::DoubleValue>(v);
    case value::VALUE_DOUBLE_SUMMARY:
    case value::VALUE_LONG_SUMMARY:
      // A summary holds no single figure, so its average stands for it.
      return static_cast<const value::SummaryValue*>(v)->DoubleAvg();
    default:
      return 0;
  }
}

int64_t ValueAsLong(const value::Value* v) {
  if (v == nullptr) return 0;
  switch (v->GetValueType()) {
    case value::VALUE_DECIMAL:
      return Num<value::DecimalValue>(v);
    case value::VALUE_DECIMAL_INT:
      return Num<value::IntValue>(v);
    case value::VALUE_DECIMAL_LONG:
      return Num<value::LongValue>(v);
    // Toward zero; out of range saturates instead of being undefined.
    case value::VALUE_FLOAT:
      return value::TruncToInt64(Num<value::FloatValue>(v));
    case value::VALUE_DOUBLE:
      return value::TruncToInt64(Num<value::DoubleValue>(v));
    case value::VALUE_DOUBLE_SUMMARY:
    case value::VALUE_LONG_SUMMARY:
      return static_cast<const value::SummaryValue*>(v)->LongAvg();
    default:
      return 0;
  }
}

std::vector<uint8_t> TagBytes(const value::MapValue& tags) {
  io::DataOutputX out;
  value::WriteMapValue(out, tags);
  return out.TakeByteArray();
}

// A hash of 0 means not yet computed. The tags are then serialized once, and the same bytes are
// hashed and written, so the two agree. The result is kept through tagHash, and a nonzero hash,
// such as one set by Read, goes out unchanged. Empty tags keep 0.
void WriteHashedTags(io::DataOutputX& out, const value::MapValue& tags, int64_t& tagHash) {
  if (tagHash == 0 && !tags.IsEmpty()) {
    const std::vector<uint8_t> bytes = TagBytes(tags);
    tagHash = korvex::baselib::util::hash::Hash64(bytes);
    out.WriteDecimal(tagHash).WriteBytes(bytes);
    return;
  }
  out.WriteDecimal(tagHash);
  value::WriteMapValue(out, tags);
}

void ReadMapStrict(io::DataInputX& in, value::MapValue& map) {
  const uint8_t code = in.ReadByte();
  if (code != value::VALUE_MAP) {
    throw Error("tagged pack: value type " + std::to_string(code) + " where a map belongs");
  }
  // Clearing waits for the type check, so a wrong code raises with the old entries still in place.
  map.Clear();
  map.Read(in);
}

}  // namespace detail

void TaggedPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteByte(0).WriteText(Category);
  detail::WriteHashedTags(out, Tags, tag_hash_);
  value::WriteMapValue(out, Body());
}

void TaggedPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  (void)in.ReadByte();  // version
  Category = in.ReadText();
  tag_hash_ = in.ReadDecimal();
  detail::ReadMapStrict(in, Tags);
  detail::ReadMapStrict(in, Body());
}

double TaggedPack::GetFloat(std::string_view name) const {
  return detail::ValueAsDouble(Body().Get(name).get());
}

int64_t TaggedPack::GetLong(std::string_view name) const {
  return detail::ValueAsLong(Body().Get(name).get());
}

}  // namespace korvex::baselib::lang::pack
