#include "agent/trace/StepPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace korvex::agent::trace::internal {
namespace {

// Made here, let go on another thread, made here again: the second round takes the memory of the
// first instead of asking the C library. A size no step has, so that the pool is this test's.
TEST(StepPoolTest, MemoryLetGoOnAnotherThreadComesBackToTheMaker) {
  struct Step {
    char bytes[1000];
  };
  using Kind = Blocks<sizeof(Step), alignof(Step)>;  // for its batch
  constexpr size_t n = 4 * Kind::kBatch;
  std::vector<std::shared_ptr<Step>> made;
  for (size_t i = 0; i < n; i++) made.push_back(MakePooled<Step>());
  std::set<const void*> first;
  for (const auto& s : made) first.insert(s.get());
  std::thread([&] { made.clear(); }).join();
  size_t reused = 0;
  for (size_t i = 0; i < Kind::kBatch; i++) {
    made.push_back(MakePooled<Step>());
    reused += first.contains(made.back().get()) ? 1 : 0;
  }
  EXPECT_EQ(reused, Kind::kBatch);
}

TEST(StepPoolTest, ObjectsAreBuiltAlignedAndDestroyed) {
  static int alive = 0;
  struct alignas(64) Counted {
    explicit Counted(int v) : value(v) { ++alive; }
    ~Counted() { --alive; }
    int value;
  };
  for (int round = 0; round < 2; round++) {  // the second from the memory the first gave back
    auto a = MakePooled<Counted>(7);
    std::shared_ptr<const void> keep = a;
    EXPECT_EQ(a->value, 7);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get()) % 64, 0u);
    a.reset();
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace korvex::agent::trace::internal
