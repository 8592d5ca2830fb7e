/*
 * Pins the bucket limits in both directions and the exact bytes of the hit map body. The pack
 * tests also check what Read does to counts already held when the mark is another one or the data
 * ends early.
 */
#include "baselib/lang/pack/HitMapPack1.h"

#include <gtest/gtest.h>

#include <string>

#include "baselib/io/DataInputX.h"
#include "baselib/lang/pack/pack_testing.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
using packtest::Written;

TEST(HitMapTest, IndexOfElapsedTimes) {
  struct Case {
    int64_t ms;
    int32_t bucket;
  } cases[] = {
      {0, 0},        {124, 0},          {125, 1},         {4999, 39},  {5000, 40},   {9999, 59},
      {10000, 60},   {19999, 79},       {20000, 80},      {39999, 99}, {40000, 100}, {79999, 119},
      {80000, 119},  {1000000000, 119}, {-1, 0},          {-124, 0},   {-125, 0},    {-9999, 0},
      {-10000, 119}, {INT64_MIN, 119},  {INT64_MAX, 119},
  };
  // The cases sit on both sides of the band limits, where a wrong comparison would show: 4999
  // belongs to bucket 39 and 5000 to bucket 40.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(HitMapIndex(c.ms), c.bucket);
  }
}

TEST(HitMapTest, LowerBoundOfBuckets) {
  struct Case {
    int32_t bucket;
    int64_t ms;
  } cases[] = {{0, 0},      {39, 4875},   {40, 5000},   {59, 9750},   {60, 10000},
               {80, 20000}, {100, 40000}, {119, 78000}, {120, 80000}, {1000, 80000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    EXPECT_EQ(HitMapTime(c.bucket), c.ms);
    // The lower bound of a real bucket must map back to that bucket. 120 and 1000 lie past the end
    // and have no index to compare.
    if (c.bucket < HITMAP_LENGTH) {
      EXPECT_EQ(HitMapIndex(c.ms), c.bucket);
    }
  }
}

TEST(HitMapPack1Test, BodyIs481BytesOfPairs) {
  auto made = CreatePack(PACK_HITMAP_1);
  ASSERT_NE(made, nullptr);
  auto& p = dynamic_cast<HitMapPack1&>(*made);
  p.Hit[0] = 70000;  // low 16 bits: 11 70
  p.Error[0] = 1;
  p.Add(79999, false);
  // This time and the next both land in bucket 119, giving two hits and one error there.
  p.Add(100000, true);
  p.Error[1] = 0xFFFF;
  std::string want = std::string(kZeroHeader) + "01 | 11 70 00 01 | 00 00 FF FF";
  for (int i = 2; i < 119; ++i) want += " | 00 00 00 00";
  want += " | 00 02 00 01";
  const auto bytes = Written(p);
  // The header takes 13 bytes and the body 1 + 120 * 4 = 481.
  ASSERT_EQ(bytes.size(), 13u + 481u);
  EXPECT_EQ(ToHex(bytes), ToHex(Hex(want)));

  HitMapPack1 back;
  io::DataInputX in(bytes);
  back.Read(in);
  // 70000 is 0x11170, so only 0x1170, or 4464, survives the 16-bit field.
  EXPECT_EQ(back.Hit[0], 0x1170);
  EXPECT_EQ(back.Error[1], 65535);  // unsigned
  EXPECT_EQ(back.Hit[119], 2);
  EXPECT_EQ(back.Error[119], 1);
}

TEST(HitMapPack1Test, OtherMarkEndsTheBody) {
  HitMapPack1 p;
  p.Hit[3] = 9;
  const auto bytes = Hex(std::string(kZeroHeader) + "02");
  io::DataInputX in(bytes);
  p.Read(in);
  EXPECT_EQ(p.Hit[3], 9);
  EXPECT_EQ(in.Available(), 0);

  // Counts that end early fail the read and leave the counts untouched.
  const auto cut = Hex(std::string(kZeroHeader) + "01 | 00 05 00 00 | 00");
  // The body holds one whole pair, 5 and 0, and half a number of the next. The 5 was read before
  // the failure, yet Hit[0] must still be 0.
  io::DataInputX in2(cut);
  EXPECT_THROW(p.Read(in2), korvex::Error);
  EXPECT_EQ(p.Hit[3], 9);
  EXPECT_EQ(p.Hit[0], 0);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
