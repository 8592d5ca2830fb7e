/*
 * Pins down the wire layout and merge rules of TransactionRec, and the merge rules of ServiceRec.
 * The layout tests compare the written bytes with hex spelled out by hand, then read those bytes
 * back, so a mistake made alike in writer and reader still shows. The merge tests build small
 * records with different map keys and check both sums and maps after each step. Some steps build
 * on earlier merges, so their order matters.
 */
#include "baselib/lang/pack/TransactionRec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/ServiceRec.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

// The figures fit two calls of 100 and 200: sum 300, maximum 200, minimum 100, and squares 10000 +
// 40000 = 50000.
TransactionRec Sample() {
  TransactionRec r;
  r.Hash = 1;
  r.Count = 2;
  r.TimeSum = 300;
  r.TimeMax = 200;
  r.ApdexSatisfied = 1;
  r.TimeMin = 100;
  r.TimeStd = 50000;
  return r;
}

// Hash, version, Count 2, Error 0, TimeSum 300, TimeMax 200, eight zero figures, two null maps.
std::string Base(const char* version) {
  // A decimal is a length byte followed by that many big-endian bytes, and zero is the length byte
  // alone. 300 is 02 01 2C; 200 needs two bytes, 02 00 C8, because a lone C8 would be negative as
  // a signed byte.
  return std::string("00000001 ") + version +
         " | 01 02 | 00 | 02 01 2C | 02 00 C8 | 00 00 00 00 00 00 00 00 | 00 | 00";
}

TEST(TransactionRecTest, VersionsDecideTheTrailingGroups) {
  // Expected values are zero where the version leaves a group out, although Sample sets them. In
  // version 4, TimeStd 50000 is hex C350 and takes three bytes, 03 00 C3 50, to stay positive.
  // Version 5 shows that higher versions keep the layout of 4.
  struct Case {
    uint8_t version;
    std::string bytes;
    int32_t apdex_satisfied, time_min;
    int64_t time_std;
  } cases[] = {
      {2, Base("02"), 0, 0, 0},
      {3, Base("03") + " | 01 01 00", 1, 0, 0},
      {4, Base("04") + " | 01 01 00 | 01 64 | 03 00 C3 50", 1, 100, 50000},
      {5, Base("05") + " | 01 01 00 | 01 64 | 03 00 C3 50", 1, 100, 50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    io::DataOutputX out;
    WriteTransactionRec(out, Sample(), c.version);
    EXPECT_EQ(ToHex(out.ToByteArray()), ToHex(Hex(c.bytes)));

    io::DataInputX in(out.ToByteArray());
    auto r = ReadTransactionRec(in);
    // Nothing may be left over: a trailing group the reader skipped would show up here.
    EXPECT_EQ(in.Available(), 0);
    EXPECT_EQ(r->Hash, 1);
    EXPECT_EQ(r->Count, 2);
    EXPECT_EQ(r->TimeSum, 300);
    EXPECT_EQ(r->TimeMax, 200);
    EXPECT_EQ(r->ApdexSatisfied, c.apdex_satisfied);
    EXPECT_EQ(r->ApdexTolerated, 0);
    EXPECT_EQ(r->TimeMin, c.time_min);
    EXPECT_EQ(r->TimeStd, c.time_std);
    EXPECT_EQ(r->SqlMap, nullptr);
    EXPECT_EQ(r->HttpcMap, nullptr);
  }
}

TEST(TransactionRecTest, OldVersionsAreRefused) {
  for (const char* v : {"00", "01"}) {
    SCOPED_TRACE(v);
    // The body is complete apart from its version, so the refusal comes from the version byte and
    // not from input that ends early.
    const std::vector<uint8_t> bytes = Hex(Base(v));
    io::DataInputX in(bytes);
    try {
      (void)ReadTransactionRec(in);
      ADD_FAILURE() << "read an old version";
    } catch (const korvex::Error& e) {
      EXPECT_STREQ(e.what(), "not supported for a old version");
    }
  }
}

TEST(TransactionRecTest, MapsTravelAsBlocks) {
  TransactionRec r = Sample();
  r.SqlMap = std::make_unique<TimeCountMap>(1, 1.0f);
  (void)r.SqlMap->Put(7, std::make_shared<TimeCount>(TimeCount{1, 0, 10}));
  io::DataOutputX out;
  WriteTransactionRec(out, r, 2);
  // In the SqlMap block, key 7 is a plain int32 while the figures are decimals: count 1 is 01 01,
  // error 0 is 00 and time 10 is 01 0A. The closing 00 is the null HttpcMap.
  EXPECT_EQ(ToHex(out.ToByteArray()),
            ToHex(Hex("00000001 02 | 01 02 | 00 | 02 01 2C | 02 00 C8 | 00 00 00 00 00 00 00 00"
                      " | 01 01 00000007 01 01 00 01 0A | 00")));
  io::DataInputX in(out.ToByteArray());
  auto back = ReadTransactionRec(in);
  ASSERT_NE(back->SqlMap, nullptr);
  EXPECT_EQ(back->SqlMap->Get(7).Get()->Time, 10);
  EXPECT_EQ(back->HttpcMap, nullptr);
}

// Flattens an entry to count, error and time for comparison; a missing key gives an empty vector,
// so the check fails with a readable difference instead of a null access.
std::vector<int64_t> At(const TimeCountMap& m, int32_t key) {
  auto v = m.Get(key).Get();
  if (v == nullptr) return {};
  return {v->Count, v->Error, v->Time};
}

TEST(TransactionRecTest, MergeAddsMapsKeyByKey) {
  TransactionRec other;
  other.Profiled = true;
  other.Count = 1;
  other.TimeMax = 50;
  other.ApdexSatisfied = 9;
  other.SqlMap = std::make_unique<TimeCountMap>(1, 1.0f);
  (void)other.SqlMap->Put(7, std::make_shared<TimeCount>(TimeCount{1, 0, 10}));

  // Key 8 here against key 7 in the other record: the first merge has to insert an entry, the
  // second has to add to it.
  TransactionRec own;
  own.Count = 2;
  own.TimeMax = 40;
  own.SqlMap = std::make_unique<TimeCountMap>(1, 1.0f);
  (void)own.SqlMap->Put(8, std::make_shared<TimeCount>(TimeCount{2, 0, 5}));
  own.Merge(other);
  EXPECT_TRUE(own.Profiled);
  EXPECT_EQ(own.Count, 3);
  EXPECT_EQ(own.TimeMax, 50);
  // The other record holds 9, which a merge must not carry over.
  EXPECT_EQ(own.ApdexSatisfied, 0);
  EXPECT_EQ(At(*own.SqlMap, 8), (std::vector<int64_t>{2, 0, 5}));
  EXPECT_EQ(At(*own.SqlMap, 7), (std::vector<int64_t>{1, 0, 10}));
  own.Merge(other);
  EXPECT_EQ(At(*own.SqlMap, 7), (std::vector<int64_t>{2, 0, 20}));
  // The merged entry is a copy: the other record's stays as it was.
  EXPECT_EQ(At(*other.SqlMap, 7), (std::vector<int64_t>{1, 0, 10}));
  EXPECT_EQ(own.HttpcMap, nullptr);

  // A record without a map receives one when the other side has entries.
  TransactionRec empty;
  empty.Merge(other);
  ASSERT_NE(empty.SqlMap, nullptr);
  EXPECT_EQ(empty.SqlMap->KeyArray(), (std::vector<int32_t>{7}));

  // A record merged into itself doubles without deadlocking on its own map.
  other.Merge(other);
  EXPECT_EQ(At(*other.SqlMap, 7), (std::vector<int64_t>{2, 0, 20}));

  TransactionRec stat;
  // After the self-merge the other record has Count 2, Profiled set and a filled map; only the
  // count may arrive.
  stat.MergeForStat(other);
  EXPECT_FALSE(stat.Profiled);
  EXPECT_EQ(stat.SqlMap, nullptr);
  EXPECT_EQ(stat.Count, 2);
}

TEST(ServiceRecTest, MergeAddsEveryCountAndKeepsTheSmallerMinimum) {
  ServiceRec a;
  a.TimeMin = 5;
  a.TimeMax = 5;
  a.Status500 = 1;
  ServiceRec b;
  b.Profiled = true;
  b.TimeMin = 3;
  b.TimeMax = 9;
  b.TimeStd = 7;
  b.Actived = 2;
  b.SqlOthers = 4;
  b.Status500 = 2;
  b.HttpcMap = std::make_unique<TimeCountMap>(1, 1.0f);
  (void)b.HttpcMap->Put(1, std::make_shared<TimeCount>(TimeCount{1, 0, 2}));
  // Minimum and maximum are chosen, 3 out of 5 and 3, 9 out of 5 and 9, while the counts are
  // added: Status500 becomes 1 + 2 = 3. HttpcMap starts out null and is created by the merge.
  a.Merge(b);
  EXPECT_TRUE(a.Profiled);
  EXPECT_EQ(a.TimeMin, 3);
  EXPECT_EQ(a.TimeMax, 9);
  EXPECT_EQ(a.TimeStd, 7);
  EXPECT_EQ(a.Actived, 2);
  EXPECT_EQ(a.SqlOthers, 4);
  EXPECT_EQ(a.Status500, 3);
  EXPECT_EQ(At(*a.HttpcMap, 1), (std::vector<int64_t>{1, 0, 2}));
  ServiceRec zero;  // TimeMin 0 is a value, and stays the smaller
  zero.Merge(b);
  EXPECT_EQ(zero.TimeMin, 0);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
