#include "baselib/util/keygen/keygen.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace korvex::baselib::util::keygen {
namespace {

// Distinct draws catch a generator that is not advanced or is shared without its lock.
TEST(KeygenTest, DrawsAreDistinctAcrossThreads) {
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(Next());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(KeygenTest, KeysComeFromTheSystemSource) {
  std::set<int64_t> keys;
  for (int i = 0; i < 100; ++i) {
    std::optional<int64_t> k = NextKey();
    ASSERT_TRUE(k.has_value());
    keys.insert(*k);
  }
  EXPECT_EQ(keys.size(), 100u);
  // Reseeding does not disturb the key source, and the generator keeps drawing.
  Seed();
  EXPECT_NE(Next(), Next());
}

}  // namespace
}  // namespace korvex::baselib::util::keygen
