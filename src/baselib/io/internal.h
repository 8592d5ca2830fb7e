#pragma once

// Big-endian loads and stores behind the codec's inline paths and io.h's byte helpers; other
// packages use io.h. The caller guarantees the width fits.

#include <bit>
#include <cstddef>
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

// Copies n bytes; up to 32 of them inline as two overlapping moves, since most texts a record
// carries are short and a call costs more than the copy.
inline void CopySmall(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n >= 16) {
    if (n > 32) {
      std::memcpy(dst, src, n);
      return;
    }
    uint8_t a[16], b[16];
    std::memcpy(a, src, 16);
    std::memcpy(b, src + n - 16, 16);
    std::memcpy(dst, a, 16);
    std::memcpy(dst + n - 16, b, 16);
  } else if (n >= 8) {
    const uint64_t a = LoadLE<8>(src), b = LoadLE<8>(src + n - 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; i++) dst[i] = src[i];
  }
}

// Length byte then that many low bytes of the value (lengths 6 and 7 are never written) at p;
// 9 bytes are stored whatever the length. Returns the end of the encoding.
inline uint8_t* StoreDecimal(uint8_t* p, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  // Bytes that hold the value with its sign bit; beyond 5 bytes the form is 8.
  const uint64_t magnitude = u ^ static_cast<uint64_t>(v >> 63);
  int len = std::bit_width(magnitude) / 8 + 1;
  if (len > 5) len = 8;
  if (v == 0) len = 0;
  p[0] = static_cast<uint8_t>(len);
  StoreBE<8>(p + 1, len == 0 ? 0 : u << (64 - 8 * len));
  return p + 1 + len;
}

// The widest blob or text a length prefix may announce.
inline constexpr size_t MAX_BLOB_LENGTH = 0x7FFFFFFF;

// A blob's length prefix and bytes at p, at most n + 5 bytes; returns the end. Prefix: n
// (0..253), FF + u16 (..65535), FE + i32. Longer than MAX_BLOB_LENGTH is cut.
inline uint8_t* StoreBlob(uint8_t* p, const uint8_t* v, size_t n) {
  if (n <= 253) [[likely]] {
    *p++ = static_cast<uint8_t>(n);
  } else if (n <= 0xFFFF) {
    p[0] = 0xFF;
    StoreBE<2>(p + 1, n);
    p += 3;
  } else {
    if (n > MAX_BLOB_LENGTH) n = MAX_BLOB_LENGTH;
    p[0] = 0xFE;
    StoreBE<4>(p + 1, n);
    p += 5;
  }
  CopySmall(p, v, n);
  return p + n;
}

// Sign-extends the low `bits` bits of v.
inline int64_t SignExtend(uint64_t v, int bits) {
  const uint64_t m = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((v ^ m) - m);
}

}  // namespace korvex::baselib::io::detail
