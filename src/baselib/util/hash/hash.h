#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvex::baselib::util::hash {

namespace detail {
constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
// Hash by the tables alone, the path of processors that cannot multiply without carries.
int32_t HashByTables(std::span<const uint8_t> bytes);
}  // namespace detail

// Reflected CRC-32 table of the polynomial 0xEDB88320; entries stay below 2^32.
inline constexpr std::array<uint64_t, 256> table = detail::MakeTable();

/// Standard CRC-32 (as zlib's crc32) of the bytes, as a two's-complement 32-bit number.
int32_t Hash(std::span<const uint8_t> bytes);
/// `Hash` of the text's stored bytes; the name hash used across the agent.
int32_t HashStr(std::string_view text);

/// 64-bit tag hash. Not a standard CRC-64: the table entries are sign-extended from 32 bits, and
/// the collector relies on exactly these values.
int64_t Hash64(std::span<const uint8_t> bytes);
int64_t Hash64Str(std::string_view text);

}  // namespace korvex::baselib::util::hash
