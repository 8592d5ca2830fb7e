#pragma once

#include <cstdint>
#include <memory>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/value/IntMapValue.h"
#include "baselib/util/hmap/StringIntLinkedMap.h"

namespace korvex::baselib::lang::pack {

/// Type 0x1600: built only when decoding. Body: the format mark 0, IsProjectWide as one byte,
/// the header table (decimal count, then text key and int32 value each), then Value with its
/// type code 81.
class ExtensionPack final : public AbstractPack {
 public:
  int16_t GetPackType() const override { return PACK_EXTENSION; }
  void Write(io::DataOutputX& out) override;
  /// A value of another type than an int-keyed map raises korvex::Error.
  void Read(io::DataInputX& in) override;

  bool IsProjectWide = false;
  korvex::baselib::util::hmap::StringIntLinkedMap Header;
  std::shared_ptr<korvex::baselib::lang::value::IntMapValue> Value =
      std::make_shared<korvex::baselib::lang::value::IntMapValue>();
};

inline std::unique_ptr<ExtensionPack> NewExtensionPack() {
  return std::make_unique<ExtensionPack>();
}

}  // namespace korvex::baselib::lang::pack
