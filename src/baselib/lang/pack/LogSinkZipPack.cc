/*
 * Stores log-sink record bytes in an envelope and takes the packs out again. Status tells whether
 * Records holds a gzip stream, so SetRecords settles it before it calls Compress.
 */
#include "baselib/lang/pack/LogSinkZipPack.h"

#include <optional>
#include <utility>

namespace korvex::baselib::lang::pack {

namespace {
// No pack type code begins with these bytes, so plain records never look like a gzip stream.
bool IsGzip(std::span<const uint8_t> b) { return b.size() >= 2 && b[0] == 0x1F && b[1] == 0x8B; }
}  // namespace

void LogSinkZipPack::SetRecords(std::vector<uint8_t> bytes, int64_t minSize) {
  // A reused envelope may still say ZIPPED when the new bytes are plain, so the bytes are checked
  // too, before they are moved away.
  if (Status != ZIPPED || !IsGzip(bytes)) Status = UN_ZIPPED;
  Records = std::move(bytes);
  Compress(minSize);
}

std::vector<std::unique_ptr<LogSinkPack>> LogSinkZipPack::GetRecords(std::string* err) const {
  // This buffer is declared out here because the plain view may point into it until ReadRecords is
  // done.
  std::vector<uint8_t> unzipped;
  std::string cause;
  std::optional<std::span<const uint8_t>> plain = PlainRecords(&unzipped, &cause);
  std::vector<std::unique_ptr<LogSinkPack>> packs;
  if (!plain) {
    if (err != nullptr) *err = std::move(cause);
    return packs;
  }
  ReadRecords(*plain, [&](std::unique_ptr<Pack> p) {
    if (p->GetPackType() != PACK_LOGSINK) return;
    // The type test above makes the cast valid, and release passes ownership to the new pointer in
    // the list.
    packs.emplace_back(static_cast<LogSinkPack*>(p.release()));
  });
  return packs;
}

}  // namespace korvex::baselib::lang::pack
