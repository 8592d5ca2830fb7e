#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/io/Connection.h"
#include "baselib/io/internal.h"

namespace korvex::baselib::io {

/// Reads the encodings of DataOutputX from a byte array (without copying it) or from a
/// connection. One thread owns a reader. Failed reads raise korvex::Error.
///
/// Every length read from the input is bounded before anything is allocated: over an array by
/// the bytes that remain, over a connection by the limit given at construction.
class DataInputX {
 public:
  /// Over `buf`, which must outlive the reader.
  explicit DataInputX(std::span<const uint8_t> buf) : cur_(buf.data()), end_(cur_ + buf.size()) {}
  DataInputX(std::vector<uint8_t>&& buf) = delete;  // would dangle
  /// Over `conn`, which must outlive the reader; lengths above `limit` bytes are refused.
  DataInputX(Connection& conn, int32_t limit);

  void SetReadLimit(int32_t limit) { limit_ = limit; }

  /// `sz` bytes; over an array a request past the end (with bytes left) is refused.
  std::vector<uint8_t> ReadBytes(int32_t sz);
  // Fixed widths are inline over an array: one bounds check, one load.
  uint8_t ReadByte() { return static_cast<uint8_t>(ReadBE<1>()); }
  bool ReadBool() { return ReadByte() == 1; }  // true only for the byte 1
  int16_t ReadShort() { return static_cast<int16_t>(ReadBE<2>()); }
  uint16_t ReadUShort() { return static_cast<uint16_t>(ReadBE<2>()); }
  uint16_t ReadUnsignedShort() { return ReadUShort(); }
  int16_t ReadShortLittle();
  uint16_t ReadUnsignedShortLittle();
  int32_t ReadInt3() { return static_cast<int32_t>(detail::SignExtend(ReadBE<3>(), 24)); }
  int32_t ReadInt() { return static_cast<int32_t>(ReadBE<4>()); }
  uint32_t ReadUnsignedInt() { return static_cast<uint32_t>(ReadBE<4>()); }
  int32_t ReadIntLittle();
  uint32_t ReadUintLittle();
  int64_t ReadLong5() { return detail::SignExtend(ReadBE<5>(), 40); }
  int64_t ReadLong() { return static_cast<int64_t>(ReadBE<8>()); }
  float ReadFloat() { return std::bit_cast<float>(static_cast<uint32_t>(ReadBE<4>())); }
  double ReadDouble() { return std::bit_cast<double>(ReadBE<8>()); }
  int64_t ReadDecimal() {
    // With 9 bytes left the length byte and 8 bytes are loaded at once, whatever the length. The
    // common forms, empty, one byte (codes, flags, small counts) and full (times, hashes), need no
    // shift.
    if (Left() >= 9) [[likely]] {
      const uint8_t* body = cur_ + 1;
      const size_t len = cur_[0];
      if (len == 0) {
        cur_ = body;
        return 0;
      }
      if (len > 5) {
        cur_ = body + 8;
        return static_cast<int64_t>(detail::LoadBE<8>(body));
      }
      if (len == 1) {
        cur_ = body + 1;
        return static_cast<int8_t>(body[0]);
      }
      cur_ = body + len;
      return static_cast<int64_t>(detail::LoadBE<8>(body)) >> (64 - 8 * len);
    }
    return ReadDecimalLen(ReadByte());
  }
  /// The decimal body whose length byte `sz` the caller has already read.
  int64_t ReadDecimalLen(int32_t sz);
  /// A text or blob as a view: into the array, which must outlive its use, or over a connection
  /// into the reader's own buffer, valid until the next read. For callers that do not keep it.
  std::string_view ReadTextView() {
    const std::span<const uint8_t> v = ReadBlobView();
    return {reinterpret_cast<const char*>(v.data()), v.size()};
  }
  std::span<const uint8_t> ReadBlobView() {
    // A length below 254 in its one byte, with the whole body in the array. The empty one (an
    // unset text) takes a branch of its own, as a decimal's length does.
    if (cur_ != end_) [[likely]] {
      const uint8_t* body = cur_ + 1;
      const size_t n = cur_[0];
      if (n == 0) {
        cur_ = body;
        return {body, 0};
      }
      if (n < 254 && static_cast<size_t>(end_ - body) >= n) {
        cur_ = body + n;
        return {body, n};
      }
    }
    return ViewLength(ReadBlobLength());
  }
  std::vector<uint8_t> ReadBlob();
  std::string ReadText();
  std::vector<uint8_t> ReadIntBytes();
  std::vector<uint8_t> ReadIntBytesLimit(int32_t max);
  std::vector<uint8_t> ReadShortBytes();
  std::string ReadTextShortLength();
  /// The text of ReadTextShortLength without a copy, valid while the array lives. Over an array
  /// only: over a connection it raises.
  std::string_view ReadTextShortLengthView();
  std::vector<int16_t> ReadShortArray();
  std::vector<int32_t> ReadIntArray();
  std::vector<int64_t> ReadLongArray();
  std::vector<float> ReadFloatArray();
  std::vector<double> ReadDoubleArray();
  std::vector<std::string> ReadTextArray();
  std::vector<int64_t> ReadDecimalArray();
  std::vector<int32_t> ReadDecimalArrayInt();

  /// `count`, an element count read off this input, checked before anything is read or allocated
  /// for it: raises for a negative count and, over an array, for more elements of at least
  /// `min_size` bytes each than the bytes left can hold. Over a connection nothing is known ahead,
  /// so callers never pre-size from the count.
  int64_t CheckedCount(int64_t count, int64_t min_size) const;

  /// Array bytes not yet requested; negative once more was requested than the array held.
  /// Always 0 over a connection.
  int32_t Available() const;

 private:
  template <int N>
  uint64_t ReadBE() {
    if (Left() >= N) [[likely]] {
      const uint64_t v = detail::LoadBE<N>(cur_);
      cur_ += N;
      return v;
    }
    return ReadBESlow(N);
  }
  // A short tail over an array (its missing bytes read as zero) and every read over a connection.
  uint64_t ReadBESlow(int n);
  template <int N>
  uint64_t ReadLE();
  std::span<const uint8_t> ViewLength(int64_t sz);
  // Delivers sz bytes into dst (offset_ already counts them); over an array, a short tail
  // stays as dst held it.
  void Fill(uint8_t* dst, int64_t sz);
  void FillFromConnection(uint8_t* dst, int64_t sz);
  // Counts a length-prefixed request and refuses it when it cannot be met.
  size_t TakeLength(int64_t sz);
  // Refuses `count` elements of at least `min_size` bytes each when they cannot be met.
  size_t CheckCount(int64_t count, size_t min_size) const;
  template <typename T, typename F>
  std::vector<T> ReadArray(int64_t count, size_t min_size, F read);
  int64_t ReadBlobLength();
  std::vector<uint8_t> ReadLength(int64_t sz);
  std::string ReadTextLength(int64_t sz);

  // Array bytes not yet delivered.
  size_t Left() const { return static_cast<size_t>(end_ - cur_); }

  // The array's bytes not yet delivered are [cur_, end_). Over a connection both stay null, so
  // the inline paths fall through to the slow ones.
  const uint8_t* cur_ = nullptr;
  const uint8_t* end_ = nullptr;
  Connection* conn_ = nullptr;
  int64_t limit_ = 0;
  int64_t short_ = 0;  // bytes requested beyond those delivered (a short tail, a refused length)
  std::vector<uint8_t> scratch_;  // the last view read over a connection
};

}  // namespace korvex::baselib::io
