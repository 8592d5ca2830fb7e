// IntIntMap, IntKeyMap, IntSet and StringSet.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/util/hmap/IntIntMap.h"
#include "baselib/util/hmap/IntKeyMap.h"
#include "baselib/util/hmap/IntSet.h"
#include "baselib/util/hmap/StringSet.h"
#include "baselib/util/hmap/hmap_testing.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::util::hmap {
namespace {

using korvex::baselib::io::DataInputX;
using korvex::baselib::io::DataOutputX;
using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The steps run in order against one map, so each row starts from what the rows above it left, and
// a row inserted or moved changes the results expected further down. The last column reads key 5
// after every step, including those that touch another key, to show that these leave it alone.
TEST(IntIntMapTest, CallSequence) {
  IntIntMap m;
  struct Step {
    const char* call;
    int32_t (*op)(IntIntMap&);
    int32_t result;
    int32_t value_of_5;
  };
  // The returns differ by method. Put gives the previous value, 0 for a new key. Add gives the
  // previous value of a present key (9 while 5 goes from 9 to 10), but the value just stored for a
  // new one (3 for key 6). AddIfExist gives the new sum (10 + 2 = 12), or 0 without inserting when
  // the key is absent.
  const Step steps[] = {
      {"Get(5)", [](IntIntMap& x) { return x.Get(5); }, 0, 0},
      {"Put(5,7)", [](IntIntMap& x) { return x.Put(5, 7); }, 0, 7},
      {"Put(5,9)", [](IntIntMap& x) { return x.Put(5, 9); }, 7, 9},
      {"Add(5,1)", [](IntIntMap& x) { return x.Add(5, 1); }, 9, 10},
      {"Add(6,3)", [](IntIntMap& x) { return x.Add(6, 3); }, 3, 10},
      {"AddIfExist(5,2)", [](IntIntMap& x) { return x.AddIfExist(5, 2); }, 12, 12},
      {"AddIfExist(8,2)", [](IntIntMap& x) { return x.AddIfExist(8, 2); }, 0, 12},
      {"Remove(5)", [](IntIntMap& x) { return x.Remove(5); }, 12, 0},
      {"Remove(5) again", [](IntIntMap& x) { return x.Remove(5); }, 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.call);
    EXPECT_EQ(s.op(m), s.result);
    EXPECT_EQ(m.Get(5), s.value_of_5);
  }
  EXPECT_EQ(m.Get(6), 3);
  EXPECT_FALSE(m.ContainsKey(8));
  // Key 6 alone is left: 5 was removed and AddIfExist did not create 8.
  EXPECT_EQ(m.Size(), 1);

  (void)m.Put(1, std::numeric_limits<int32_t>::max());
  // Add reports the value before the addition, so the wrap to the minimum shows up only in the Get
  // that follows. AddIfExist reports the value after it: the minimum minus 1 wraps back to the
  // maximum.
  EXPECT_EQ(m.Add(1, 1), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(m.Get(1), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(m.AddIfExist(1, -1), std::numeric_limits<int32_t>::max());
}

// An entry taken from an enumerator outlives its removal from the map. Remove returns the old
// value, 40, and resets the entry's own value, so a holder of the entry reads NONE and not a stale
// 40.
TEST(IntIntMapTest, RemovedEntryKeepsNone) {
  IntIntMap m;
  (void)m.Put(4, 40);
  auto entries = m.Entries();
  auto e = entries.NextElement().Get();
  EXPECT_EQ(m.Remove(4), 40);
  EXPECT_EQ(e->GetValue(), IntIntMap::NONE);
}

// Unlike the maximum of the linked maps, this one neither evicts nor refuses: with a maximum of 2
// the third key is still stored. IsFull therefore has to hold for a size above the maximum too,
// here 3 against 2.
TEST(IntIntMapTest, MaximumOnlyAnswersIsFull) {
  IntIntMap m;
  EXPECT_EQ(&m.SetMax(2), &m);
  for (int32_t k : {1, 2, 3}) (void)m.Put(k, k);
  EXPECT_EQ(m.Size(), 3);
  EXPECT_TRUE(m.IsFull());
}

TEST(PlainMapsTest, GrowthAtThe76thKey) {
  IntIntMap ii;
  IntSet is;
  StringSet ss;
  auto ik = NewIntKeyMap<std::string>(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR);
  // 75 keys are the most that 101 buckets take at a load factor of 0.75 (75.75, cut to 75), so the
  // bucket counts checked after this loop are still the initial ones.
  for (int32_t k = 0; k < 75; ++k) {
    (void)ii.Put(k, k);
    (void)is.Put(k);
    (void)ss.Put("t" + std::to_string(k));
    (void)ik->Put(k, T("v"));
  }
  EXPECT_EQ(ii.BucketCount(), 101);
  EXPECT_EQ(ik->BucketCount(), 101);
  (void)ii.Put(75, 75);
  (void)ik->Put(75, T("v"));
  // Growth doubles the bucket count and adds one: 2 * 101 + 1 = 203. The new threshold is 203 *
  // 0.75 = 152.25, cut to 152.
  EXPECT_EQ(ii.BucketCount(), 203);
  EXPECT_EQ(ii.Threshold(), 152);
  EXPECT_EQ(ik->BucketCount(), 203);
  (void)is.Put(75);
  (void)ss.Put("t75");
  // Growing moves entries to other buckets, since the modulus changes; a key left in its old
  // bucket would no longer be found by these lookups.
  for (int32_t k = 0; k < 76; ++k) {
    EXPECT_EQ(ii.Get(k), k);
    EXPECT_TRUE(is.Contains(k));
    EXPECT_TRUE(ss.Contains("t" + std::to_string(k)));
    EXPECT_TRUE(ik->ContainsKey(k));
  }
  // Clear keeps the grown table.
  ii.Clear();
  EXPECT_EQ(ii.Size(), 0);
  EXPECT_EQ(ii.BucketCount(), 203);
}

// The bucket decides the walk order, and with it the order of the text and binary forms, so these
// hashes are pinned by number. IntIntMap and IntSet sign-extend the key: -1 becomes 2^64 - 1,
// which is 78 mod 101. IntKeyMap hashes differently: -1 gives 2147483647, which is 33 mod 101, and
// 100 lands in 98, not in 100.
TEST(PlainMapsTest, Buckets) {
  struct Case {
    const char* name;
    uint64_t hash;
    uint64_t bucket;
  };
  const Case cases[] = {
      {"IntIntMap -1", IntIntMapTraits::BucketHash(-1), 78},
      {"IntIntMap 78", IntIntMapTraits::BucketHash(78), 78},
      {"IntIntMap 101", IntIntMapTraits::BucketHash(101), 0},
      {"IntSet -1", IntSetTraits::BucketHash(-1), 78},
      {"IntKeyMap -1", IntKeyMapTraits::BucketHash(-1), 33},
      {"IntKeyMap 100", IntKeyMapTraits::BucketHash(100), 98},
      {"IntKeyMap 101", IntKeyMapTraits::BucketHash(101), 99},
      {"IntKeyMap 15", IntKeyMapTraits::BucketHash(15), 15},
      {"StringSet e", StringSetTraits::BucketHash("e"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hash % 101, c.bucket);
  }
  EXPECT_EQ(IntKeyMapTraits::BucketHash(-1), 2147483647u);

  // Sharing a bucket, both are found; the walk shows who shares.
  IntIntMap ii;
  (void)ii.Put(-1, 1);
  (void)ii.Put(78, 2);
  EXPECT_EQ(ii.Get(-1), 1);
  EXPECT_EQ(ii.Get(78), 2);
  // Both keys sit in bucket 78, where a new entry goes to the head of the chain, so 78, put
  // second, is walked first.
  EXPECT_THAT(ii.KeyArray(), ElementsAre(78, -1));
  IntIntMap shared;
  (void)shared.Put(101, 1);
  (void)shared.Put(0, 2);
  EXPECT_THAT(shared.KeyArray(), ElementsAre(0, 101));  // bucket 0: last inserted first
  auto apart = NewIntKeyMap<std::string>(101, 0.75f);
  (void)apart->Put(101, T("a"));
  (void)apart->Put(0, T("b"));
  EXPECT_THAT(apart->KeyArray(), ElementsAre(101, 0));  // bucket 99 before bucket 0
}

// The walk goes from the highest bucket down, and inside a bucket from the latest insertion to the
// earliest. Key 2 sits in bucket 2; 1 and 102 (101 + 1) share bucket 1, where 102 was put later.
// That gives 2, 102, 1, which the arrays, the text, the bytes and the enumerator all follow.
TEST(IntIntMapTest, WalkOrderAndBinaryForm) {
  IntIntMap m;
  (void)m.Put(1, 10);
  (void)m.Put(2, 20);
  (void)m.Put(102, 30);
  EXPECT_THAT(m.KeyArray(), ElementsAre(2, 102, 1));
  EXPECT_THAT(m.ValueArray(), ElementsAre(20, 30, 10));
  EXPECT_EQ(m.ToString(), "{2=20, 102=30, 1=10}");
  DataOutputX out;
  m.ToBytes(out);
  // The count comes first, then key and value of each pair in walk order. Each number here is a
  // length byte and that many value bytes: 01 66 is 102, 01 1E is 30.
  EXPECT_EQ(ToHex(out.ToByteArray()),
            ToHex(Hex("01 03 | 01 02 01 14 | 01 66 01 1E | 01 01 01 0A")));
  EXPECT_EQ(m.valueSum(), 60);

  auto keys = m.Keys();
  std::vector<int32_t> walked;
  while (keys.HasMoreElements()) walked.push_back(keys.NextInt());
  EXPECT_THAT(walked, ElementsAre(2, 102, 1));

  // Read back into an empty map and into one with other keys (which stay).
  const auto bytes = out.ToByteArray();
  IntIntMap back;
  DataInputX in(bytes);
  (void)back.ToObject(in);
  // Same entries; inside a shared bucket the reinserted order is reversed.
  EXPECT_EQ(back.ToString(), "{2=20, 1=10, 102=30}");
  IntIntMap other;
  (void)other.Put(7, 70);
  (void)other.Put(1, 99);
  DataInputX in2(bytes);
  EXPECT_EQ(&other.ToObject(in2), &other);
  EXPECT_EQ(other.Get(7), 70);
  EXPECT_EQ(other.Get(1), 10);
  // Keys 7 and 1 were there, 2 and 102 are new, and the value read for 1 replaces 99.
  EXPECT_EQ(other.Size(), 4);

  // Keys and values keep their low 32 bits; a count past the pairs ends in the reader's error.
  const auto wide = Hex("01 02 | 05 01 00 00 00 03 | 05 01 00 00 00 04 | 01 01");
  IntIntMap w;
  DataInputX win(wide);
  EXPECT_THROW((void)w.ToObject(win), korvex::Error);
  EXPECT_EQ(w.Get(3), 4);
  EXPECT_EQ(w.Size(), 1);
}

// Sorting cannot move a key out of its bucket, so 5 comes first under either comparator, bucket 5
// being walked before bucket 1. Inside bucket 1 the walk is the reverse of the comparator's order,
// as when sorted entries are put back one by one, each at the head of the chain: ascending 1, 102,
// 203 is walked 203, 102, 1.
TEST(IntIntMapTest, SortRearrangesInsideBuckets) {
  struct Case {
    bool descending;
    std::vector<int32_t> walk;
  };
  const Case cases[] = {{true, {1, 102, 203}}, {false, {203, 102, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descending);
    IntIntMap m;  // 1, 102 and 203 share bucket 1
    for (int32_t k : {1, 102, 203}) (void)m.Put(k, k * 10);
    (void)m.Put(5, 50);
    m.Sort([&](int32_t a, int32_t b) { return c.descending ? a > b : a < b; });
    std::vector<int32_t> want = {5};
    want.insert(want.end(), c.walk.begin(), c.walk.end());
    EXPECT_EQ(m.KeyArray(), want);
    for (int32_t k : {1, 102, 203, 5}) EXPECT_EQ(m.Get(k), k * 10);
    EXPECT_EQ(m.Size(), 4);
  }
}

// What happens past the end depends on the class, and callers may rely on it. IntIntMap and
// IntKeyMap raise, each with its own texts, and IntKeyMap's text also depends on the method
// called. The two sets raise nothing and answer repeated calls in the same way.
TEST(PlainMapsTest, EnumeratorEnds) {
  IntIntMap ii;
  auto k = ii.Keys();
  EXPECT_FALSE(k.HasMoreElements());
  try {
    (void)k.NextInt();
    FAIL();
  } catch (const korvex::Error& e) {
    EXPECT_STREQ(e.what(), "no more next int");
  }
  try {
    (void)ii.Entries().NextElement();
    FAIL();
  } catch (const korvex::Error& e) {
    EXPECT_STREQ(e.what(), "no more next");
  }
  auto ik = NewIntKeyMap<std::string>(10, 1.0f);
  try {
    (void)ik->Keys().NextInt();
    FAIL();
  } catch (const korvex::Error& e) {
    EXPECT_STREQ(e.what(), "Panic NextInt no more next");
  }
  try {
    (void)ik->Values().NextElement();
    FAIL();
  } catch (const korvex::Error& e) {
    EXPECT_STREQ(e.what(), "Panic NextElement no more next");
  }
  IntSet is;
  auto iv = is.Values();
  EXPECT_EQ(iv.NextInt(), 0);
  EXPECT_EQ(iv.NextInt(), 0);
  StringSet ss;
  auto sk = ss.Keys();
  EXPECT_EQ(sk.NextString(), "");
  EXPECT_EQ(sk.NextString(), "");

  // Values of an IntIntMap through NextElement and NextInt.
  (void)ii.Put(3, 33);
  auto v = ii.Values();
  EXPECT_EQ(v.NextElement().Get(), 33);
  EXPECT_THROW((void)v.NextElement(), korvex::Error);
}

TEST(IntSetTest, Operations) {
  IntSet s;
  EXPECT_TRUE(s.Put(4));
  EXPECT_FALSE(s.Put(4));
  EXPECT_EQ(s.Remove(4), 4);
  EXPECT_EQ(s.Remove(4), 0);
  (void)s.Put(1);
  (void)s.Put(2);
  EXPECT_EQ(s.ToString(), "{2, 1}");
  const int32_t more[] = {-1, 2, 7};
  s.PutAll(more);
  s.PutAll({});
  // 1 and 2 were held already; the batch adds -1 and 7, its 2 is a duplicate, and the empty batch
  // changes nothing.
  EXPECT_EQ(s.Size(), 4);
  EXPECT_TRUE(s.Contains(-1));
  s.Clear();
  EXPECT_EQ(s.ToString(), "{}");
}

TEST(StringSetTest, Interning) {
  StringSet s;
  auto first = std::make_shared<const std::string>("addr");
  auto second = std::make_shared<const std::string>("addr");
  // Comparing shared pointers compares addresses, so these lines check that the very instance put
  // first comes back, not merely an equal text.
  EXPECT_EQ(s.Put(first), first);
  EXPECT_EQ(s.Put(second), first);
  EXPECT_EQ(s.Put(std::string("addr")), first);
  EXPECT_EQ(s.Unipoint("addr"), first);
  EXPECT_EQ(s.Size(), 1);
  EXPECT_TRUE(s.HasKey("addr"));

  EXPECT_EQ(*s.Put(""), "");
  EXPECT_EQ(s.Size(), 1);
  EXPECT_FALSE(s.Contains(""));
  EXPECT_FALSE(s.Remove(""));
  EXPECT_TRUE(s.Remove("addr"));
  EXPECT_FALSE(s.Remove("addr"));
  EXPECT_EQ(s.Size(), 0);

  // "e" and "fy" share bucket 0; the walk yields the later first.
  (void)s.Put("e");
  (void)s.Put("fy");
  auto keys = s.Keys();
  EXPECT_EQ(keys.NextString(), "fy");
  EXPECT_EQ(keys.NextString(), "e");
}

TEST(StringSetTest, ConcurrentPutsShareOneInstance) {
  StringSet s;
  // Each thread writes its own slot, and the slots are read only after the joins, so they need no
  // lock.
  InternedText got[4];
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&s, &g] {
      for (int i = 0; i < 300; ++i) (void)s.Put("k" + std::to_string(i));
      g = s.Put(std::string("k7"));
    });
  }
  for (auto& t : threads) t.join();
  // All threads put the same 300 texts, so a larger size would mean that two of them had inserted
  // the same text.
  EXPECT_EQ(s.Size(), 300);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(IntKeyMapTest, ConstructorAndGrowth) {
  // The factory answers a negative capacity or a zero load factor with null, while the constructor
  // raises for the negative capacity.
  EXPECT_EQ(NewIntKeyMap<std::string>(-1, 1.0f), nullptr);
  EXPECT_EQ(NewIntKeyMap<std::string>(10, 0.0f), nullptr);
  try {
    IntKeyMap<std::string> m(-1, 1.0f);
    FAIL();
  } catch (const korvex::Error& e) {
    EXPECT_STREQ(e.what(), "Capacity Error: -1");
  }
  // Capacity 0 is raised to one bucket. With a load factor of 1.0 that bucket takes one key, and
  // the second key makes the table grow to 2 * 1 + 1 = 3.
  auto m = NewIntKeyMap<std::string>(0, 1.0f);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->BucketCount(), 1);
  (void)m->Put(1, T("a"));
  EXPECT_EQ(m->BucketCount(), 1);
  (void)m->Put(2, T("b"));
  EXPECT_EQ(m->BucketCount(), 3);
}

TEST(IntKeyMapTest, ValuesTextsAndEntries) {
  auto m = NewIntKeyMap<std::string>(101, 0.75f);
  EXPECT_EQ(m->ToFormatString(), "{\n}");
  EXPECT_EQ(m->ToString(), "{}");
  EXPECT_TRUE(m->Put(1, T("a")).IsNull());
  EXPECT_EQ(m->ToFormatString(), "{\n\t1=a\n}");
  EXPECT_EQ(*m->Put(1, T("b")).Get(), "a");
  EXPECT_TRUE(m->Put(1, nullptr).HasValue());  // Put stores null
  EXPECT_TRUE(m->Get(1).IsNull());
  // After a null was stored, Get gives null just as for an absent key; ContainsKey tells the two
  // apart.
  EXPECT_TRUE(m->ContainsKey(1));
  (void)m->Put(1, T("c"));
  EXPECT_TRUE(m->ContainsValue(T("c")));
  EXPECT_FALSE(m->ContainsValue(T("d")));
  EXPECT_FALSE(m->ContainsValue(nullptr));

  // The entry is live: a value set through it is what the map returns next. Its SetValue leaves
  // the old value in place when given null, whereas Put stores null. Once removed from the map,
  // the entry holds null.
  auto e = m->Entries().NextElement().Get();
  EXPECT_EQ(e->SetValue(nullptr), nullptr);  // refused
  EXPECT_EQ(*e->GetValue(), "c");
  EXPECT_EQ(*e->SetValue(T("e")), "c");
  EXPECT_EQ(*m->Get(1).Get(), "e");
  EXPECT_EQ(*m->Remove(1).Get(), "e");
  EXPECT_EQ(e->GetValue(), nullptr);
  EXPECT_TRUE(m->Remove(1).IsNull());

  // PutAll in the other map's walk order; null changes nothing.
  auto other = NewIntKeyMap<std::string>(101, 0.75f);
  (void)other->Put(5, T("x"));
  (void)other->Put(106, T("y"));
  m->PutAll(other.get());
  m->PutAll(nullptr);
  EXPECT_EQ(m->Size(), 2);
  EXPECT_EQ(*m->Get(106).Get(), "y");
}

TEST(PlainMapsTest, WalksSurviveRemovalAndGrowth) {
  IntIntMap m;
  // Multiples of 101 all fall into bucket 0, and 50 keys stay below the growth threshold, so the
  // walk depends on the chain links alone. It starts at the last key put, 49 * 101, and stands at
  // 48 * 101 next.
  for (int32_t k = 0; k < 50; ++k) (void)m.Put(k * 101, k);  // one chain
  auto walk = m.Entries();
  auto first = walk.NextElement().Get();
  (void)m.Remove(first->GetKey());
  (void)m.Remove(48 * 101);  // the one the walk stands at next
  int seen = 1;
  while (walk.HasMoreElements()) {
    (void)walk.NextElement();
    ++seen;
  }
  EXPECT_EQ(seen, 50);  // the removed entry keeps its link, so the walk goes on

  // Writers grow and shrink the table while readers walk and read the size.
  IntIntMap shared;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int32_t k = 0; k < 4000; ++k) {
      (void)shared.Add(k, 1);
      // These removals find their key only while k is below 1000, for example k = 3 removes 1.
      // Later k / 2 lies in a range that an earlier Clear has emptied, so the call meets an absent
      // key.
      if (k % 3 == 0) (void)shared.Remove(k / 2);
      if (k % 1000 == 999) shared.Clear();
    }
    done = true;
  });
  // At least one walk even when the writer finishes before the reader is scheduled.
  int64_t walks = 0;
  do {
    // NextInt raises past the end, so this loop needs an entry announced by HasMoreElements to be
    // yielded even if the writer removes it in between.
    auto values = shared.Values();
    while (values.HasMoreElements()) (void)values.NextInt();
    (void)shared.valueSum();
    ++walks;
  } while (!done);
  writer.join();
  EXPECT_GT(walks, 0);
  // Clear follows every 1000 additions, which bounds the size at any moment. The last k, 3999,
  // clears as well, so the map ends empty.
  EXPECT_LE(shared.Size(), 1000);
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
