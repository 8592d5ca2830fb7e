#pragma once

// The rules I2 and I3 share: tuples of 32-bit integers.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "error/Error.h"

namespace korvex::baselib::lang::variable::detail {

// h = 1, then h = 31 x h + v for each v, in 32-bit arithmetic with wrap-around; sign-extended.
inline uint64_t TupleHash(std::initializer_list<int32_t> values) {
  uint32_t h = 1;
  for (int32_t v : values) h = 31u * h + static_cast<uint32_t>(v);
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(h)));
}

// The first difference decides: -1, 0 or 1.
inline int TupleCompare(std::initializer_list<int32_t> a, std::initializer_list<int32_t> b) {
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end(); ++i, ++j) {
    if (*i != *j) return *i < *j ? -1 : 1;
  }
  return 0;
}

// Each value as 4 bytes, big-endian.
inline std::vector<uint8_t> TupleBytes(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> out;
  out.reserve(values.size() * 4);
  for (int32_t v : values) {
    const auto u = static_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(u >> shift));
  }
  return out;
}

// The i-th 4-byte big-endian integer of `bytes`; a short array raises.
inline int32_t TupleValue(std::span<const uint8_t> bytes, size_t i) {
  if (bytes.size() < (i + 1) * 4) {
    throw korvex::Error("tuple bytes too short: " + std::to_string(bytes.size()));
  }
  uint32_t u = 0;
  for (size_t k = 0; k < 4; ++k) u = (u << 8) | bytes[i * 4 + k];
  return static_cast<int32_t>(u);
}

// "{v1 v2 ...}"
inline std::string TupleText(std::initializer_list<int32_t> values) {
  std::string out = "{";
  for (int32_t v : values) {
    if (out.size() > 1) out += ' ';
    out += std::to_string(v);
  }
  return out + "}";
}

}  // namespace korvex::baselib::lang::variable::detail
