#include "baselib/io/DataOutputX.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "baselib/io/internal.h"
#include "error/Error.h"

namespace korvex::baselib::io {

namespace {

constexpr size_t MAX_ARRAY_COUNT = std::numeric_limits<int16_t>::max();
constexpr size_t MAX_SHORT_LENGTH = std::numeric_limits<uint16_t>::max();
constexpr size_t MAX_INT_LENGTH = detail::MAX_BLOB_LENGTH;
// Room made ahead for small fields: one resize covers many of them.
constexpr size_t ROOM = 512;

}  // namespace

// What the buffer held becomes room, written over and never seen, so that a recycled buffer is
// not zero-filled again.
DataOutputX::DataOutputX(std::vector<uint8_t>&& reuse) : buf_(std::move(reuse)) {
  cur_ = buf_.data();
  SetLimit(buf_.data() + buf_.size());
}

DataOutputX::DataOutputX(const DataOutputX& o)
    : buf_(o.buf_.begin(), o.buf_.begin() + o.Length()), counted_(o.counted_) {
  cur_ = buf_.data() + buf_.size();
  SetLimit(cur_);
}

// A moved vector keeps its storage, so the pointers into it stay valid.
DataOutputX::DataOutputX(DataOutputX&& o) noexcept
    : buf_(std::move(o.buf_)),
      cur_(o.cur_),
      lim_(o.lim_),
      small_end_(o.small_end_),
      counted_(o.counted_),
      grown_(o.grown_) {
  o.buf_.clear();
  o.cur_ = o.buf_.data();
  o.SetLimit(o.cur_);
  o.counted_ = 0;
}

DataOutputX& DataOutputX::operator=(const DataOutputX& o) {
  if (this != &o) {
    buf_.assign(o.buf_.begin(), o.buf_.begin() + o.Length());
    cur_ = buf_.data() + buf_.size();
    SetLimit(cur_);
    counted_ = o.counted_;
  }
  return *this;
}

DataOutputX& DataOutputX::operator=(DataOutputX&& o) noexcept {
  if (this != &o) {
    buf_ = std::move(o.buf_);
    cur_ = o.cur_;
    SetLimit(o.lim_);
    counted_ = o.counted_;
    grown_ = o.grown_;
    o.buf_.clear();
    o.cur_ = o.buf_.data();
    o.SetLimit(o.cur_);
    o.counted_ = 0;
  }
  return *this;
}

void DataOutputX::MakeRoom(size_t n) {
  const size_t len = Length();
  const size_t need = len + n;
  if (need > buf_.capacity()) buf_.reserve(std::max(need + ROOM, 2 * buf_.capacity()));
  // The room grows by as much as it has grown before, up to an eighth of what is written, so that
  // a long run of fields makes few calls here, while a recycled buffer that falls a little short
  // (a writer whose record is as long as the last one) zero-fills a step, not an eighth of it.
  const size_t old = buf_.size();
  buf_.resize(
      std::min(buf_.capacity(), std::max(need, len + std::max(ROOM, std::min(len / 8, grown_)))));
  grown_ += buf_.size() - old;
  cur_ = buf_.data() + len;
  SetLimit(buf_.data() + buf_.size());
}

// The storage may move: the pointers into it are made again.
void DataOutputX::Reserve(size_t n) {
  const size_t len = Length();
  const auto room = static_cast<size_t>(lim_ - cur_);
  buf_.reserve(n);
  cur_ = buf_.data() + len;
  SetLimit(cur_ + room);
}

// Prefix: 0 (empty), n (1..253), FF + u16 (..65535), FE + i32.
void DataOutputX::WriteLongBlob(std::span<const uint8_t> v) {
  const size_t n = std::min(v.size(), MAX_INT_LENGTH);
  // Within the room made ahead (a pack's body in a recycled buffer), one check, the prefix as one
  // word and the bytes.
  if (n + 5 + detail::SLACK <= static_cast<size_t>(lim_ - cur_)) {
    cur_ = detail::PutBlob(cur_, v.data(), n);
    return;
  }
  if (n <= MAX_SHORT_LENGTH) {
    WriteByte(0xFF).WriteUShort(static_cast<uint16_t>(n));
  } else {
    WriteByte(0xFE).WriteInt(static_cast<int32_t>(n));
  }
  WriteBytes(v.first(n));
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

// Beyond the room made ahead the bytes are inserted rather than zero-filled and copied.
DataOutputX& DataOutputX::WriteBytes(std::span<const uint8_t> v) {
  if (v.empty()) return *this;
  if (v.size() <= static_cast<size_t>(lim_ - cur_)) {
    std::memcpy(cur_, v.data(), v.size());
    cur_ += v.size();
  } else {
    Trim();
    buf_.insert(buf_.end(), v.begin(), v.end());
    cur_ = buf_.data() + buf_.size();
    SetLimit(cur_);
  }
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
  Trim();
  const size_t body = buf_.size();
  buf_.insert(buf_.begin(), n + 4, 0);
  std::memcpy(buf_.data(), header, n);
  detail::StoreBE<4>(buf_.data() + n, body);
  cur_ = buf_.data() + buf_.size();
  SetLimit(cur_);
  counted_ += static_cast<int64_t>(body);
  return *this;
}

DataOutputX& DataOutputX::WriteHeader(uint8_t netSrc, uint8_t netSrcVer, int64_t pcode,
                                      int64_t licenseHash) {
  // netSrc (1), netSrcVer (1), pcode (8), licenseHash (8)
  uint8_t h[18];
  h[0] = netSrc;
  h[1] = netSrcVer;
  detail::StoreBE<8>(h + 2, static_cast<uint64_t>(pcode));
  detail::StoreBE<8>(h + 10, static_cast<uint64_t>(licenseHash));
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
  detail::StoreBE<8>(h + 2, static_cast<uint64_t>(pcode));
  detail::StoreBE<4>(h + 10, static_cast<uint32_t>(oid));
  detail::StoreBE<4>(h + 14, static_cast<uint32_t>(transferKey));
  return FrameBody(h, sizeof h);
}

std::vector<uint8_t> DataOutputX::TakeByteArray() {
  Trim();
  counted_ += static_cast<int64_t>(buf_.size());
  std::vector<uint8_t> out = std::move(buf_);
  buf_.clear();
  cur_ = buf_.data();
  SetLimit(cur_);
  return out;
}

}  // namespace korvex::baselib::io
