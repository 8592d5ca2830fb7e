#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "baselib/lang/pack/ZipEnvelope.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x170b: the envelope in which the agent batches packs for the collector.
class ZipPack final : public ZipEnvelope {
 public:
  int16_t GetPackType() const override { return PACK_ZIP; }

  /// The packs written back to back as plain records (Status 0); Compress may follow.
  ZipPack& SetRecords(std::span<const std::unique_ptr<Pack>> packs);
  /// The packs of Records in order, each with the envelope's Pcode, Oid, Okind and Onode and its
  /// own time. Compressed records are gunzipped first; a stream that cannot be, a short record
  /// or an unknown code raises korvex::Error.
  std::vector<std::unique_ptr<Pack>> GetRecords() const;
  std::string ToString() const { return EnvelopeText("ZipPack "); }
};

}  // namespace korvex::baselib::lang::pack
