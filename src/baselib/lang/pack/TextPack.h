#pragma once

#include <cstdint>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/TextRec.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x0700: text dictionary records. Body: decimal record count, then each record.
class TextPack final : public AbstractPack {
 public:
  TextPack() { records.reserve(32); }

  int16_t GetPackType() const override { return PACK_TEXT; }
  void Write(io::DataOutputX& out) override;
  /// Replaces the records with those read.
  void Read(io::DataInputX& in) override;

  void AddText(TextRec rec) { records.push_back(std::move(rec)); }
  /// Into an empty pack the list is moved whole; otherwise appended in order.
  void AddTexts(std::vector<TextRec> recs);

  std::vector<TextRec> records;
};

}  // namespace korvex::baselib::lang::pack
