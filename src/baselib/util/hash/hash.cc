#include "baselib/util/hash/hash.h"

#include <array>
#include <bit>
#include <cstring>

namespace korvex::baselib::util::hash {

namespace {

// Slices of the table for eight bytes a step: slice k is the effect of a byte followed by k zero
// bytes, so the result is the byte loop's, bit for bit.
using Slices = std::array<std::array<uint32_t, 256>, 8>;
constexpr Slices MakeSlices() {
  Slices s{};
  for (size_t i = 0; i < 256; ++i) s[0][i] = static_cast<uint32_t>(table[i]);
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) s[k][i] = (s[k - 1][i] >> 8) ^ s[0][s[k - 1][i] & 0xFF];
  }
  return s;
}
constexpr Slices slices = MakeSlices();

inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  const size_t whole = n;
  uint32_t crc = 0xFFFFFFFFu;
  for (; n >= 8; p += 8, n -= 8) {
    const uint32_t a = crc ^ LoadLE32(p);
    const uint32_t b = LoadLE32(p + 4);
    crc = slices[7][a & 0xFF] ^ slices[6][(a >> 8) & 0xFF] ^ slices[5][(a >> 16) & 0xFF] ^
          slices[4][a >> 24] ^ slices[3][b & 0xFF] ^ slices[2][(b >> 8) & 0xFF] ^
          slices[1][(b >> 16) & 0xFF] ^ slices[0][b >> 24];
  }
  // The last r < 8 bytes in one step, as the loop's step for r bytes: byte i, followed by r-1-i
  // bytes, goes through slice r-1-i, and what of crc lies past those bytes is shifted down.
  // Keys are mostly short, so this step is often all there is.
  if (n > 0) {
    uint64_t tail = 0;
    if (whole >= 8) {
      // One load of the last eight bytes, those already taken shifted out.
      tail = LoadLE64(p + n - 8) >> (8 * (8 - n));
    } else {
      for (size_t i = 0; i < n; ++i) tail |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    const uint64_t x = tail ^ crc;
    uint32_t next = n >= 4 ? 0 : crc >> (8 * n);
    for (size_t i = 0; i < n; ++i) next ^= slices[n - 1 - i][(x >> (8 * i)) & 0xFF];
    crc = next;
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
