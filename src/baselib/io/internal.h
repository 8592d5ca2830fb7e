#pragma once

// Big-endian loads and stores behind the codec's inline paths and io.h's byte helpers; other
// packages use io.h. The caller guarantees the width fits.

#include <array>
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

// The encoders store only whole 64-bit words (and pairs of them), unaligned, and may leave up to
// SLACK bytes of junk past the end of an encoding, inside room the caller has made. A store
// through a byte pointer may alias anything, the writer's own pointers included, so the compiler
// would reload them after every field; a store typed as a word does not alias a pointer. Keeping
// every store to the one word type keeps overlapping stores in program order.
inline constexpr size_t SLACK = 8;
typedef uint64_t Word __attribute__((aligned(1)));
typedef uint64_t Word2 __attribute__((vector_size(16), aligned(1)));

inline void PutWord(uint8_t* p, uint64_t w) { *reinterpret_cast<Word*>(p) = w; }
// Copies the 16 bytes at src.
inline void PutWord2(uint8_t* p, const uint8_t* src) {
  Word2 w;
  std::memcpy(&w, src, sizeof w);
  *reinterpret_cast<Word2*>(p) = w;
}

// The word whose bytes in memory are those of v, most significant first.
inline uint64_t BigEndianWord(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

// A word whose byte i in memory is b.
inline uint64_t ByteAt(uint64_t b, size_t i) {
  if constexpr (std::endian::native == std::endian::little) return b << (8 * i);
  return b << (56 - 8 * i);
}

// The low N bytes of v, most significant first, as one word store (8 - N bytes of slack).
template <int N>
inline uint8_t* PutBE(uint8_t* p, uint64_t v) {
  static_assert(N >= 1 && N <= 8);
  if constexpr (N == 4 && std::endian::native == std::endian::little) {
    // A 32-bit swap: one instruction where a shift and a swap take two. Its upper half is slack,
    // so the compiler is not told it is zero, which would cost a move to clear it again.
#if defined(__x86_64__)
    asm("bswapl %k0" : "+r"(v));
#else
    v = __builtin_bswap32(static_cast<uint32_t>(v));
#endif
    PutWord(p, v);
  } else {
    PutWord(p, BigEndianWord(v << (64 - 8 * N)));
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
    PutWord2(p + 1, src);
    PutWord2(p + 1 + n - 16, src + n - 16);
  } else {
    std::memcpy(p + 1, src, n);
  }
  return p + 1 + n;
}

// The index of the highest set bit of x, 64 for zero: the bit scan leaves its destination as it
// was for zero (every x86-64 processor does, as the kernel's own bit helpers rely on), so the
// zero case needs neither a test nor a flag of the processor, where counting leading zeros
// needed both. The scan is one instruction on current processors, slower on some older ones.
inline uint64_t TopBit(uint64_t x) {
#if defined(__x86_64__)
  uint64_t top = 64;
  asm("bsrq %1, %0" : "+r"(top) : "r"(x) : "cc");
  return top;
#else
  return x == 0 ? 64 : static_cast<uint64_t>(63 - std::countl_zero(x));
#endif
}

// Length byte then that many low bytes of the value (lengths 6 and 7 are never written) at p;
// 9 bytes are stored whatever the length. Returns the end of the encoding.
inline uint8_t* PutDecimal(uint8_t* p, int64_t v) {
  // By the highest bit where v differs from the bit below it (its width with the sign, less
  // one): the bytes that hold it (beyond 5 the form is 8), and the shift that brings them to the
  // top of the word. Two tables of bytes load without the unpacking one table of pairs needs.
  static constexpr auto LENGTH = [] {
    std::array<uint8_t, 65> len{};  // [64], for zero, stays 0
    for (int top = 0; top < 64; top++) {
      const int bytes = top / 8 + 1;
      len[top] = static_cast<uint8_t>(bytes > 5 ? 8 : bytes);
    }
    return len;
  }();
  static constexpr auto SHIFT = [] {
    std::array<uint8_t, 65> shift{};
    for (int top = 0; top < 64; top++) shift[top] = static_cast<uint8_t>(64 - 8 * LENGTH[top]);
    return shift;
  }();
  const auto u = static_cast<uint64_t>(v);
  const uint64_t top = TopBit(u ^ (u << 1));  // 64 only where v is zero
  const size_t len = LENGTH[top];
  // The length as a whole word, whose bytes past the first the body's word then writes over.
  PutWord(p, ByteAt(len, 0));
  PutWord(p + 1, BigEndianWord(u << SHIFT[top]));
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

// N where the compiler cannot see it, so that a position moved by it on one branch stays tied to
// that branch: merged into arithmetic on the byte that chose the branch (a table look-up or a
// conditional move), it would wait for that byte's load.
template <size_t N>
inline size_t Opaque() {
  size_t n;
#if defined(__x86_64__)
  // Made from the immediate: where the compiler knows a register to hold N already (the byte just
  // compared), it would otherwise take that one.
  asm("movq %1, %0" : "=r"(n) : "i"(N));
#else
  n = N;
  asm("" : "+r"(n));
#endif
  return n;
}

// Sign-extends the low `bits` bits of v.
inline int64_t SignExtend(uint64_t v, int bits) {
  const uint64_t m = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((v ^ m) - m);
}

}  // namespace korvex::baselib::io::detail
