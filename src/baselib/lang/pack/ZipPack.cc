/*
 * Turns a list of packs into one plain block of records and such a block back into packs.
 */
#include "baselib/lang/pack/ZipPack.h"

#include <optional>
#include <utility>

#include "error/Error.h"

namespace korvex::baselib::lang::pack {

ZipPack& ZipPack::SetRecords(std::span<const std::unique_ptr<Pack>> packs) {
  io::DataOutputX out;
  // WritePack puts the type code before each body; ReadPack needs it to choose the class.
  for (const std::unique_ptr<Pack>& p : packs) WritePack(out, *p);
  Records = out.TakeByteArray();
  RecordCount = static_cast<int64_t>(packs.size());
  // Plain bytes never stay under the compressed flag of an envelope that is used again.
  Status = UN_ZIPPED;
  return *this;
}

std::vector<std::unique_ptr<Pack>> ZipPack::GetRecords() const {
  std::vector<uint8_t> unzipped;
  std::string err;
  // The span may view `unzipped`, so that buffer has to live until ReadRecords is done.
  std::optional<std::span<const uint8_t>> plain = PlainRecords(&unzipped, &err);
  if (!plain) throw Error("zip pack records: " + err);
  std::vector<std::unique_ptr<Pack>> packs;
  ReadRecords(*plain, [&](std::unique_ptr<Pack> p) { packs.push_back(std::move(p)); });
  return packs;
}

}  // namespace korvex::baselib::lang::pack
