// IntIntLinkedMap, LongLongLinkedMap and LongFloatLinkedMap.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/util/hmap/IntIntLinkedMap.h"
#include "baselib/util/hmap/LongFloatLinkedMap.h"
#include "baselib/util/hmap/LongLongLinkedMap.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::util::hmap {
namespace {

using korvex::baselib::io::DataInputX;
using korvex::baselib::io::DataOutputX;
using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using ::testing::ElementsAre;

template <class M>
std::vector<uint8_t> Bytes(const M& m) {
  DataOutputX out;
  m.ToBytes(out);
  return out.ToByteArray();
}

TEST(IntIntLinkedMapTest, PutAndAddFamilies) {
  IntIntLinkedMap m;
  EXPECT_EQ(m.Put(5, 1), 0);  // NONE for a new key
  EXPECT_EQ(m.Put(5, 7), 1);
  EXPECT_EQ(m.Get(5), 7);
  EXPECT_EQ(m.Add(5, 3), 7);
  EXPECT_EQ(m.Get(5), 10);
  EXPECT_EQ(m.Add(9, 3), 0);
  EXPECT_THAT(m.KeyArray(), ElementsAre(5, 9));
  EXPECT_EQ(m.AddFirst(9, 1), 3);
  EXPECT_EQ(m.Get(9), 4);
  EXPECT_THAT(m.KeyArray(), ElementsAre(9, 5));
  EXPECT_EQ(m.AddLast(9, 1), 4);
  EXPECT_THAT(m.KeyArray(), ElementsAre(5, 9));
  EXPECT_EQ(m.Get(77), 0);
  EXPECT_EQ(m.Remove(77), 0);

  // Sums wrap in two's complement.
  EXPECT_EQ(m.Put(1, std::numeric_limits<int32_t>::max()), 0);
  EXPECT_EQ(m.Add(1, 1), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(m.Get(1), std::numeric_limits<int32_t>::min());
  LongLongLinkedMap l;
  (void)l.Put(1, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(l.Add(1, 1), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(l.Get(1), std::numeric_limits<int64_t>::min());
  LongFloatLinkedMap f;
  (void)f.Add(1, 0.25f);
  EXPECT_EQ(f.Add(1, 0.5f), 0.25f);
  EXPECT_EQ(f.Get(1), 0.75f);
}

TEST(IntIntLinkedMapTest, AddNoOverRefusesNewKeysOfAFullMap) {
  IntIntLinkedMap m;
  m.SetMax(2);
  (void)m.Put(1, 1);
  (void)m.Put(2, 1);
  EXPECT_EQ(m.AddNoOver(3, 1), 0);
  EXPECT_EQ(m.Size(), 2);
  EXPECT_FALSE(m.ContainsKey(3));
  EXPECT_EQ(m.AddNoOver(1, 1), 1);  // a present key still counts
  EXPECT_EQ(m.Get(1), 2);
  EXPECT_THAT(m.KeyArray(), ElementsAre(1, 2));
  EXPECT_EQ(m.Add(3, 1), 0);  // Add evicts instead
  EXPECT_THAT(m.KeyArray(), ElementsAre(2, 3));
  EXPECT_EQ(m.Get(3), 1);

  IntIntLinkedMap unbounded;  // no maximum: never refuses
  for (int i = 0; i < 200; ++i) EXPECT_EQ(unbounded.AddNoOver(i, 1), 0);
  EXPECT_EQ(unbounded.Size(), 200);
}

TEST(LongLongLinkedMapTest, MaximumEvictsTheFirstByInsertionAndMoves) {
  struct Case {
    const char* name;
    void (*before)(LongLongLinkedMap&);
    std::vector<int64_t> order;
  };
  const Case cases[] = {
      {"plain", [](LongLongLinkedMap&) {}, {2, 3, 4}},
      {"PutLast moves 2 to the end",
       [](LongLongLinkedMap& m) { (void)m.PutLast(2, 21); },
       {3, 2, 4}},
      {"Put keeps 2 in place", [](LongLongLinkedMap& m) { (void)m.Put(2, 21); }, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LongLongLinkedMap m;
    m.SetMax(3);
    (void)m.Put(1, 10);
    (void)m.Put(2, 20);
    (void)m.Put(3, 30);
    c.before(m);
    EXPECT_EQ(m.Put(4, 40), 0);
    EXPECT_EQ(m.KeyArray(), c.order);
    EXPECT_FALSE(m.ContainsKey(1));
  }
}

TEST(LongLongLinkedMapTest, SetNullValue) {
  LongLongLinkedMap m;
  (void)m.Put(1, 10);
  auto early = m.Entries().NextElement().Get();
  (void)m.Remove(1);
  EXPECT_EQ(early->GetValue(), 0);  // removed before the change: keeps the NONE of its time

  EXPECT_EQ(&m.SetNullValue(-1), &m);
  EXPECT_EQ(m.Get(9), -1);
  EXPECT_EQ(m.Remove(9), -1);
  EXPECT_EQ(m.Put(9, 5), -1);
  EXPECT_EQ(m.Add(8, 5), -1);
  EXPECT_EQ(early->GetValue(), 0);
  auto e = m.Entries().NextElement().Get();
  EXPECT_EQ(m.Remove(9), 5);
  EXPECT_EQ(e->GetValue(), -1);
  (void)m.Remove(8);
  // The ends of an empty map give 0, not NONE.
  EXPECT_EQ(m.RemoveFirst(), 0);
  EXPECT_EQ(m.RemoveLast(), 0);
  EXPECT_EQ(m.GetFirstValue(), 0);
  EXPECT_EQ(m.GetFirstKey(), 0);
}

TEST(NumericLinkedMapsTest, KeyMinusOneFallsIntoBucket78) {
  // -1 sign-extended is 2^64 - 1 = 78 mod 101. Bucket 78 is found by the last-bucket-first walk
  // of ContainsValue only after buckets 100..79: put a value there and one in bucket 0 and 100.
  IntIntLinkedMap ii;
  LongLongLinkedMap ll;
  LongFloatLinkedMap lf;
  (void)ii.Put(-1, 7);
  (void)ll.Put(-1, 7);
  (void)lf.Put(-1, 7.0f);
  EXPECT_EQ(ii.Get(-1), 7);
  EXPECT_EQ(ll.Get(-1), 7);
  EXPECT_EQ(lf.Get(-1), 7.0f);
  // Key 78 shares the bucket with -1 (and 179 with it), keys 0 and 100 sit at the two ends.
  for (int32_t k : {78, 179, 0, 100}) (void)ii.Put(k, k + 1000);
  for (int32_t k : {-1, 78, 179, 0, 100}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ii.Get(k), k == -1 ? 7 : k + 1000);
    EXPECT_TRUE(ii.ContainsValue(k == -1 ? 7 : k + 1000));
  }
  EXPECT_FALSE(ii.ContainsValue(5));
  // A bucket hash that cleared the sign bit (33) or read 32 bits unsigned (67) would not put -1
  // beside 78: removing 78 and 179 leaves -1 alone and found.
  (void)ii.Remove(78);
  (void)ii.Remove(179);
  EXPECT_EQ(ii.Get(-1), 7);
}

TEST(NumericLinkedMapsTest, ContainsValueOfFloats) {
  LongFloatLinkedMap m;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  (void)m.Put(1, nan);
  (void)m.Put(2, 2.5f);
  EXPECT_FALSE(m.ContainsValue(nan));
  EXPECT_TRUE(m.ContainsValue(2.5f));
}

TEST(LongLongLinkedMapTest, Constructor) {
  struct Case {
    int64_t capacity;
    float load_factor;
    bool made;
    int64_t buckets;
    int64_t threshold;
  };
  const Case cases[] = {
      {-1, 0.75f, false, 0, 0},
      {10, 0.0f, false, 0, 0},
      {0, 0.75f, true, 1, 0},
      {101, 0.75f, true, 101, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    auto m = NewLongLongLinkedMap(c.capacity, c.load_factor);
    ASSERT_EQ(m != nullptr, c.made);
    if (!m) continue;
    EXPECT_EQ(m->BucketCount(), c.buckets);
    EXPECT_EQ(m->Threshold(), c.threshold);
  }
  auto one = NewLongLongLinkedMap(0, 0.75f);
  (void)one->Put(5, 5);  // grows before inserting
  EXPECT_EQ(one->BucketCount(), 3);
  EXPECT_EQ(one->Threshold(), 2);
  EXPECT_EQ(one->Get(5), 5);
  EXPECT_EQ(NewLongLongLinkedMapDefault()->BucketCount(), 101);
}

TEST(NumericLinkedMapsTest, BinaryForm) {
  struct Case {
    const char* name;
    std::vector<uint8_t> got;
    const char* want;
  };
  IntIntLinkedMap ii;
  (void)ii.Put(1, 300);
  (void)ii.Put(-2, 5);
  LongFloatLinkedMap lf;
  (void)lf.Put(7, 1.5f);
  LongLongLinkedMap ll;
  (void)ll.Put(4294967296, -1);
  const Case cases[] = {
      {"int-int", Bytes(ii), "01 02 | 01 01 | 02 01 2C | 01 FE | 01 05"},
      {"empty", Bytes(IntIntLinkedMap()), "00"},
      {"long-float", Bytes(lf), "01 01 | 01 07 | 3F C0 00 00"},
      {"long-long", Bytes(ll), "01 01 | 05 01 00 00 00 00 | 01 FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.got), ToHex(Hex(c.want)));
  }
  EXPECT_EQ(Bytes(ii).size(), 11u);
}

TEST(NumericLinkedMapsTest, ReadingTheBinaryForm) {
  // {2 = 2, 1 = 1} into a map holding 1 = 9: key 1 keeps its first place.
  const auto form = Hex("01 02 | 01 02 01 02 | 01 01 01 01");
  IntIntLinkedMap m;
  (void)m.Put(1, 9);
  DataInputX in(form);
  EXPECT_EQ(&m.ToObject(in), &m);
  EXPECT_EQ(m.ToString(), "{1=1, 2=2}");

  // 4294967297 keeps its low 32 bits.
  const auto wide = Hex("01 01 | 01 03 | 05 01 00 00 00 01");
  IntIntLinkedMap w;
  DataInputX win(wide);
  (void)w.ToObject(win);
  EXPECT_EQ(w.Get(3), 1);

  // A count past the pairs: the entries read stay, then the reader's error.
  const auto forged = Hex("08 7F FF FF FF FF FF FF FF | 01 04 01 05");
  LongLongLinkedMap f;
  DataInputX fin(forged);
  EXPECT_THROW((void)f.ToObject(fin), korvex::Error);
  EXPECT_EQ(f.Get(4), 5);
  EXPECT_EQ(f.Size(), 1);

  // A negative count reads nothing more.
  const auto negative = Hex("01 FF");
  LongFloatLinkedMap nf;
  DataInputX nin(negative);
  (void)nf.ToObject(nin);
  EXPECT_EQ(nf.Size(), 0);

  // Round trip of the float form, in order.
  LongFloatLinkedMap lf;
  (void)lf.Put(9, -0.5f);
  (void)lf.Put(-3, 1e30f);
  const auto bytes = Bytes(lf);
  LongFloatLinkedMap back;
  DataInputX bin(bytes);
  (void)back.ToObject(bin);
  EXPECT_THAT(back.KeyArray(), ElementsAre(9, -3));
  EXPECT_EQ(back.Get(-3), 1e30f);
}

TEST(NumericLinkedMapsTest, TextForms) {
  IntIntLinkedMap ii;
  (void)ii.Put(1, 2);
  (void)ii.Put(3, 4);
  EXPECT_EQ(ii.ToString(), "{1=2, 3=4}");
  LongFloatLinkedMap lf;
  (void)lf.Put(7, 1.5f);
  EXPECT_EQ(lf.ToString(), "{7=1.500000}");
  EXPECT_EQ(LongLongLinkedMap().ToString(), "{}");
}

TEST(NumericLinkedMapsTest, EnumeratorsAndTheirEnds) {
  IntIntLinkedMap ii;
  (void)ii.Put(1, 10);
  (void)ii.Put(2, 20);
  auto keys = ii.Keys();
  auto values = ii.Values();
  auto entries = ii.Entries();
  EXPECT_EQ(keys.NextInt(), 1);
  EXPECT_EQ(values.NextInt(), 10);
  EXPECT_EQ(entries.NextElement().Get()->GetKey(), 1);
  EXPECT_EQ(values.NextElement().Get()->GetValue(), 20);  // entries whatever the kind
  EXPECT_EQ(keys.NextInt(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(keys.HasMoreElements());
    EXPECT_EQ(keys.NextInt(), 0);
    EXPECT_TRUE(values.NextElement().IsNull());
  }

  LongFloatLinkedMap lf;
  (void)lf.Put(7, 1.5f);
  auto lk = lf.Keys();
  auto lv = lf.Values();
  EXPECT_EQ(lk.NextLong(), 7);
  EXPECT_EQ(lv.NextFloat(), 1.5f);
  EXPECT_EQ(lk.NextLong(), 0);
  EXPECT_EQ(lv.NextFloat(), 0.0f);
  EXPECT_TRUE(lv.NextElement().IsNull());

  LongLongLinkedMap ll;
  (void)ll.Put(3, 30);
  auto lvals = ll.Values();
  EXPECT_EQ(lvals.NextLong(), 30);
  EXPECT_EQ(lvals.NextLong(), 0);
}

TEST(LongLongLinkedMapTest, RemovingEachEntryAsItIsYieldedVisitsAllOnce) {
  LongLongLinkedMap m;
  for (int64_t i = 0; i < 50; ++i) (void)m.Put(i * 7, i);
  auto entries = m.Entries();
  int64_t seen = 0;
  while (entries.HasMoreElements()) {
    auto e = entries.NextElement().Get();
    EXPECT_EQ(e->GetKey(), seen * 7);
    EXPECT_EQ(m.Remove(e->GetKey()), seen);
    ++seen;
  }
  EXPECT_EQ(seen, 50);
  EXPECT_TRUE(m.IsEmpty());
}

TEST(NumericLinkedMapsTest, SortOrdersByKeyOnly) {
  IntIntLinkedMap m;
  (void)m.Put(1, 10);
  (void)m.Put(3, 30);
  (void)m.Put(2, 20);
  m.Sort([](int32_t a, int32_t b) { return a > b; });
  EXPECT_EQ(m.ToString(), "{3=30, 2=20, 1=10}");
  LongFloatLinkedMap empty;
  empty.Sort([](int64_t a, int64_t b) { return a < b; });
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(NumericLinkedMapsTest, EntryIdentityIncludesTheValue) {
  IntIntLinkedMap a;
  (void)a.Put(-2, 5);
  (void)a.Put(6, 5);
  auto e = a.Entries();
  auto first = e.NextElement().Get();
  auto second = e.NextElement().Get();
  EXPECT_EQ(first->HashCode(), static_cast<uint64_t>(int64_t{-2} ^ int64_t{5}));
  EXPECT_EQ(first->ToString(), "-2=5");
  EXPECT_FALSE(first->Equals(*second));
  IntIntLinkedMap b;
  (void)b.Put(-2, 5);
  EXPECT_TRUE(first->Equals(*b.Entries().NextElement().Get()));
  (void)b.Put(-2, 6);
  EXPECT_FALSE(first->Equals(*b.Entries().NextElement().Get()));

  LongFloatLinkedMap f;
  (void)f.Put(1, 1.5f);
  auto fe = f.Entries();
  const auto entry = fe.NextElement();
  ASSERT_TRUE(entry.HasValue());
  EXPECT_EQ(entry.Get()->HashCode(), 1u ^ 0x3FC00000u);
}

TEST(NumericLinkedMapsTest, CountersUnderConcurrentWritersAndWalkers) {
  // Two writers count into a bounded map while a reader walks it and reads its size without the
  // lock: every count lands once, no key beyond the maximum is stored.
  IntIntLinkedMap m;
  m.SetMax(50);
  std::atomic<int> running{2};
  auto writer = [&](int32_t base) {
    for (int32_t i = 0; i < 2000; ++i) (void)m.AddNoOver(base + i % 40, 1);
    --running;
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1000);
  // At least one walk even when both writers finish before the reader is scheduled.
  int64_t walks = 0;
  do {
    auto values = m.Values();
    while (values.HasMoreElements()) (void)values.NextInt();
    EXPECT_LE(m.Size(), 50);
    ++walks;
  } while (running > 0);
  a.join();
  b.join();
  EXPECT_GT(walks, 0);
  EXPECT_EQ(m.Size(), 50);
  int64_t total = 0;
  auto values = m.Values();
  while (values.HasMoreElements()) total += values.NextInt();
  // 40 keys of the first writer got all 2000 counts only if they came first; the sum of what was
  // stored never exceeds what was counted.
  EXPECT_LE(total, 4000);
  EXPECT_GE(total, 2000);
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
