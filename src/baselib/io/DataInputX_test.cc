/*
 * Exercises DataInputX with hand-written bytes whose values, positions and error messages are
 * known, and closes with a round trip through DataOutputX. Tables of cases pair input bytes with a
 * read and its expected outcome, and build a fresh reader for each row because a reader keeps its
 * position and its count of requested bytes even after a failure. Checks of Available() after a
 * read show how many bytes were asked for, not just what value came back. A replaced global
 * operator new records the largest allocation, and a small in-memory Connection stands in for a
 * stream, so that oversized lengths can be tried on both kinds of input. The readers borrow their
 * input, so the bytes sit in named variables that outlive them.
 */
#include "baselib/io/DataInputX.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "baselib/io/DataOutputX.h"
#include "error/Error.h"
#include "test/support/Hex.h"

// The largest single allocation of this test program, to show that no length read from the
// input is allocated before it is checked.
static std::atomic<size_t> g_largest_allocation{0};

// Replaces the allocator for the whole test program, so the storage of standard containers is
// measured too. The memory comes from malloc, which is why both operator delete forms below must
// hand it to free.
__attribute__((noinline)) void* operator new(std::size_t n) {
  size_t seen = g_largest_allocation.load();
  // Raises the recorded maximum without a lock. A failed exchange reloads `seen` with the current
  // value, so the loop ends once this size is stored or another thread has recorded one at least
  // as large; a spurious failure of the weak form merely goes round again.
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, which would look like exhaustion here, while operator new must
  // return a non-null pointer even for zero bytes. Hence the request for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined into callers, the free looks mismatched to the compiler.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// The sized form is the one the compiler may call when it knows the object's size. It has to be
// replaced along with the plain one, so that both match the malloc above.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korvex::baselib::io {
namespace {

using test::support::Hex;
using testing::StrEq;
using testing::ThrowsMessage;

TEST(DataInputXTest, IntegerReads) {
  struct Case {
    const char* name;
    const char* hex;
    // Results are widened to int64_t, which makes sign handling visible: the bytes FF FE must
    // arrive as -2 from ReadShort but as 65534 from ReadUShort.
    std::function<int64_t(DataInputX&)> read;
    int64_t want;
  } cases[] = {
      {"byte", "FE", [](DataInputX& in) { return in.ReadByte(); }, 254},
      {"bool 1", "01", [](DataInputX& in) { return in.ReadBool(); }, 1},
      {"bool 0", "00", [](DataInputX& in) { return in.ReadBool(); }, 0},
      {"bool 2 is false", "02", [](DataInputX& in) { return in.ReadBool(); }, 0},
      {"short", "FF FE", [](DataInputX& in) { return in.ReadShort(); }, -2},
      {"ushort", "FF FE", [](DataInputX& in) { return in.ReadUShort(); }, 65534},
      {"unsigned short", "80 00", [](DataInputX& in) { return in.ReadUnsignedShort(); }, 32768},
      {"short little", "FE FF", [](DataInputX& in) { return in.ReadShortLittle(); }, -2},
      {"ushort little", "FE FF", [](DataInputX& in) { return in.ReadUnsignedShortLittle(); },
       65534},
      {"int3 -1", "FF FF FF", [](DataInputX& in) { return in.ReadInt3(); }, -1},
      {"int3 max", "7F FF FF", [](DataInputX& in) { return in.ReadInt3(); }, 8388607},
      {"int3 min", "80 00 00", [](DataInputX& in) { return in.ReadInt3(); }, -8388608},
      {"int", "80 00 00 01", [](DataInputX& in) { return in.ReadInt(); }, -2147483647},
      {"unsigned int", "FF FF FF FF", [](DataInputX& in) { return in.ReadUnsignedInt(); },
       4294967295LL},
      {"int little", "01 00 00 80", [](DataInputX& in) { return in.ReadIntLittle(); }, -2147483647},
      {"uint little", "01 00 00 80", [](DataInputX& in) { return in.ReadUintLittle(); },
       2147483649LL},
      {"long5 min", "80 00 00 00 00", [](DataInputX& in) { return in.ReadLong5(); },
       -549755813888LL},
      {"long5 max", "7F FF FF FF FF", [](DataInputX& in) { return in.ReadLong5(); },
       549755813887LL},
      {"long", "80 00 00 00 00 00 00 00", [](DataInputX& in) { return in.ReadLong(); },
       std::numeric_limits<int64_t>::min()},
      {"decimal 0 reads nothing more", "00", [](DataInputX& in) { return in.ReadDecimal(); }, 0},
      {"decimal 1 sign-extends", "01 80", [](DataInputX& in) { return in.ReadDecimal(); }, -128},
      {"decimal 5", "05 FF 7F FF FF FF", [](DataInputX& in) { return in.ReadDecimal(); },
       -2147483649LL},
      {"decimal 6 is taken as 8", "06 00 00 00 00 00 00 01 00",
       [](DataInputX& in) { return in.ReadDecimal(); }, 256},
      {"decimal 7 is taken as 8", "07 FF FF FF FF FF FF FF FE",
       [](DataInputX& in) { return in.ReadDecimal(); }, -2},
      {"decimal 9 is taken as 8", "09 00 00 00 00 00 00 00 05",
       [](DataInputX& in) { return in.ReadDecimal(); }, 5},
      {"decimal 255 is taken as 8", "FF 00 00 00 00 00 00 00 06",
       [](DataInputX& in) { return in.ReadDecimal(); }, 6},
      {"decimal len 3", "FF FF FE", [](DataInputX& in) { return in.ReadDecimalLen(3); }, -2},
      {"decimal len 0", "", [](DataInputX& in) { return in.ReadDecimalLen(0); }, 0},
      {"decimal len 6", "00 00 00 00 00 00 00 07",
       [](DataInputX& in) { return in.ReadDecimalLen(6); }, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Hex(c.hex);
    DataInputX in(bytes);
    EXPECT_EQ(c.read(in), c.want);
    // Proves the width of the read as well as its value. A decimal with length byte 06 must use up
    // 9 bytes, its length byte and 8 more; taking the 6 literally would leave 2 behind.
    EXPECT_EQ(in.Available(), 0);
  }
}

TEST(DataInputXTest, FloatReads) {
  const auto bytes =
      Hex("3F 80 00 00 | C0 20 00 00 | 3F B9 99 99 99 99 99 9A | 7F F0 00 00 00 00 00 00");
  DataInputX in(bytes);
  EXPECT_EQ(in.ReadFloat(), 1.0f);
  EXPECT_EQ(in.ReadFloat(), -2.5f);
  // Exact comparison is right here: the reader reinterprets the 8 bytes as a double without
  // arithmetic, and 3F B9 99 99 99 99 99 9A is the very pattern of the literal 0.1.
  EXPECT_EQ(in.ReadDouble(), 0.1);
  EXPECT_EQ(in.ReadDouble(), std::numeric_limits<double>::infinity());
}

TEST(DataInputXTest, TextViewsPointIntoTheArray) {
  const auto bytes = Hex("00 00 | 00 02 68 69 | 00 01");
  DataInputX in(bytes);
  EXPECT_EQ(in.ReadTextShortLengthView(), "");
  const std::string_view hi = in.ReadTextShortLengthView();
  EXPECT_EQ(hi, "hi");
  // Offset 4 is the 2-byte length of the empty text plus the 2-byte length of "hi". Comparing
  // addresses shows that no copy was made; the cast to void pointers makes the comparison one of
  // addresses between different pointer types.
  EXPECT_EQ(static_cast<const void*>(hi.data()), static_cast<const void*>(bytes.data() + 4));
  EXPECT_THROW(in.ReadTextShortLengthView(), Error);  // one byte claimed, none left
}

TEST(DataInputXTest, LengthPrefixedAndArrayReads) {
  // One run of bytes read in sequence, with bars marking the fields. A read that took too many or
  // too few bytes would shift the ones after it, so the order of the expectations below must
  // follow the order of the fields here.
  const auto bytes =
      Hex("00 | 00 | 03 61 62 63 | FF 00 02 0A 0B | FE 00 00 00 01 0C |"
          "00 00 00 02 0D 0E | 00 01 0F | 00 00 | 00 02 68 69 |"
          "00 02 00 01 FF FF | 00 01 FF FF FF FE | 00 01 00 00 00 00 00 00 00 09 |"
          "00 01 3F 80 00 00 | 00 01 3F F0 00 00 00 00 00 00 | 00 02 01 61 00 | 00 00 |"
          "01 03 | 00 | 01 7F | 02 01 2C | 01 02 | 05 00 80 00 00 01 | 01 FF | 03 61 62 63");
  DataInputX in(bytes);
  EXPECT_EQ(in.ReadBlob(), std::vector<uint8_t>{});
  EXPECT_EQ(in.ReadText(), "");
  EXPECT_EQ(in.ReadText(), "abc");
  // The FF form carries a length of 2 that would also fit in one byte. The reader accepts the
  // longer prefix, as it does the FE form with length 1 on the next read.
  EXPECT_EQ(in.ReadBlob(), Hex("0A 0B"));
  EXPECT_EQ(in.ReadBlob(), Hex("0C"));
  EXPECT_EQ(in.ReadIntBytes(), Hex("0D 0E"));
  EXPECT_EQ(in.ReadShortBytes(), Hex("0F"));
  EXPECT_EQ(in.ReadTextShortLength(), "");
  EXPECT_EQ(in.ReadTextShortLength(), "hi");
  EXPECT_EQ(in.ReadShortArray(), (std::vector<int16_t>{1, -1}));
  EXPECT_EQ(in.ReadIntArray(), (std::vector<int32_t>{-2}));
  EXPECT_EQ(in.ReadLongArray(), (std::vector<int64_t>{9}));
  EXPECT_EQ(in.ReadFloatArray(), (std::vector<float>{1.0f}));
  EXPECT_EQ(in.ReadDoubleArray(), (std::vector<double>{1.0}));
  EXPECT_EQ(in.ReadTextArray(), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(in.ReadIntArray(), (std::vector<int32_t>{}));
  // The count is itself a decimal: 01 03 means three elements. They follow as 00, 01 7F and 02 01
  // 2C, which gives 0, 127 and 0x012C = 300.
  EXPECT_EQ(in.ReadDecimalArray(), (std::vector<int64_t>{0, 127, 300}));
  // The first element is the 5-byte decimal 0x0080000001 = 2147483649, too large for int32_t. It
  // is narrowed to its low 32 bits, 0x80000001, which is -2147483647, and no error is raised.
  EXPECT_EQ(in.ReadDecimalArrayInt(), (std::vector<int32_t>{-2147483647, -1}));
  EXPECT_EQ(in.ReadBytes(0), std::vector<uint8_t>{});
  // ReadBytes has no prefix of its own, so the 03 that looks like a length comes back as data.
  EXPECT_EQ(in.ReadBytes(4), Hex("03 61 62 63"));
  EXPECT_EQ(in.Available(), 0);
}

TEST(DataInputXTest, ShortFixedReadPadsWithZerosThenRaisesAtTheEnd) {
  const auto bytes = Hex("01 02");
  DataInputX in(bytes);
  // Two of the four bytes exist; they become the high bytes of the value and the missing low ones
  // read as zero. Padding needs at least one byte left, so the same call fails the next time.
  EXPECT_EQ(in.ReadInt(), 0x01020000);
  // All four requested bytes are counted against the two the array held, and 2 - 4 = -2.
  EXPECT_EQ(in.Available(), -2);
  EXPECT_THAT([&] { in.ReadInt(); },
              ThrowsMessage<Error>(StrEq("KX003-01 Read Error size=4, err=EOF, ")));
  EXPECT_EQ(in.Available(), -6);  // the failed request is counted
  EXPECT_THAT([&] { in.ReadByte(); },
              ThrowsMessage<Error>(StrEq("KX003-01 Read Error size=1, err=EOF, ")));
}

// A decimal is read in one load with 9 bytes left and byte by byte with fewer: both give the same
// value, and a body cut short reads its missing bytes as zeros, as the fixed widths do.
TEST(DataInputXTest, DecimalsNearTheEnd) {
  // Rows of 9 or more bytes take the single load, shorter ones the slow path, so the same decimal
  // appears in both settings. For 05 80 00 00 00 00 with three bytes behind it, the load picks up
  // those three as well and an arithmetic shift right by 64 - 40 = 24 bits drops them while
  // keeping the sign.
  struct Case {
    const char* hex;
    int64_t value;
    int32_t available;
  } cases[] = {
      {"01 FF | 00 00 00 00 00 00 00", -1, 7},
      {"01 7F | 80 00 00 00 00 00 00", 127, 7},
      {"01 FF", -1, 0},
      {"05 80 00 00 00 00 | 00 00 00", -549755813888LL, 3},
      {"05 80 00 00 00 00", -549755813888LL, 0},
      {"08 80 00 00 00 00 00 00 01", INT64_MIN + 1, 0},
      {"07 00 00 00 00 00 00 00 02", 2, 0},       // 6 and 7 are read as 8
      {"FF 00 00 00 00 00 00 00 04 | 01", 4, 1},  // as is any length above 8
      {"00 | 01 02 03 04 05 06 07 08 09", 0, 9},
      {"00", 0, 0},
      {"03 01 02", 0x010200, -1},
      {"08 7F", 0x7F00000000000000LL, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = Hex(c.hex);
    DataInputX in(bytes);
    EXPECT_EQ(in.ReadDecimal(), c.value);
    // Bytes loaded ahead but not part of the decimal must remain available. A negative number is
    // the count of missing body bytes: 03 01 02 lacks one, 08 7F lacks seven.
    EXPECT_EQ(in.Available(), c.available);
  }
  const auto empty = Hex("");
  DataInputX in(empty);
  // With no byte at all, the failure comes from reading the length byte, hence size=1. Zero
  // padding does not apply to an empty input.
  EXPECT_THAT([&] { in.ReadDecimal(); },
              ThrowsMessage<Error>(StrEq("KX003-01 Read Error size=1, err=EOF, ")));
}

// A length that runs past the end of the array is refused before anything is allocated.
TEST(DataInputXTest, LengthPastTheEndRaisesWithoutAllocating) {
  // For arrays the size in the message is the count times the smallest size of an element: 32767
  // longs of 8 bytes give 262136, and three texts of at least one length byte give 3 where 2 bytes
  // are left. Unlike a fixed-width read, ReadBytes does not pad: asking for 3 bytes of 2 is
  // refused.
  struct Case {
    const char* name;
    const char* hex;
    std::function<void(DataInputX&)> read;
    const char* error;
  } cases[] = {
      {"blob claims 2 GiB", "FE 7F FF FF FF 01 02 03 04 05", [](DataInputX& in) { in.ReadBlob(); },
       "KX003-01 Read Error size=2147483647, err=EOF, "},
      {"text claims 2 GiB", "FE 7F FF FF FF 01 02 03 04 05", [](DataInputX& in) { in.ReadText(); },
       "KX003-01 Read Error size=2147483647, err=EOF, "},
      {"blob one byte short", "03 61 62", [](DataInputX& in) { in.ReadBlob(); },
       "KX003-01 Read Error size=3, err=EOF, "},
      {"blob 16-bit length", "FF FF FF 00", [](DataInputX& in) { in.ReadBlob(); },
       "KX003-01 Read Error size=65535, err=EOF, "},
      {"int bytes claim 2 GiB", "7F FF FF FF 01 02 03 04 05 06",
       [](DataInputX& in) { in.ReadIntBytes(); }, "KX003-01 Read Error size=2147483647, err=EOF, "},
      {"short bytes", "FF FF 00", [](DataInputX& in) { in.ReadShortBytes(); },
       "KX003-01 Read Error size=65535, err=EOF, "},
      {"text short length", "00 05 61", [](DataInputX& in) { in.ReadTextShortLength(); },
       "KX003-01 Read Error size=5, err=EOF, "},
      {"text short length view", "00 05 61", [](DataInputX& in) { in.ReadTextShortLengthView(); },
       "KX003-01 Read Error size=5, err=EOF, "},
      {"bytes", "01 02", [](DataInputX& in) { in.ReadBytes(3); },
       "KX003-01 Read Error size=3, err=EOF, "},
      {"long array", "7F FF 00 00 00 00 00 00 00 01", [](DataInputX& in) { in.ReadLongArray(); },
       "KX003-01 Read Error size=262136, err=EOF, "},
      {"text array", "00 03 00 00", [](DataInputX& in) { in.ReadTextArray(); },
       "KX003-01 Read Error size=3, err=EOF, "},
      {"decimal array count", "08 7F FF FF FF FF FF FF FF 00",
       [](DataInputX& in) { in.ReadDecimalArray(); },
       "KX003-01 Read Error size=9223372036854775807, err=EOF, "},
      {"decimal array int count", "04 7F FF FF FF 00",
       [](DataInputX& in) { in.ReadDecimalArrayInt(); },
       "KX003-01 Read Error size=2147483647, err=EOF, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Hex(c.hex);
    DataInputX in(bytes);
    EXPECT_THAT([&] { c.read(in); }, ThrowsMessage<Error>(StrEq(c.error)));
  }
}

TEST(DataInputXTest, NegativeLengthsAndCountsRaise) {
  // Signedness depends on the field. FF FF as an array count is the signed value -1 and is refused
  // here, whereas ReadShortBytes takes the same two bytes as the length 65535. The decimal count
  // 01 FF is also -1.
  struct Case {
    const char* name;
    const char* hex;
    std::function<void(DataInputX&)> read;
  } cases[] = {
      {"blob", "FE FF FF FF FF 00", [](DataInputX& in) { in.ReadBlob(); }},
      {"int bytes", "80 00 00 00 00", [](DataInputX& in) { in.ReadIntBytes(); }},
      {"bytes", "00", [](DataInputX& in) { in.ReadBytes(-1); }},
      {"int array", "FF FF 00 00 00 00", [](DataInputX& in) { in.ReadIntArray(); }},
      {"text array", "80 00 00", [](DataInputX& in) { in.ReadTextArray(); }},
      {"decimal array", "01 FF 00", [](DataInputX& in) { in.ReadDecimalArray(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Hex(c.hex);
    DataInputX in(bytes);
    EXPECT_THROW(c.read(in), Error);
  }
}

// Serves fixed bytes in one read each, then end of stream.
class BytesConnection : public Connection {
 public:
  // Takes its own copy of the bytes, so a test can give the same vector to an array reader as
  // well.
  explicit BytesConnection(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::optional<size_t> Read(std::span<uint8_t> dst, std::string*) override {
    // Clamping to the bytes left keeps pos_ from passing the end, so the subtraction of unsigned
    // values cannot wrap on a later call.
    const size_t n = std::min(dst.size(), bytes_.size() - pos_);
    std::memcpy(dst.data(), bytes_.data() + pos_, n);
    pos_ += n;
    // Once the bytes are used up this returns 0, which stands for end of stream. An empty optional
    // is not returned, so the error string stays untouched.
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

TEST(DataInputXTest, TenBytesClaimingTwoGibibytesAllocateNothingLarge) {
  const auto bytes = Hex("FE 7F FF FF FF 01 02 03 04 05");
  BytesConnection conn(bytes);
  // The same claim of 2147483647 bytes meets two different bounds: the 5 bytes left in the array,
  // and the limit of 1 MiB over the connection, where the bytes left are unknown.
  std::vector<DataInputX> readers = {DataInputX(bytes), DataInputX(conn, 1 << 20)};
  for (auto& in : readers) {
    // Reset after the input and the readers are built, so that the figure covers the read and its
    // error handling but nothing allocated earlier in the program.
    g_largest_allocation = 0;
    EXPECT_THROW(in.ReadBlob(), Error);
    // 64 KiB leaves room for the small allocations of an error message, yet lies far below both
    // the claimed 2 GiB and the 1 MiB limit. A buffer sized from either would be noticed.
    EXPECT_LT(g_largest_allocation.load(), 64u * 1024);
  }
}

// A count for elements of at least `min_size` bytes each, against what an array reader has left.
TEST(DataInputXTest, CheckedCountAgainstTheBytesLeft) {
  // Times 8 this count does not fit in 64 bits. The check must not let the product wrap to a small
  // number that would pass; the message reports the largest int64_t instead.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t count;
    int64_t min_size;
    const char* error;  // nullptr: the count comes back
  } cases[] = {
      {"zero", 0, 4, nullptr},
      {"exactly the bytes left", 2, 4, nullptr},
      {"one element more", 3, 4, "KX003-01 Read Error size=12, err=EOF, "},
      {"one byte each", 8, 1, nullptr},
      {"one byte each, one more", 9, 1, "KX003-01 Read Error size=9, err=EOF, "},
      {"size beyond 64 bits", kMax, 8, "KX003-01 Read Error size=9223372036854775807, err=EOF, "},
      {"negative", -1, 1, "KX003-02 Read Error negative size=-1"},
  };
  const auto bytes = Hex("01 02 03 04 05 06 07 08");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataInputX in(bytes);
    if (c.error == nullptr) {
      EXPECT_EQ(in.CheckedCount(c.count, c.min_size), c.count);
    } else {
      EXPECT_THAT([&] { (void)in.CheckedCount(c.count, c.min_size); },
                  ThrowsMessage<Error>(StrEq(c.error)));
    }
    // Holds for the refused rows too: CheckedCount leaves the tally of requested bytes alone,
    // whereas a refused ReadBlob adds its length to it.
    EXPECT_EQ(in.Available(), 8);  // checking reads nothing
  }
}

// At an array's end, and over a connection, nothing is known ahead: the first element read fails.
TEST(DataInputXTest, CheckedCountWithNothingKnownAhead) {
  const auto bytes = Hex("01");
  DataInputX at_end(bytes);
  (void)at_end.ReadByte();
  // 1000 elements of 4 bytes pass although no byte is left. A returned count is therefore no
  // promise that the elements exist, and a caller must not reserve memory from it.
  EXPECT_EQ(at_end.CheckedCount(1000, 4), 1000);
  BytesConnection conn(bytes);
  DataInputX over_conn(conn, 16);
  // The 4000 bytes implied here exceed the limit of 16 and still pass: over a connection the limit
  // does not bear on a count. A negative count is refused all the same.
  EXPECT_EQ(over_conn.CheckedCount(1000, 4), 1000);
  EXPECT_THROW((void)over_conn.CheckedCount(-2, 4), Error);
}

TEST(DataInputXTest, FailedRequestIsCountedAndLeavesTheBytes) {
  const auto bytes = Hex("FE 7F FF FF FF 01 02 03 04 05");
  DataInputX in(bytes);
  EXPECT_THROW(in.ReadBlob(), Error);
  // One prefix byte, four length bytes and the refused body are counted. The LL suffix matters,
  // since 5 + 2147483647 would overflow an int; the result, -2147483642, fits the int32_t that
  // Available() returns.
  EXPECT_EQ(in.Available(), 10 - (1 + 4 + 2147483647LL));
  EXPECT_EQ(in.ReadByte(), 0x01);  // the refused blob's bytes are still there
}

TEST(DataInputXTest, IntBytesLimit) {
  struct Case {
    const char* hex;
    const char* error;  // nullptr: reads normally
  } cases[] = {
      {"00 00 00 65", "read byte is overflowed max:100 len: 101"},
      {"FF FF FF FF", "read byte is overflowed max:100 len: -1"},
      {"80 00 00 00", "read byte is overflowed max:100 len: -2147483648"},
      {"00 00 00 64", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto bytes = Hex(c.hex);
    // Exactly 100 bytes follow each length. That satisfies the accepted row, and for the row
    // asking for 101 the expected message shows that the maximum is checked before the bytes left.
    bytes.resize(bytes.size() + 100, 0x33);
    DataInputX in(bytes);
    if (c.error != nullptr) {
      // Negative lengths are reported with the same message as lengths above the maximum, and the
      // signed value is printed: FF FF FF FF appears as -1.
      EXPECT_THAT([&] { in.ReadIntBytesLimit(100); }, ThrowsMessage<Error>(StrEq(c.error)));
    } else {
      // The maximum is inclusive: 0x64 = 100 is accepted with a maximum of 100.
      EXPECT_EQ(in.ReadIntBytesLimit(100), std::vector<uint8_t>(100, 0x33));
      EXPECT_EQ(in.Available(), 0);
    }
  }
}

TEST(DataInputXTest, ReadsAViewInsideALargerFrame) {
  const auto frame = Hex("AA BB | 02 01 2C | 01 78 | CC");
  // Skips AA BB and covers the 5 bytes of the decimal and the text. The CC behind them is valid
  // memory but outside the span, so the last read must raise instead of returning it.
  DataInputX in(std::span<const uint8_t>(frame).subspan(2, 5));
  EXPECT_EQ(in.ReadDecimal(), 300);
  EXPECT_EQ(in.ReadText(), "x");
  EXPECT_EQ(in.Available(), 0);
  EXPECT_THROW(in.ReadByte(), Error);
}

// Views point into the array: no copy, whichever prefix form the length takes.
TEST(DataInputXTest, TextAndBlobViewsPointIntoTheArray) {
  std::vector<uint8_t> bytes = Hex("00 | 03 61 62 63 | FF 01 2C");
  // Supplies the body for FF 01 2C, whose length is 0x012C = 300. The vector has to be complete
  // before the reader is built, because appending may move its storage and leave the reader's
  // pointers dangling.
  bytes.insert(bytes.end(), 300, 0x5A);
  for (const uint8_t b : Hex("FE 00 00 00 02 01 02 | 02 78")) bytes.push_back(b);
  DataInputX in(bytes);
  EXPECT_EQ(in.ReadTextView(), "");
  const std::string_view abc = in.ReadTextView();
  EXPECT_EQ(abc, "abc");
  // Offset 2 is the empty text's length byte plus the length byte of "abc".
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(abc.data()), bytes.data() + 2);
  const std::span<const uint8_t> long_one = in.ReadBlobView();
  EXPECT_EQ(long_one.size(), 300u);
  // The body starts at 8: one byte for the empty text, four for "abc" with its length, and three
  // for the FF prefix.
  EXPECT_EQ(long_one.data(), bytes.data() + 8);
  EXPECT_EQ(long_one.back(), 0x5A);
  const std::span<const uint8_t> int_form = in.ReadBlobView();
  EXPECT_EQ(std::vector<uint8_t>(int_form.begin(), int_form.end()), Hex("01 02"));
  // A length past the end is refused as the copying reads refuse it.
  EXPECT_THAT([&] { (void)in.ReadTextView(); },
              ThrowsMessage<Error>(StrEq("KX003-01 Read Error size=2, err=EOF, ")));
}

// An empty text or blob moves the position by its length byte alone, wherever it stands.
TEST(DataInputXTest, EmptyViewsTakeTheirLengthByteOnly) {
  struct Case {
    const char* hex;
    int32_t left;  // after the empty view
  } cases[] = {{"00", 0}, {"00 | 00", 1}, {"00 | 02 61 62", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = Hex(c.hex);
    DataInputX in(bytes);
    const std::span<const uint8_t> v = in.ReadBlobView();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(in.Available(), c.left);
    // The row with three bytes left has another text behind the empty one. Reading "ab" confirms
    // that the position stands on its length byte.
    if (c.left == 3) {
      EXPECT_EQ(in.ReadTextView(), "ab");
    }
  }
  const auto one = Hex("00");
  DataInputX in(one);
  EXPECT_EQ(in.ReadTextView(), "");
  // The first view used the last byte, so there is no length byte to read. This raises, rather
  // than giving another empty text.
  EXPECT_THROW((void)in.ReadTextView(), Error);
}

TEST(DataInputXTest, RoundTripOfAMix) {
  DataOutputX out;
  // The bytes carry no type marks, so the reads below must repeat the writes in the same order and
  // widths. The values sit where signs matter: 60000 would come back as -5536 if read as a signed
  // short.
  out.WriteByte(7).WriteBool(true).WriteShort(-300).WriteUShort(60000).WriteInt3(-5);
  out.WriteInt(INT32_MIN).WriteLong5(-549755813888LL).WriteLong(INT64_MAX);
  out.WriteFloat(3.5f).WriteDouble(-0.25).WriteDecimal(-70000).WriteText("korvex");
  out.WriteIntBytes(Hex("01 02")).WriteShortBytes(Hex("03"));
  out.WriteTextShortLength("short");
  out.WriteLongArray(std::vector<int64_t>{1, -1, INT64_MIN});
  out.WriteTextArray(std::vector<std::string>{"x", "yz"});

  // A vector returned by value would select the deleted constructor, so what is passed is a view
  // or a reference. `out` must stay alive and unwritten while `in` reads from it.
  DataInputX in(out.ToByteArray());
  EXPECT_EQ(in.ReadByte(), 7);
  EXPECT_TRUE(in.ReadBool());
  EXPECT_EQ(in.ReadShort(), -300);
  EXPECT_EQ(in.ReadUShort(), 60000);
  EXPECT_EQ(in.ReadInt3(), -5);
  EXPECT_EQ(in.ReadInt(), INT32_MIN);
  EXPECT_EQ(in.ReadLong5(), -549755813888LL);
  EXPECT_EQ(in.ReadLong(), INT64_MAX);
  EXPECT_EQ(in.ReadFloat(), 3.5f);
  EXPECT_EQ(in.ReadDouble(), -0.25);
  EXPECT_EQ(in.ReadDecimal(), -70000);
  EXPECT_EQ(in.ReadText(), "korvex");
  EXPECT_EQ(in.ReadIntBytes(), Hex("01 02"));
  EXPECT_EQ(in.ReadShortBytes(), Hex("03"));
  EXPECT_EQ(in.ReadTextShortLength(), "short");
  EXPECT_EQ(in.ReadLongArray(), (std::vector<int64_t>{1, -1, INT64_MIN}));
  EXPECT_EQ(in.ReadTextArray(), (std::vector<std::string>{"x", "yz"}));
  EXPECT_EQ(in.Available(), 0);
}

}  // namespace
}  // namespace korvex::baselib::io
