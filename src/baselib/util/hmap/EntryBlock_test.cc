// A batch's entries and values share one block and one count: run these under AddressSanitizer
// (a block freed while an entry, a value or a walk still needs it, or never freed) and
// ThreadSanitizer (blocks let go on other threads).

#include "baselib/util/hmap/EntryBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "baselib/util/hmap/StringKeyLinkedMap.h"
#include "baselib/util/hmap/hmap_testing.h"

namespace korvex::baselib::util::hmap {
namespace {

using Map = StringKeyLinkedMap<Counted>;
constexpr size_t kRoom = 48;

// Puts every key with the value key + "!" + its index, the values made beside their entries.
void Read(Map& m, const std::vector<std::string>& keys) {
  size_t i = 0;
  m.PutEach(static_cast<int64_t>(keys.size()), kRoom, [&](ValueRoom& room) {
    const std::string& k = keys[i];
    auto v = room.Make<Counted>(k + "!" + std::to_string(i++));
    return std::pair<std::string, std::shared_ptr<Counted>>(k, std::move(v));
  });
}

// Read as a decoder reads: each key a view of a buffer that its value's read overwrites. Into an
// empty map, the keys' hashes wait until the map needs them.
void ReadViews(Map& m, const std::vector<std::string>& keys) {
  size_t i = 0;
  std::string buffer;
  m.ReadEach(
      static_cast<int64_t>(keys.size()), kRoom,
      [&] {
        buffer = keys[i];
        return std::string_view(buffer);
      },
      [&](ValueRoom& room) {
        buffer.assign(buffer.size(), '#');
        const std::string& k = keys[i];
        return room.Make<Counted>(k + "!" + std::to_string(i++));
      });
}

// The same entries put one by one: the first few new keys take the map's own block.
void PutEachMade(Map& m, const std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    m.PutMade(keys[i], kRoom, [&](ValueRoom& room) {
      return room.Make<Counted>(keys[i] + "!" + std::to_string(i));
    });
  }
}

enum class Fill { kRead, kPutMade };
void FillBy(Fill fill, Map& m, const std::vector<std::string>& keys) {
  if (fill == Fill::kRead) {
    Read(m, keys);
  } else {
    PutEachMade(m, keys);
  }
}

std::vector<std::string> Keys(int n, const std::string& prefix = "k") {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}

std::string Listing(const Map& m) {
  std::string s;
  m.Visit([](int64_t) {},
          [&](const Map::Entry& e) { s += e.GetKey() + "=" + e.GetValue()->text + " "; });
  return s;
}

class EntryBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { Counted::Alive() = 0; }
  void TearDown() override { EXPECT_EQ(Counted::Alive(), 0) << "a value was never freed"; }
};

// What a caller keeps of a read map and reads after the map is gone, cleared or read again.
TEST_F(EntryBlockTest, EntriesValuesAndWalksKeptByCallersOutliveTheMap) {
  using Reader = std::function<std::string()>;
  struct Case {
    const char* name;
    std::function<Reader(Map&)> keep;
    std::string expect;
  };
  const Case cases[] = {
      {"value got",
       [](Map& m) {
         auto v = m.Get("k2").Get();
         return Reader([v] { return v->text; });
       },
       "k2!2"},
      {"entry walked to",
       [](Map& m) {
         auto it = m.Entries();
         (void)it.NextElement();
         auto e = it.NextElement().Get();
         return Reader([e] { return e->GetKey() + "=" + e->GetValue()->text; });
       },
       "k1=k1!1"},
      {"walk standing at the first entry",
       [](Map& m) {
         auto it = std::make_shared<Map::ValueEnumer>(m.Values());
         return Reader([it, got = std::string()]() mutable {
           if (got.empty()) got = it->NextElement().Get()->text;
           return got;
         });
       },
       "k0!0"},
      {"value removed",
       [](Map& m) {
         auto v = m.Remove("k3").Get();
         return Reader([v] { return v->text; });
       },
       "k3!3"},
      {"value replaced",
       [](Map& m) {
         auto v = m.Put("k4", std::make_shared<Counted>("new")).Get();
         return Reader([v] { return v->text; });
       },
       "k4!4"},
      {"first entry removed",
       [](Map& m) {
         auto it = m.Entries();
         auto e = it.NextElement().Get();
         (void)m.RemoveFirst();
         return Reader([e] { return e->GetKey() + "=" + (e->GetValue() ? "set" : "null"); });
       },
       "k0=null"},
  };
  // Five keys: put one by one, the last is past the map's own block.
  enum class Then { kDrop, kClear, kReadAgain, kPutAgain };
  for (const Case& c : cases) {
    for (Fill fill : {Fill::kRead, Fill::kPutMade}) {
      for (Then then : {Then::kDrop, Then::kClear, Then::kReadAgain, Then::kPutAgain}) {
        SCOPED_TRACE(std::string(c.name) + " filled " + std::to_string(static_cast<int>(fill)) +
                     " then " + std::to_string(static_cast<int>(then)));
        auto m = std::make_unique<Map>();
        FillBy(fill, *m, Keys(5));
        Reader kept = c.keep(*m);
        if (then == Then::kDrop) {
          m.reset();
        } else {
          m->Clear();
          if (then == Then::kReadAgain || then == Then::kPutAgain) {
            FillBy(then == Then::kReadAgain ? Fill::kRead : Fill::kPutMade, *m, Keys(3, "n"));
            EXPECT_EQ(Listing(*m), "n0=n0!0 n1=n1!1 n2=n2!2 ");
          }
        }
        EXPECT_EQ(kept(), c.expect);
        m.reset();
        EXPECT_EQ(kept(), c.expect);
        kept = nullptr;
        EXPECT_EQ(Counted::Alive(), 0);
      }
    }
  }
}

// A map's own block takes only its first new keys: values that replace others take memory of
// their own and go at once, and a cleared map lets go of the block and of its header.
TEST_F(EntryBlockTest, PutsMadeOneByOneKeepPlacesAndFreeWhatTheyReplace) {
  Map m;
  PutEachMade(m, {"a", "b"});
  auto walk = std::make_unique<Map::KeyEnumer>(m.Keys());  // holds the header
  m.PutMade("a", kRoom, [](ValueRoom& room) { return room.Make<Counted>("a again"); });
  m.PutMade("a", kRoom, [](ValueRoom& room) { return room.Make<Counted>("a third"); });
  EXPECT_EQ(Counted::Alive(), 3) << "a!0 stays with the block, a again is gone";
  (void)m.Put("c", std::make_shared<Counted>("c"));
  PutEachMade(m, {"d", "e", "f"});  // f is past the block's four slots
  EXPECT_EQ(Listing(m), "a=a third b=b!1 c=c d=d!0 e=e!1 f=f!2 ");
  EXPECT_EQ(walk->NextString(), "a");
  m.Clear();
  EXPECT_EQ(Counted::Alive(), 5) << "the walk standing at b holds the block";
  EXPECT_EQ(walk->NextString(), "b");
  EXPECT_EQ(walk->NextString(), "");
  walk.reset();
  EXPECT_EQ(Counted::Alive(), 0);
  PutEachMade(m, {"x", "a"});
  EXPECT_EQ(Listing(m), "x=x!0 a=a!1 ");
  EXPECT_EQ(m.Keys().NextString(), "x");
}

// A map's own block is given up at the first entry that leaves the order list: its entries may
// all be gone, and the block with them (AddressSanitizer sees a put into freed memory).
TEST_F(EntryBlockTest, PutsMadeAfterRemovalsTakeNoRoomOfAGoneBlock) {
  Map m;
  PutEachMade(m, {"a", "b"});
  (void)m.Remove("a");
  (void)m.RemoveFirst();
  EXPECT_EQ(Counted::Alive(), 0);
  PutEachMade(m, {"c", "d"});
  (void)m.PutFirst("d", std::make_shared<Counted>("d first"));  // a move unlinks too
  PutEachMade(m, {"e"});
  EXPECT_EQ(Listing(m), "d=d first c=c!0 e=e!0 ");
  m.Clear();
  EXPECT_EQ(Counted::Alive(), 0);
}

// Entries read are placed in buckets as entries put one by one would be, across the bucket
// table's growth and its making at the 17th entry, with a key read twice among them (and, with
// many keys, keys that the reader's sketch does not tell apart).
TEST_F(EntryBlockTest, ReadEntriesGrowAndFillBucketsAsPutsWould) {
  for (bool views : {false, true}) {
    for (int64_t capacity : {1, 3, 101}) {
      for (int n : {2, 16, 17, 40}) {
        SCOPED_TRACE(std::string(views ? "views, " : "") + std::to_string(capacity) + " buckets, " +
                     std::to_string(n) + " keys");
        std::vector<std::string> keys = Keys(n);
        keys.insert(keys.begin() + n / 2, "k0");
        Map read(capacity);
        if (views) {
          ReadViews(read, keys);
        } else {
          Read(read, keys);
        }
        Map put(capacity);
        for (size_t i = 0; i < keys.size(); ++i) {
          (void)put.Put(keys[i], std::make_shared<Counted>(keys[i] + "!" + std::to_string(i)));
        }
        EXPECT_EQ(Listing(read), Listing(put));
        EXPECT_EQ(read.BucketCount(), put.BucketCount());
        EXPECT_EQ(read.Threshold(), put.Threshold());
        for (const std::string& k : keys)
          EXPECT_EQ(read.Get(k).Get()->text, put.Get(k).Get()->text);
      }
    }
  }
}

// A map read from views answers by key before its keys are hashed: lookups, removals, puts and
// a second read of the same keys, and the bucket table made from them once it grows.
TEST_F(EntryBlockTest, ReadMapFindsItsKeysBeforeAndAfterTheyAreHashed) {
  // Two keys the reader's sketch does not tell apart, so that the second is told new only by
  // comparing keys.
  std::string x = "c0";
  std::string y;
  for (int i = 1; y.empty(); ++i) {
    const std::string k = "c" + std::to_string(i);
    if (StringKeyTraits::QuickBit(k) == StringKeyTraits::QuickBit(x)) y = k;
  }
  {
    Map pair;
    ReadViews(pair, {x, y, x});
    EXPECT_EQ(Listing(pair), x + "=" + x + "!2 " + y + "=" + y + "!1 ");
  }
  Map m;
  const std::vector<std::string> keys = {"a0z", "a1z", "a2z", "a3z", "a4z", "a5z"};
  ReadViews(m, {keys[0], keys[1], keys[2], keys[1], keys[3]});
  EXPECT_EQ(Listing(m), "a0z=a0z!0 a1z=a1z!3 a2z=a2z!2 a3z=a3z!4 ");
  EXPECT_TRUE(m.ContainsKey("a2z"));
  EXPECT_FALSE(m.ContainsKey("a4z"));
  EXPECT_EQ(m.Remove("a0z").Get()->text, "a0z!0");
  (void)m.Put("a1z", std::make_shared<Counted>("put"));
  ReadViews(m, {keys[4], keys[1], keys[5]});
  EXPECT_EQ(Listing(m), "a1z=a1z!1 a2z=a2z!2 a3z=a3z!4 a4z=a4z!0 a5z=a5z!2 ");
  for (int i = 0; i < 20; ++i) (void)m.Put("p" + std::to_string(i), std::make_shared<Counted>("p"));
  ASSERT_GT(m.Size(), 16);
  for (const char* k : {"a1z", "a2z", "a3z", "a4z", "a5z", "p0", "p19"}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(m.ContainsKey(k));
  }
  EXPECT_FALSE(m.ContainsKey("a0z"));
  EXPECT_EQ(m.Remove("a3z").Get()->text, "a3z!4");
  EXPECT_FALSE(m.ContainsKey("a3z"));
}

// Keys that differ in one byte, as numbered names do, get bits of their own: a read compares keys
// wherever two share a bit.
TEST(StringKeySketchTest, TellsApartShortKeysThatDifferInOneByte) {
  const auto bits_of = [](const std::vector<std::string>& keys) {
    std::set<uint64_t> bits;
    for (const std::string& k : keys) bits.insert(StringKeyTraits::QuickBit(k));
    return bits.size();
  };
  for (const std::string prefix : {"", "k", "p", "x", "_", "id"}) {
    SCOPED_TRACE(prefix);
    std::vector<std::string> keys;
    for (char d = '0'; d <= '9'; ++d) keys.push_back(prefix + d);
    EXPECT_EQ(bits_of(keys), 10u);
  }
  std::vector<std::string> letters;
  for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(1, c);
  EXPECT_EQ(bits_of(letters), 26u);
}

TEST_F(EntryBlockTest, BatchIntoAMapThatHoldsEntriesKeepsPlacesAndTakesLastValues) {
  auto m = std::make_unique<Map>();
  (void)m->Put("b", std::make_shared<Counted>("old b"));
  (void)m->Put("x", std::make_shared<Counted>("x"));
  // b is an entry of its own that takes a value made in the block; the second a replaces a value
  // inside the block.
  Read(*m, {"a", "b", "c", "a"});
  EXPECT_EQ(Listing(*m), "b=b!1 x=x a=a!3 c=c!2 ");
  auto b = m->Get("b").Get();
  auto a = m->Get("a").Get();
  m.reset();
  EXPECT_EQ(b->text, "b!1");
  EXPECT_EQ(a->text, "a!3");
  EXPECT_EQ(Counted::Alive(),
            4);  // the whole block stays with its values, the first a's among them
  b.reset();
  a.reset();
}

TEST_F(EntryBlockTest, BatchEntriesMovedEvictedAndSortedKeepTheirOrder) {
  Map m;
  Read(m, Keys(6));
  auto walk = m.Keys();  // stands at k0 throughout
  (void)m.PutFirst("k3", std::make_shared<Counted>("3 first"));
  (void)m.PutLast("k0", std::make_shared<Counted>("0 last"));
  EXPECT_EQ(Listing(m), "k3=3 first k1=k1!1 k2=k2!2 k4=k4!4 k5=k5!5 k0=0 last ");
  m.SetMax(4);
  (void)m.Put("z", std::make_shared<Counted>("z"));
  EXPECT_EQ(Listing(m), "k4=k4!4 k5=k5!5 k0=0 last z=z ");
  m.Sort([](const std::string& x, const std::string& y) { return x > y; });
  EXPECT_EQ(Listing(m), "z=z k5=k5!5 k4=k4!4 k0=0 last ");
  EXPECT_EQ(walk.NextString(), "k0");  // its links were cut by the sort's rebuild
  EXPECT_EQ(walk.NextString(), "");
  Read(m, {"k5", "y"});
  m.SetMax(0);
  Read(m, Keys(3, "w"));
  EXPECT_EQ(Listing(m), "k5=k5!0 k4=k4!4 k0=0 last y=y!1 w0=w0!0 w1=w1!1 w2=w2!2 ");
}

TEST_F(EntryBlockTest, EntriesPastTheBlockTakeOrdinaryMemory) {
  auto m = std::make_unique<Map>();
  Read(*m, Keys(100));
  EXPECT_EQ(m->Size(), 100);
  EXPECT_EQ(m->Get("k10").Get()->text, "k10!10");
  auto far = m->Get("k70").Get();
  auto it = m->Keys();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(it.NextString(), "k" + std::to_string(i));
  m.reset();
  EXPECT_EQ(far->text, "k70!70");
}

TEST_F(EntryBlockTest, ARaiseInTheBatchKeepsWhatWasPutAndFreesWhatWasNot) {
  Map m;
  int i = 0;
  EXPECT_THROW(m.PutEach(5, kRoom,
                         [&](ValueRoom& room) {
                           auto v = room.Make<Counted>("v" + std::to_string(i));
                           if (i == 3) throw std::runtime_error("short read");
                           return std::pair<std::string, std::shared_ptr<Counted>>(
                               "k" + std::to_string(i++), std::move(v));
                         }),
               std::runtime_error);
  EXPECT_EQ(Listing(m), "k0=v0 k1=v1 k2=v2 ");
  EXPECT_EQ(Counted::Alive(), 4);  // v3 stays with the block until the block goes
  m.Clear();
  EXPECT_EQ(Counted::Alive(), 0);
}

// A key handed over as a view is copied before its value is read, which may overwrite what it
// viewed (a reader's buffer); a raise while reading the value frees the entry made for its key.
TEST_F(EntryBlockTest, KeysGivenAsViewsAreTakenBeforeTheirValuesAreRead) {
  Map m;
  int i = 0;
  std::string buffer;
  EXPECT_THROW(m.ReadEach(
                   5, kRoom,
                   [&] {
                     buffer = "k" + std::to_string(i);
                     return std::string_view(buffer);
                   },
                   [&](ValueRoom& room) {
                     buffer.assign("the value overwrites the key it follows");
                     if (i == 3) throw std::runtime_error("short read");
                     return room.Make<Counted>("v" + std::to_string(i++));
                   }),
               std::runtime_error);
  EXPECT_EQ(Listing(m), "k0=v0 k1=v1 k2=v2 ");
  EXPECT_EQ(Counted::Alive(), 3);
  m.Clear();
  EXPECT_EQ(Counted::Alive(), 0);
}

TEST_F(EntryBlockTest, ABlockLetGoOnOtherThreadsWhileItsValuesAreRead) {
  for (int round = 0; round < 200; ++round) {
    auto m = std::make_shared<Map>();
    FillBy(round % 2 == 0 ? Fill::kRead : Fill::kPutMade, *m, Keys(8));
    auto v = m->Get("k5").Get();
    std::atomic<bool> go{false};
    std::thread walker([m, &go] {
      while (!go.load()) {
      }
      auto it = m->Entries();
      while (it.HasMoreElements()) (void)it.NextElement().Get()->GetValue();
    });
    std::thread dropper([m = std::move(m), &go]() mutable {
      go.store(true);
      m->Clear();
      m.reset();
    });
    EXPECT_EQ(v->text, "k5!5");
    walker.join();
    dropper.join();
    EXPECT_EQ(v->text, "k5!5");
  }
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
