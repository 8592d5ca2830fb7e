#pragma once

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

/// Stores the encodings of DataOutputX into room made ahead, without bounds checks; made by
/// DataOutputX::WriteFields. Each field may take up to its bound in bytes: the fixed width, 9
/// for a decimal, TextBound/BlobBound for texts and blobs. Stores are whole words and may leave
/// junk in the 8 bytes past a field, inside the room WriteFields makes beyond the bounds.
class FieldWriter {
 public:
  static constexpr size_t DECIMAL = 9;
  static constexpr size_t TextBound(std::string_view v) { return v.size() + 5; }
  static constexpr size_t BlobBound(std::span<const uint8_t> v) { return v.size() + 5; }

  explicit FieldWriter(uint8_t* p) : p_(p) {}

  FieldWriter& WriteByte(uint8_t v) { return Put<1>(v); }
  FieldWriter& WriteBool(bool v) { return Put<1>(v ? 1 : 0); }
  FieldWriter& WriteShort(int16_t v) { return Put<2>(static_cast<uint16_t>(v)); }
  FieldWriter& WriteInt(int32_t v) { return Put<4>(static_cast<uint32_t>(v)); }
  FieldWriter& WriteLong(int64_t v) { return Put<8>(static_cast<uint64_t>(v)); }
  FieldWriter& WriteFloat(float v) { return Put<4>(std::bit_cast<uint32_t>(v)); }
  FieldWriter& WriteDouble(double v) { return Put<8>(std::bit_cast<uint64_t>(v)); }
  FieldWriter& WriteDecimal(int64_t v) {
    p_ = detail::PutDecimal(p_, v);
    return *this;
  }
  FieldWriter& WriteBlob(std::span<const uint8_t> v) {
    p_ = detail::PutBlob(p_, v.data(), v.size());
    return *this;
  }
  FieldWriter& WriteText(std::string_view v) {
    p_ = detail::PutBlob(p_, reinterpret_cast<const uint8_t*>(v.data()), v.size());
    return *this;
  }
  uint8_t* End() const { return p_; }

 private:
  template <int N>
  FieldWriter& Put(uint64_t v) {
    p_ = detail::PutBE<N>(p_, v);
    return *this;
  }

  uint8_t* p_;
};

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
    StorePosition();
    SetCursor(WriteLongBlob(v));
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
  /// The bytes written so far, without a copy.
  const std::vector<uint8_t>& ToByteArray() const {
    Trim();
    return buf_;
  }
  /// Moves the bytes out; the writer goes on with an empty buffer.
  std::vector<uint8_t> TakeByteArray();
  void Reserve(size_t n);

  /// Stores fields through `write(FieldWriter&)` into room for `at_most` bytes made once, the
  /// sum of the FieldWriter bounds of the fields written: one bounds check for a whole record.
  template <class Fn>
  DataOutputX& WriteFields(size_t at_most, Fn&& write) {
    FieldWriter w(Room(at_most + detail::SLACK));
    write(w);
    cur_ = w.End();
    return *this;
  }

 private:
  static constexpr size_t SMALL = 1 + 32 + detail::SLACK;

  // Where the next field goes, with room for n bytes there: one bounds check, then plain stores
  // of up to n bytes, after which the caller moves cur_ to the end of what it wrote.
  uint8_t* Room(size_t n) {
    // Compared as addresses: one add and one compare, where a difference takes a move more.
    if (reinterpret_cast<uintptr_t>(cur_) + n > reinterpret_cast<uintptr_t>(lim_)) [[unlikely]]
      return MoreRoom(n);
    return cur_;
  }
  // Room for a field of up to SMALL bytes (a fixed width, a decimal, a text up to 32 bytes with
  // its slack): one compare with guard_, the last place such a field may start, which every small
  // field shares, so that a run of fields needs no arithmetic on the limit. Signed, as an empty
  // writer's guard lies below zero. Room is made a little early, which only grows the buffer.
  uint8_t* SmallRoom() {
    if (static_cast<intptr_t>(reinterpret_cast<uintptr_t>(cur_)) >
        static_cast<intptr_t>(reinterpret_cast<uintptr_t>(guard_))) [[unlikely]]
      return MoreRoom(SMALL);
    return cur_;
  }
  // The slow path of Room: the position goes to memory before the call, which reads it.
  uint8_t* MoreRoom(size_t n) {
    StorePosition();
    MakeRoom(n);
    return cur_;
  }
  // Stores cur_ where the compiler cannot tell that it holds that value already, before each
  // call out of line from a field's inline path. Every path from one field to the next then
  // writes cur_ before anything reads it, so the stores of cur_ after each field of a run
  // inlined into one caller fold into the last.
  void StorePosition() {
    uint8_t* c = cur_;
    asm("" : "+r"(c));
    cur_ = c;
  }
  // Every change of lim_ goes through here, so that guard_ follows it.
  void SetLimit(uint8_t* lim) const {
    lim_ = lim;
    guard_ = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(lim) - SMALL);
  }
  size_t Length() const { return static_cast<size_t>(cur_ - buf_.data()); }
  // Where the writer stands, handed back by calls out of line: after an opaque call the
  // compiler must reload the pointers, unless they come back as its result.
  struct Cursor {
    uint8_t* cur;
    uint8_t* lim;
  };
  void SetCursor(Cursor c) {
    cur_ = c.cur;
    SetLimit(c.lim);
  }
  Cursor WriteLongBlob(std::span<const uint8_t> v);
  // Makes buf_ hold at least n bytes of room past cur_.
  void MakeRoom(size_t n);
  // Cuts the room off, so that buf_ holds exactly the bytes written.
  void Trim() const {
    buf_.resize(Length());
    SetLimit(cur_);
  }
  // One word store: the field and its slack fit in the 8 bytes made room for.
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
  mutable std::vector<uint8_t> buf_;
  uint8_t* cur_ = nullptr;
  mutable uint8_t* lim_ = nullptr;
  // lim_ less SMALL, compared as a signed address. Held as a pointer, which the word stores of
  // the fields cannot alias, so that the compiler keeps it in a register from field to field; as
  // an integer it would be read again after every store.
  mutable const uint8_t* guard_ = reinterpret_cast<const uint8_t*>(-static_cast<intptr_t>(SMALL));
  int64_t counted_ = 0;  // bytes passed through besides the Length() held now
  size_t grown_ = 0;     // room MakeRoom has added, which sets its next step
};

}  // namespace korvex::baselib::io
