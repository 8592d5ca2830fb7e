#include "agent/trace/SqlTextReset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "baselib/util/dateutil/dateutil.h"
#include "test/support/ConfigFixture.h"
#include "test/support/RecordingSink.h"
#include "test/support/TestClock.h"

namespace korvex::agent::trace {
namespace {

using korvex::baselib::util::sync::LoopThread;
using korvex::test::support::FakeClock;

constexpr int64_t kHour = 3600000;
constexpr int64_t kStart = 470000 * kHour + 5000;  // 5 s into an hour

class SqlTextResetTest : public korvex::test::support::ConfigFixture {
 protected:
  void Fill() { (void)caches_.EscapeLiteral("select 7", false, 3); }
  // The sleeps the reset thread has begun.
  std::vector<int64_t> Sleeps(FakeClock& clock) const {
    auto all = clock.Sleeps();
    return {all.begin() + static_cast<std::ptrdiff_t>(first_), all.end()};
  }
  bool WaitForSleeps(FakeClock& clock, size_t n) {
    return clock.WaitForSleeps(first_ + n, std::chrono::seconds(10));
  }

  korvex::test::support::RecordingSink sink_;
  SqlLiteralCaches caches_{sink_};
  size_t first_ = 0;
};

// The thread sleeps from hour to hour instead of looking every second; a reload that changes
// text_reset wakes it and the caches are cleared at once, in the middle of the hour.
TEST_F(SqlTextResetTest, SleepsToEachHourAndClearsAtOnceWhenTextResetChanges) {
  WriteConf("text_reset=0\n");
  ASSERT_EQ(korvex::agent::config::GetConfig()->TextReset, 0);
  FakeClock& clock = korvex::test::support::TestClock(kStart);
  first_ = clock.Sleeps().size();
  SqlTextReset reset(caches_, kStart, 0);
  LoopThread t([&](LoopThread& self) { reset.Round(self); }, {});
  Fill();
  t.Start();
  ASSERT_TRUE(WaitForSleeps(clock, 1));
  EXPECT_EQ(caches_.CheckedSize(), 1);
  EXPECT_EQ(Sleeps(clock), std::vector<int64_t>{kHour - 5000});

  clock.Set(kStart - 5000 + kHour);  // the next hour
  ASSERT_TRUE(WaitForSleeps(clock, 2));
  EXPECT_EQ(caches_.CheckedSize(), 0);
  EXPECT_EQ(Sleeps(clock).back(), kHour);

  Fill();
  clock.Advance(600000);
  Reload("text_reset=1\n");
  ASSERT_TRUE(WaitForSleeps(clock, 3));
  EXPECT_EQ(caches_.CheckedSize(), 0);
  EXPECT_EQ(Sleeps(clock).back(), kHour - 600000);
  t.Stop();
  t.Join();
}

}  // namespace
}  // namespace korvex::agent::trace
