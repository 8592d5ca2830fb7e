#pragma once

// Big-endian loads and stores behind the codec's inline paths and io.h's byte helpers; other
// packages use io.h. The caller guarantees the width fits.

#include <bit>
#include <cstdint>
#include <cstring>

namespace korvex::baselib::io::detail {

// Unsigned big-endian value of the N bytes at p, one unaligned load.
template <int N>
inline uint64_t LoadBE(const uint8_t* p) {
  static_assert(N >= 1 && N <= 8);
  if constexpr (N == 1) {
    return p[0];
  } else {
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(reinterpret_cast<uint8_t*>(&v) + (8 - N), p, N);
      return __builtin_bswap64(v);
    } else {
      std::memcpy(reinterpret_cast<uint8_t*>(&v) + (8 - N), p, N);
      return v;
    }
  }
}

// The low N bytes of v, most significant first, one unaligned store.
template <int N>
inline void StoreBE(uint8_t* p, uint64_t v) {
  static_assert(N >= 1 && N <= 8);
  if constexpr (N == 1) {
    p[0] = static_cast<uint8_t>(v);
  } else {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, reinterpret_cast<const uint8_t*>(&v) + (8 - N), N);
  }
}

// Unsigned little-endian value of the N bytes at p.
template <int N>
inline uint64_t LoadLE(const uint8_t* p) {
  static_assert(N >= 1 && N <= 8);
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, N);
  } else {
    for (int i = N - 1; i >= 0; i--) v = (v << 8) | p[i];
  }
  return v;
}

// Unsigned big-endian value of the n bytes at p (n from 0 to 8).
inline uint64_t LoadBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

inline uint64_t LoadLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// The low n bytes of v, most significant first.
inline void StoreBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Sign-extends the low `bits` bits of v.
inline int64_t SignExtend(uint64_t v, int bits) {
  const uint64_t m = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((v ^ m) - m);
}

}  // namespace korvex::baselib::io::detail
