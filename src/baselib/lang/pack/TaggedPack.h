#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/DoubleValue.h"
#include "baselib/lang/value/FloatValue.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/lang/value/Value.h"

namespace korvex::baselib::lang::pack {

namespace value = korvex::baselib::lang::value;

namespace detail {

// How Put turns a plain number into a value: tag count packs keep 16-bit and unsigned numbers
// as decimals, tag log packs write them as text.
enum class PutRule { kCount, kLog };

template <class>
inline constexpr bool kUnsupported = false;

template <PutRule R, class T>
std::shared_ptr<value::Value> ConvertPut(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return value::NewTextValue("<nil>");
  } else if constexpr (std::is_convertible_v<T, std::shared_ptr<value::Value>>) {
    // A value object is stored as it is, never converted.
    std::shared_ptr<value::Value> p = std::forward<T>(v);
    return p != nullptr ? p : value::NewTextValue("<nil>");
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return value::NewTextValue(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, bool>) {
    return value::NewTextValue(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<D>) {
    constexpr bool decimal = std::is_signed_v<D>
                                 ? sizeof(D) >= 4 || (sizeof(D) == 2 && R == PutRule::kCount)
                                 : sizeof(D) >= 4 && R == PutRule::kCount;
    // Unsigned 64-bit numbers keep their bits: above 2^63 - 1 they turn negative.
    if constexpr (decimal)
      return value::NewDecimalValue(static_cast<int64_t>(v));
    else
      return value::NewTextValue(std::to_string(v));
  } else if constexpr (std::is_same_v<D, float>) {
    return value::NewFloatValue(v);
  } else if constexpr (std::is_same_v<D, double>) {
    return value::NewDoubleValue(v);
  } else {
    static_assert(kUnsupported<D>, "no value form for this type");
  }
}

// A numeric entry as a number (summaries give their average); anything else 0.
double ValueAsDouble(const value::Value* v);
int64_t ValueAsLong(const value::Value* v);

// The tag map alone as written on the wire: byte 80 and the map's body.
std::vector<uint8_t> TagBytes(const value::MapValue& tags);

// The tag hash as a decimal, then the tags. A hash of 0 over tags that are not empty is
// computed first, over exactly the bytes that follow it, and kept in `tagHash`.
void WriteHashedTags(io::DataOutputX& out, const value::MapValue& tags, int64_t& tagHash);

// A value that must be a map (type code 80), read into `map` in place of its entries.
void ReadMapStrict(io::DataInputX& in, value::MapValue& map);

}  // namespace detail

/// What TagCountPack and TagLogPack share. Body after the header: version byte 0, Category
/// (text), tag hash (decimal), Tags (byte 80 and map body), the data or field map (the same).
/// Once computed or read, the tag hash stays: later tag changes and Clear keep it.
class TaggedPack : public AbstractPack {
 public:
  void Write(io::DataOutputX& out) override;
  /// Either map in a form other than a map is a decode failure.
  void Read(io::DataInputX& in) override;

  void PutTag(std::string name, std::string v) { Tags.PutString(std::move(name), std::move(v)); }
  /// The text of a TextValue tag, else "".
  std::string GetTag(std::string_view name) const { return Tags.GetString(name); }

  /// The entry, or null when absent.
  std::shared_ptr<value::Value> Get(std::string_view name) const { return Body().Get(name); }
  double GetFloat(std::string_view name) const;
  int64_t GetLong(std::string_view name) const;
  bool IsEmpty() const { return Body().IsEmpty(); }
  int64_t Size() const { return Body().Size(); }
  /// Removes the entries only; category, tags and tag hash stay.
  void Clear() { Body().Clear(); }

  std::string Category;
  value::MapValue Tags;

 protected:
  // The data map of a tag count pack, the field map of a tag log pack.
  virtual value::MapValue& Body() = 0;
  virtual const value::MapValue& Body() const = 0;

  int64_t tag_hash_ = 0;  // 0: not computed yet
};

}  // namespace korvex::baselib::lang::pack
