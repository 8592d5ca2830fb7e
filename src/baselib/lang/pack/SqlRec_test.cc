// SqlRec and HttpcRec: the -1 marker, deviation, keys and merges they share.
#include "baselib/lang/pack/SqlRec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/ErrorRec.h"
#include "baselib/lang/pack/HttpcRec.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

// One call that took 5: sum, minimum and maximum are all 5 and the squared sum is 25, so the
// fields agree with each other.
SqlRec SampleSql() {
  SqlRec r;
  r.SetDbcSql(1, 2);
  r.CountTotal = 1;
  r.TimeSum = 5;
  r.TimeStd = 25;
  r.TimeMin = 5;
  r.TimeMax = 5;
  r.Service = 7;
  return r;
}

TEST(SqlRecTest, Writes27Bytes) {
  io::DataOutputX out;
  SampleSql().Write(out);
  // A decimal is a length byte and then that many value bytes, and zero is the single byte 00.
  // After the 9 bytes of Dbc, Sql and SqlCrud come the counts (01 01, 00), the marker -1 (01 FF),
  // the four times (25 is 01 19), three zero decimals and Service (01 07).
  EXPECT_EQ(ToHex(out.ToByteArray()),
            "00 00 00 01 00 00 00 02 00 01 01 00 01 FF 01 05 01 19 01 05 01 05 00 00 00 01 07");
  io::DataInputX in(out.ToByteArray());
  SqlRec back;
  back.Read(in);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(back.Key(), SampleSql().Key());
  EXPECT_EQ(back.TimeStd, 25);
  EXPECT_EQ(back.Service, 7);
}

TEST(SqlRecTest, OlderRecordHasNoService) {
  // Marker 0: the record ends after UpdateCount and the next one starts right there.
  const std::vector<uint8_t> bytes =
      Hex("00000001 00000002 00 01 01 00 | 00 | 01 05 01 19 01 05 01 05 00 00 00"
          " | 00000003 00000004 02 01 01 00 | 01 FF | 00 00 00 00 00 00 00 | 01 09");
  io::DataInputX in(bytes);
  SqlRec first;
  // Preset so the test can tell a Service that Read leaves alone from one it sets to zero.
  first.Service = 42;
  first.Read(in);
  EXPECT_EQ(first.Service, 42);
  EXPECT_EQ(first.TimeMax, 5);
  // Read from the same stream: these fields come out right only if the first read stopped exactly
  // at the end of its own record.
  SqlRec second;
  second.Read(in);
  EXPECT_EQ(second.Dbc, 3);
  EXPECT_EQ(second.SqlCrud, 2);
  EXPECT_EQ(second.Service, 9);
  EXPECT_EQ(in.Available(), 0);
}

// The sums stand for two calls of 4 and 6: 10 in total, 16 + 36 = 52 squared. The older bytes have
// 00 where the newer ones have 01 FF, and they stop after TimeMax.
TEST(HttpcRecTest, WritesTheMarkerAndReadsBothLayouts) {
  HttpcRec r;
  r.SetUrlHostPort(1, 2, 80);
  r.CountTotal = 2;
  r.CountError = 1;
  r.TimeSum = 10;
  r.TimeStd = 52;
  r.TimeMin = 4;
  r.TimeMax = 6;
  r.Service = -3;
  io::DataOutputX out;
  r.Write(out);
  const char* newer =
      "00000001 00000002 00000050 | 01 02 01 01 | 01 FF | 01 0A 01 34 01 04 01 06 | 01 FD";
  EXPECT_EQ(ToHex(out.ToByteArray()), ToHex(Hex(newer)));

  const std::vector<uint8_t> older =
      Hex("00000001 00000002 00000050 01 02 01 01 00 01 0A 01 34 01 04 01 06");
  io::DataInputX in(older);
  HttpcRec back;
  back.Read(in);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(back.Service, 0);
  EXPECT_EQ(back.TimeMax, 6);
  EXPECT_DOUBLE_EQ(back.GetDeviation(), 1.0);
  EXPECT_TRUE(back.KeyHostPort()->Equals(variable::NewI2(2, 80).get()));
  EXPECT_TRUE(back.KeyFull()->Equals(variable::NewI3(1, 2, 80).get()));
}

// The sums stay integers until the root. For count 3, sum 10 and squares 100 the average is 3, and
// 100 - 2 * 3 * 10 + 3 * 9 = 67.
TEST(SqlRecTest, Deviation) {
  struct Case {
    int32_t count;
    int64_t sum, std;
    double want;
  } cases[] = {
      {2, 10, 52, 1.0},                // avg 5, variance (52 - 100 + 50) / 2 = 1
      {2, 10, 10, 0.0},                // negative variance
      {0, 10, 100, 0.0},               // no count
      {3, 10, 100, 4.69041575982343},  // avg 3 (truncated), variance 67 / 3 = 22 (truncated)
      {-1, INT64_MIN, 0, 0.0},         // the division that would trap wraps instead
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    SqlRec s;
    s.CountTotal = c.count;
    s.TimeSum = c.sum;
    s.TimeStd = c.std;
    EXPECT_NEAR(s.GetDeviation(), c.want, 1e-9);
    // The same sums must give the same deviation in both record types.
    HttpcRec h;
    h.CountTotal = c.count;
    h.TimeSum = c.sum;
    h.TimeStd = c.std;
    EXPECT_NEAR(h.GetDeviation(), c.want, 1e-9);
  }
}

// With high 1 and low -1 the low word is all ones, so the key is 0x1FFFFFFFF, which is 2^33 - 1.
// Sign extension of the low field would turn it into -1 and lose the high field.
TEST(SqlRecTest, KeysPutTheSecondFieldUnsigned) {
  struct Case {
    int32_t high, low;
    int64_t want;
  } cases[] = {
      {-1, -1, -1},
      {1, -1, (int64_t{1} << 33) - 1},
      {0, 5, 5},
      {INT32_MIN, 0, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    SqlRec s;
    s.SetDbcSql(c.high, c.low);
    EXPECT_EQ(s.Key(), c.want);
    ErrorRec e;
    e.SetClassAndTxUrl(c.high, c.low);
    EXPECT_EQ(e.GetKey(), c.want);
  }
}

TEST(SqlRecTest, Merges) {
  SqlRec a = SampleSql();
  a.Service = 0;
  a.FetchCount = 1;
  SqlRec b = SampleSql();
  b.TimeMin = 0;
  b.TimeMax = 9;
  // Merge does not compare keys: the records are added although Dbc differs, and `a` keeps its
  // own.
  b.Dbc = 99;
  a.Merge(b);
  EXPECT_EQ(a.CountTotal, 2);
  EXPECT_EQ(a.TimeSum, 10);
  EXPECT_EQ(a.TimeStd, 50);
  EXPECT_EQ(a.FetchCount, 1);
  EXPECT_EQ(a.TimeMin, 0);  // 0 counts as the smaller
  EXPECT_EQ(a.TimeMax, 9);
  EXPECT_EQ(a.Service, 7);  // taken while unset
  EXPECT_EQ(a.Dbc, 1);
  b.Service = 8;
  a.Merge(b);
  EXPECT_EQ(a.Service, 7);  // kept once set

  // The HTTP record follows the same rules: smaller minimum, added counts, and Service taken while
  // it is 0.
  HttpcRec h;
  h.TimeMin = 3;
  HttpcRec g;
  g.TimeMin = 2;
  g.CountTotal = 1;
  g.Service = 4;
  h.Merge(g);
  EXPECT_EQ(h.TimeMin, 2);
  EXPECT_EQ(h.CountTotal, 1);
  EXPECT_EQ(h.Service, 4);

  // The initializers follow the field order, with Count last: 5 + 6 = 11. SnapSeq and Msg are
  // already set here, so the other record's 99 and 9 do not replace them.
  ErrorRec e{1, 2, 30, 4, 5};
  e.Merge(ErrorRec{9, 9, 99, 9, 6});
  EXPECT_EQ(e.Count, 11);
  EXPECT_EQ(e.SnapSeq, 30);
  EXPECT_EQ(e.Msg, 4);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
