#include "baselib/util/hmap/TableMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace korvex::baselib::util::hmap {
namespace {

// A process where the sleepers' fence is refused: they must still be woken, at the latest by
// their cut-short sleeps.
struct RefusedFence {
  static bool Run() { return false; }
};

template <class Mutex>
class TableMutexTest : public ::testing::Test {};
using Mutexes = ::testing::Types<TableMutex, BasicTableMutex<RefusedFence>>;
TYPED_TEST_SUITE(TableMutexTest, Mutexes);

constexpr int kThreads = 4;

// Each of kThreads threads runs `hold(thread, round)` under the lock `rounds` times; every
// increment of the shared count must survive.
template <class Mutex, class Hold>
void ExpectExclusion(int rounds, Hold hold) {
  Mutex mu;
  int64_t count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard lock(mu);
        // A read, the hold, then the write: an interleaving loses increments.
        const int64_t seen = count;
        hold(t, i);
        count = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, int64_t{kThreads} * rounds);
}

// Threads that hold the lock long enough to make the others spin out and sleep: every sleeper
// must be woken (with the fence, a lost wake-up hangs the test).
TYPED_TEST(TableMutexTest, ExcludesAndWakesEverySleeper) {
  ExpectExclusion<TypeParam>(20000, [](int, int i) {
    volatile int spin = 0;
    for (int k = 0; k < (i % 64 == 0 ? 2000 : 10); ++k) spin = spin + 1;
  });
}

// Holds from nothing up to about fifty microseconds, so that the lock is given back at every
// stage of a waiter's way from spinning to sleeping: a give-back that misses a sleeper's count
// leaves it asleep (with the fence, the test hangs; without, the round takes the backstop).
TYPED_TEST(TableMutexTest, GiveBackAtEveryStageOfAWaitersWayToSleep) {
  ExpectExclusion<TypeParam>(2000, [](int t, int i) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::nanoseconds((i * 7919 + t * 104729) % 50000);
    while (std::chrono::steady_clock::now() < until) {
    }
  });
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
