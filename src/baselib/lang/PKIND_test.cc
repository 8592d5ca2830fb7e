// PKIND and POID.

#include "baselib/lang/PKIND.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "baselib/lang/POID.h"
#include "baselib/util/hmap/LinkedMap.h"
#include "error/Error.h"

namespace korvex::baselib::lang {
namespace {

// The expected values follow 961 + 31 * second + (pcode XOR its upper half), in wrapping 64-bit
// arithmetic. With a second of -1 the middle term takes away 31; without sign extension it would
// add 31 * 4294967295.
TEST(PKINDTest, Hash) {
  struct Case {
    int64_t pcode;
    int32_t second;
    uint64_t hash;
  };
  const Case cases[] = {
      {5, 3, 1059},                                      // 961 + 93 + 5
      {int64_t{1} << 32, 0, (uint64_t{1} << 32) + 962},  // pcode XOR (pcode >>> 32)
      {0, 0, 961},
      {-1, 0, 961 + 0xFFFFFFFF00000000u},  // the shift fills with zeros
      {0, -1, 961 - 31},                   // the field sign-extended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pcode << "," << c.second);
    EXPECT_EQ(PKIND(c.pcode, c.second).Hash(), c.hash);
    // Both key types have to give the same hash for the same numbers.
    EXPECT_EQ(POID(c.pcode, c.second).Hash(), c.hash);
  }
}

// Null compares as unequal, but a key of the other type raises even when both its numbers match.
TEST(PKINDTest, EqualsAndCompareTo) {
  PKIND a(7, 3);
  EXPECT_FALSE(a.Equals(nullptr));
  EXPECT_TRUE(a.Equals(&a));
  PKIND same(7, 3);
  PKIND other(7, 4);
  EXPECT_TRUE(a.Equals(&same));
  EXPECT_FALSE(a.Equals(&other));
  POID p(7, 3);
  EXPECT_THROW((void)a.Equals(&p), korvex::Error);

  struct Case {
    int64_t p1;
    int32_t s1;
    int64_t p2;
    int32_t s2;
    int want;
  };
  // The project code decides first, so (1, 5) is below (2, 0); the second number counts only when
  // the codes are equal.
  const Case cases[] = {
      {1, 5, 2, 0, -1},
      {2, 0, 1, 5, 1},
      {3, 1, 3, 2, -1},
      {3, 2, 3, 2, 0},
      // The differences wrap: INT64_MIN - 1 is positive, so INT64_MIN compares above 1.
      {INT64_MIN, 0, 1, 0, 1},
      {0, INT32_MIN, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.p1 << "," << c.s1 << " vs " << c.p2 << "," << c.s2);
    EXPECT_EQ(PKIND(c.p1, c.s1).CompareTo(PKIND(c.p2, c.s2)), c.want);
    EXPECT_EQ(POID(c.p1, c.s1).CompareTo(POID(c.p2, c.s2)), c.want);
  }
}

TEST(PKINDTest, TextAndAccessors) {
  PKIND k(7, 3);
  // The text ends in a line break, which is part of the expected value.
  EXPECT_EQ(k.ToString(), "[ 7 , 3 ]\n");
  EXPECT_EQ(k.GetPCode(), 7);
  EXPECT_EQ(k.GetOid(), 3);
  auto p = NewPOID(8, 9);
  EXPECT_EQ(p->GetOid(), 9);
  EXPECT_EQ(p->Oid, 9);
  EXPECT_EQ(NewPKIND(1, 2)->OKind, 2);
}

TEST(PKINDTest, KeysOfALinkedMap) {
  // PKIND (5, 3) and POID (5, 3) share a hash but live in maps of their own.
  korvex::baselib::util::hmap::LinkedMap<int> kinds;
  // Kept apart from `kinds` because Equals raises between the two types, so equal hashes meeting
  // in one map could end in an error.
  korvex::baselib::util::hmap::LinkedMap<int> oids;
  (void)kinds.Put(NewPKIND(5, 3), std::make_shared<int>(1));
  (void)oids.Put(NewPOID(5, 3), std::make_shared<int>(2));
  (void)kinds.Put(NewPKIND(5, 4), std::make_shared<int>(3));
  // The key is a temporary on the stack, so the lookup goes by value and not by the address of the
  // stored key.
  EXPECT_EQ(*kinds.Get(PKIND(5, 3)).Get(), 1);  // a separately made equal key finds it
  EXPECT_EQ(*oids.Get(POID(5, 3)).Get(), 2);
  EXPECT_EQ(*kinds.Get(PKIND(5, 4)).Get(), 3);
  // Keys with the same project code and different kinds, (5, 3) and (5, 4), remain two entries.
  EXPECT_EQ(kinds.Size(), 2);
}

}  // namespace
}  // namespace korvex::baselib::lang
