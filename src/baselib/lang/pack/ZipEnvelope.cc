/*
 * Carries a batch of records to and from the wire and gzips or gunzips it on request. Status ties
 * the steps together: Compress sets it only after gzip has succeeded, and PlainRecords goes by it
 * to decide whether Records must be unzipped.
 */
#include "baselib/lang/pack/ZipEnvelope.h"

#include <optional>
#include <string>
#include <utility>

#include "baselib/util/compressutil/compressutil.h"

namespace korvex::baselib::lang::pack {

namespace compressutil = korvex::baselib::util::compressutil;

void ZipEnvelope::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  out.WriteByte(Status).WriteDecimal(RecordCount).WriteBlob(Records);
}

void ZipEnvelope::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  Status = in.ReadByte();
  RecordCount = in.ReadDecimal();
  Records = in.ReadBlob();
}

void ZipEnvelope::Compress(int64_t minSize) {
  if (Status == ZIPPED) return;
  // The limit itself counts as large enough: with minSize 100, 99 bytes stay plain and 100 are
  // zipped.
  if (static_cast<int64_t>(Records.size()) < minSize) return;
  std::optional<std::vector<uint8_t>> zipped = compressutil::DoZip(Records);
  if (!zipped) return;
  Records = std::move(*zipped);
  Status = ZIPPED;
}

std::optional<std::span<const uint8_t>> ZipEnvelope::PlainRecords(std::vector<uint8_t>* unzipped,
                                                                  std::string* err) const {
  // This span views Records itself, so it holds only while Records is left unchanged.
  if (Status != ZIPPED || Records.empty()) return Records;
  std::optional<std::vector<uint8_t>> plain = compressutil::UnZip(Records, err);
  if (!plain) return std::nullopt;
  *unzipped = std::move(*plain);
  // Here the span views the caller's buffer, which must outlive it.
  return *unzipped;
}

std::string ZipEnvelope::EnvelopeText(std::string_view name) const {
  return detail::LineText(
      {name, AbstractPack::ToString(), " records=", std::to_string(Records.size()), " bytes"});
}

}  // namespace korvex::baselib::lang::pack
