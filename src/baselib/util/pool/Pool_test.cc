#include "baselib/util/pool/Pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace korvex::baselib::util::pool {
namespace {

// Counts the objects alive, so that a test sees what a pool freed.
struct Obj {
  explicit Obj(size_t w = 1) : weight(w) { ++live; }
  ~Obj() { --live; }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  size_t weight;
  static inline std::atomic<int> live{0};
};

// Each test has a kind of its own, so that no thread keeps objects of another test's pool.
template <int kTag, size_t kOwnWeight, size_t kBatchWeight, size_t kSharedWeight,
          bool kWeighted = false>
struct TestKind {
  using Item = std::unique_ptr<Obj>;
  static constexpr size_t kOwn = kOwnWeight;
  static constexpr size_t kBatch = kBatchWeight;
  static constexpr size_t kShared = kSharedWeight;
  static size_t Weight(const Item& o) requires kWeighted { return o->weight; }
};

TEST(PoolTest, AThreadKeepsItsOwnAndHandsItsOldestToTheBoundedSharedList) {
  Pool<TestKind<1, 4, 2, 6>> pool;
  const int before = Obj::live;
  std::vector<const Obj*> given;
  struct Step {
    int gives;  // given so far
    size_t shared;
  } steps[] = {
      {4, 0},   // the thread's own are full
      {5, 2},   // its two oldest go to the shared list
      {9, 6},   // the shared list is full
      {11, 6},  // two more handed over, and freed
  };
  for (const Step& s : steps) {
    while (static_cast<int>(given.size()) < s.gives) {
      auto o = std::make_unique<Obj>();
      given.push_back(o.get());
      pool.Give(std::move(o));
    }
    SCOPED_TRACE(s.gives);
    EXPECT_EQ(pool.SharedWeight(), s.shared);
  }
  EXPECT_EQ(Obj::live - before, 9);

  // The last given first; then the shared list's, a batch at a time; each object once.
  std::set<const Obj*> taken;
  std::vector<std::unique_ptr<Obj>> held;
  for (auto o = pool.Take(); o != nullptr; o = pool.Take()) {
    if (held.empty()) {
      EXPECT_EQ(o.get(), given.back());
    }
    EXPECT_TRUE(taken.insert(o.get()).second);
    held.push_back(std::move(o));
  }
  EXPECT_EQ(held.size(), 9u);
  EXPECT_EQ(pool.SharedWeight(), 0u);
}

TEST(PoolTest, WeightsBoundTheListsAndTrimFreesTheOldestOfTheShared) {
  using Kind = TestKind<2, 100, 50, 300, true>;
  Pool<Kind> pool;
  const int before = Obj::live;
  pool.Give(std::make_unique<Obj>(150));  // heavier than a thread keeps: straight to the shared
  EXPECT_EQ(pool.SharedWeight(), 150u);
  pool.Give(std::make_unique<Obj>(200));  // over the shared bound: freed
  EXPECT_EQ(pool.SharedWeight(), 150u);
  EXPECT_EQ(Obj::live - before, 1);
  pool.Give(std::make_unique<Obj>(60));
  pool.Give(std::make_unique<Obj>(60));  // the first 60 makes room
  EXPECT_EQ(pool.SharedWeight(), 210u);
  pool.Trim(100);  // the 150 goes, the oldest
  EXPECT_EQ(pool.SharedWeight(), 60u);
  EXPECT_EQ(Obj::live - before, 2);

  // Another thread takes a batch: at least one object, however heavy.
  std::unique_ptr<Obj> got;
  std::thread([&] { got = pool.Take(); }).join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->weight, 60u);
  EXPECT_EQ(pool.SharedWeight(), 0u);
}

// A maker thread takes or makes a round of objects and hands them to a dropper thread, which gives
// them back before the next round; from the second round on, they come back to the maker through
// the shared list.
TEST(PoolTest, ObjectsDroppedOnAnotherThreadComeBackToTheirMaker) {
  using Kind = TestKind<3, 16, 8, 64>;
  Pool<Kind> pool;
  constexpr int kRound = 64;
  constexpr int kRounds = 50;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Obj>> handed;  // guarded by mu
  bool back = true;                          // the dropper gave the last round back
  int made = 0;
  std::thread dropper([&] {
    for (int r = 0; r < kRounds; ++r) {
      std::vector<std::unique_ptr<Obj>> round;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !handed.empty(); });
        round.swap(handed);
      }
      for (auto& o : round) pool.Give(std::move(o));
      {
        std::lock_guard lock(mu);
        back = true;
      }
      cv.notify_all();
    }
  });
  std::thread maker([&] {
    for (int r = 0; r < kRounds; ++r) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return back; });
        back = false;
      }
      std::vector<std::unique_ptr<Obj>> round;
      std::set<const Obj*> seen;
      for (int i = 0; i < kRound; ++i) {
        auto o = pool.Take();
        if (o == nullptr) {
          o = std::make_unique<Obj>();
          made++;
        }
        EXPECT_TRUE(seen.insert(o.get()).second);  // never handed out twice
        round.push_back(std::move(o));
      }
      {
        std::lock_guard lock(mu);
        handed = std::move(round);
      }
      cv.notify_all();
    }
  });
  maker.join();
  dropper.join();
  // The first round is made; then the dropper keeps 16 of its own and hands the rest over.
  EXPECT_LE(made, 2 * kRound);
  EXPECT_EQ(pool.SharedWeight(), 64u);
}

TEST(PoolTest, AThreadsOwnAreFreedAtItsExitAndWhatItGivesLaterGoesToTheShared) {
  using Kind = TestKind<4, 8, 4, 8>;
  static Pool<Kind> pool;  // outlives the thread's objects
  const int before = Obj::live;
  std::thread([] {
    // Made before the pool's thread-local list, so destroyed after it.
    struct Late {
      std::unique_ptr<Obj> o = std::make_unique<Obj>();
      ~Late() { pool.Give(std::move(o)); }
    };
    thread_local Late late;
    (void)late;
    for (int i = 0; i < 3; ++i) pool.Give(std::make_unique<Obj>());
  }).join();
  EXPECT_EQ(Obj::live - before, 1);
  EXPECT_EQ(pool.SharedWeight(), 1u);
  pool.Trim(0);
  EXPECT_EQ(Obj::live - before, 0);
}

TEST(PoolTest, AThreadTurningToAnotherPoolOfTheKindFreesWhatItKeptOfTheFirst) {
  using Kind = TestKind<5, 8, 4, 8>;
  Pool<Kind> a;
  Pool<Kind> b;
  const int before = Obj::live;
  a.Give(std::make_unique<Obj>());
  a.Give(std::make_unique<Obj>());
  EXPECT_EQ(b.Take(), nullptr);
  EXPECT_EQ(Obj::live - before, 0);
  EXPECT_EQ(a.Take(), nullptr);
}

}  // namespace
}  // namespace korvex::baselib::util::pool
