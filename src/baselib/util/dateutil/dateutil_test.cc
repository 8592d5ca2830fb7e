#include "baselib/util/dateutil/dateutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "baselib/util/dateutil/internal.h"
#include "baselib/util/envutil/envutil.h"
#include "test/support/FakeClock.h"

namespace korvex::baselib::util::dateutil {

using korvex::test::support::FakeClock;
namespace {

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
            envutil::Set("KORVEX_DATETIME_MODE", c.value);
          } else {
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

TEST(ClockModeTest, NowEqualsSystemNowBeforeAnyServerTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeClock clock(kNowMs);
        std::exit(Now() == SystemNow() && Now() == kNowMs ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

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
  EXPECT_GE(delta, 1499);
  EXPECT_LE(delta, 1501);
  int64_t ahead = Now() - SystemNow();
  EXPECT_GE(ahead, delta - 1);
  EXPECT_LE(ahead, delta + 1);
}

TEST_F(ServerTimeTest, OutOfRangeServerTimeAndRateDoNotOverflow) {
  FakeClock clock(kNowMs);
  EXPECT_EQ(SetServerTime(kNowMs + 1000, 1e300), INT64_MAX);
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
  EXPECT_GE(detail::ReadSystemClock() - start, 20);
  SleepMillis(0);
  SleepMillis(-5);
}

}  // namespace
}  // namespace korvex::baselib::util::dateutil
