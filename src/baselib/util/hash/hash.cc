#include "baselib/util/hash/hash.h"

#include <array>
#include <bit>
#include <cstring>

#include "baselib/util/cpu/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvex::baselib::util::hash {

namespace cpu = korvex::baselib::util::cpu;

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

// The register after the eight bytes at p.
inline uint32_t Step8(uint32_t crc, const uint8_t* p) {
  const uint32_t a = crc ^ LoadLE32(p);
  const uint32_t b = LoadLE32(p + 4);
  return slices[7][a & 0xFF] ^ slices[6][(a >> 8) & 0xFF] ^ slices[5][(a >> 16) & 0xFF] ^
         slices[4][a >> 24] ^ slices[3][b & 0xFF] ^ slices[2][(b >> 8) & 0xFF] ^
         slices[1][(b >> 16) & 0xFF] ^ slices[0][b >> 24];
}

#if defined(__x86_64__)
// CRC-32 of the n (at least 4) bytes at p: all but the last 16 or fewer by the tables, those by
// carry-less multiplication: the bytes, the register added into their first four, stand at the top
// of a 16-byte block whose leading zeros leave a zero register as it is; the block is folded to 64
// bits, then to 32, and reduced (Barrett). The constants are powers of x modulo the polynomial,
// bit-reflected.
__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32Clmul(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (; n > 16; p += 8, n -= 8) crc = Step8(crc, p);
  uint64_t top;
  uint64_t bottom = 0;
  if (n >= 8) {
    top = LoadLE64(p + n - 8);
    const uint64_t head = LoadLE64(p) ^ crc;
    if (n < 12) top ^= static_cast<uint64_t>(crc) >> (8 * (n - 8));  // the first bytes are in both
    if (n > 8) bottom = head << (8 * (16 - n));
  } else {
    // Two loads that overlap where n < 8 give the same bytes there.
    const uint64_t m = (LoadLE32(p) | static_cast<uint64_t>(LoadLE32(p + n - 4)) << (8 * (n - 4)));
    top = (m ^ crc) << (8 * (8 - n));
  }
  const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  __m128i x = _mm_set_epi64x(static_cast<int64_t>(top), static_cast<int64_t>(bottom));
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k3k4, 0x10));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask), k5, 0x00), _mm_srli_si128(x, 4));
  __m128i r = _mm_clmulepi64_si128(_mm_and_si128(x, mask), poly, 0x10);
  r = _mm_clmulepi64_si128(_mm_and_si128(r, mask), poly, 0x00);
  return ~static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, r), 1));
}

// Read at start-up; a hash taken before it is read goes by the tables, which agree.
const bool kClmul = cpu::Get().clmul;
#endif

uint32_t Crc32(const uint8_t* p, size_t n) {
  const size_t whole = n;
  uint32_t crc = 0xFFFFFFFFu;
  for (; n >= 8; p += 8, n -= 8) crc = Step8(crc, p);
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

// Names are mostly short: where the processor multiplies without carries, their last 4 to 16
// bytes take one step.
uint32_t Crc32Any(const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (n >= 4 && kClmul) return Crc32Clmul(p, n);
#endif
  return Crc32(p, n);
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
  return static_cast<int32_t>(Crc32Any(bytes.data(), bytes.size()));
}

int32_t HashStr(std::string_view text) {
  return static_cast<int32_t>(Crc32Any(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

int32_t detail::HashByTables(std::span<const uint8_t> bytes) {
  return static_cast<int32_t>(Crc32(bytes.data(), bytes.size()));
}

int64_t Hash64(std::span<const uint8_t> bytes) {
  return static_cast<int64_t>(Crc64(bytes.data(), bytes.size()));
}

int64_t Hash64Str(std::string_view text) {
  return static_cast<int64_t>(Crc64(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace korvex::baselib::util::hash
