#include "agent/trace/SqlTextReset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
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
  // The sleeps the reset thread has begun; threads of earlier tests may sleep on the same clock.
  std::vector<int64_t> Sleeps(FakeClock& clock) const { return clock.SleepsOf(thread_); }
  bool WaitForSleeps(FakeClock& clock, size_t n) {
    return clock.WaitForSleepsOf(thread_, n, std::chrono::seconds(10));
  }
  // Starts `t`, whose body calls Started() first; false when it never ran.
  bool StartAndLearnThread(LoopThread& t) {
    std::future<std::thread::id> id = started_.get_future();
    t.Start();
    if (id.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    thread_ = id.get();
    return true;
  }
  void Started() {
    if (!told_) started_.set_value(std::this_thread::get_id());
    told_ = true;
  }

  korvex::test::support::RecordingSink sink_;
  SqlLiteralCaches caches_{sink_};
  std::promise<std::thread::id> started_;
  bool told_ = false;  // the loop thread's own
  std::thread::id thread_;
};

// The thread sleeps from hour to hour instead of looking every second; a reload that changes
// text_reset wakes it and the caches are cleared at once, in the middle of the hour.
TEST_F(SqlTextResetTest, SleepsToEachHourAndClearsAtOnceWhenTextResetChanges) {
  WriteConf("text_reset=0\n");
  ASSERT_EQ(korvex::agent::config::GetConfig()->TextReset, 0);
  FakeClock& clock = korvex::test::support::TestClock(kStart);
  SqlTextReset reset(caches_, kStart, 0);
  LoopThread t(
      [&](LoopThread& self) {
        Started();
        reset.Round(self);
      },
      LoopThread::Options::Guarded([](std::exception_ptr) { ADD_FAILURE() << "a round threw"; }));
  Fill();
  ASSERT_TRUE(StartAndLearnThread(t));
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
