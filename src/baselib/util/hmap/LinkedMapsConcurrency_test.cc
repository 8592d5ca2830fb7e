// Enumerators walk while the map changes, taking its lock one step at a time. These tests change
// the map under a walk (run them under AddressSanitizer) and from several threads at once (run
// them under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baselib/util/hmap/IntKeyLinkedMap.h"
#include "baselib/util/hmap/LongKeyLinkedMap.h"
#include "baselib/util/hmap/StringKeyLinkedMap.h"
#include "baselib/util/hmap/hmap_testing.h"

namespace korvex::baselib::util::hmap {
namespace {

using Text = std::string;

TEST(LinkedMapsConcurrencyTest, RemovingEachEntryAsItIsYieldedVisitsAllOnce) {
  LongKeyLinkedMap<Text> m;
  for (int i = 0; i < 500; ++i) (void)m.Put(i, T(i));
  auto entries = m.Entries();
  int64_t expect = 0;
  while (entries.HasMoreElements()) {
    auto e = entries.NextElement().Get();
    ASSERT_EQ(e->GetKey(), expect++);
    (void)m.Remove(e->GetKey());
    EXPECT_EQ(e->GetValue(), nullptr);  // a removed entry holds null
  }
  EXPECT_EQ(expect, 500);
  EXPECT_EQ(m.Size(), 0);
}

TEST(LinkedMapsConcurrencyTest, WalksSurviveRemovalClearSortAndTheMapItself) {
  auto m = std::make_unique<IntKeyLinkedMap<Text>>();
  for (int i = 0; i < 300; ++i) (void)m->Put(i, T(i));
  auto keys = m->Keys();
  auto values = m->Values();
  auto entries = m->Entries();
  EXPECT_EQ(keys.NextInt(), 0);
  // Remove the entries just ahead of every walker, then the ones they stand at.
  for (int i = 1; i < 50; ++i) (void)m->Remove(i + 1);
  (void)m->Remove(1);
  (void)m->Remove(0);
  EXPECT_EQ(keys.NextInt(), 1);  // held by the walker, then its links are gone
  EXPECT_FALSE(keys.HasMoreElements());
  EXPECT_TRUE(values.NextElement().IsNull());
  EXPECT_FALSE(values.HasMoreElements());

  auto later = m->Keys();
  EXPECT_EQ(later.NextInt(), 51);
  m->Sort([](int32_t a, int32_t b) { return a > b; });
  EXPECT_EQ(later.NextInt(), 52);  // the old entry, its links cleared by the rebuild
  EXPECT_FALSE(later.HasMoreElements());

  auto last = m->Entries();
  auto held = last.NextElement().Get();
  EXPECT_EQ(held->GetKey(), 299);
  m.reset();  // the map goes while an enumerator still stands in it
  EXPECT_EQ(held->GetKey(), 299);
  EXPECT_EQ(*held->GetValue(), "299");
  EXPECT_TRUE(last.HasMoreElements());
  (void)last.NextElement();
  EXPECT_FALSE(last.HasMoreElements());
  (void)entries;
}

TEST(LinkedMapsConcurrencyTest, LargeMapIsFreedWithoutDeepRecursion) {
  auto m = std::make_unique<StringKeyLinkedMap<Text>>();
  for (int i = 0; i < 300000; ++i) (void)m->Put(std::to_string(i), nullptr);
  auto walker = m->Keys();
  m->Clear();
  for (int i = 0; i < 300000; ++i) (void)m->Put(std::to_string(i), nullptr);
  m.reset();
  EXPECT_EQ(walker.NextString(), "0");
}

// A map dropped on one thread while another walks it: the walk yields entries with their values
// or ends early, and frees nothing it still reads.
TEST(LinkedMapsConcurrencyTest, AMapDroppedWhileAnotherThreadWalksIt) {
  for (int round = 0; round < 200; ++round) {
    auto m = std::make_unique<StringKeyLinkedMap<Text>>();
    for (int i = 0; i < 20; ++i) (void)m->Put("k" + std::to_string(i), T(i));
    auto walk = m->Entries();
    std::latch go(2);
    std::atomic<bool> bad{false};
    std::thread walker([&] {
      go.arrive_and_wait();
      while (walk.HasMoreElements()) {
        const auto e = walk.NextElement().Get();
        const auto v = e->GetValue();
        if (v == nullptr || "k" + *v != e->GetKey()) bad = true;
      }
    });
    go.arrive_and_wait();
    m.reset();
    walker.join();
    EXPECT_FALSE(bad.load());
  }
}

// A walk copied and handed to another thread goes on from the same place, after its original is
// gone: it reads the links a writer cut meanwhile under the same lock, and ends after the entry
// that was removed.
TEST(LinkedMapsConcurrencyTest, ACopiedWalkGoesOnInAnotherThread) {
  IntKeyLinkedMap<Text> m;
  (void)m.Put(1, T(1));
  (void)m.Put(2, T(2));
  auto original = std::make_unique<IntKeyLinkedMap<Text>::EntryEnumer>(m.Entries());
  auto copy = *original;  // stands at key 1
  original.reset();
  std::atomic<bool> removed{false};
  int seen = 0;
  std::thread walker([&] {
    while (!removed.load(std::memory_order_relaxed)) {
    }
    while (copy.HasMoreElements()) {
      (void)copy.NextElement();
      ++seen;
    }
  });
  (void)m.Remove(1);
  removed.store(true, std::memory_order_relaxed);
  walker.join();
  EXPECT_EQ(seen, 1);  // the removed entry, whose link was cut
}

// A writer puts, removes, sorts and clears while a walker reads and replaces the values of the
// entries its walks hand out; entries kept after the map is gone still read theirs. Every value
// is its key's text, or null once its entry was removed.
TEST(LinkedMapsConcurrencyTest, EntriesHandedOutReadAndWriteTheirValuesWhileTheMapChanges) {
  auto m = std::make_unique<StringKeyLinkedMap<Text>>();
  std::atomic<bool> done{false};
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      const std::string k = "k" + std::to_string(i * 7 % 40);
      if (i % 500 == 499) {
        m->Clear();
      } else if (i % 100 == 50) {
        m->Sort([](const std::string& a, const std::string& b) { return a > b; });
      } else if (i % 3 == 0) {
        (void)m->Remove(k);
      } else {
        (void)m->Put(k, std::make_shared<Text>(k));
      }
    }
    done = true;
  });
  std::vector<std::shared_ptr<StringKeyLinkedEntry<Text>>> kept;
  do {
    for (auto walk = m->Entries(); walk.HasMoreElements();) {
      const auto e = walk.NextElement().Get();
      const auto v = e->GetValue();
      if (v != nullptr && *v != e->GetKey()) bad = true;
      (void)e->SetValue(std::make_shared<Text>(e->GetKey()));
      if (kept.size() < 100) kept.push_back(e);
    }
  } while (!done);
  writer.join();
  m.reset();
  for (const auto& e : kept) {
    const auto v = e->GetValue();
    EXPECT_TRUE(v == nullptr || *v == e->GetKey()) << e->GetKey();
  }
  EXPECT_FALSE(bad.load());
}

// Writers put, move, remove and clear while readers walk; every yielded key must be one that
// was put, and the map must stay consistent afterwards.
TEST(LinkedMapsConcurrencyTest, ConcurrentPutRemoveAndEnumerate) {
  IntKeyLinkedMap<Text> m;
  m.SetMax(200);
  constexpr int kWriters = 2, kReaders = 2, kRounds = 20000;
  std::latch start(kWriters + kReaders);
  std::atomic<int> writers_left{kWriters};
  std::atomic<bool> bad_key{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const int32_t k = (i * 7 + w) % 500;
        switch (i % 6) {
          case 0:
            (void)m.Put(k, T(k));
            break;
          case 1:
            (void)m.PutFirst(k, T(k));
            break;
          case 2:
            (void)m.Remove((k + 3) % 500);
            break;
          case 3:
            (void)m.GetLRU(k);
            break;
          case 4:
            (void)m.RemoveFirst();
            break;
          default:
            if (i % 600 == 5)
              m.Clear();
            else
              (void)m.PutLast(k, T(k));
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (writers_left.load() > 0) {
        auto entries = m.Entries();
        int steps = 0;
        while (entries.HasMoreElements() && steps++ < 1000) {
          auto e = entries.NextElement().Get();
          const auto v = e->GetValue();
          if (e->GetKey() < 0 || e->GetKey() >= 500) bad_key = true;
          if (v != nullptr && *v != std::to_string(e->GetKey())) bad_key = true;
        }
        (void)m.Size();
        (void)m.IsFull();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad_key.load());
  const auto keys = m.KeyArray();
  EXPECT_EQ(static_cast<int64_t>(keys.size()), m.Size());
  EXPECT_LE(m.Size(), 200);
  for (int32_t k : keys) EXPECT_TRUE(m.ContainsKey(k));
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
