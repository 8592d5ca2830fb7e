#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "baselib/lang/pack/TaggedPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/value/MapValue.h"

namespace korvex::baselib::lang::pack {

/// Type 0x1602: a tagged log record; the layout of TagCountPack with log fields for data.
class TagLogPack final : public TaggedPack {
 public:
  int16_t GetPackType() const override { return TAG_LOG; }

  void PutTagLong(std::string name, int64_t v) { Tags.PutLong(std::move(name), v); }
  /// As TagCountPack::Put, except that 16-bit and unsigned integers are stored as their text.
  template <class T>
  void Put(std::string name, T&& v) {
    Fields.Put(std::move(name), detail::ConvertPut<detail::PutRule::kLog>(std::forward<T>(v)));
  }
  std::string ToString() const;

  value::MapValue Fields;

 protected:
  value::MapValue& Body() override { return Fields; }
  const value::MapValue& Body() const override { return Fields; }
};

inline std::unique_ptr<TagLogPack> NewTagLogPack() { return std::make_unique<TagLogPack>(); }

}  // namespace korvex::baselib::lang::pack
