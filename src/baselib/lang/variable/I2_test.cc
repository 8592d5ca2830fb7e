// I2 and I3.

#include "baselib/lang/variable/I2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "baselib/lang/variable/I3.h"
#include "baselib/util/hmap/LinkedSet.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::variable {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

// The fold starts at 1 and takes h = 31 x h + v. I2 passes V2 before V1, whereas I3 keeps field
// order, so I2(1, 2) goes 1, 33, 1024 and I3(1, 2, 3) goes 1, 32, 994, 30817.
TEST(I2Test, Hash) {
  struct Case {
    uint64_t got;
    uint64_t want;
  };
  const Case cases[] = {
      {I2(1, 2).Hash(), 1024},  // 961 + 62 + 1
      {I2(0, 0).Hash(), 961},
      {I2(-1000, 0).Hash(), static_cast<uint64_t>(-39)},  // 2^64 - 39
      {I3(0, 0, 0).Hash(), 29791},
      {I3(1, 2, 3).Hash(), 29791 + 961 + 62 + 3},
      // Wraps in 32 bits before the sign extension: 961 + 31 x INT32_MAX is negative.
      {I2(0, INT32_MAX).Hash(), static_cast<uint64_t>(int64_t{INT32_MIN} + 961 - 31)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
  // The bucket of a negative hash is taken unsigned.
  EXPECT_EQ(I2(-1000, 0).Hash() % 101, (UINT64_MAX - 38) % 101);
}

TEST(I2Test, BytesAndBack) {
  EXPECT_EQ(ToHex(I2(1, 2).ToBytes()), ToHex(Hex("00 00 00 01 | 00 00 00 02")));
  EXPECT_EQ(ToHex(I3(-1, 256, 7).ToBytes()), ToHex(Hex("FF FF FF FF | 00 00 01 00 | 00 00 00 07")));
  I2 k(0, 0);
  // The trailing FF is a ninth byte: ToObject reads the first 8 and must ignore the rest.
  const auto bytes = Hex("00 00 00 01 00 00 00 02 FF");
  (void)k.ToObject(bytes);
  EXPECT_EQ(k.V1, 1);
  EXPECT_EQ(k.V2, 2);
  I3 t(0, 0, 0);
  const auto tb = Hex("FF FF FF FF 00 00 01 00 00 00 00 07");
  (void)t.ToObject(tb);
  EXPECT_EQ(t.V1, -1);
  EXPECT_EQ(t.V2, 256);
  EXPECT_EQ(t.V3, 7);
  // Too short: raises, the key keeps its fields.
  const auto shorter = Hex("00 00 00 05 00 00 00");
  // Seven bytes hold a whole V1 but not V2. The 5 is decoded into a local, then the second read
  // throws before either field is assigned.
  EXPECT_THROW((void)k.ToObject(shorter), korvex::Error);
  EXPECT_EQ(k.V1, 1);
  const auto eight = Hex("00 00 00 05 00 00 00 06");
  // Eight bytes would fill an I2, but the third value of an I3 needs 12.
  EXPECT_THROW((void)t.ToObject(eight), korvex::Error);
  EXPECT_EQ(t.V3, 7);
}

TEST(I2Test, EqualsAndCompareTo) {
  I2 a(3, 1);
  EXPECT_FALSE(a.Equals(nullptr));
  EXPECT_TRUE(a.Equals(&a));
  I2 b(3, 1);
  EXPECT_TRUE(a.Equals(&b));
  // Same leading values as a, so the raise can come only from the key type.
  I3 c(3, 1, 0);
  EXPECT_THROW((void)a.Equals(&c), korvex::Error);
  EXPECT_EQ(I2(3, 1).CompareTo(I2(3, 2)), -1);
  // V1 decides first: 4 against 3 wins although 0 is below 9.
  EXPECT_EQ(I2(4, 0).CompareTo(I2(3, 9)), 1);
  // The comparison is signed; as unsigned values, -5 would rank above 3.
  EXPECT_EQ(I2(-5, 0).CompareTo(I2(3, 0)), -1);
  EXPECT_EQ(I2(3, 2).CompareTo(I2(3, 2)), 0);
  EXPECT_EQ(I3(1, 2, 3).CompareTo(I3(1, 2, 4)), -1);
  EXPECT_EQ(I3(1, 3, 0).CompareTo(I3(1, 2, 9)), 1);
}

// Each NewI2 makes a separate object, so the second Put of (1, 2) can find the first only by field
// values, through Hash and Equals. Swapped fields make a different key.
TEST(I2Test, KeysOfALinkedSet) {
  korvex::baselib::util::hmap::LinkedSet s;
  EXPECT_TRUE(s.Put(NewI2(1, 2)).IsNull());
  EXPECT_TRUE(s.Put(NewI2(1, 2)).HasValue());
  EXPECT_TRUE(s.Put(NewI2(2, 1)).IsNull());
  EXPECT_EQ(s.Size(), 2);
  EXPECT_TRUE(s.Contains(I2(2, 1)));
  EXPECT_EQ(s.ToString(), "{{1 2}, {2 1}}");
}

}  // namespace
}  // namespace korvex::baselib::lang::variable
