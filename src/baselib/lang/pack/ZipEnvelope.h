#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

/// What ZipPack and LogSinkZipPack share: packs written back to back with WritePack, optionally
/// as one gzip stream. Body: Status (1 byte), RecordCount (decimal), Records (blob).
class ZipEnvelope : public AbstractPack {
 public:
  void Write(io::DataOutputX& out) override;
  /// Takes Status as it comes.
  void Read(io::DataInputX& in) override;

  /// Compresses Records in place from `minSize` bytes on. Records already compressed (Status 1)
  /// stay as they are, so applying it twice compresses once. When gzip fails the records stay
  /// plain under Status 0.
  void Compress(int64_t minSize);

  /// What the records carry, summed by whoever batched them; never written. An envelope whose
  /// batcher left it empty counts as one pack.
  Contents Carries() const override { return Holds == Contents{} ? Contents{.packs = 1} : Holds; }

  std::vector<uint8_t> Records;
  int64_t RecordCount = 0;
  uint8_t Status = UN_ZIPPED;
  Contents Holds;

 protected:
  // The plain record bytes: Records itself, or its gunzipped form kept in `*unzipped`. None, with
  // the cause in `*err`, when the stream cannot be decompressed.
  std::optional<std::span<const uint8_t>> PlainRecords(std::vector<uint8_t>* unzipped,
                                                       std::string* err) const;
  // RecordCount packs read from `plain`, each passed to `take` after it has received the
  // envelope's identity (not its time). A short record or an unknown code raises.
  template <class Take>
  void ReadRecords(std::span<const uint8_t> plain, Take take) const;
  // The debug text "<name> <header> records= <n> bytes".
  std::string EnvelopeText(std::string_view name) const;
};

template <class Take>
void ZipEnvelope::ReadRecords(std::span<const uint8_t> plain, Take take) const {
  if (plain.empty()) return;
  io::DataInputX in(plain);
  // A pack takes at least its type code.
  const int64_t n = in.CheckedCount(RecordCount, 2);
  for (int64_t i = 0; i < n; i++) {
    std::unique_ptr<Pack> p = ReadPack(in);
    p->SetPCODE(Pcode);
    p->SetOID(Oid);
    p->SetOKIND(Okind);
    p->SetONODE(Onode);
    take(std::move(p));
  }
}

}  // namespace korvex::baselib::lang::pack
