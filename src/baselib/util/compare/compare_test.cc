/*
 * Pins the results of the comparison functions: first for single values, then for arrays, where
 * the first differing element decides, then the length, with an absent array below an empty one.
 * Expected values are exact numbers rather than signs, so a change in magnitude fails as well.
 */
#include "baselib/util/compare/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace korvex::baselib::util::compare {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CompareTest, Scalars) {
  EXPECT_EQ(CompareToInt(5, 3), 1);
  EXPECT_EQ(CompareToInt(3, 5), -1);
  // The ends of the range: subtracting one from the other would overflow int64_t.
  EXPECT_EQ(CompareToLong(INT64_MIN, INT64_MAX), -1);
  EXPECT_EQ(CompareToLong(7, 7), 0);
  EXPECT_EQ(CompareToFloat(2.5f, 1.0f), 1);
  EXPECT_EQ(CompareToFloat(NAN, 1.0f), -1);
  EXPECT_EQ(CompareToFloat(1.0f, NAN), -1);
  EXPECT_EQ(CompareToDouble(kNaN, 1.0), -1);
  EXPECT_EQ(CompareToDouble(1.0, kNaN), -1);
  EXPECT_EQ(CompareToDouble(kNaN, kNaN), -1);
  EXPECT_EQ(CompareToDouble(-0.0, 0.0), 0);
  EXPECT_EQ(CompareToString("ab", "abc"), -1);
  EXPECT_EQ(CompareToString("b", "abc"), 1);
  EXPECT_EQ(CompareToString("\xC3", "z"), 1);  // bytes compare unsigned
  EXPECT_EQ(CompareToString("", ""), 0);
}

TEST(CompareTest, ArraysGiveLengthDifferenceAfterEqualPrefix) {
  using Strings = std::vector<std::string>;
  const Strings ab = {"a", "b"}, a = {"a"}, b = {"b"}, empty;
  EXPECT_EQ(CompareToStrings(ab, a), 1);
  // The elements differ at index 0, so -1 comes from comparing them; the lengths are equal.
  EXPECT_EQ(CompareToStrings(a, b), -1);
  EXPECT_EQ(CompareToStrings(std::nullopt, empty), -1);
  EXPECT_EQ(CompareToStrings(empty, std::nullopt), 1);
  EXPECT_EQ(CompareToStrings(std::nullopt, std::nullopt), 0);

  const std::vector<int32_t> i5 = {1, 2, 3, 4, 5}, i2 = {1, 2};
  EXPECT_EQ(CompareToInts(i5, i2), 3);  // not clipped to 1
  EXPECT_EQ(CompareToInts(i2, i5), -3);
  // 0x7F and 0x80 would swap order if the bytes were read as signed, 127 against -128.
  const std::vector<uint8_t> lo = {0x01, 0x7F}, hi = {0x01, 0x80};
  EXPECT_EQ(CompareToBytes(lo, hi), -1);
  EXPECT_FALSE(EqualBytes(lo, hi));
  const std::vector<int64_t> l1 = {INT64_MAX}, l2 = {INT64_MIN};
  EXPECT_EQ(CompareToLongs(l1, l2), 1);
  EXPECT_TRUE(EqualLongs(l1, l1));

  // The scalar comparison gives -1 for NaN, yet inside arrays such a pair is passed over as equal.
  const std::vector<float> nan1 = {NAN}, nan2 = {NAN}, one = {1.0f}, two = {2.0f};
  EXPECT_TRUE(EqualFloats(nan1, nan2));
  EXPECT_TRUE(EqualFloats(nan1, one));  // a pair involving NaN counts as equal
  EXPECT_EQ(CompareToFloats(two, one), 1);
  EXPECT_EQ(CompareToFloats(one, two), -1);
  EXPECT_TRUE(EqualInts(std::vector<int32_t>{}, std::vector<int32_t>{}));
  EXPECT_TRUE(EqualStrings(ab, ab));
}

}  // namespace
}  // namespace korvex::baselib::util::compare
