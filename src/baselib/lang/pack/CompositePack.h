#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x1700: a list of packs. Body: the count as int16, then each pack with its type code.
class CompositePack final : public AbstractPack {
 public:
  /// Composite packs read from outside nest at most this deep.
  static constexpr int MAX_DEPTH = 8;

  int16_t GetPackType() const override { return PACK_COMPOSITE; }
  /// At most 32767 packs are written, the first ones, so the count matches them.
  void Write(io::DataOutputX& out) override;
  /// Appends the packs read to Packs; composites nested deeper than MAX_DEPTH raise
  /// korvex::Error.
  void Read(io::DataInputX& in) override;

  std::vector<std::unique_ptr<Pack>> Packs;
};

}  // namespace korvex::baselib::lang::pack
