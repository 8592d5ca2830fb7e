// LinkedMap, LinkedSet and IntLinkedSet, and IntKeyLinkedMap.GetKeySet.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "baselib/util/hmap/IntKeyLinkedMap.h"
#include "baselib/util/hmap/IntLinkedSet.h"
#include "baselib/util/hmap/LinkedMap.h"
#include "baselib/util/hmap/LinkedSet.h"
#include "baselib/util/hmap/hmap_testing.h"
#include "error/Error.h"

namespace korvex::baselib::util::hmap {
namespace {

using ::testing::ElementsAre;

// A key whose hash is chosen by the test, so that keys can collide on purpose.
class TestKey final : public LinkedKey {
 public:
  TestKey(int id, uint64_t hash) : id_(id), hash_(hash) {}
  bool Equals(const LinkedKey* other) const override {
    // SameTypeKey gives null for a null `other`, which then compares as not equal, and raises for
    // a key of another class.
    const auto* o = SameTypeKey<TestKey>(other);
    // The hash plays no part here, so K(3, 42) and K(3, 43) are Equals although their hashes
    // differ, which the LinkedKey contract forbids for real keys.
    return o != nullptr && o->id_ == id_;
  }
  uint64_t Hash() const override { return hash_; }
  std::string ToString() const override { return "k" + std::to_string(id_); }
  int id() const { return id_; }

 private:
  int id_;
  uint64_t hash_;
};

// A hash of 0 means "use the id": K(7) hashes to 7 and K(7, 5) to 5. Each call makes a new object,
// so two keys with one id are equal but never the same pointer.
LinkedKeyPtr K(int id, uint64_t hash = 0) {
  return std::make_shared<TestKey>(id, hash == 0 ? static_cast<uint64_t>(id) : hash);
}
// The cast is unchecked: `k` must be non-null and point to a TestKey.
int Id(const LinkedKeyPtr& k) { return static_cast<const TestKey&>(*k).id(); }

std::vector<int> Ids(const std::vector<LinkedKeyPtr>& keys) {
  std::vector<int> out;
  for (const auto& k : keys) out.push_back(Id(k));
  return out;
}

TEST(LinkedMapTest, ResultsOfPutGetRemove) {
  LinkedMap<std::string> m;
  EXPECT_TRUE(m.Put(K(1), T("a")).IsEmptyText());
  auto old = m.Put(K(1), T("b"));
  ASSERT_TRUE(old.HasValue());
  EXPECT_EQ(*old.Get(), "a");
  EXPECT_EQ(*m.Get(*K(1)).Get(), "b");
  EXPECT_TRUE(m.Get(*K(2)).IsNull());
  EXPECT_TRUE(m.Remove(*K(2)).IsNull());
  EXPECT_EQ(*m.Remove(*K(1)).Get(), "b");
  // On an empty map the result is the integer 0, while Remove of an absent key above gives null;
  // the two kinds must stay distinct.
  EXPECT_TRUE(m.RemoveFirst().IsZero());
  EXPECT_TRUE(m.RemoveLast().IsZero());
  EXPECT_EQ(m.GetFirstKey(), nullptr);
  EXPECT_TRUE(m.GetLastValue().IsNull());
  EXPECT_EQ(m.ToString(), "{}");

  (void)m.Put(K(1), T("x"));
  (void)m.Put(K(2), nullptr);
  // A null value is stored as an entry of its own and counts in the size.
  EXPECT_EQ(m.ToString(), "{k1=x, k2=null}");
  EXPECT_THAT(Ids(m.KeyArray()), ElementsAre(1, 2));
  // LinkedKeyTraits raises when asked for the hash of a null key; the size below shows that
  // nothing was added.
  EXPECT_THROW((void)m.Put(nullptr, T("n")), korvex::Error);
  EXPECT_EQ(m.Size(), 2);
}

TEST(LinkedMapTest, EnumeratorsEndWithTheEmptyText) {
  LinkedMap<std::string> m;
  (void)m.Put(K(1), T("a"));
  auto keys = m.Keys();
  auto values = m.Values();
  auto entries = m.Entries();
  EXPECT_EQ(Id(keys.NextElement().Get()), 1);
  EXPECT_EQ(*values.NextElement().Get(), "a");
  EXPECT_EQ(entries.NextElement().Get()->ToString(), "k1=a");
  // Two rounds show that the end is stable: a further call neither raises nor moves.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(keys.NextElement().IsEmptyText());
    EXPECT_TRUE(values.NextElement().IsEmptyText());
    EXPECT_TRUE(entries.NextElement().IsEmptyText());
  }
}

TEST(LinkedMapTest, KeysMatchByEqualsNotByHash) {
  LinkedMap<std::string> m;
  for (int i = 1; i <= 5; ++i) (void)m.Put(K(i, 42), T(std::to_string(i)));  // one chain
  EXPECT_EQ(m.Size(), 5);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(*m.Get(*K(i, 42)).Get(), std::to_string(i));
  // Equal id but a different hash: another bucket, not found.
  EXPECT_TRUE(m.Get(*K(3, 43)).IsNull());
  // A key of another type raises, the lock is released.
  struct Other final : LinkedKey {
    // Not consulted by the lookup, which calls the stored key's Equals with the given key; the
    // raise comes from TestKey through SameTypeKey.
    bool Equals(const LinkedKey*) const override { return false; }
    // Must equal the hash of the stored keys, so that the lookup reaches their chain and compares;
    // in an empty bucket nothing would raise.
    uint64_t Hash() const override { return 42; }
    std::string ToString() const override { return "o"; }
  } other;
  EXPECT_THROW((void)m.Get(other), korvex::Error);
  // Takes the same lock again, so it could not finish normally had the raise above left it held.
  EXPECT_TRUE(m.ContainsKey(*K(1, 42)));
}

TEST(LinkedMapTest, SortAndGrowth) {
  LinkedMap<std::string> m;
  for (int i : {3, 1, 2}) (void)m.Put(K(i), T(std::to_string(i)));
  m.Sort([](const LinkedKeyPtr& a, const LinkedKeyPtr& b) { return Id(a) < Id(b); });
  EXPECT_EQ(m.ToString(), "{k1=1, k2=2, k3=3}");

  LinkedMap<std::string> g;
  // With 101 buckets and load factor 0.75 the threshold is 75 (75.75 cut down), so 76 keys force
  // one growth to 2 * 101 + 1 = 203 buckets, whose threshold is 152 (152.25 cut down).
  for (int i = 0; i < 76; ++i) (void)g.Put(K(i + 1), T("v"));
  EXPECT_EQ(g.BucketCount(), 203);
  EXPECT_EQ(g.Threshold(), 152);
  // Growth spreads the entries over new buckets but must leave the insertion order alone.
  EXPECT_EQ(Id(g.GetFirstKey()), 1);
  EXPECT_EQ(Id(g.GetLastKey()), 76);

  LinkedMap<std::string> bounded(309, 1.0f);
  // The maximum limits entries, not buckets: 307 stays below the threshold of 309 * 1.0, so the
  // full map never needs to grow.
  bounded.SetMax(307);
  EXPECT_EQ(bounded.BucketCount(), 309);
  EXPECT_EQ(bounded.Threshold(), 309);
}

TEST(LinkedSetTest, EqualKeysAreOneMemberAndTheFirstObjectStays) {
  LinkedSet s;
  auto first = K(7, 5);
  auto again = K(7, 5);
  EXPECT_TRUE(s.Put(first).IsNull());
  auto r = s.Put(again);
  ASSERT_TRUE(r.HasValue());
  EXPECT_EQ(r.Get(), again);       // the given key
  EXPECT_EQ(s.GetFirst(), first);  // the stored one
  EXPECT_EQ(s.Size(), 1);
  // Colliding hashes, different keys: all kept.
  (void)s.Put(K(8, 5));
  (void)s.Put(K(9, 5));
  EXPECT_EQ(s.Size(), 3);
  EXPECT_TRUE(s.Contains(*K(9, 5)));
  EXPECT_EQ(s.ToString(), "{k7, k8, k9}");
  // Remove also answers with the given object, not the stored `first`, as the pointer comparison
  // shows.
  EXPECT_EQ(s.Remove(again).Get(), again);
  EXPECT_TRUE(s.Remove(again).IsNull());
  EXPECT_EQ(Id(s.RemoveFirst().Get()), 8);
}

TEST(LinkedSetTest, EmptyEdgesAndEnumeratorEnd) {
  LinkedSet s;
  EXPECT_TRUE(s.RemoveFirst().IsZero());
  EXPECT_EQ(s.GetFirst(), nullptr);
  EXPECT_EQ(s.ToString(), "{}");
  (void)s.Put(K(1));
  auto keys = s.Keys();
  EXPECT_EQ(Id(keys.NextElement().Get()), 1);
  // A set's key enumerator ends with null, where that of LinkedMap ends with the empty text.
  EXPECT_TRUE(keys.NextElement().IsNull());
  EXPECT_TRUE(keys.NextElement().IsNull());
}

TEST(LinkedSetsTest, MaximumEvictsByMode) {
  struct Case {
    const char* name;
    bool first;
    std::vector<int32_t> left;
  };
  const Case cases[] = {{"Put evicts the first", false, {2, 3}},
                        {"PutFirst evicts the last", true, {3, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntLinkedSet s;
    s.SetMax(2);
    // With room for two, Put goes 1, then 1 2, then 2 3 as 1 leaves at the front; PutFirst goes 1,
    // then 2 1, then 3 2 as 1 leaves at the back.
    for (int32_t k : {1, 2, 3}) (void)(c.first ? s.PutFirst(k) : s.Put(k));
    EXPECT_EQ(s.KeyArray(), c.left);
    (void)s.Put(c.left[0]);  // present: evicts nothing
    EXPECT_EQ(s.KeyArray(), c.left);
  }
  LinkedSet ls;
  ls.SetMax(2);
  for (int i : {1, 2, 3}) (void)ls.Put(K(i));
  EXPECT_THAT(Ids(ls.KeyArray()), ElementsAre(2, 3));
}

TEST(IntLinkedSetTest, PutAnswersAndEdges) {
  IntLinkedSet s;
  EXPECT_TRUE(s.Put(-1).IsNull());
  EXPECT_TRUE(s.Put(2147483647).IsNull());
  EXPECT_TRUE(s.Put(0).IsNull());
  auto again = s.Put(0);
  ASSERT_TRUE(again.HasValue());  // 0 as a value, not the integer-0 result
  EXPECT_EQ(again.Get(), 0);
  EXPECT_THAT(s.KeyArray(), ElementsAre(-1, 2147483647, 0));
  // Sign extension matters: widened without it, -1 would be 2^32 - 1 and fall into bucket 67.
  EXPECT_EQ(IntLinkedSetTraits::BucketHash(-1) % 101, 78u);
  EXPECT_EQ(s.ToString(), "{-1, 2147483647, 0}");
  auto keys = s.Keys();
  EXPECT_EQ(keys.NextInt(), -1);
  EXPECT_EQ(keys.NextInt(), 2147483647);
  EXPECT_EQ(keys.NextInt(), 0);
  // The 0 just read was a member and the next one is the end value; only HasMoreElements tells
  // them apart.
  EXPECT_FALSE(keys.HasMoreElements());
  EXPECT_EQ(keys.NextInt(), 0);
  EXPECT_EQ(s.Remove(2147483647).Get(), 2147483647);
  EXPECT_TRUE(s.Remove(5).IsNull());
  EXPECT_EQ(s.RemoveLast().Get(), 0);
  EXPECT_EQ(s.GetFirst(), -1);
  s.Clear();
  // 0 can also be a member, so GetFirst and GetLast alone do not show that a set is empty.
  EXPECT_EQ(s.GetFirst(), 0);
  EXPECT_EQ(s.GetLast(), 0);
  EXPECT_TRUE(s.RemoveFirst().IsZero());
  EXPECT_EQ(s.ToString(), "{}");

  for (int32_t k : {3, 1, 2}) (void)s.Put(k);
  s.Sort([](int32_t a, int32_t b) { return a < b; });
  EXPECT_THAT(s.KeyArray(), ElementsAre(1, 2, 3));
  IntLinkedSet empty;
  // Sorting an empty set must leave the table usable, which the puts below rely on.
  empty.Sort([](int32_t a, int32_t b) { return a < b; });
  EXPECT_EQ(empty.Size(), 0);
  for (int k = 0; k < 76; ++k) (void)empty.Put(k);
  EXPECT_EQ(empty.BucketCount(), 203);
  EXPECT_EQ(empty.Threshold(), 152);
}

TEST(IntKeyLinkedMapTest, GetKeySetHoldsTheKeysInOrder) {
  IntKeyLinkedMap<std::string> m;
  for (int32_t k : {5, -3, 9}) (void)m.Put(k, T("v"));
  auto set = m.GetKeySet();
  EXPECT_THAT(set->KeyArray(), ElementsAre(5, -3, 9));
  // An empty map gives an empty set, not null. The temporary map lives until the end of the
  // statement.
  EXPECT_EQ(IntKeyLinkedMap<std::string>().GetKeySet()->Size(), 0);
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
