#include "baselib/lang/pack/OpenMetricPack.h"

#include "baselib/util/compressutil/compressutil.h"

namespace korvex::baselib::lang::pack::detail {

namespace compressutil = korvex::baselib::util::compressutil;

namespace {
// Blocks up to this size go plain: gzip's own framing would outweigh the gain.
constexpr size_t ZIP_THRESHOLD = 100;
}  // namespace

void CompressBlock(std::vector<uint8_t>* block, uint8_t* zip) {
  *zip = 0;
  if (block->size() <= ZIP_THRESHOLD) return;
  // Made for every export request the receiver takes: the fastest level keeps the conversion
  // cheap, and the repeated names and labels still shrink several times over.
  if (auto z = compressutil::DoZipFast(*block)) {
    *block = std::move(*z);
    *zip = 1;
  }
}

std::optional<std::vector<uint8_t>> Unzipped(std::span<const uint8_t> bytes, uint8_t zip) {
  if (zip != 1) return std::nullopt;
  return compressutil::UnZip(bytes);
}

std::string OpenPackText(std::string_view name, uint8_t zip, size_t length) {
  return "pack:" + std::string(name) + "zip:" + std::to_string(zip) + "bytes" +
         std::to_string(length);
}

}  // namespace korvex::baselib::lang::pack::detail
