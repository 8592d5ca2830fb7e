/*
 * Checks the datagram header for each version band, and the text and number encodings of Fields,
 * against literal bytes. The header cases write a filled record, compare the hex, then read the
 * same bytes into a second record whose Ver was set beforehand. The Fields cases use the streams
 * directly, without a record.
 */
#include "baselib/lang/pack/udp/AbstractPack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baselib/lang/pack/udp/UdpTxErrorPack.h"
#include "baselib/lang/pack/udp/udp_testing.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack::udp {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using namespace udptest;

// An error pack at band 4/5 is the header and two texts: empty texts make the header stand out.
TEST(AbstractPackTest, HeaderByVersion) {
  struct Case {
    int32_t ver;
    std::string head;
    size_t size;
    int64_t tid;
    int32_t pid, index, parent;
  } cases[] = {
      {10100, kHead36, 36, 0, 0, -1, -1},
      {10101, std::string(kHead36) + kPid, 40, 0, 5, -1, -1},
      {10103, std::string(kHead36) + kPid, 40, 0, 5, -1, -1},
      {10104, Head48(), 48, 6, 5, -1, -1},
      {10108, Head48(), 48, 6, 5, -1, -1},
      {10109, Head48() + kIndexParent, 56, 6, 5, 1, 0},
      {20000, Head48() + kIndexParent, 56, 6, 5, 1, 0},
      {20001, Head48(), 48, 6, 5, -1, -1},
      {30500, Head48(), 48, 6, 5, -1, -1},
      {45000, Head48(), 48, 6, 5, -1, -1},
      {50100, Head48(), 48, 6, 5, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver);
    UdpTxErrorPack p;
    p.Ver = c.ver;
    FillHeader(p);
    // Versions from 20001 to 40000 carry a third text; each empty text is just its two-byte zero
    // count.
    const std::string texts = c.ver > 20000 && c.ver <= 40000 ? "00 00 00 00 00 00" : "00 00 00 00";
    const std::vector<uint8_t> want = Hex(c.head + texts);
    EXPECT_EQ(Hex(c.head).size(), c.size);
    EXPECT_EQ(ToHex(Written(p)), ToHex(want));

    UdpTxErrorPack back;
    back.Ver = c.ver;
    back.Index = 9;  // a band 1 reader sets both to -1 before it reads
    back.Parent = 9;
    ReadFrom(back, want);
    EXPECT_EQ(back.Txid, 7);
    EXPECT_EQ(back.Time, 0x100);
    EXPECT_EQ(back.Elapsed, 10);
    EXPECT_EQ(back.Cpu, 3);
    EXPECT_EQ(back.Mem, 4);
    EXPECT_EQ(back.Pid, c.pid);
    EXPECT_EQ(back.ThreadId, c.tid);
    // Above 20000 the reader leaves Index and Parent untouched, so they still hold 9 and the
    // table's -1 does not apply.
    if (c.ver <= 20000) {
      EXPECT_EQ(back.Index, c.index);
      EXPECT_EQ(back.Parent, c.parent);
    }
  }
}

TEST(AbstractPackTest, NumberTexts) {
  struct Case {
    const char* text;
    int32_t i32;
    int64_t i64;
  } cases[] = {
      {"-7", -7, -7},
      {"+7", 7, 7},
      {"7", 7, 7},
      {" 7", 0, 0},
      {"7 ", 0, 0},
      {"7a", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {"0x10", 0, 0},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 0, 2147483648},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"99999999999", 0, 99999999999},
      {"9223372036854775807", 0, INT64_MAX},
      {"9223372036854775808", 0, 0},
      {"-9223372036854775808", 0, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is there twice, once for each integer width.
    const std::vector<uint8_t> bytes = Hex(TextHex(c.text) + TextHex(c.text));
    io::DataInputX in(bytes);
    Fields f(in);
    // Starting at 99 shows that a text that does not parse stores 0 and does not leave the old
    // value: 2147483648 gives 0 as int32 but is kept as int64.
    int32_t a = 99;
    int64_t b = 99;
    f.Number(a);
    f.Number(b);
    EXPECT_EQ(a, c.i32);
    EXPECT_EQ(b, c.i64);
  }

  struct Out {
    int64_t v;
    const char* hex;
  } outs[] = {
      {0, "00 00"},
      {12, "00 02 31 32"},
      {-7, "00 02 2D 37"},
      {INT64_MIN, "00 14 2D 39 32 32 33 33 37 32 30 33 36 38 35 34 37 37 35 38 30 38"},
  };
  // Zero is written as an empty text, not as "0". INT64_MIN is the longest case, with 20
  // characters, hence the count 00 14.
  for (const Out& o : outs) {
    SCOPED_TRACE(o.v);
    io::DataOutputX out;
    Fields f(out);
    int64_t v = o.v;
    f.Number(v);
    EXPECT_EQ(ToHex(out.ToByteArray()), ToHex(Hex(o.hex)));
  }
}

TEST(AbstractPackTest, TextsAreCutToTheirLimitOnlyWhenWritten) {
  std::string s(70000, 'x');
  io::DataOutputX out;
  Fields w(out);
  w.Text(s, 3);
  w.Text(s);  // a 16-bit count: at most 65535 bytes
  const std::vector<uint8_t>& b = out.ToByteArray();
  // The first text takes 2 + 3 bytes and the second 2 + 65535, cut from 70000.
  ASSERT_EQ(b.size(), 5u + 2 + 65535);
  EXPECT_EQ(ToHex(b.data(), 5), "00 03 78 78 78");
  EXPECT_EQ(ToHex(b.data() + 5, 2), "FF FF");

  io::DataInputX in(b);
  Fields r(in);
  std::string got;
  // The limit of 1 has no effect on reading: all three bytes arrive.
  r.Text(got, 1);
  EXPECT_EQ(got, "xxx");
  r.Text(got, 1);
  EXPECT_EQ(got.size(), 65535u);
  EXPECT_THROW(r.Text(got), Error);  // nothing left
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::udp
