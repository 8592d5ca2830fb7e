#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/io/Connection.h"

namespace korvex::baselib::io {

/// Reads the encodings of DataOutputX from a byte array (without copying it) or from a
/// connection. One thread owns a reader. Failed reads raise korvex::Error.
///
/// Every length read from the input is bounded before anything is allocated: over an array by
/// the bytes that remain, over a connection by the limit given at construction.
class DataInputX {
 public:
  /// Over `buf`, which must outlive the reader.
  explicit DataInputX(std::span<const uint8_t> buf);
  DataInputX(std::vector<uint8_t>&& buf) = delete;  // would dangle
  /// Over `conn`, which must outlive the reader; lengths above `limit` bytes are refused.
  DataInputX(Connection& conn, int32_t limit);

  void SetReadLimit(int32_t limit) { limit_ = limit; }

  /// `sz` bytes; over an array a request past the end (with bytes left) is refused.
  std::vector<uint8_t> ReadBytes(int32_t sz);
  uint8_t ReadByte();
  bool ReadBool();  // true only for the byte 1
  int16_t ReadShort();
  uint16_t ReadUShort();
  uint16_t ReadUnsignedShort() { return ReadUShort(); }
  int16_t ReadShortLittle();
  uint16_t ReadUnsignedShortLittle();
  int32_t ReadInt3();
  int32_t ReadInt();
  uint32_t ReadUnsignedInt();
  int32_t ReadIntLittle();
  uint32_t ReadUintLittle();
  int64_t ReadLong5();
  int64_t ReadLong();
  float ReadFloat();
  double ReadDouble();
  int64_t ReadDecimal();
  /// The decimal body whose length byte `sz` the caller has already read.
  int64_t ReadDecimalLen(int32_t sz);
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
  uint64_t ReadBE();
  template <int N>
  uint64_t ReadLE();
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

  std::span<const uint8_t> buf_;
  size_t pos_ = 0;  // next byte of buf_ to deliver
  Connection* conn_ = nullptr;
  int64_t limit_ = 0;
  int64_t offset_ = 0;  // bytes requested so far
};

}  // namespace korvex::baselib::io
