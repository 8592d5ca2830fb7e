#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/io/internal.h"

namespace korvex::baselib::io {

/// Appends big-endian encodings to a growable byte buffer. One thread owns a writer.
class DataOutputX {
 public:
  DataOutputX() = default;
  /// Writes into `reuse` as if emptied; its storage is kept so a caller can recycle buffers.
  explicit DataOutputX(std::vector<uint8_t>&& reuse);
  DataOutputX(const DataOutputX& o);
  DataOutputX(DataOutputX&& o) noexcept;
  DataOutputX& operator=(const DataOutputX& o);
  DataOutputX& operator=(DataOutputX&& o) noexcept;

  // Fixed widths are inline: pack writers call them per field.
  DataOutputX& WriteByte(uint8_t v) { return WriteBE<1>(v); }
  DataOutputX& WriteBool(bool v) { return WriteBE<1>(v ? 1 : 0); }
  DataOutputX& WriteShort(int16_t v) { return WriteBE<2>(static_cast<uint16_t>(v)); }
  DataOutputX& WriteUShort(uint16_t v) { return WriteBE<2>(v); }
  DataOutputX& WriteInt3(int32_t v) { return WriteBE<3>(static_cast<uint32_t>(v)); }  // bits 23..0
  DataOutputX& WriteInt(int32_t v) { return WriteBE<4>(static_cast<uint32_t>(v)); }
  DataOutputX& WriteLong5(int64_t v) { return WriteBE<5>(static_cast<uint64_t>(v)); }  // bits 39..0
  DataOutputX& WriteLong(int64_t v) { return WriteBE<8>(static_cast<uint64_t>(v)); }
  DataOutputX& WriteFloat(float v) { return WriteBE<4>(std::bit_cast<uint32_t>(v)); }
  DataOutputX& WriteDouble(double v) { return WriteBE<8>(std::bit_cast<uint64_t>(v)); }
  // Length byte then that many low bytes of the value; lengths 6 and 7 are never written.
  DataOutputX& WriteDecimal(int64_t v) {
    cur_ = detail::PutDecimal(SmallRoom(), v);
    return *this;
  }
  DataOutputX& WriteBlob(std::span<const uint8_t> v) {
    // Lengths up to 253 in one byte. An empty one, as unset texts are, is its length byte alone;
    // up to 32 bytes the room is checked as for a fixed width.
    const size_t n = v.size();
    if (n == 0) return WriteByte(0);
    if (n <= 32) [[likely]] {
      cur_ = detail::PutPrefixed(SmallRoom(), static_cast<uint8_t>(n), v.data(), n);
      return *this;
    }
    if (n <= 253) {
      cur_ = detail::PutPrefixed(Room(1 + n + detail::SLACK), static_cast<uint8_t>(n), v.data(), n);
      return *this;
    }
    WriteLongBlob(v);
    return *this;
  }
  DataOutputX& WriteText(std::string_view v) {
    return WriteBlob({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
  }
  DataOutputX& WriteIntBytes(std::span<const uint8_t> v);
  /// At most 65535 bytes are written; a longer array is cut so the stream stays readable.
  DataOutputX& WriteShortBytes(std::span<const uint8_t> v);
  /// At most 65535 bytes are written; a longer text is cut so the stream stays readable.
  void WriteTextShortLength(std::string_view v);
  DataOutputX& WriteBytes(std::span<const uint8_t> v);
  /// Writes `sz` bytes of `v` from `off`; a range outside `v` raises korvex::Error.
  DataOutputX& Write(std::span<const uint8_t> v, int off, int sz);

  // Arrays carry a 16-bit count: at most 32767 elements are written, the rest are cut.
  void WriteShortArray(std::span<const int16_t> v);
  void WriteIntArray(std::span<const int32_t> v);
  void WriteLongArray(std::span<const int64_t> v);
  void WriteFloatArray(std::span<const float> v);
  void WriteDoubleArray(std::span<const double> v);
  void WriteTextArray(std::span<const std::string> v);

  /// Frames everything written so far as a body behind the header fields. `Size()` keeps counting.
  DataOutputX& WriteHeader(uint8_t netSrc, uint8_t netSrcVer, int64_t pcode, int64_t licenseHash);
  DataOutputX& WriteOneWayHeader(uint8_t netSrc, uint8_t netSrcVer, int64_t pcode,
                                 int64_t licenseHash);
  DataOutputX& WriteSecureHeader(uint8_t netSrc, uint8_t netSrcVer, int64_t pcode, int32_t oid,
                                 int32_t transferKey);

  /// Bytes passed through the writer since it was made (not reset by taking the buffer).
  int64_t Size() const { return counted_ + static_cast<int64_t>(Length()); }
  /// The bytes written so far, without a copy; the room made ahead is cut off.
  const std::vector<uint8_t>& ToByteArray() {
    Trim();
    return buf_;
  }
  /// Moves the bytes out; the writer goes on with an empty buffer.
  std::vector<uint8_t> TakeByteArray();
  void Reserve(size_t n);

 private:
  static constexpr size_t SMALL = 1 + 32 + detail::SLACK;

  // Where the next field goes, with room for n bytes there: one bounds check, then plain stores
  // of up to n bytes, after which the caller moves cur_ to the end of what it wrote.
  uint8_t* Room(size_t n) {
    if (static_cast<size_t>(lim_ - cur_) < n) [[unlikely]]
      MakeRoom(n);
    return cur_;
  }
  // Room for a field of up to SMALL bytes (a fixed width, a decimal, a text up to 32 bytes with
  // its slack): one compare with small_end_, which every small field shares, so that a run of
  // fields needs no arithmetic on the limit. Room is made a little early, which only grows the
  // buffer.
  uint8_t* SmallRoom() {
    if (cur_ >= small_end_) [[unlikely]]
      MakeRoom(SMALL);
    return cur_;
  }
  // Every change of lim_ goes through here, so that small_end_ follows it.
  void SetLimit(uint8_t* lim) {
    lim_ = lim;
    small_end_ = lim - std::min(static_cast<size_t>(lim - buf_.data()), SMALL - 1);
  }
  size_t Length() const { return static_cast<size_t>(cur_ - buf_.data()); }
  void WriteLongBlob(std::span<const uint8_t> v);
  // Makes buf_ hold at least n bytes of room past cur_.
  void MakeRoom(size_t n);
  // Cuts the room off, so that buf_ holds exactly the bytes written.
  void Trim() {
    buf_.resize(Length());
    SetLimit(cur_);
  }
  // One store: the field and its slack fit in the room of a small field.
  template <int N>
  DataOutputX& WriteBE(uint64_t v) {
    cur_ = detail::PutBE<N>(SmallRoom(), v);
    return *this;
  }
  template <typename T, typename W>
  void WriteArray(std::span<const T> v, W write);
  DataOutputX& FrameBody(const uint8_t* header, size_t n);

  // The bytes written are [data, cur_); [cur_, lim_) is room made ahead (lim_ is buf_'s end), so
  // that small fields are stored without a resize each. ToByteArray cuts the room off. The
  // room holds zeros or the slack of earlier stores, never bytes anyone sees.
  std::vector<uint8_t> buf_;
  uint8_t* cur_ = nullptr;
  uint8_t* lim_ = nullptr;
  // The first place where a small field no longer fits (lim_ less SMALL - 1), or the buffer's
  // start where none does.
  uint8_t* small_end_ = nullptr;
  int64_t counted_ = 0;  // bytes passed through besides the Length() held now
  size_t grown_ = 0;     // room MakeRoom has added, which sets its next step
};

}  // namespace korvex::baselib::io
