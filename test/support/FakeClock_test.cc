#include "test/support/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "baselib/util/dateutil/dateutil.h"

namespace korvex::test::support {
namespace {

using korvex::baselib::util::dateutil::SleepMillis;
using korvex::baselib::util::dateutil::SystemNow;
using std::chrono::seconds;

TEST(FakeClockTest, DrivesReadingsAndRestoresPreviousSource) {
  {
    FakeClock outer(1000);
    EXPECT_EQ(SystemNow(), 1000);
    {
      FakeClock inner(5000);
      inner.Advance(250);
      EXPECT_EQ(SystemNow(), 5250);
    }
    EXPECT_EQ(SystemNow(), 1000);
    outer.Set(42);
    EXPECT_EQ(SystemNow(), 42);
  }
  EXPECT_GT(SystemNow(), 1700000000000);
}

TEST(FakeClockTest, SleepBlocksUntilFakeTimeReachesWakeUp) {
  FakeClock clock(1000);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    SleepMillis(100);
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleeps(1, seconds(10)));
  clock.Advance(99);
  // The sleeper re-checks at least every 100 ms of real time; give it two chances.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(woke);
  clock.Advance(1);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Sleeps(), std::vector<int64_t>{100});
}

// The wake-up time is absolute: time that passed before the sleep began counts.
TEST(FakeClockTest, SleepUntilEndsAtItsTimeWhateverCameFirst) {
  FakeClock clock(1000);
  clock.Advance(200);
  clock.SleepUntil(1100);  // passed already: returns at once
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.SleepUntil(1300);
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleeps(2, seconds(10)));
  clock.Advance(99);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(woke);
  clock.Advance(1);
  sleeper.join();
  EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{0, 100}));
}

// A test program shares one clock, so a thread left by an earlier test can sleep on it too: each
// sleep is counted for the thread that began it.
TEST(FakeClockTest, SleepsAreCountedPerThread) {
  FakeClock clock(1000);
  clock.SleepUntil(900);  // passed already: a sleep of 0
  std::thread sleeper([&] { clock.SleepUntil(1100); });
  const std::thread::id other = sleeper.get_id();
  ASSERT_TRUE(clock.WaitForSleepsOf(other, 1, seconds(10)));
  EXPECT_FALSE(clock.WaitForSleepsOf(std::this_thread::get_id(), 2, std::chrono::milliseconds(50)));
  clock.SleepUntil(1000);
  EXPECT_EQ(clock.SleepsOf(std::this_thread::get_id()), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(clock.SleepsOf(other), std::vector<int64_t>{100});
  clock.Advance(100);
  sleeper.join();
  EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{0, 100, 0}));
}

// The agent's threads outlive any test, so a clock ends while they read it and sleep on it: each
// goes on with the clock that comes back, and one asleep on the clock that ended wakes.
TEST(FakeClockTest, AClockEndsUnderThreadsThatReadAndSleepOnIt) {
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    while (!done) {
      (void)SystemNow();
      reads++;
    }
  });
  // Five milliseconds the fake clock never reaches: it sleeps until the clock ends.
  std::thread sleeper([&] {
    while (!done) SleepMillis(5);
  });
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE(i);
    auto clock = std::make_unique<FakeClock>(1000);
    ASSERT_TRUE(clock->WaitForSleeps(1, seconds(10)));
    const int64_t seen = reads;
    while (reads < seen + 10) std::this_thread::yield();
  }
  done = true;
  reader.join();
  sleeper.join();
}

TEST(FakeClockTest, NonPositiveSleepIsNotASleep) {
  FakeClock clock(1000);
  SleepMillis(0);
  SleepMillis(-1);
  EXPECT_TRUE(clock.Sleeps().empty());
}

}  // namespace
}  // namespace korvex::test::support
