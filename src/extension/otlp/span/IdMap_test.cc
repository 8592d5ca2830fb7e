/*
 * Checks the map first with scripted calls whose answers are known, then with random calls
 * mirrored on a plain list. Order turns the map's walk into one string, so a single comparison
 * covers ids, versions and order. The list is searched from its front at every step, and after
 * each one its size and ids must match the map's.
 */
#include "extension/otlp/span/IdMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvex::extension::otlp::span {
namespace {

struct Item {
  std::string id;
  int version = 0;
};
// The view points into the item's own string, so the id must stay unchanged while a map holds the
// item.
std::string_view ItemId(const Item& i) { return i.id; }
using Map = IdMap<Item, &ItemId>;

std::shared_ptr<Item> It(std::string id, int version = 0) {
  return std::make_shared<Item>(Item{std::move(id), version});
}

// "id:version" of each value, oldest first.
std::string Order(const Map& m) {
  std::string out;
  m.ForEach([&](const std::shared_ptr<Item>& i) {
    if (!out.empty()) out += " ";
    out += i->id + ":" + std::to_string(i->version);
  });
  return out;
}

TEST(IdMapTest, PutReplacesInPlaceAndTheMaximumPushesOutTheOldest) {
  Map m;
  EXPECT_EQ(m.Put(It("a")), nullptr);
  EXPECT_EQ(m.Put(It("b")), nullptr);
  EXPECT_EQ(m.Put(It("c")), nullptr);
  EXPECT_EQ(m.Put(It("a", 1))->version, 0);
  EXPECT_EQ(Order(m), "a:1 b:0 c:0");
  m.SetMax(2);
  m.Put(It("b", 1));  // a held id pushes out nothing
  EXPECT_EQ(m.Size(), 3);
  // Lowering the maximum removed nothing by itself. This new id finds 3 values held against a
  // maximum of 2, so a and then b go before d enters.
  m.Put(It("d"));
  EXPECT_EQ(Order(m), "c:0 d:0");
  EXPECT_EQ(m.Get("a"), nullptr);
  m.RemoveHeld(*It("d"));  // another value with the same id
  EXPECT_TRUE(m.Contains("d"));
  // A copy of the pointer, not a reference into the map: it keeps c alive after the removal, and
  // the same value can be put again, now younger than d.
  const auto c = m.Get("c");
  m.RemoveHeld(*c);
  EXPECT_FALSE(m.Contains("c"));
  m.Put(c);
  EXPECT_EQ(m.RemoveFirst()->id, "d");
  EXPECT_EQ(m.Remove("x"), nullptr);
  EXPECT_EQ(m.Remove("c")->id, "c");
  EXPECT_EQ(m.RemoveFirst(), nullptr);
  EXPECT_EQ(m.Size(), 0);
  m.Put(It("e"));
  m.Clear();
  EXPECT_FALSE(m.Contains("e"));
  EXPECT_EQ(Order(m), "");
}

// Random puts and removals against a plain ordered list: removals shift entries of the index's
// runs, also across its end, and slots are reused, so every id must still be found in order.
TEST(IdMapTest, MatchesAnOrderedListUnderRandomPutsAndRemovals) {
  for (const int64_t max : {0, 40}) {
    SCOPED_TRACE(max);
    Map m;
    m.SetMax(max);
    std::list<std::pair<std::string, int>> model;
    // The fixed seed repeats the calls, but the map draws its hash seed once a process, so the
    // index layout varies between runs.
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; step++) {
      const std::string id = std::to_string(rng() % 97);
      const auto held =
          std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == id; });
      switch (rng() % 4) {
        case 0:
        case 1:
          m.Put(It(id, step));
          if (held != model.end()) {
            held->second = step;
          } else {
            // One removal is enough: the maximum is set before the first put, so the list never
            // exceeds it.
            if (max > 0 && static_cast<int64_t>(model.size()) >= max) model.pop_front();
            model.emplace_back(id, step);
          }
          break;
        case 2: {
          const auto got = m.Remove(id);
          ASSERT_EQ(got != nullptr, held != model.end()) << id;
          if (got) model.erase(held);
          break;
        }
        default: {
          const auto got = m.RemoveFirst();
          ASSERT_EQ(got != nullptr, !model.empty());
          if (got) {
            EXPECT_EQ(got->id, model.front().first);
            model.pop_front();
          }
        }
      }
      ASSERT_EQ(m.Size(), static_cast<int64_t>(model.size()));
      for (const auto& [id, version] : model) ASSERT_TRUE(m.Contains(id)) << id;
    }
    std::string want;
    for (const auto& [id, version] : model) {
      EXPECT_EQ(m.Get(id)->version, version);
      want += (want.empty() ? "" : " ") + id + ":" + std::to_string(version);
    }
    EXPECT_EQ(Order(m), want);
  }
}

}  // namespace
}  // namespace korvex::extension::otlp::span
