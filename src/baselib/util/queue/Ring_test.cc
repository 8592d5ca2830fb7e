#include "baselib/util/queue/Ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace korvex::baselib::util::queue {
namespace {

using ::testing::ElementsAreArray;

// Adds and takes in the given rounds and checks every element leaves once, in the order added,
// whatever place of the circle the oldest sits in when the ring grows.
TEST(RingTest, KeepsOrderAcrossWrapAndGrowth) {
  struct Round {
    int add;   // added one at a time, or as one batch
    int take;  // taken one at a time, or as one batch
  };
  struct Case {
    const char* name;
    bool batches;
    std::vector<Round> rounds;
  };
  const Case cases[] = {
      {"grows while empty", false, {{40, 40}}},
      {"grows with the oldest at slot 0", true, {{16, 0}, {1, 17}}},
      {"grows wrapped", false, {{12, 10}, {10, 0}, {20, 32}}},
      {"grows wrapped by a batch", true, {{12, 10}, {10, 0}, {20, 32}}},
      {"wraps many times without growing", true, {{10, 7}, {7, 7}, {7, 7}, {7, 7}, {7, 10}}},
      {"batch take larger than what is there", true, {{5, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring<std::shared_ptr<int>> ring;
    int next = 0;
    std::vector<int> got;
    std::vector<int> want;
    for (const Round& r : c.rounds) {
      std::vector<std::shared_ptr<int>> batch;
      for (int i = 0; i < r.add; ++i) batch.push_back(std::make_shared<int>(next++));
      if (c.batches) {
        ring.AddLastAll(batch);
      } else {
        for (auto& v : batch) ring.AddLast(std::move(v));
      }
      std::vector<std::shared_ptr<int>> out;
      if (c.batches) {
        const int64_t before = ring.Size();
        EXPECT_EQ(ring.RemoveFirstInto(out, static_cast<size_t>(r.take)),
                  static_cast<size_t>(std::min<int64_t>(r.take, before)));
      } else {
        for (int i = 0; i < r.take; ++i) out.push_back(ring.RemoveFirst());
      }
      for (const auto& v : out) got.push_back(*v);
    }
    for (int i = 0; i < next; ++i) want.push_back(i);
    EXPECT_THAT(got, ElementsAreArray(want));
    EXPECT_EQ(ring.Size(), 0);
    EXPECT_EQ(ring.RemoveFirst(), nullptr);
  }
}

// Elements given back go before the oldest, in their own order, wrapped or grown.
TEST(RingTest, AddFirstAllGoesBeforeTheOldest) {
  struct Case {
    const char* name;
    int before;  // added and partly taken first, so the head sits mid-ring
    int taken;
    int front;
  };
  const Case cases[] = {
      {"into an empty ring", 0, 0, 3},
      {"wraps below slot 0", 4, 0, 3},
      {"head mid-ring", 10, 6, 5},
      {"grows", 12, 2, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring<std::shared_ptr<int>> ring;
    for (int i = 0; i < c.before; ++i) ring.AddLast(std::make_shared<int>(100 + i));
    for (int i = 0; i < c.taken; ++i) (void)ring.RemoveFirst();
    std::vector<std::shared_ptr<int>> front;
    for (int i = 0; i < c.front; ++i) front.push_back(std::make_shared<int>(i));
    ring.AddFirstAll(front);
    ring.AddLast(std::make_shared<int>(999));
    std::vector<int> want;
    for (int i = 0; i < c.front; ++i) want.push_back(i);
    for (int i = c.taken; i < c.before; ++i) want.push_back(100 + i);
    want.push_back(999);
    std::vector<std::shared_ptr<int>> out;
    ring.RemoveFirstInto(out, 1000);
    std::vector<int> got;
    for (const auto& v : out) got.push_back(*v);
    EXPECT_THAT(got, ElementsAreArray(want));
  }
}

// A taken element is no longer held by the ring: dropping it frees it at once.
TEST(RingTest, TakenElementsAreNotHeldBack) {
  Ring<std::shared_ptr<int>> ring;
  std::vector<std::weak_ptr<int>> watch;
  for (int i = 0; i < 4; ++i) {
    auto v = std::make_shared<int>(i);
    watch.push_back(v);
    ring.AddLast(std::move(v));
  }
  (void)ring.RemoveFirst();
  std::vector<std::shared_ptr<int>> out;
  ASSERT_EQ(ring.RemoveFirstInto(out, 2), 2u);
  out.clear();
  EXPECT_TRUE(watch[0].expired());
  EXPECT_TRUE(watch[1].expired());
  EXPECT_TRUE(watch[2].expired());
  EXPECT_FALSE(watch[3].expired());
  ring.Clear();
  EXPECT_TRUE(watch[3].expired());
  EXPECT_EQ(ring.Size(), 0);
}

// Trim gives the slots back only once the ring is empty and holds more than asked to keep.
TEST(RingTest, TrimReleasesOnlyAnEmptyRingOverItsKeep) {
  Ring<std::unique_ptr<int>> ring;
  for (int i = 0; i < 1000; ++i) ring.AddLast(std::make_unique<int>(i));
  ASSERT_EQ(ring.Slots(), 1024u);
  ring.Trim(16);
  EXPECT_EQ(ring.Slots(), 1024u) << "elements are there";
  std::vector<std::unique_ptr<int>> out;
  ASSERT_EQ(ring.RemoveFirstInto(out, 1000), 1000u);
  ring.Trim(1024);
  EXPECT_EQ(ring.Slots(), 1024u) << "within what it keeps";
  ring.Trim(256);
  EXPECT_EQ(ring.Slots(), 0u);
  ring.AddLast(std::make_unique<int>(7));
  EXPECT_EQ(*ring.RemoveFirst(), 7);
}

}  // namespace
}  // namespace korvex::baselib::util::queue
