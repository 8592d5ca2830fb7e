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

uint8_t* DataOutputX::Grow(size_t n) {
  const size_t old = buf_.size();
  buf_.resize(old + n);
  written_ += static_cast<int64_t>(n);
  return buf_.data() + old;
}

DataOutputX& DataOutputX::WriteBE(uint64_t v, int n) {
  detail::StoreBE(Grow(static_cast<size_t>(n)), v, n);
  return *this;
}

DataOutputX& DataOutputX::WriteByte(uint8_t v) {
  *Grow(1) = v;
  return *this;
}

DataOutputX& DataOutputX::WriteBool(bool v) { return WriteByte(v ? 1 : 0); }
DataOutputX& DataOutputX::WriteShort(int16_t v) { return WriteBE(static_cast<uint16_t>(v), 2); }
DataOutputX& DataOutputX::WriteUShort(uint16_t v) { return WriteBE(v, 2); }
DataOutputX& DataOutputX::WriteInt3(int32_t v) { return WriteBE(static_cast<uint32_t>(v), 3); }
DataOutputX& DataOutputX::WriteInt(int32_t v) { return WriteBE(static_cast<uint32_t>(v), 4); }
DataOutputX& DataOutputX::WriteLong5(int64_t v) { return WriteBE(static_cast<uint64_t>(v), 5); }
DataOutputX& DataOutputX::WriteLong(int64_t v) { return WriteBE(static_cast<uint64_t>(v), 8); }
DataOutputX& DataOutputX::WriteFloat(float v) { return WriteBE(std::bit_cast<uint32_t>(v), 4); }
DataOutputX& DataOutputX::WriteDouble(double v) { return WriteBE(std::bit_cast<uint64_t>(v), 8); }

// Length byte then that many low bytes of the value; lengths 6 and 7 are never written.
DataOutputX& DataOutputX::WriteDecimal(int64_t v) {
  int len;
  if (v == 0) {
    len = 0;
  } else if (v >= INT8_MIN && v <= INT8_MAX) {
    len = 1;
  } else if (v >= INT16_MIN && v <= INT16_MAX) {
    len = 2;
  } else if (v >= -8388608 && v <= 8388607) {
    len = 3;
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    len = 4;
  } else if (v >= -549755813888LL && v <= 549755813887LL) {
    len = 5;
  } else {
    len = 8;
  }
  uint8_t* p = Grow(static_cast<size_t>(len) + 1);
  p[0] = static_cast<uint8_t>(len);
  detail::StoreBE(p + 1, static_cast<uint64_t>(v), len);
  return *this;
}

// Prefix: 0 (empty), n (1..253), FF + u16 (..65535), FE + i32.
DataOutputX& DataOutputX::WriteBlob(std::span<const uint8_t> v) {
  const size_t n = std::min(v.size(), MAX_INT_LENGTH);
  if (n == 0) return WriteByte(0);
  uint8_t* p;
  if (n <= 253) {
    p = Grow(1 + n);
    *p++ = static_cast<uint8_t>(n);
  } else if (n <= MAX_SHORT_LENGTH) {
    p = Grow(3 + n);
    *p++ = 0xFF;
    detail::StoreBE(p, n, 2);
    p += 2;
  } else {
    p = Grow(5 + n);
    *p++ = 0xFE;
    detail::StoreBE(p, n, 4);
    p += 4;
  }
  std::memcpy(p, v.data(), n);
  return *this;
}

DataOutputX& DataOutputX::WriteText(std::string_view v) {
  return WriteBlob({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
}

DataOutputX& DataOutputX::WriteIntBytes(std::span<const uint8_t> v) {
  const size_t n = std::min(v.size(), MAX_INT_LENGTH);
  uint8_t* p = Grow(4 + n);
  detail::StoreBE(p, n, 4);
  if (n > 0) std::memcpy(p + 4, v.data(), n);
  return *this;
}

DataOutputX& DataOutputX::WriteShortBytes(std::span<const uint8_t> v) {
  const size_t n = std::min(v.size(), MAX_SHORT_LENGTH);
  uint8_t* p = Grow(2 + n);
  detail::StoreBE(p, n, 2);
  if (n > 0) std::memcpy(p + 2, v.data(), n);
  return *this;
}

void DataOutputX::WriteTextShortLength(std::string_view v) {
  WriteShortBytes({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
}

DataOutputX& DataOutputX::WriteBytes(std::span<const uint8_t> v) {
  if (!v.empty()) std::memcpy(Grow(v.size()), v.data(), v.size());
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
