#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "baselib/lang/pack/TaggedPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/value/MapValue.h"

namespace korvex::baselib::lang::pack {

/// Type 0x1601: one sample of a tagged series: category, tags with their 64-bit hash, data.
class TagCountPack final : public TaggedPack {
 public:
  int16_t GetPackType() const override { return TAG_COUNT; }

  /// 0 until the first Write computes it over the tags, unless a Read set it.
  int64_t GetTagHash() const { return tag_hash_; }
  /// Values are stored as they are; texts as TextValue; integers of 16 bits and more as
  /// DecimalValue (unsigned 64-bit keep their bits); float and double as FloatValue and
  /// DoubleValue; null as the text "<nil>"; booleans and 8-bit integers as their text.
  template <class T>
  void Put(std::string name, T&& v) {
    Data.Put(std::move(name), detail::ConvertPut<detail::PutRule::kCount>(std::forward<T>(v)));
  }
  std::string ToString() const;

  value::MapValue Data;

 protected:
  value::MapValue& Body() override { return Data; }
  const value::MapValue& Body() const override { return Data; }
};

inline std::unique_ptr<TagCountPack> NewTagCountPack() { return std::make_unique<TagCountPack>(); }

}  // namespace korvex::baselib::lang::pack
