#pragma once

// Big-endian loads and stores behind the codec's inline paths and io.h's byte helpers; other
// packages use io.h. The caller guarantees the width fits.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvex::baselib::io::detail {

// v with its bytes in memory most significant first.
template <class U>
inline U BigEndian(U v) {
  static_assert(std::is_unsigned_v<U> && (sizeof(U) == 2 || sizeof(U) == 4 || sizeof(U) == 8));
  if constexpr (std::endian::native == std::endian::big) {
    return v;
  } else if constexpr (sizeof(U) == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

// Unsigned big-endian value of the N bytes at p, one unaligned load.
template <int N>
inline uint64_t LoadBE(const uint8_t* p) {
  static_assert(N >= 1 && N <= 8);
  if constexpr (N == 1) {
    return p[0];
  } else {
    uint64_t v = 0;
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + (8 - N), p, N);
    return BigEndian(v);
  }
}

// The low N bytes of v, most significant first, one unaligned store.
template <int N>
inline void StoreBE(uint8_t* p, uint64_t v) {
  static_assert(N >= 1 && N <= 8);
  if constexpr (N == 1) {
    p[0] = static_cast<uint8_t>(v);
  } else if constexpr (N == 2 || N == 4) {
    using U = std::conditional_t<N == 2, uint16_t, uint32_t>;
    const U w = BigEndian(static_cast<U>(v));
    std::memcpy(p, &w, N);
  } else {
    v = BigEndian(v);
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

// The encoders store fixed widths at their width, and decimals and short texts as whole 64-bit
// words (and pairs of them), unaligned: those may leave up to SLACK bytes of junk past the end of
// an encoding, inside room the caller has made.
inline constexpr size_t SLACK = 8;

inline void PutWord(uint8_t* p, uint64_t w) { std::memcpy(p, &w, sizeof w); }

// A word whose byte i in memory is b.
inline uint64_t ByteAt(uint64_t b, size_t i) {
  if constexpr (std::endian::native == std::endian::little) return b << (8 * i);
  return b << (56 - 8 * i);
}

// The low N bytes of v, most significant first: one store of that width where there is one, else
// one word store (8 - N bytes of slack).
template <int N>
inline uint8_t* PutBE(uint8_t* p, uint64_t v) {
  static_assert(N >= 1 && N <= 8);
  if constexpr (N == 1 || N == 2 || N == 4 || N == 8) {
    StoreBE<N>(p, v);
  } else {
    PutWord(p, BigEndian(v << (64 - 8 * N)));
  }
  return p + N;
}

// A word whose first n (below 8) bytes in memory are those at src, read without passing them.
inline uint64_t LoadShort(const uint8_t* src, size_t n) {
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, src, 4);
    std::memcpy(&hi, src + n - 4, 4);
    if constexpr (std::endian::native == std::endian::little) {
      return lo | (uint64_t{hi} << (8 * (n - 4)));
    }
    return (uint64_t{lo} << 32) | (uint64_t{hi} << (64 - 8 * n));
  }
  if (n == 0) return 0;
  // Bytes 0, n/2 and n-1 cover 1 to 3 bytes; where two coincide they are the same byte.
  return ByteAt(src[0], 0) | ByteAt(src[n / 2], n / 2) | ByteAt(src[n - 1], n - 1);
}

// The byte b then the n (at most 253) bytes at src; returns the end. The byte goes as a word of
// its own that the bytes then write over, which costs less than merging it into the first word. Up
// to 32 bytes are moved inline as overlapping words, since most texts a record carries are short
// and a call costs more than the copy. Where the moves of the bytes overlap they write the same
// bytes.
inline uint8_t* PutPrefixed(uint8_t* p, uint8_t b, const uint8_t* src, size_t n) {
  PutWord(p, ByteAt(b, 0));
  // Split at 16 first, so that a text of any length up to 32 takes two tests.
  if (n <= 16) {
    if (n < 8) {
      PutWord(p + 1, LoadShort(src, n));
    } else {
      uint64_t head, tail;
      std::memcpy(&head, src, 8);
      std::memcpy(&tail, src + n - 8, 8);
      PutWord(p + 1, head);
      PutWord(p + 1 + n - 8, tail);
    }
  } else if (n <= 32) {
    std::memcpy(p + 1, src, 16);
    std::memcpy(p + 1 + n - 16, src + n - 16, 16);
  } else {
    std::memcpy(p + 1, src, n);
  }
  return p + 1 + n;
}

// Length byte then that many low bytes of the value (lengths 6 and 7 are never written) at p;
// 9 bytes are stored whatever the length. Returns the end of the encoding.
inline uint8_t* PutDecimal(uint8_t* p, int64_t v) {
  // By the leading zeros of v's width with its sign (the bits up to the highest where v differs
  // from the bit below it): the bytes that hold it (beyond 5 the form is 8), and the shift that
  // brings them to the top of the word. Two tables of bytes load without the unpacking one table
  // of pairs needs.
  static constexpr auto LENGTH = [] {
    std::array<uint8_t, 65> len{};  // [64], for zero, stays 0
    for (int zeros = 0; zeros < 64; zeros++) {
      const int bytes = (64 - zeros + 7) / 8;
      len[zeros] = static_cast<uint8_t>(bytes > 5 ? 8 : bytes);
    }
    return len;
  }();
  static constexpr auto SHIFT = [] {
    std::array<uint8_t, 65> shift{};
    for (int zeros = 0; zeros < 64; zeros++) {
      shift[zeros] = static_cast<uint8_t>(64 - 8 * LENGTH[zeros]);
    }
    return shift;
  }();
  const auto u = static_cast<uint64_t>(v);
  const auto zeros = static_cast<unsigned>(std::countl_zero(u ^ (u << 1)));  // 64 only for zero
  const size_t len = LENGTH[zeros];
  // The length as a whole word, whose bytes past the first the body's word then writes over.
  PutWord(p, ByteAt(len, 0));
  PutWord(p + 1, BigEndian(u << SHIFT[zeros]));
  return p + 1 + len;
}

// The widest blob or text a length prefix may announce.
inline constexpr size_t MAX_BLOB_LENGTH = 0x7FFFFFFF;

// A blob's length prefix and bytes at p, at most n + 5 bytes and SLACK past them; returns the
// end. Prefix: n (0..253), FF + u16 (..65535), FE + i32. Longer than MAX_BLOB_LENGTH is cut.
inline uint8_t* PutBlob(uint8_t* p, const uint8_t* v, size_t n) {
  // The empty and the short ones apart, so that their copy needs no further test of the length.
  if (n == 0) return PutBE<1>(p, 0);
  if (n <= 32) [[likely]]
    return PutPrefixed(p, static_cast<uint8_t>(n), v, n);
  if (n <= 253) return PutPrefixed(p, static_cast<uint8_t>(n), v, n);
  if (n <= 0xFFFF) {
    p = PutBE<3>(p, 0xFF0000 | n);
  } else {
    if (n > MAX_BLOB_LENGTH) n = MAX_BLOB_LENGTH;
    p = PutBE<5>(p, 0xFE00000000 | n);
  }
  std::memcpy(p, v, n);
  return p + n;
}

// Sign-extends the low `bits` bits of v.
inline int64_t SignExtend(uint64_t v, int bits) {
  const uint64_t m = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((v ^ m) - m);
}

}  // namespace korvex::baselib::io::detail
