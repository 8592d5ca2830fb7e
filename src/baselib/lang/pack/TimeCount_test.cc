/*
 * Checks the counters' arithmetic and the byte form of a single count and of a keyed map of them,
 * including the null map and counts that can't be true.
 */
#include "baselib/lang/pack/TimeCount.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

TEST(TimeCountTest, WritesThreeDecimalsAndReadsThemBack) {
  TimeCount tc{3, 1, 250};
  io::DataOutputX out;
  tc.Write(out);
  // 250 does not fit a signed byte, so its decimal takes two: a length of 2, then 00 FA.
  EXPECT_EQ(ToHex(out.ToByteArray()), "01 03 01 01 02 00 FA");
  io::DataInputX in(out.ToByteArray());
  TimeCount back;
  back.Read(in);
  EXPECT_EQ(back.Count, 3);
  EXPECT_EQ(back.Error, 1);
  EXPECT_EQ(back.Time, 250);
}

TEST(TimeCountTest, AddMergeAndCopy) {
  TimeCount tc;
  tc.Add(10, false);
  tc.Add(5, true);
  // A failed call counts in both totals: 2 calls, 1 error, time 10 + 5.
  EXPECT_EQ((std::vector<int64_t>{tc.Count, tc.Error, tc.Time}), (std::vector<int64_t>{2, 1, 15}));
  tc.Merge(TimeCount{1, 1, 100});
  EXPECT_EQ((std::vector<int64_t>{tc.Count, tc.Error, tc.Time}), (std::vector<int64_t>{3, 2, 115}));
  auto copy = tc.Copy();
  copy->Add(1, false);
  EXPECT_EQ(tc.Count, 3);
  EXPECT_EQ(copy->Count, 4);
  // Counts wrap instead of overflowing.
  TimeCount full{INT32_MAX, 0, 0};
  full.Add(0, false);
  EXPECT_EQ(full.Count, INT32_MIN);
}

TEST(TimeCountMapTest, BlockForms) {
  io::DataOutputX out;
  detail::WriteTimeCountMap(out, nullptr);
  TimeCountMap map(10, 1.0f);
  (void)map.Put(7, std::make_shared<TimeCount>(TimeCount{1, 0, 10}));
  detail::WriteTimeCountMap(out, &map);
  // The null map is the lone 00. Then come one entry, key 7 as four bytes, and count 1, error 0
  // and time 10, where the zero again takes a single byte.
  EXPECT_EQ(ToHex(out.ToByteArray()), "00 01 01 00 00 00 07 01 01 00 01 0A");

  io::DataInputX in(out.ToByteArray());
  EXPECT_EQ(detail::ReadTimeCountMap(in), nullptr);
  auto back = detail::ReadTimeCountMap(in);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Get(7).Get()->Time, 10);

  // A negative count reads as no map; a count the bytes cannot hold raises before allocating.
  const std::vector<uint8_t> negative = Hex("01 FF");
  io::DataInputX neg(negative);
  EXPECT_EQ(detail::ReadTimeCountMap(neg), nullptr);
  // Nine bytes follow the count, and an entry needs at least 7, so a count of 2 would already be
  // refused.
  const std::vector<uint8_t> forged = Hex("04 7F FF FF FF 00 00 00 07 01 01 00 01 0A");
  io::DataInputX big(forged);
  EXPECT_THROW(detail::ReadTimeCountMap(big), korvex::Error);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
