#include "agent/trace/StepPool.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace korvex::agent::trace::internal {
namespace {

// Sizes no step has, so that each test's pool is its own.
using PoolA = BlockPool<1000, 16>;
using PoolB = BlockPool<1008, 16>;

// Taken here, given back on another thread, taken here again: the second round reuses the
// memory of the first instead of asking the C library.
TEST(StepPoolTest, BlocksGivenBackOnAnotherThreadComeBackToTheTaker) {
  constexpr size_t n = 4 * PoolA::kBatch;
  std::vector<void*> taken;
  for (size_t i = 0; i < n; i++) taken.push_back(PoolA::Take());
  const std::set<void*> first(taken.begin(), taken.end());
  std::thread([&] {
    for (void* p : taken) PoolA::Give(p);
  }).join();
  // The other thread kept at most 2 * kBatch, freed at its exit; the rest went to the shared list.
  EXPECT_GE(PoolA::SharedBlocks(), n - 2 * PoolA::kBatch);
  size_t reused = 0;
  taken.clear();
  for (size_t i = 0; i < PoolA::kBatch; i++) {
    taken.push_back(PoolA::Take());
    reused += first.contains(taken.back()) ? 1 : 0;
  }
  EXPECT_EQ(reused, PoolA::kBatch);
  for (void* p : taken) PoolA::Give(p);
}

TEST(StepPoolTest, SharedListIsBounded) {
  constexpr size_t most = PoolB::kMaxBatches * PoolB::kBatch;
  std::vector<void*> taken;
  for (size_t i = 0; i < 2 * most; i++) taken.push_back(PoolB::Take());
  std::thread([&] {
    for (void* p : taken) PoolB::Give(p);
  }).join();
  EXPECT_EQ(PoolB::SharedBlocks(), most);
}

TEST(StepPoolTest, ObjectsAreBuiltAndDestroyed) {
  static int alive = 0;
  struct Counted {
    explicit Counted(int v) : value(v) { ++alive; }
    ~Counted() { --alive; }
    int value;
  };
  {
    auto a = MakePooled<Counted>(7);
    std::shared_ptr<const void> keep = a;
    EXPECT_EQ(a->value, 7);
    a.reset();
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace korvex::agent::trace::internal
