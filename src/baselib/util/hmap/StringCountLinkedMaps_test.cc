// StringIntLinkedMap and StringLongLinkedMap.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/util/hash/hash.h"
#include "baselib/util/hmap/StringIntLinkedMap.h"
#include "baselib/util/hmap/StringLongLinkedMap.h"

namespace korvex::baselib::util::hmap {
namespace {

using ::testing::ElementsAre;

// Carries no state of its own: each typed test builds its own map and runs once with 32-bit and
// once with 64-bit values.
template <class M>
class StringCountTest : public ::testing::Test {};
using CountMaps = ::testing::Types<StringIntLinkedMap, StringLongLinkedMap>;
TYPED_TEST_SUITE(StringCountTest, CountMaps);

TYPED_TEST(StringCountTest, TheEmptyTextIsNeverStored) {
  TypeParam m;
  // With -7 as the null value, a refused call can be told from one that answers the default 0 or
  // the value 1 passed in.
  m.SetNullValue(-7);
  struct Case {
    // Lambdas without captures convert to this plain function pointer, and the int64_t result
    // holds the answers of both map types, so one table serves both.
    const char* name;
    int64_t (*op)(TypeParam&);
  };
  const Case cases[] = {
      {"Put", [](TypeParam& x) -> int64_t { return x.Put("", 1); }},
      {"PutFirst", [](TypeParam& x) -> int64_t { return x.PutFirst("", 1); }},
      {"PutLast", [](TypeParam& x) -> int64_t { return x.PutLast("", 1); }},
      {"Add", [](TypeParam& x) -> int64_t { return x.Add("", 1); }},
      {"AddFirst", [](TypeParam& x) -> int64_t { return x.AddFirst("", 1); }},
      {"AddLast", [](TypeParam& x) -> int64_t { return x.AddLast("", 1); }},
  };
  // All six calls run on the same map, so a text stored by one of them would also show in the size
  // checks of the later ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op(m), -7);
    EXPECT_EQ(m.Size(), 0);
  }
  EXPECT_EQ(m.Get(""), -7);
  EXPECT_FALSE(m.ContainsKey(""));
  EXPECT_EQ(m.Remove("").Get(), -7);
}

TYPED_TEST(StringCountTest, PutReplacesAndAddAdds) {
  TypeParam m;
  EXPECT_EQ(m.Put("a", 1), 0);
  EXPECT_EQ(m.Put("b", 9), 0);
  // Put answers the value it replaces, here 1, and a present key keeps its place: "a" stays ahead
  // of "b".
  EXPECT_EQ(m.Put("a", 5), 1);
  EXPECT_THAT(m.KeyArray(), ElementsAre("a", "b"));
  EXPECT_EQ(m.Add("a", 3), 5);  // adds: 8
  EXPECT_EQ(m.Get("a"), 8);
  // Add answers the value before the sum: "b" held 9 and now holds 10. AddFirst also moves the
  // present key to the front.
  EXPECT_EQ(m.AddFirst("b", 1), 9);
  EXPECT_THAT(m.KeyArray(), ElementsAre("b", "a"));
  // An absent key counts from nothing: the answer is the null value, 0 by default, and "c" goes in
  // last with 2.
  EXPECT_EQ(m.AddLast("c", 2), 0);
  EXPECT_EQ(m.ToString(), "{b=10, a=8, c=2}");
  EXPECT_EQ(TypeParam().ToString(), "{}");
}

TYPED_TEST(StringCountTest, NullValueAtEveryEdge) {
  TypeParam m;
  m.SetNullValue(-1);
  EXPECT_EQ(m.Get("x"), -1);
  EXPECT_EQ(m.Put("x", 4), -1);
  // The entry is fetched while "x" is still in the map, so that it can be looked at after the
  // removal: Remove answers the old 4, while the entry itself then reads as the null value -1.
  auto entries = m.Entries();
  auto e = entries.NextElement().Get();
  EXPECT_EQ(m.Remove("x").Get(), 4);
  EXPECT_EQ(e->GetValue(), -1);
  // The map is empty from here on, so the first and last accessors must give the null value or the
  // empty text.
  EXPECT_EQ(m.RemoveFirst().Get(), -1);
  EXPECT_TRUE(m.RemoveLast().HasValue());  // NONE as a value, not null or 0
  EXPECT_EQ(m.GetFirstValue().Get(), -1);
  EXPECT_EQ(m.GetFirstKey(), "");
  EXPECT_EQ(m.GetLastKey(), "");

  (void)m.Put("p", 1);
  (void)m.Put("q", 2);
  // Takes "q", the newest key, which leaves "p" as both the first and the last entry.
  EXPECT_EQ(m.RemoveLast().Get(), 2);
  EXPECT_EQ(m.GetLastValue().Get(), 1);
  EXPECT_EQ(m.GetFirstKey(), "p");
}

TYPED_TEST(StringCountTest, Enumerators) {
  TypeParam m;
  (void)m.Put("a", 1);
  (void)m.Put("b", 2);
  auto values = m.Values();
  EXPECT_EQ(values.Type, ELEMENT_TYPE_VALUES);
  EXPECT_EQ(values.NextElement().Get(), 1);
  EXPECT_EQ(values.NextElement().Get(), 2);
  auto keys = m.Keys();
  // The key enumerator reports 0 here, not ELEMENT_TYPE_KEYS, which is 1.
  EXPECT_EQ(keys.Type, 0);
  EXPECT_EQ(keys.NextString(), "a");
  EXPECT_EQ(keys.NextString(), "b");
  auto entries = m.Entries();
  EXPECT_TRUE(entries.isEntry);
  // NextElement and the numeric step move the same cursor: this call uses up "a", so the number
  // read next is the 2 of "b".
  EXPECT_EQ(entries.NextElement().Get()->ToString(), "a=1");
  int64_t v;
  // The numeric step has a different name for each map; if constexpr drops the branch that would
  // not compile for the other type.
  if constexpr (std::is_same_v<TypeParam, StringIntLinkedMap>) {
    v = entries.NextInt();
  } else {
    v = entries.NextLong();
  }
  EXPECT_EQ(v, 2);
  // Two rounds show that an exhausted enumerator stays exhausted, with each kind giving its own
  // end value: a null holder, the empty text or 0.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(entries.HasMoreElements());
    EXPECT_TRUE(values.NextElement().IsNull());
    EXPECT_TRUE(entries.NextElement().IsNull());
    EXPECT_EQ(keys.NextString(), "");
    if constexpr (std::is_same_v<TypeParam, StringIntLinkedMap>) {
      EXPECT_EQ(entries.NextInt(), 0);
    } else {
      EXPECT_EQ(entries.NextLong(), 0);
    }
  }
}

TYPED_TEST(StringCountTest, SignExtendedHashPutsEAndFyIntoBucketZero) {
  // CRC-32 of "e" has its top bit set: sign-extended it lands in bucket 0 of 101 (unsigned 32-bit
  // it would be 90).
  const int32_t he = korvex::baselib::util::hash::HashStr("e");
  // A hash that is not negative would read the same signed or unsigned, and the bucket checks
  // below would prove nothing.
  ASSERT_LT(he, 0);
  EXPECT_EQ(StringCountTraits::BucketHash("e") % 101, 0u);
  EXPECT_EQ(StringCountTraits::BucketHash("fy") % 101, 0u);
  EXPECT_EQ(static_cast<uint32_t>(he) % 101, 90u);
  TypeParam m;
  (void)m.Put("e", 11);
  (void)m.Put("fy", 12);
  (void)m.Put("zz", 13);
  // "e" and "fy" share bucket 0, so finding both values needs a search that covers the lowest
  // bucket and follows its chain.
  EXPECT_TRUE(m.ContainsValue(11));
  EXPECT_TRUE(m.ContainsValue(12));
  EXPECT_TRUE(m.ContainsValue(13));
  EXPECT_FALSE(m.ContainsValue(14));
  // Removing one key of the shared bucket must leave the other reachable.
  EXPECT_EQ(m.Remove("e").Get(), 11);
  EXPECT_EQ(m.Get("fy"), 12);
}

TEST(StringLongLinkedMapTest, MaximumEvictsTheOldestInsertedRegardlessOfUpdates) {
  StringLongLinkedMap m;
  m.SetMax(1000);
  for (int i = 0; i < 1000; ++i) (void)m.Put("k" + std::to_string(i), i);
  EXPECT_TRUE(m.IsFull());
  // The answer 0 is the value "k0" got in the loop, where i was 0.
  EXPECT_EQ(m.Put("k0", 5), 0);  // an update keeps its place and evicts nothing
  EXPECT_EQ(m.Size(), 1000);
  (void)m.Put("new", 1);
  // "k0" goes although it was updated just before, because eviction follows the insertion order
  // and not the last use.
  EXPECT_FALSE(m.ContainsKey("k0"));
  EXPECT_EQ(m.GetFirstKey(), "k1");
  EXPECT_EQ(m.Size(), 1000);
}

TEST(StringIntLinkedMapTest, SortByKey) {
  StringIntLinkedMap m;
  (void)m.Put("b", 2);
  (void)m.Put("c", 3);
  (void)m.Put("a", 1);
  // The comparison sees keys only; each value must move along with its key.
  m.Sort([](const std::string& a, const std::string& b) { return a < b; });
  EXPECT_EQ(m.ToString(), "{a=1, b=2, c=3}");
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
