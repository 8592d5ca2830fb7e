/*
 * Decodes numbers, texts, blobs and arrays from a byte array or, when conn_ is set, from a
 * Connection. Fixed-width reads fall back on Fill, which accepts an array tail cut short, while
 * lengths and counts read off the input pass TakeLength or FitCount before memory is taken for
 * them. Reads move cur_ or use up the connection, so they must come in the order of the data.
 * short_ carries bytes asked for into Available, which can therefore be negative.
 */
#include "baselib/io/DataInputX.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "error/Error.h"

namespace korvex::baselib::io {
namespace {

[[noreturn]] void ThrowEof(int64_t sz) {
  throw Error("KX003-01 Read Error size=" + std::to_string(sz) + ", err=EOF, ");
}

[[noreturn]] void ThrowOverflow(int64_t max, int64_t len) {
  throw Error("read byte is overflowed max:" + std::to_string(max) +
              " len: " + std::to_string(len));
}

[[noreturn]] void ThrowNegative(int64_t sz) {
  throw Error("KX003-02 Read Error negative size=" + std::to_string(sz));
}

// `count`, an element count read off the input, refused when negative or when its elements of
// at least `min_size` bytes each exceed `room` bytes (a negative room is unknown): `fail` gets
// the bytes they need, saturated rather than overflowed.
template <class F>
int64_t FitCount(int64_t count, int64_t min_size, int64_t room, F fail) {
  if (count < 0) ThrowNegative(count);
  // A product checked for overflow rather than a division: this runs for every container read.
  int64_t size = 0;
  const bool over = __builtin_mul_overflow(count, min_size, &size);
  // With a room of 10, three elements of 4 bytes need 12, so fail gets 12.
  if (room >= 0 && (over || size > room)) fail(over ? std::numeric_limits<int64_t>::max() : size);
  return count;
}

}  // namespace

DataInputX::DataInputX(Connection& conn, int32_t limit) : conn_(&conn), limit_(limit) {}

void DataInputX::FillFromConnection(uint8_t* dst, int64_t sz) {
  int64_t got = 0;
  // One Read may bring less than asked: 8 bytes can come as 3 and then 5. When a later Read fails,
  // the bytes already taken are gone from the connection.
  while (got < sz) {
    std::string err;
    const std::optional<size_t> n = conn_->Read({dst + got, static_cast<size_t>(sz - got)}, &err);
    if (!n || *n == 0) {
      throw Error("KX003 Read Error size=" + std::to_string(sz) +
                  ", left=" + std::to_string(sz - got) + ", elapsed=" + std::to_string(got) +
                  ", err=" + (n ? "EOF" : err) + ",");
    }
    got += static_cast<int64_t>(*n);
  }
}

void DataInputX::Fill(uint8_t* dst, int64_t sz) {
  if (sz <= 0) return;
  if (conn_ != nullptr) return FillFromConnection(dst, sz);
  const size_t remain = Left();
  // Only an array with nothing left throws. With fewer bytes than wanted, those are copied and the
  // rest of dst stays as the caller set it.
  if (remain == 0) ThrowEof(sz);
  const size_t n = std::min(remain, static_cast<size_t>(sz));
  std::memcpy(dst, cur_, n);
  cur_ += n;
  short_ -= static_cast<int64_t>(n);
}

uint64_t DataInputX::ReadBESlow(int n) {
  // With 0x12 0x34 left and short_ at 0, a 4-byte read adds 4 and Fill takes back 2: the value is
  // 0x12340000 and Available then gives -2.
  short_ += n;
  uint8_t b[8] = {};  // a short tail reads as zero bytes
  Fill(b, n);
  return detail::LoadBE(b, n);
}

template <int N>
uint64_t DataInputX::ReadLE() {
  if (Left() >= N) {
    const uint64_t v = detail::LoadLE<N>(cur_);
    cur_ += N;
    return v;
  }
  short_ += N;
  // Zeroed for a short tail here too; 0x12 0x34 read as 4 bytes gives 0x3412.
  uint8_t b[N] = {};
  Fill(b, N);
  return detail::LoadLE<N>(b);
}

// Checks a length but reads nothing; the caller moves cur_ or calls Fill. Over an array a body
// longer than the rest throws, unlike a fixed-width number, which is filled up with zeros. Over a
// connection the rest is unknown, so limit_ is the bound.
size_t DataInputX::TakeLength(int64_t sz) {
  short_ += sz;
  if (sz < 0) ThrowNegative(sz);
  if (conn_ != nullptr) {
    if (sz > limit_) ThrowOverflow(limit_, sz);
  } else if (sz > 0 && static_cast<uint64_t>(sz) > Left()) {
    ThrowEof(sz);
  }
  return static_cast<size_t>(sz);
}

// Over an array the view points into the array itself. Over a connection it points into scratch_,
// which the next such call overwrites, so use or copy it before then.
std::span<const uint8_t> DataInputX::ViewLength(int64_t sz) {
  const size_t n = TakeLength(sz);
  if (conn_ != nullptr) {
    scratch_.resize(n);
    Fill(scratch_.data(), sz);
    return scratch_;
  }
  const std::span<const uint8_t> v{cur_, n};
  cur_ += n;
  short_ -= sz;
  return v;
}

size_t DataInputX::CheckCount(int64_t count, size_t min_size) const {
  const auto min = static_cast<int64_t>(min_size);
  if (conn_ != nullptr) {
    // A negative limit_ becomes 0, because FitCount takes a negative room as unknown and would
    // skip the bound.
    return static_cast<size_t>(FitCount(count, min, std::max<int64_t>(limit_, 0),
                                        [this](int64_t size) { ThrowOverflow(limit_, size); }));
  }
  return static_cast<size_t>(FitCount(count, min, static_cast<int64_t>(Left()), ThrowEof));
}

int64_t DataInputX::CheckedCount(int64_t count, int64_t min_size) const {
  // Over an array at its end the first element read fails.
  const int64_t left = Available();
  // A room of -1 turns the size check off. That also holds over a connection, where Available is
  // 0; a negative count still throws.
  return FitCount(count, min_size, left > 0 ? left : -1, ThrowEof);
}

std::vector<uint8_t> DataInputX::ReadBytes(int32_t sz) { return ReadLength(sz); }

int16_t DataInputX::ReadShortLittle() { return static_cast<int16_t>(ReadLE<2>()); }
uint16_t DataInputX::ReadUnsignedShortLittle() { return static_cast<uint16_t>(ReadLE<2>()); }
int32_t DataInputX::ReadIntLittle() { return static_cast<int32_t>(ReadLE<4>()); }
uint32_t DataInputX::ReadUintLittle() { return static_cast<uint32_t>(ReadLE<4>()); }

// 0 has no body; 1..5 are sign-extended; every other length is taken as 8.
int64_t DataInputX::ReadDecimalLen(int32_t sz) {
  // Length 1 with the byte 0xFF gives -1; length 6 still takes 8 bytes.
  switch (sz) {
    case 0:
      return 0;
    case 1:
      return detail::SignExtend(ReadBE<1>(), 8);
    case 2:
      return detail::SignExtend(ReadBE<2>(), 16);
    case 3:
      return detail::SignExtend(ReadBE<3>(), 24);
    case 4:
      return detail::SignExtend(ReadBE<4>(), 32);
    case 5:
      return detail::SignExtend(ReadBE<5>(), 40);
    default:
      return static_cast<int64_t>(ReadBE<8>());
  }
}

int64_t DataInputX::ReadBlobLength() {
  // 0 to 253 is the length itself; 255 means it follows as an unsigned short, 254 as an int. A
  // negative int is refused later by TakeLength.
  const uint8_t b = ReadByte();
  switch (b) {
    case 255:
      return ReadUShort();
    case 254:
      return ReadInt();
    default:
      return b;
  }
}

// Over an array the bytes are copied once, straight from the array.
std::vector<uint8_t> DataInputX::ReadLength(int64_t sz) {
  if (conn_ == nullptr) {
    const std::span<const uint8_t> v = ViewLength(sz);
    return {v.begin(), v.end()};
  }
  // TakeLength runs before the vector is sized, so a length over limit_ throws without allocating.
  std::vector<uint8_t> out(TakeLength(sz));
  Fill(out.data(), sz);
  return out;
}

std::string DataInputX::ReadTextLength(int64_t sz) {
  if (conn_ == nullptr) {
    const std::span<const uint8_t> v = ViewLength(sz);
    return {reinterpret_cast<const char*>(v.data()), v.size()};
  }
  std::string out(TakeLength(sz), '\0');
  Fill(reinterpret_cast<uint8_t*>(out.data()), sz);
  return out;
}

std::vector<uint8_t> DataInputX::ReadBlob() {
  if (conn_ == nullptr) {
    const std::span<const uint8_t> v = ReadBlobView();
    return {v.begin(), v.end()};
  }
  return ReadLength(ReadBlobLength());
}

std::string DataInputX::ReadText() {
  if (conn_ == nullptr) return std::string(ReadTextView());
  return ReadTextLength(ReadBlobLength());
}
std::vector<uint8_t> DataInputX::ReadIntBytes() { return ReadLength(ReadInt()); }
std::vector<uint8_t> DataInputX::ReadShortBytes() { return ReadLength(ReadUShort()); }
std::string DataInputX::ReadTextShortLength() { return ReadTextLength(ReadUShort()); }

std::string_view DataInputX::ReadTextShortLengthView() {
  // Over a connection there is no array for the view to point into; this throws before the length
  // is read.
  if (conn_ != nullptr) throw Error("KX003-03 Read Error: a text view needs an array");
  const size_t n = TakeLength(ReadUShort());
  const auto* p = reinterpret_cast<const char*>(cur_);
  cur_ += n;
  return {p, n};
}

std::vector<uint8_t> DataInputX::ReadIntBytesLimit(int32_t max) {
  const int32_t len = ReadInt();
  // A length equal to max passes. A negative one is reported as an overflow here, and ReadLength
  // still applies its own bound.
  if (len < 0 || len > max) ThrowOverflow(max, len);
  return ReadLength(len);
}

template <typename T, typename F>
std::vector<T> DataInputX::ReadArray(int64_t count, size_t min_size, F read) {
  // Checked before the reserve: 3 ints need 12 bytes, so with 10 left in an array this throws and
  // nothing is reserved.
  const size_t n = CheckCount(count, min_size);
  std::vector<T> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(static_cast<T>(read()));
  return out;
}

std::vector<int16_t> DataInputX::ReadShortArray() {
  // The count is signed, so -1 is refused as a negative size.
  return ReadArray<int16_t>(ReadShort(), 2, [this] { return ReadShort(); });
}
std::vector<int32_t> DataInputX::ReadIntArray() {
  return ReadArray<int32_t>(ReadShort(), 4, [this] { return ReadInt(); });
}
std::vector<int64_t> DataInputX::ReadLongArray() {
  return ReadArray<int64_t>(ReadShort(), 8, [this] { return ReadLong(); });
}
std::vector<float> DataInputX::ReadFloatArray() {
  return ReadArray<float>(ReadShort(), 4, [this] { return ReadFloat(); });
}
std::vector<double> DataInputX::ReadDoubleArray() {
  return ReadArray<double>(ReadShort(), 8, [this] { return ReadDouble(); });
}
std::vector<std::string> DataInputX::ReadTextArray() {
  // A text takes at least its length byte, so a count of 5 with 4 bytes left throws.
  return ReadArray<std::string>(ReadShort(), 1, [this] { return ReadText(); });
}
// Each decimal takes at least its length byte.
std::vector<int64_t> DataInputX::ReadDecimalArray() {
  return ReadArray<int64_t>(ReadDecimal(), 1, [this] { return ReadDecimal(); });
}
std::vector<int32_t> DataInputX::ReadDecimalArrayInt() {
  // The cast in ReadArray narrows each value to 32 bits: 4294967297 becomes 1.
  return ReadArray<int32_t>(ReadDecimal(), 1, [this] { return ReadDecimal(); });
}

int32_t DataInputX::Available() const {
  if (conn_ != nullptr) return 0;
  const int64_t left = static_cast<int64_t>(Left()) - short_;
  // Clamped to fit the return type: an array with 3 GiB left reports INT32_MAX.
  return static_cast<int32_t>(
      std::clamp<int64_t>(left, std::numeric_limits<int32_t>::min(), INT32_MAX));
}

}  // namespace korvex::baselib::io
