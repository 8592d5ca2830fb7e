/*
 * Reads and writes fixed-width numbers at an offset in a caller's buffer, and declares the
 * factories and the conversions that return new vectors. The inline functions add the offset to
 * the span's data pointer and hand over to the fixed-width loads and stores in `detail`, so the
 * span's size is not consulted. Signed and unsigned variants share one load and differ in the
 * final cast or sign extension.
 */
#pragma once

// Big-endian byte helpers shared by the writer, the reader and callers that patch bytes in place.
// Decoders read at `pos` and encoders write at `off`; the caller guarantees the width fits.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "baselib/io/Connection.h"
#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/io/internal.h"

namespace korvex::baselib::io {

/// An empty writer.
DataOutputX NewDataOutputX();
/// A reader over `buf` without copying it; `buf` must outlive the reader.
DataInputX NewDataInputX(std::span<const uint8_t> buf);
// A temporary vector is rejected at compile time, while a named one still converts to a span and
// takes the overload above.
DataInputX NewDataInputX(std::vector<uint8_t>&& buf) = delete;  // would dangle
/// A reader over `conn`; every length read is bounded by `limit` bytes.
DataInputX NewDataInputNet(Connection& conn, int32_t limit);

inline int16_t ToShort(std::span<const uint8_t> buf, int pos) {
  return static_cast<int16_t>(detail::LoadBE<2>(buf.data() + pos));
}
// The same bytes FF FE give 65534 here and -2 from ToShort.
inline uint16_t ToUShort(std::span<const uint8_t> buf, int pos) {
  return static_cast<uint16_t>(detail::LoadBE<2>(buf.data() + pos));
}
inline int16_t ToShortLittle(std::span<const uint8_t> buf, int pos) {
  return static_cast<int16_t>(detail::LoadLE<2>(buf.data() + pos));
}
inline uint16_t ToUshortLittle(std::span<const uint8_t> buf, int pos) {
  return static_cast<uint16_t>(detail::LoadLE<2>(buf.data() + pos));
}
// No integer type has 24 bits, so the sign is spread by hand: FF FF FF loads as 0xFFFFFF and
// becomes -1, while 7F 00 01 stays positive.
inline int32_t ToInt3(std::span<const uint8_t> buf, int pos) {
  return static_cast<int32_t>(detail::SignExtend(detail::LoadBE<3>(buf.data() + pos), 24));
}
inline int32_t ToInt(std::span<const uint8_t> buf, int pos) {
  return static_cast<int32_t>(detail::LoadBE<4>(buf.data() + pos));
}
inline uint32_t ToUint(std::span<const uint8_t> buf, int pos) {
  return static_cast<uint32_t>(detail::LoadBE<4>(buf.data() + pos));
}
inline int32_t ToIntLittle(std::span<const uint8_t> buf, int pos) {
  return static_cast<int32_t>(detail::LoadLE<4>(buf.data() + pos));
}
inline uint32_t ToUintLittle(std::span<const uint8_t> buf, int pos) {
  return static_cast<uint32_t>(detail::LoadLE<4>(buf.data() + pos));
}
// Bit 39 is the sign, so the range is -549755813888 (80 00 00 00 00) to 549755813887.
inline int64_t ToLong5(std::span<const uint8_t> buf, int pos) {
  return detail::SignExtend(detail::LoadBE<5>(buf.data() + pos), 40);
}
inline int64_t ToLong(std::span<const uint8_t> buf, int pos) {
  return static_cast<int64_t>(detail::LoadBE<8>(buf.data() + pos));
}
// Reinterprets the four bytes as a float's bit pattern; a plain cast would convert the integer's
// value instead.
inline float ToFloat(std::span<const uint8_t> buf, int pos) {
  return std::bit_cast<float>(ToUint(buf, pos));
}
inline double ToDouble(std::span<const uint8_t> buf, int pos) {
  return std::bit_cast<double>(ToLong(buf, pos));
}

inline void SetBytesShort(std::span<uint8_t> buf, int off, int16_t v) {
  detail::StoreBE<2>(buf.data() + off, static_cast<uint16_t>(v));
}
// Writes exactly three bytes, so the neighbours of a patched field survive, which the encoders'
// word-wide PutBE<3> would not ensure. The top byte of v is dropped: only -8388608 to 8388607 read
// back unchanged.
inline void SetBytesInt3(std::span<uint8_t> buf, int off, int32_t v) {
  detail::StoreBE<3>(buf.data() + off, static_cast<uint32_t>(v));
}
inline void SetBytesInt(std::span<uint8_t> buf, int off, int32_t v) {
  detail::StoreBE<4>(buf.data() + off, static_cast<uint32_t>(v));
}
// Keeps the low 40 bits; a value outside ToLong5's range reads back as a different number.
inline void SetBytesLong5(std::span<uint8_t> buf, int off, int64_t v) {
  detail::StoreBE<5>(buf.data() + off, static_cast<uint64_t>(v));
}
inline void SetBytesLong(std::span<uint8_t> buf, int off, int64_t v) {
  detail::StoreBE<8>(buf.data() + off, static_cast<uint64_t>(v));
}
inline void SetBytes(std::span<uint8_t> buf, int off, std::span<const uint8_t> src) {
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!src.empty()) std::memcpy(buf.data() + off, src.data(), src.size());
}

std::vector<uint8_t> ToBytesBool(bool v);
std::vector<uint8_t> ToBytesShort(int16_t v);
std::vector<uint8_t> ToBytesUShort(uint16_t v);
std::vector<uint8_t> ToBytesInt3(int32_t v);
std::vector<uint8_t> ToBytesInt(int32_t v);
std::vector<uint8_t> ToBytesLong5(int64_t v);
std::vector<uint8_t> ToBytesLong(int64_t v);
std::vector<uint8_t> ToBytesFloat(float v);
std::vector<uint8_t> ToBytesDouble(double v);

}  // namespace korvex::baselib::io
