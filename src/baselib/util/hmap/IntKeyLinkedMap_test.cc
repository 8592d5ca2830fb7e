/*
 * Exercises the int-keyed linked map from construction and growth through use-ordered reads,
 * eviction and value search to enumerators and text forms, then the end values of the string-keyed
 * map's enumerators. Each test builds its own map, so the tests share no state and can run in any
 * order. Key order is read back as a whole after a change, which shows both what was evicted and
 * where the remaining entries moved.
 */
#include "baselib/util/hmap/IntKeyLinkedMap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include "baselib/util/hmap/StringKeyLinkedMap.h"
#include "baselib/util/hmap/hmap_testing.h"
#include "error/Error.h"

namespace korvex::baselib::util::hmap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Text = std::string;

TEST(IntKeyLinkedMapTest, ConstructorArguments) {
  struct Case {
    int64_t capacity;
    float load_factor;
    bool made;
    int64_t buckets;
    int64_t threshold;
  };
  // Every ordering comparison with NaN is false, so a check for "at or below 0" would let it
  // through; only "not above 0" refuses it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The threshold is capacity times load factor with the fraction cut: 101 * 0.75 = 75.75 gives
  // 75, and capacity 0, raised to 1, gives 0.
  const Case cases[] = {
      {101, 0.75f, true, 101, 75},
      {0, 0.75f, true, 1, 0},
      {117, 1.0f, true, 117, 117},
      {-1, 0.75f, false, 0, 0},
      {10, 0.0f, false, 0, 0},
      {10, -1.0f, false, 0, 0},
      {10, nan, false, 0, 0},
      // More buckets than any table can hold: refused when made, not at the first put.
      {std::numeric_limits<int64_t>::max(), 0.75f, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.load_factor);
    auto m = NewIntKeyLinkedMap<Text>(c.capacity, c.load_factor);
    ASSERT_EQ(m != nullptr, c.made);
    // A refused case has no map to inspect, so the zeros in its row are never compared.
    if (!m) continue;
    EXPECT_EQ(m->BucketCount(), c.buckets);
    EXPECT_EQ(m->Threshold(), c.threshold);
  }
  // The factory turns the error into null, so the message can only be seen by calling the
  // constructor directly.
  try {
    IntKeyLinkedMap<Text> m(-1, 0.75f);
    FAIL();
  } catch (const korvex::Error& e) {
    EXPECT_STREQ(e.what(), "Capacity Error: -1");
  }
  try {
    IntKeyLinkedMap<Text> m(10, 0.0f);
    FAIL();
  } catch (const korvex::Error& e) {
    EXPECT_STREQ(e.what(), "Load Count Error: 0.000000");
  }
}

TEST(IntKeyLinkedMapTest, SingleBucketMapGrowsBeforeTheFirstInsert) {
  // One bucket gives threshold 0, which the empty map already meets, so the first put has to grow
  // the table; 3 * 0.75 = 2.25 then gives threshold 2.
  auto m = NewIntKeyLinkedMap<Text>(0, 0.75f);
  ASSERT_NE(m, nullptr);
  (void)m->Put(1, T("a"));
  EXPECT_EQ(m->BucketCount(), 3);
  EXPECT_EQ(m->Threshold(), 2);
  EXPECT_EQ(*m->Get(1).Get(), "a");
}

TEST(IntKeyLinkedMapTest, LeastRecentlyUsedReadProtectsFromEviction) {
  IntKeyLinkedMap<Text> m;
  m.SetMax(3);
  for (int k : {1, 2, 3}) (void)m.Put(k, T("v"));
  EXPECT_EQ(*m.GetLRU(1).Get(), "v");
  EXPECT_THAT(m.KeyArray(), ElementsAre(2, 3, 1));
  (void)m.Put(4, T("v"));  // evicts 2, the second-oldest
  EXPECT_THAT(m.KeyArray(), ElementsAre(3, 1, 4));
  // An update by Put does not count as use.
  (void)m.Put(3, T("w"));
  (void)m.Put(5, T("v"));
  // Key 3 was still first after its update, so putting 5 into the full map evicted it.
  EXPECT_THAT(m.KeyArray(), ElementsAre(1, 4, 5));
  EXPECT_TRUE(m.GetLRU(42).IsNull());
  EXPECT_EQ(*m.GetLRU(5).Get(), "v");  // already last: stays
  EXPECT_THAT(m.KeyArray(), ElementsAre(1, 4, 5));
}

TEST(IntKeyLinkedMapTest, ContainsValueComparesTypeAndValue) {
  using AnyNumber = std::variant<int32_t, int64_t, std::string>;
  IntKeyLinkedMap<AnyNumber> m(0, 0.75f);  // several buckets after growth
  for (int k = 0; k < 10; ++k) (void)m.Put(k * 7 - 20, std::make_shared<AnyNumber>(int64_t{k}));
  (void)m.Put(99, nullptr);
  struct Case {
    AnyNumber probe;
    bool found;
  };
  // Variants are equal only when they hold the same alternative, so int32_t 5 misses the stored
  // int64_t 5. A probe that misses also walks past the null stored under 99.
  const Case cases[] = {{int64_t{5}, true},  {int64_t{0}, true},   {int64_t{9}, true},
                        {int32_t{5}, false}, {int64_t{10}, false}, {std::string("5"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe.index());
    EXPECT_EQ(m.ContainsValue(std::make_shared<AnyNumber>(c.probe)), c.found);
  }
  try {
    (void)m.ContainsValue(nullptr);
    FAIL();
  } catch (const korvex::Error& e) {
    EXPECT_STREQ(e.what(), "Value is Nil");
  }
  // The lock was released on the way out.
  EXPECT_TRUE(m.ContainsKey(99));
}

TEST(IntKeyLinkedMapTest, EnumeratorsRaisePastTheirEnd) {
  IntKeyLinkedMap<Text> m;
  (void)m.Put(1, T("a"));
  (void)m.Put(2, T("b"));
  auto keys = m.Keys();
  EXPECT_EQ(keys.NextInt(), 1);
  EXPECT_TRUE(keys.HasNext());
  EXPECT_EQ(keys.Next(), 2);
  EXPECT_FALSE(keys.HasMoreElements());
  // The inner catch checks the message and rethrows; without the rethrow, EXPECT_THROW would see
  // no exception and fail.
  EXPECT_THROW(
      {
        try {
          (void)keys.NextInt();
        } catch (const korvex::Error& e) {
          EXPECT_STREQ(e.what(), "no more next");
          throw;
        }
      },
      korvex::Error);
  auto values = m.ValueIterator();
  EXPECT_EQ(*values.NextElement().Get(), "a");
  EXPECT_EQ(*values.NextElement().Get(), "b");
  EXPECT_THROW((void)values.NextElement(), korvex::Error);
  auto entries = m.Entries();
  auto e = entries.NextElement().Get();
  EXPECT_EQ(e->GetKey(), 1);
  EXPECT_EQ(e->ToString(), "1=a");
  (void)entries.NextElement();
  EXPECT_THROW((void)entries.NextElement(), korvex::Error);
}

TEST(IntKeyLinkedMapTest, TextFormsAndKeySet) {
  IntKeyLinkedMap<Text> m;
  EXPECT_EQ(m.ToFormatString(), "{}");
  (void)m.Put(1, T("a"));
  (void)m.Put(-2, T("b"));
  EXPECT_EQ(m.ToString(), "{1=a, -2=b}");
  // The line feed belongs to the entry's text, so it comes before the ", " separator and also
  // follows the last entry.
  EXPECT_EQ(m.ToFormatString(), "{1=a\n, -2=b\n}");
  EXPECT_THAT(m.ToKeySet(), ElementsAre(-2, 1));
}

TEST(StringKeyLinkedMapTest, EnumeratorsGiveEndValuesRepeatedly) {
  StringKeyLinkedMap<Text> m;
  (void)m.Put("a", T("x"));
  auto keys = m.Keys();
  EXPECT_EQ(keys.NextString(), "a");
  auto values = m.Values();
  (void)values.NextElement();
  auto entries = m.Entries();
  (void)entries.NextElement();
  // Repeated calls show that reading past the end neither raises nor changes what the next call
  // gives.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(keys.HasMoreElements());
    EXPECT_EQ(keys.NextString(), "");
    EXPECT_TRUE(values.NextElement().IsEmptyText());
    EXPECT_TRUE(entries.NextElement().IsEmptyText());
  }
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
