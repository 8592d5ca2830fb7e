#include "baselib/io/DataOutputX.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "baselib/io/io.h"
#include "error/Error.h"

namespace korvex::baselib::io {
namespace {

constexpr size_t MAX_ARRAY_COUNT = std::numeric_limits<int16_t>::max();
constexpr size_t MAX_SHORT_LENGTH = std::numeric_limits<uint16_t>::max();
constexpr size_t MAX_INT_LENGTH = std::numeric_limits<int32_t>::max();

}  // namespace

DataOutputX::DataOutputX(std::vector<uint8_t>&& reuse) : buf_(std::move(reuse)) { buf_.clear(); }

// Length byte then that many low bytes of the value; lengths 6 and 7 are never written.
DataOutputX& DataOutputX::WriteDecimal(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  // Bytes that hold the value with its sign bit; beyond 5 bytes the form is 8.
  const uint64_t magnitude = u ^ static_cast<uint64_t>(v >> 63);
  int len = std::bit_width(magnitude) / 8 + 1;
  if (len > 5) len = 8;
  if (v == 0) len = 0;
  // One append of 9 bytes, then the unused tail is dropped again.
  const size_t old = buf_.size();
  buf_.resize(old + 9);
  uint8_t* p = buf_.data() + old;
  p[0] = static_cast<uint8_t>(len);
  uint64_t be = len == 0 ? 0 : u << (64 - 8 * len);
  if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
  std::memcpy(p + 1, &be, 8);
  buf_.resize(old + 1 + static_cast<size_t>(len));
  written_ += 1 + len;
  return *this;
}

// Prefix: 0 (empty), n (1..253), FF + u16 (..65535), FE + i32.
DataOutputX& DataOutputX::WriteBlob(std::span<const uint8_t> v) {
  const size_t n = std::min(v.size(), MAX_INT_LENGTH);
  if (n == 0) return WriteByte(0);
  if (n <= 253) {
    WriteByte(static_cast<uint8_t>(n));
  } else if (n <= MAX_SHORT_LENGTH) {
    WriteByte(0xFF).WriteUShort(static_cast<uint16_t>(n));
  } else {
    WriteByte(0xFE).WriteInt(static_cast<int32_t>(n));
  }
  return WriteBytes(v.first(n));
}

DataOutputX& DataOutputX::WriteText(std::string_view v) {
  return WriteBlob({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
}

DataOutputX& DataOutputX::WriteIntBytes(std::span<const uint8_t> v) {
  const size_t n = std::min(v.size(), MAX_INT_LENGTH);
  return WriteInt(static_cast<int32_t>(n)).WriteBytes(v.first(n));
}

DataOutputX& DataOutputX::WriteShortBytes(std::span<const uint8_t> v) {
  const size_t n = std::min(v.size(), MAX_SHORT_LENGTH);
  return WriteUShort(static_cast<uint16_t>(n)).WriteBytes(v.first(n));
}

void DataOutputX::WriteTextShortLength(std::string_view v) {
  WriteShortBytes({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
}

// Inserted rather than grown and copied: the bytes are written once.
DataOutputX& DataOutputX::WriteBytes(std::span<const uint8_t> v) {
  buf_.insert(buf_.end(), v.begin(), v.end());
  written_ += static_cast<int64_t>(v.size());
  return *this;
}

DataOutputX& DataOutputX::Write(std::span<const uint8_t> v, int off, int sz) {
  if (off < 0 || sz < 0 || static_cast<size_t>(off) + static_cast<size_t>(sz) > v.size()) {
    throw Error("write range outside the array off=" + std::to_string(off) +
                " sz=" + std::to_string(sz) + " len=" + std::to_string(v.size()));
  }
  return WriteBytes(v.subspan(static_cast<size_t>(off), static_cast<size_t>(sz)));
}

template <typename T, typename W>
void DataOutputX::WriteArray(std::span<const T> v, W write) {
  const size_t n = std::min(v.size(), MAX_ARRAY_COUNT);
  WriteShort(static_cast<int16_t>(n));
  for (size_t i = 0; i < n; i++) (this->*write)(v[i]);
}

void DataOutputX::WriteShortArray(std::span<const int16_t> v) {
  WriteArray(v, &DataOutputX::WriteShort);
}
void DataOutputX::WriteIntArray(std::span<const int32_t> v) {
  WriteArray(v, &DataOutputX::WriteInt);
}
void DataOutputX::WriteLongArray(std::span<const int64_t> v) {
  WriteArray(v, &DataOutputX::WriteLong);
}
void DataOutputX::WriteFloatArray(std::span<const float> v) {
  WriteArray(v, &DataOutputX::WriteFloat);
}
void DataOutputX::WriteDoubleArray(std::span<const double> v) {
  WriteArray(v, &DataOutputX::WriteDouble);
}
void DataOutputX::WriteTextArray(std::span<const std::string> v) {
  WriteArray(v, &DataOutputX::WriteText);
}

// Moves the body behind `header` and its 32-bit length; the body's bytes count again.
DataOutputX& DataOutputX::FrameBody(const uint8_t* header, size_t n) {
  const size_t body = buf_.size();
  buf_.insert(buf_.begin(), n + 4, 0);
  std::memcpy(buf_.data(), header, n);
  detail::StoreBE(buf_.data() + n, body, 4);
  written_ += static_cast<int64_t>(n + 4 + body);
  return *this;
}

DataOutputX& DataOutputX::WriteHeader(uint8_t netSrc, uint8_t netSrcVer, int64_t pcode,
                                      int64_t licenseHash) {
  // netSrc (1), netSrcVer (1), pcode (8), licenseHash (8)
  uint8_t h[18];
  h[0] = netSrc;
  h[1] = netSrcVer;
  detail::StoreBE(h + 2, static_cast<uint64_t>(pcode), 8);
  detail::StoreBE(h + 10, static_cast<uint64_t>(licenseHash), 8);
  return FrameBody(h, sizeof h);
}

DataOutputX& DataOutputX::WriteOneWayHeader(uint8_t netSrc, uint8_t netSrcVer, int64_t pcode,
                                            int64_t licenseHash) {
  return WriteHeader(netSrc, netSrcVer, pcode, licenseHash);
}

DataOutputX& DataOutputX::WriteSecureHeader(uint8_t netSrc, uint8_t netSrcVer, int64_t pcode,
                                            int32_t oid, int32_t transferKey) {
  // netSrc (1), netSrcVer (1), pcode (8), oid (4), transferKey (4)
  uint8_t h[18];
  h[0] = netSrc;
  h[1] = netSrcVer;
  detail::StoreBE(h + 2, static_cast<uint64_t>(pcode), 8);
  detail::StoreBE(h + 10, static_cast<uint32_t>(oid), 4);
  detail::StoreBE(h + 14, static_cast<uint32_t>(transferKey), 4);
  return FrameBody(h, sizeof h);
}

std::vector<uint8_t> DataOutputX::TakeByteArray() {
  std::vector<uint8_t> out = std::move(buf_);
  buf_.clear();
  return out;
}

}  // namespace korvex::baselib::io
