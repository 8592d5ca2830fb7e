#include "baselib/util/hash/hash.h"

namespace korvex::baselib::util::hash {

namespace {

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc = (crc >> 8) ^ static_cast<uint32_t>(table[(crc ^ p[i]) & 0xFF]);
  }
  return ~crc;
}

uint64_t Crc64(const uint8_t* p, size_t n) {
  uint64_t r = ~uint64_t{0};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t entry = table[(r ^ p[i]) & 0xFF];
    // The entry's low 32 bits sign-extended: entries at or above 2^31 bring ones into the top half.
    const auto s = static_cast<uint64_t>(
        static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(entry))));
    r = (r >> 8) ^ s;
  }
  return ~r;
}

}  // namespace

int32_t Hash(std::span<const uint8_t> bytes) {
  return static_cast<int32_t>(Crc32(bytes.data(), bytes.size()));
}

int32_t HashStr(std::string_view text) {
  return static_cast<int32_t>(Crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

int64_t Hash64(std::span<const uint8_t> bytes) {
  return static_cast<int64_t>(Crc64(bytes.data(), bytes.size()));
}

int64_t Hash64Str(std::string_view text) {
  return static_cast<int64_t>(Crc64(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace korvex::baselib::util::hash
