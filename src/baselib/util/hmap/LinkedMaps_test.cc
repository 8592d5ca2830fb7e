// Behaviour shared by IntKeyLinkedMap, LongKeyLinkedMap and StringKeyLinkedMap, run on all three.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "baselib/util/hmap/IntKeyLinkedMap.h"
#include "baselib/util/hmap/LongKeyLinkedMap.h"
#include "baselib/util/hmap/StringKeyLinkedMap.h"
#include "baselib/util/hmap/hmap_testing.h"

namespace korvex::baselib::util::hmap {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Text = std::string;

// Key of the i-th test entry in each member's key type.
template <class M>
typename M::Key K(int i) {
  if constexpr (std::is_same_v<typename M::Key, std::string>) {
    return "k" + std::to_string(i);
  } else {
    return static_cast<typename M::Key>(i);
  }
}

template <class M>
std::vector<typename M::Key> Ks(std::initializer_list<int> is) {
  std::vector<typename M::Key> out;
  for (int i : is) out.push_back(K<M>(i));
  return out;
}

template <class M>
class LinkedMapsTest : public ::testing::Test {
 protected:
  M map_;

  void PutAll(std::initializer_list<int> is) {
    for (int i : is) (void)map_.Put(K<M>(i), T("v" + std::to_string(i)));
  }
};

using Maps =
    ::testing::Types<IntKeyLinkedMap<Text>, LongKeyLinkedMap<Text>, StringKeyLinkedMap<Text>>;
TYPED_TEST_SUITE(LinkedMapsTest, Maps);

TYPED_TEST(LinkedMapsTest, DefaultMapGrowsAtThe76thKeyAndKeepsItsOrder) {
  auto& m = this->map_;
  EXPECT_EQ(m.BucketCount(), 101);
  EXPECT_EQ(m.Threshold(), 75);
  std::vector<typename TypeParam::Key> order;
  for (int i = 0; i < 75; ++i) {
    (void)m.Put(K<TypeParam>(i), T("x"));
    order.push_back(K<TypeParam>(i));
  }
  EXPECT_EQ(m.BucketCount(), 101);
  (void)m.Put(K<TypeParam>(75), T("x"));
  order.push_back(K<TypeParam>(75));
  EXPECT_EQ(m.BucketCount(), 203);
  EXPECT_EQ(m.Threshold(), 152);
  EXPECT_EQ(m.KeyArray(), order);
  for (const auto& k : order) EXPECT_TRUE(m.ContainsKey(k));

  // Clear keeps the grown table: 152 insertions fit, the 153rd grows it again.
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  for (int i = 0; i < 152; ++i) (void)m.Put(K<TypeParam>(i), T("y"));
  EXPECT_EQ(m.BucketCount(), 203);
  (void)m.Put(K<TypeParam>(152), T("y"));
  EXPECT_EQ(m.BucketCount(), 407);
  EXPECT_EQ(m.Threshold(), 305);
  EXPECT_EQ(m.Size(), 153);
}

// A small map looks its keys up along the order list and makes its buckets only once it holds
// more than a few entries: keys put, removed and put again on either side of that size are found,
// and those removed are not.
TYPED_TEST(LinkedMapsTest, KeysAreFoundBeforeAndAfterTheBucketsAreMade) {
  auto& m = this->map_;
  std::vector<bool> held(42, false);
  for (int n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    (void)m.Put(K<TypeParam>(n), T(n));
    held[n] = true;
    if (n % 3 == 0) {
      (void)m.Remove(K<TypeParam>(n - 1));
      held[n - 1] = false;
    }
    if (n % 7 == 0) {
      (void)m.Put(K<TypeParam>(n - 1), T(n - 1));  // back, at the end
      held[n - 1] = true;
    }
    for (int i = 1; i <= n + 1; ++i) {
      const auto got = m.Get(K<TypeParam>(i));
      if (!held[i]) {
        EXPECT_TRUE(got.IsNull()) << i;
      } else {
        ASSERT_FALSE(got.IsNull()) << i;
        EXPECT_EQ(*got.Get(), std::to_string(i));
      }
    }
  }
  EXPECT_EQ(m.BucketCount(), 101);
}

// Growth counts buckets from the first put on, before the buckets are made, so that the layout
// is the one every put would have grown: capacity 1 grows at the 1st, 3rd, 6th, 12th and 24th
// new key.
TEST(LinkedMapsEdges, BucketCountGrowsFromTheFirstPutWhetherOrNotBucketsAreMade) {
  IntKeyLinkedMap<Text> m(1, 0.75f);
  const struct {
    int puts;
    int64_t buckets;
    int64_t threshold;
  } cases[] = {{1, 3, 2},    {2, 3, 2},    {3, 7, 5},   {11, 15, 11},
               {12, 31, 23}, {23, 31, 23}, {24, 63, 47}};
  int put = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.puts);
    while (put < c.puts) {
      (void)m.Put(put, T(put));
      ++put;
    }
    EXPECT_EQ(m.BucketCount(), c.buckets);
    EXPECT_EQ(m.Threshold(), c.threshold);
    for (int i = 0; i < put; ++i) EXPECT_EQ(*m.Get(i).Get(), std::to_string(i));
    EXPECT_TRUE(m.ContainsValue(T(put - 1)));
    EXPECT_FALSE(m.ContainsValue(T(put)));
  }
}

// Lookups, removal, clearing and sorting of a map that was never put into answer as for an
// empty map and keep its layout; the first put after them lands the entry.
TYPED_TEST(LinkedMapsTest, NeverFilledMapAnswersAsEmptyAndKeepsItsLayout) {
  auto& m = this->map_;
  const auto k = K<TypeParam>(1);
  EXPECT_TRUE(m.Get(k).IsNull());
  EXPECT_FALSE(m.ContainsKey(k));
  EXPECT_TRUE(m.Remove(k).IsNull());
  if constexpr (requires { m.GetLRU(k); }) {
    EXPECT_TRUE(m.GetLRU(k).IsNull());
    EXPECT_FALSE(m.ContainsValue(T("a")));
  }
  m.Clear();
  m.Sort([](const auto& a, const auto& b) { return a < b; });
  EXPECT_FALSE(m.Keys().HasMoreElements());
  EXPECT_TRUE(m.KeyArray().empty());
  EXPECT_EQ(m.BucketCount(), 101);
  EXPECT_EQ(m.Threshold(), 75);
  (void)m.Put(k, T("a"));
  EXPECT_EQ(*m.Get(k).Get(), "a");
  EXPECT_EQ(m.BucketCount(), 101);
}

TYPED_TEST(LinkedMapsTest, PutModesPlaceNewAndPresentKeys) {
  using M = TypeParam;
  struct Case {
    const char* name;
    void (*op)(M&);
    std::vector<int> order;
  };
  const Case cases[] = {
      {"Put present keeps place", [](M& m) { (void)m.Put(K<M>(1), T("n")); }, {1, 2, 3}},
      {"PutLast present moves to end", [](M& m) { (void)m.PutLast(K<M>(1), T("n")); }, {2, 3, 1}},
      {"PutFirst present moves to front",
       [](M& m) { (void)m.PutFirst(K<M>(3), T("n")); },
       {3, 1, 2}},
      {"PutFirst new goes first", [](M& m) { (void)m.PutFirst(K<M>(4), T("n")); }, {4, 1, 2, 3}},
      {"PutLast new goes last", [](M& m) { (void)m.PutLast(K<M>(4), T("n")); }, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M m;
    for (int i : {1, 2, 3}) (void)m.Put(K<M>(i), T("v"));
    c.op(m);
    std::vector<typename M::Key> want;
    for (int i : c.order) want.push_back(K<M>(i));
    EXPECT_EQ(m.KeyArray(), want);
  }
  // A present key returns its previous value.
  M m;
  (void)m.Put(K<M>(1), T("old"));
  auto r = m.Put(K<M>(1), T("new"));
  ASSERT_TRUE(r.HasValue());
  EXPECT_EQ(*r.Get(), "old");
  EXPECT_EQ(*m.Get(K<M>(1)).Get(), "new");
}

TYPED_TEST(LinkedMapsTest, MaximumEvictsFromTheEndOppositeTheInsertion) {
  using M = TypeParam;
  struct Case {
    const char* name;
    bool first;
    std::vector<int> order;
  };
  const Case cases[] = {{"Put evicts the first", false, {2, 3, 4}},
                        {"PutFirst evicts the last", true, {4, 3, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M m;
    m.SetMax(3);
    for (int i : {1, 2, 3, 4}) {
      (void)(c.first ? m.PutFirst(K<M>(i), T("v")) : m.Put(K<M>(i), T("v")));
    }
    std::vector<typename M::Key> want;
    for (int i : c.order) want.push_back(K<M>(i));
    EXPECT_EQ(m.KeyArray(), want);
    EXPECT_TRUE(m.IsFull());
    // A present key in a full map evicts nothing.
    (void)m.PutLast(want[0], T("w"));
    EXPECT_EQ(m.Size(), 3);
  }
}

TYPED_TEST(LinkedMapsTest, LoweredMaximumTakesEffectAtTheNextNewKey) {
  this->PutAll({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  auto& m = this->map_;
  m.SetMax(3);
  EXPECT_EQ(m.Size(), 10);
  (void)m.Put(K<TypeParam>(11), T("v"));
  EXPECT_EQ(m.KeyArray(), Ks<TypeParam>({9, 10, 11}));
}

TYPED_TEST(LinkedMapsTest, RemoveAndEnds) {
  this->PutAll({1, 2, 3, 4});
  auto& m = this->map_;
  EXPECT_TRUE(m.Remove(K<TypeParam>(99)).IsNull());
  EXPECT_EQ(m.Size(), 4);
  EXPECT_EQ(*m.Remove(K<TypeParam>(2)).Get(), "v2");
  EXPECT_FALSE(m.ContainsKey(K<TypeParam>(2)));
  EXPECT_EQ(m.GetFirstKey(), K<TypeParam>(1));
  EXPECT_EQ(m.GetLastKey(), K<TypeParam>(4));
  EXPECT_EQ(*m.GetFirstValue().Get(), "v1");
  EXPECT_EQ(*m.GetLastValue().Get(), "v4");
  EXPECT_EQ(*m.RemoveFirst().Get(), "v1");
  EXPECT_EQ(*m.RemoveLast().Get(), "v4");
  EXPECT_EQ(m.KeyArray(), Ks<TypeParam>({3}));
  // A stored null stays a stored null, told apart from a new key only by the put result.
  (void)m.Put(K<TypeParam>(7), nullptr);
  EXPECT_TRUE(m.ContainsKey(K<TypeParam>(7)));
  EXPECT_TRUE(m.Get(K<TypeParam>(7)).IsNull());
}

TYPED_TEST(LinkedMapsTest, SortRebuildsInComparatorOrder) {
  this->PutAll({3, 1, 2});
  auto& m = this->map_;
  auto before = m.Entries().NextElement().Get();  // entry of key 3
  m.Sort([](const auto& a, const auto& b) { return a < b; });
  EXPECT_EQ(m.KeyArray(), Ks<TypeParam>({1, 2, 3}));
  EXPECT_EQ(m.Size(), 3);
  EXPECT_EQ(*m.Get(K<TypeParam>(3)).Get(), "v3");
  // The entry fetched before belongs to the map no more.
  (void)before->SetValue(T("stale"));
  EXPECT_EQ(*m.Get(K<TypeParam>(3)).Get(), "v3");

  TypeParam empty;
  empty.Sort([](const auto& a, const auto& b) { return a < b; });
  EXPECT_EQ(empty.Size(), 0);
}

TYPED_TEST(LinkedMapsTest, SortUnderALoweredMaximumKeepsTheLastOfTheSortedOrder) {
  this->PutAll({5, 1, 4, 2, 3});
  auto& m = this->map_;
  m.SetMax(2);
  m.Sort([](const auto& a, const auto& b) { return a < b; });
  EXPECT_EQ(m.KeyArray(), Ks<TypeParam>({4, 5}));
}

TYPED_TEST(LinkedMapsTest, RemovingTheEntryAnEnumeratorStandsAtYieldsNullThenEnds) {
  this->PutAll({1, 2, 3});
  auto& m = this->map_;
  auto values = m.Values();
  EXPECT_EQ(*values.NextElement().Get(), "v1");
  (void)m.Remove(K<TypeParam>(2));  // the enumerator stands at 2
  ASSERT_TRUE(values.HasMoreElements());
  EXPECT_TRUE(values.NextElement().IsNull());
  EXPECT_FALSE(values.HasMoreElements());
}

TYPED_TEST(LinkedMapsTest, TextForm) {
  auto& m = this->map_;
  EXPECT_EQ(m.ToString(), "{}");
  (void)m.Put(K<TypeParam>(1), T("a"));
  (void)m.Put(K<TypeParam>(2), nullptr);
  if constexpr (std::is_same_v<typename TypeParam::Key, std::string>) {
    EXPECT_EQ(m.ToString(), "{k1=a, k2=null}");
  } else {
    EXPECT_EQ(m.ToString(), "{1=a, 2=null}");
  }
}

// Edge results that differ by member, as a table.
TEST(LinkedMapsEdges, EmptyMapAndNewKeyResults) {
  using R = Any<std::shared_ptr<Text>>;
  IntKeyLinkedMap<Text> im;
  LongKeyLinkedMap<Text> lm;
  StringKeyLinkedMap<Text> sm;
  struct Case {
    const char* name;
    R got;
    R::Kind want;
  };
  const Case cases[] = {
      {"Int RemoveFirst", im.RemoveFirst(), R::Kind::kNull},
      {"Int RemoveLast", im.RemoveLast(), R::Kind::kNull},
      {"Int GetFirstValue", im.GetFirstValue(), R::Kind::kNull},
      {"Long RemoveFirst", lm.RemoveFirst(), R::Kind::kZero},
      {"Long RemoveLast", lm.RemoveLast(), R::Kind::kZero},
      {"Long GetLastValue", lm.GetLastValue(), R::Kind::kNull},
      {"String RemoveFirst", sm.RemoveFirst(), R::Kind::kZero},
      {"String RemoveLast", sm.RemoveLast(), R::Kind::kZero},
      {"String GetFirstValue", sm.GetFirstValue(), R::Kind::kNull},
      {"Int Put new", im.Put(1, T("a")), R::Kind::kNull},
      {"Long Put new", lm.Put(1, T("a")), R::Kind::kEmptyText},
      {"String Put new", sm.Put("a", T("a")), R::Kind::kEmptyText},
      {"Long PutFirst new", lm.PutFirst(2, T("a")), R::Kind::kEmptyText},
      {"String PutLast new", sm.PutLast("b", T("a")), R::Kind::kEmptyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.kind(), c.want);
  }
  IntKeyLinkedMap<Text> ie;
  StringKeyLinkedMap<Text> se;
  LongKeyLinkedMap<Text> le;
  EXPECT_EQ(ie.GetFirstKey(), 0);
  EXPECT_EQ(le.GetLastKey(), 0);
  EXPECT_EQ(se.GetFirstKey(), "");
  EXPECT_EQ(ie.ToString(), "{}");
}

TEST(LinkedMapsEdges, AnyKeepsFourResultsApart) {
  using AnyInt = Any<int32_t>;
  EXPECT_NE(AnyInt::Of(0), AnyInt::Zero());
  EXPECT_NE(AnyInt::Null(), AnyInt::EmptyText());
  EXPECT_TRUE(AnyInt::Of(0).HasValue());
  using AnyText = Any<std::string>;
  EXPECT_TRUE(AnyText::Of("").HasValue());  // a stored empty text is not the empty-text result
  EXPECT_FALSE(AnyText::Of("").IsEmptyText());
  using AnyPtr = Any<std::shared_ptr<Text>>;
  EXPECT_TRUE(AnyPtr::Of(nullptr).IsNull());
  EXPECT_TRUE(AnyPtr::Of(T("x")).HasValue());
}

TEST(LinkedMapsEdges, KeysThatShareABucketCoexist) {
  IntKeyLinkedMap<Text> im;  // sign bit cleared: -1 and 2147483647
  (void)im.Put(-1, T("a"));
  (void)im.Put(2147483647, T("b"));
  EXPECT_EQ(*im.Get(-1).Get(), "a");
  EXPECT_EQ(*im.Get(2147483647).Get(), "b");

  LongKeyLinkedMap<Text> lm;  // both hash to 0
  (void)lm.Put(-1, T("a"));
  (void)lm.Put(0, T("b"));
  EXPECT_EQ(*lm.Get(-1).Get(), "a");
  EXPECT_EQ(*lm.Get(0).Get(), "b");

  // "e" (negative hash, sign-extended) and "fy" both land in bucket 0 of 101; "" hashes to 0.
  StringKeyLinkedMap<Text> sm;
  EXPECT_EQ(StringKeyTraits::BucketHash("e") % 101, 0u);
  EXPECT_EQ(StringKeyTraits::BucketHash("fy") % 101, 0u);
  EXPECT_EQ(StringKeyTraits::BucketHash(""), 0u);
  (void)sm.Put("e", T("a"));
  (void)sm.Put("fy", T("b"));
  (void)sm.Put("", T("c"));
  EXPECT_EQ(*sm.Get("e").Get(), "a");
  EXPECT_EQ(*sm.Get("fy").Get(), "b");
  EXPECT_EQ(*sm.Get("").Get(), "c");
}

TEST(LinkedMapsEdges, EntryHashCodes) {
  struct Case {
    int64_t key;
    uint64_t int_code;
    uint64_t long_code;
  };
  const Case cases[] = {
      {5, 5, 5}, {-1, 0, 0}, {-6, 5, 5}, {int64_t{1} << 32, 0, (uint64_t{1} << 32) | 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IntKeyTraits::EntryHash(static_cast<int32_t>(c.key)), c.int_code);
    EXPECT_EQ(LongKeyTraits::EntryHash(c.key), c.long_code);
  }
}

// The bucket index is computed without a division; it must equal hash mod buckets for every hash,
// sign-extended negative ones included, and for the bucket counts that growth produces.
TEST(LinkedMapsEdges, FastModEqualsTheRemainder) {
  std::vector<uint64_t> divisors = {1, 2, 3, 7, 64, 0xFFFFFFFFull, 0x100000001ull, ~0ull};
  for (uint64_t d = 101; d < (uint64_t{1} << 40); d = GrownBucketCount(d)) divisors.push_back(d);
  std::vector<uint64_t> hashes = {0,
                                  1,
                                  100,
                                  101,
                                  0x7FFFFFFFull,
                                  0x80000000ull,
                                  ~0ull,
                                  ~0ull - 1,
                                  uint64_t{1} << 63,
                                  static_cast<uint64_t>(int64_t{-101})};
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    hashes.push_back(x);
    hashes.push_back(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(x))));
  }
  for (const uint64_t d : divisors) {
    const FastMod mod(d);
    for (const uint64_t h : hashes) {
      ASSERT_EQ(mod(h), h % d) << h << " mod " << d;
    }
  }
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
