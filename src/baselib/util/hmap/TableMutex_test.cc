#include "baselib/util/hmap/TableMutex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace korvex::baselib::util::hmap {
namespace {

// Threads that hold the lock long enough to make the others spin out and sleep: every increment
// must survive, and every sleeper must be woken (a lost wake-up hangs the test).
TEST(TableMutexTest, ExcludesAndWakesEverySleeper) {
  TableMutex mu;
  int64_t count = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mu);
        // A read, some work, then the write: an interleaving loses increments.
        const int64_t seen = count;
        volatile int spin = 0;
        for (int k = 0; k < (i % 64 == 0 ? 2000 : 10); ++k) spin = spin + 1;
        count = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, int64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
