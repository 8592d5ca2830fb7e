#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::baselib::io {

/// Appends big-endian encodings to a growable byte buffer. One thread owns a writer.
class DataOutputX {
 public:
  DataOutputX() = default;
  /// Writes into `reuse`, emptied first; its capacity is kept so a caller can recycle buffers.
  explicit DataOutputX(std::vector<uint8_t>&& reuse);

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
  DataOutputX& WriteDecimal(int64_t v);
  DataOutputX& WriteBlob(std::span<const uint8_t> v);
  DataOutputX& WriteText(std::string_view v);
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
  int64_t Size() const { return written_; }
  /// The bytes written so far, without a copy.
  const std::vector<uint8_t>& ToByteArray() const { return buf_; }
  /// Moves the bytes out; the writer goes on with an empty buffer.
  std::vector<uint8_t> TakeByteArray();
  void Reserve(size_t n) { buf_.reserve(n); }

 private:
  // Appends n bytes and returns where they start; counts them in written_.
  uint8_t* Grow(size_t n) {
    const size_t old = buf_.size();
    buf_.resize(old + n);
    written_ += static_cast<int64_t>(n);
    return buf_.data() + old;
  }
  // The low N bytes of v, most significant first.
  template <int N>
  DataOutputX& WriteBE(uint64_t v) {
    uint8_t* p = Grow(N);
    for (int i = N - 1; i >= 0; i--) {
      p[i] = static_cast<uint8_t>(v);
      v >>= 8;
    }
    return *this;
  }
  template <typename T, typename W>
  void WriteArray(std::span<const T> v, W write);
  DataOutputX& FrameBody(const uint8_t* header, size_t n);

  std::vector<uint8_t> buf_;
  int64_t written_ = 0;
};

}  // namespace korvex::baselib::io
