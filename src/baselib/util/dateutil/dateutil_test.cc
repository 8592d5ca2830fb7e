/*
 * Tests the clock readings, the server-time correction and the sleeps. Cases that depend on the
 * mode, which is chosen once per process, or on a correction that was never set run in child
 * processes and report through their exit code. The other cases share this process and its global
 * correction, which the ServerTimeTest fixture returns to zero. A FakeClock holds time still for
 * its scope until Advance() moves it.
 */
#include "baselib/util/dateutil/dateutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "baselib/util/dateutil/internal.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/sync/LoopThread.h"
#include "baselib/util/sync/OnceThread.h"
#include "test/support/FakeClock.h"

namespace korvex::baselib::util::dateutil {

using korvex::test::support::FakeClock;
namespace {

// 2023-11-14 22:13:20.123 UTC. It also serves as a lower bound that a reading of the real clock
// must exceed.
constexpr int64_t kNowMs = 1700000000123;

TEST(SyncTimeWantedTest, OnlyUnsetEmptyAndExactDefaultKeepSystemClock) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},        {"default", false}, {"DEFAULT", true},
      {"Default", true},     {"d", true},        {"true", true},     {"0", true},
      {" default", true},    {"default ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(detail::SyncTimeWanted(c.value), c.want);
  }
}

// The mode is chosen once per process, so each case runs in a fresh child process.
TEST(ClockModeTest, EnvironmentChoosesModeAtFirstReading) {
  // The threadsafe style runs the test binary anew for the child instead of going on from a plain
  // fork, so a mode chosen by an earlier test is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // nullptr: unset
    bool cached;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false}, {"default", false}, {"DEFAULT", true}, {"x", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "<unset>");
    EXPECT_EXIT(
        {
          if (c.value != nullptr) {
            // The variable must be in envutil's copy before SystemNow() below, as that reading
            // fixes the mode.
            envutil::Set("KORVEX_DATETIME_MODE", c.value);
          } else {
            // Removes a value inherited from the environment of the test run, which would
            // otherwise choose the mode for the unset case.
            envutil::Unset("KORVEX_DATETIME_MODE");
          }
          int64_t first = SystemNow();
          std::exit(IsSyncTime() == c.cached && first > kNowMs ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(ClockModeTest, CachedClockHoldsOneValuePerTickAndAdvances) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each failed check exits with its own code, so the status tells which one it was: 1 the mode, 2
  // the bursts, 3 the advance, 4 the lag.
  EXPECT_EXIT(
      {
        envutil::Set("KORVEX_DATETIME_MODE", "DEFAULT");
        if (!IsSyncTime()) std::exit(1);
        // A burst of readings within a few microseconds sees at most two tick values (a few
        // bursts, as a preempted one may span more).
        int64_t deadline = detail::ReadSystemClock() + 5000;
        for (bool burst_ok = false; !burst_ok;) {
          std::set<int64_t> seen;
          for (int i = 0; i < 100; ++i) seen.insert(SystemNow());
          burst_ok = seen.size() <= 2;
          // The deadline is checked on the real clock, so a cached clock that stands still ends
          // the test instead of hanging it. The same 5 seconds cover all three loops.
          if (detail::ReadSystemClock() > deadline) std::exit(2);
        }
        // The cached value moves on with the ticks.
        int64_t start = SystemNow();
        while (SystemNow() < start + 20) {
          if (detail::ReadSystemClock() > deadline) std::exit(3);
        }
        // It tracks the system clock to within a tick or two whenever the thread keeps up; on a
        // loaded machine it may lag for a moment.
        while (std::llabs(SystemNow() - detail::ReadSystemClock()) > 2) {
          if (detail::ReadSystemClock() > deadline) std::exit(4);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Needs a fresh process because the correction is global and an earlier test may have set it.
TEST(ClockModeTest, NowEqualsSystemNowBeforeAnyServerTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeClock clock(kNowMs);
        std::exit(Now() == SystemNow() && Now() == kNowMs ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Clears the process-wide correction after each test. With the clock fixed at kNowMs, a server
// time of kNowMs differs by exactly 0, whatever correction the test left behind.
class ServerTimeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FakeClock reset(kNowMs);
    ASSERT_EQ(SetServerTime(kNowMs, 1.0), 0);
  }
};

TEST_F(ServerTimeTest, CorrectionIsScaledDifferenceTruncatedTowardZero) {
  struct Case {
    int64_t diff;
    double rate;
    int64_t want;
  };
  const Case cases[] = {
      {1500, 1.0, 1500}, {1500, 0.5, 750}, {-3, 0.5, -1}, {-1500, 1.0, -1500}, {1500, 0.0, 0},
      {-7, 0.0, 0},      {0, 0.5, 0},      {0, 1.0, 0},   {3, 1.0 / 3, 1},     {-5, 0.3, -1},
  };
  FakeClock clock(kNowMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.diff << " x " << c.rate);
    EXPECT_EQ(SetServerTime(kNowMs + c.diff, c.rate), c.want);
    EXPECT_EQ(Now(), kNowMs + c.want);
    EXPECT_EQ(SystemNow(), kNowMs);
  }
}

TEST_F(ServerTimeTest, CorrectionAgainstSystemClock) {
  int64_t delta = SetServerTime(SystemNow() + 1500, 1.0);
  // The clock may tick between the reading in the argument and the one SetServerTime() takes,
  // which makes the difference 1499.
  EXPECT_GE(delta, 1499);
  EXPECT_LE(delta, 1501);
  // The two readings are separate and their order is unspecified, so a tick between them shifts
  // the difference by 1 either way.
  int64_t ahead = Now() - SystemNow();
  EXPECT_GE(ahead, delta - 1);
  EXPECT_LE(ahead, delta + 1);
}

TEST_F(ServerTimeTest, OutOfRangeServerTimeAndRateDoNotOverflow) {
  FakeClock clock(kNowMs);
  // 1000 x 1e300 is far outside int64_t, so the correction stops at the bound.
  EXPECT_EQ(SetServerTime(kNowMs + 1000, 1e300), INT64_MAX);
  // Now() adds with wrap-around. The expected value is computed in unsigned arithmetic because the
  // signed sum would overflow in the test itself.
  EXPECT_EQ(Now(),
            static_cast<int64_t>(static_cast<uint64_t>(kNowMs) + static_cast<uint64_t>(INT64_MAX)));
  EXPECT_EQ(SetServerTime(kNowMs + 1000, -1e300), INT64_MIN);
  EXPECT_EQ(SetServerTime(kNowMs + 1000, std::nan("")), 0);
  // The difference wraps as two's complement; what matters is that nothing traps.
  (void)SetServerTime(INT64_MIN, 1.0);
  (void)Now();
  (void)SetServerTime(INT64_MAX, 1.0);
  (void)Now();
}

TEST(SaturatingTruncateTest, Table) {
  struct Case {
    double v;
    int64_t want;
  };
  // Just below 2^63 doubles lie 1024 apart, so the largest one that fits is 2^63 - 1024. 2^63
  // itself is one more than INT64_MAX and must saturate.
  const Case cases[] = {
      {0.0, 0},
      {-0.9, 0},
      {0.9, 0},
      {-1.5, -1},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {-1e19, INT64_MIN},
      {std::numeric_limits<double>::infinity(), INT64_MAX},
      {-std::numeric_limits<double>::infinity(), INT64_MIN},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(detail::SaturatingTruncate(c.v), c.want);
  }
}

TEST(SystemClockTest, TwoReadingsDifferByAtMostAMillisecondOrSo) {
  if (IsSyncTime()) GTEST_SKIP() << "KORVEX_DATETIME_MODE selects the cached clock";
  int64_t a = SystemNow();
  int64_t b = SystemNow();
  EXPECT_GE(b, a);
  EXPECT_LE(b - a, 1);
  EXPECT_LE(std::llabs(detail::ReadSystemClock() - b), 1);
}

TEST(SleepMillisTest, RealSleepLastsAtLeastTheTime) {
  int64_t start = detail::ReadSystemClock();
  SleepMillis(20);
  // Truncation to milliseconds cannot make the difference fall short: a start at 5.9 ms and an end
  // at 25.9 ms read as 5 and 25.
  EXPECT_GE(detail::ReadSystemClock() - start, 20);
  SleepMillis(0);
  SleepMillis(-5);
}

// Runs SleepUntil(until) once on a loop thread; the thread then ends.
// The wakes are counted before the thread starts, so a wake given before it sleeps still ends
// the sleep; Started() tells when a stop would reach the sleep rather than keep it from running.
class SleeperThread {
 public:
  explicit SleeperThread(int64_t until)
      : thread_(
            [this, until](sync::LoopThread& self) {
              started_.set_value();
              result_.set_value(SleepUntil(self, until, seen_));
            },
            sync::LoopThread::Options::Guarded(
                [](std::exception_ptr) { ADD_FAILURE() << "the sleep threw"; })) {
    // The thread's body reads seen_ without a lock, so it must be written before Start().
    seen_ = thread_.Wakes();
    thread_.Start();
  }
  // A promise hands out its future only once, so this and Started() can each be called once per
  // sleeper.
  std::future<bool> Result() { return result_.get_future(); }
  void Started() { started_.get_future().wait(); }
  sync::LoopThread& Thread() { return thread_; }

 private:
  std::promise<void> started_;
  std::promise<bool> result_;
  uint64_t seen_ = 0;
  // Declared last and so destroyed first, while the promises and seen_ that its body uses still
  // exist.
  sync::OnceThread thread_;
};

TEST(SleepUntilTest, OnTheRealClockEndsAtItsTimeAtAWakeOrAtAStop) {
  if (IsSyncTime()) GTEST_SKIP() << "KORVEX_DATETIME_MODE selects the cached clock";
  {
    const int64_t until = SystemNow() + 30;
    SleeperThread s(until);
    EXPECT_TRUE(s.Result().get());
    EXPECT_GE(detail::ReadSystemClock(), until);
  }
  struct Case {
    const char* name;
    bool stop;
    bool result;
  } cases[] = {{"a wake", false, true}, {"a stop", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An hour ahead, so within the test only the wake or the stop can end the sleep.
    SleeperThread s(SystemNow() + 3600000);
    auto result = s.Result();
    s.Started();
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    if (c.stop) {
      s.Thread().Stop();
    } else {
      s.Thread().Wake();
    }
    EXPECT_EQ(result.get(), c.result);
  }
}

TEST(SleepUntilTest, UnderATimeSourceIsOneSleepOfThatSourceUntilTheTime) {
  constexpr int64_t kT = 1700000000000;
  FakeClock clock(kT);
  {
    SleeperThread s(kT + 90000);
    // The sleep must be registered before the clock moves; a sleeper that read the clock after
    // Advance() would ask for less than 90000.
    ASSERT_TRUE(clock.WaitForSleeps(1, std::chrono::seconds(10)));
    EXPECT_EQ(clock.Sleeps(), std::vector<int64_t>{90000});
    auto result = s.Result();
    // One millisecond short of the target: the sleep has to last through this step and end with
    // the next.
    clock.Advance(89999);
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock.Advance(1);
    EXPECT_TRUE(result.get());
  }
  {
    SleeperThread s(kT);  // already passed: no sleep
    EXPECT_TRUE(s.Result().get());
    EXPECT_EQ(clock.Sleeps().size(), 1u);
  }
  {
    SleeperThread s(kT + 1000000);
    // The clock's count is cumulative. The first block slept once and the second not at all, so
    // this sleep is number 2.
    ASSERT_TRUE(clock.WaitForSleeps(2, std::chrono::seconds(10)));
    s.Thread().Wake();
    EXPECT_TRUE(s.Result().get());
    // The clock still stands at kT + 90000, which shows that the wake ended the sleep and not its
    // time.
    EXPECT_LT(SystemNow(), kT + 1000000);
  }
}

// A sleep to a time of the corrected clock is planned again after the correction steps; the few
// milliseconds a time sync moves it wake no one.
TEST_F(ServerTimeTest, ACorrectionStepWakesTheSleepsAndAWiggleDoesNot) {
  FakeClock clock(kNowMs);
  ASSERT_EQ(SetServerTime(kNowMs, 1.0), 0);
  // Each row replaces the correction left by the row before, starting from 0, so the steps are 40,
  // 940, 1900 and 3000 ms. Reordering the rows changes the steps and with them the expected wakes.
  struct Case {
    int64_t correction;
    bool wakes;
  } cases[] = {{40, false}, {-900, false}, {1000, true}, {-2000, true}};
  size_t sleeps = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.correction);
    SleeperThread s(kNowMs + 3600000);
    ASSERT_TRUE(clock.WaitForSleeps(++sleeps, std::chrono::seconds(10)));
    auto result = s.Result();
    (void)SetServerTime(kNowMs + c.correction, 1.0);
    if (c.wakes) {
      EXPECT_TRUE(result.get());
    } else {
      EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
      // The sleep has an hour to go on a clock that stands still, so only a stop ends it here, and
      // that makes the result false.
      s.Thread().Stop();
      EXPECT_FALSE(result.get());
    }
    EXPECT_EQ(SystemNow(), kNowMs);
  }
}

}  // namespace
}  // namespace korvex::baselib::util::dateutil
