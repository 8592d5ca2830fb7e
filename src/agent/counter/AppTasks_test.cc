// The tasks fed by the applications' answers and the app-context statistics.
#include "agent/counter/AppTasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "baselib/lang/pack/CounterPack1.h"
#include "test/support/ConfigFixture.h"
#include "test/support/TestClock.h"
#include "test/support/TestLogHome.h"

namespace korvex::agent::counter {
namespace {

namespace pack = korvex::baselib::lang::pack;
using korvex::extension::ActiveStats;

constexpr int64_t kStart = 1'700'000'000'000;

// True once done() holds, within a real deadline.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class AppTasksTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    // The log's home first: the cycle tests of this program read the log written there.
    korvex::test::support::UseProgramLogHome();
    ConfigFixture::SetUp();
    clock_ = &korvex::test::support::TestClock(kStart);
    ctx_.ActiveStats = &answers_;
    ctx_.QueryActiveStats = [this] {
      ++statsQueries_;
      // Two applications answer at once.
      for (const ActiveStats& a : replies_) (void)answers_.TrySend(a);
    };
    ctx_.QueryDbConnPool = [this] {
      // The asking thread reads the time for its next wait only after this.
      std::lock_guard lock(poolMu_);
      poolThread_ = std::this_thread::get_id();
      poolReads_ = clock_->ReadsOf(poolThread_);
      ++poolQueries_;
    };
    ctx_.ConnPool = &pools_;
    ctx_.AppCtxProcess = [this](int64_t time) { appCtxTimes_.push_back(time); };
  }
  static std::unique_ptr<pack::CounterPack1> Pack() {
    auto p = pack::NewCounterPack1();
    p->Time = kStart;
    return p;
  }

  korvex::test::support::FakeClock* clock_ = nullptr;
  korvex::baselib::util::sync::Channel<ActiveStats> answers_{100};
  std::vector<ActiveStats> replies_;
  std::atomic<int> statsQueries_{0};
  std::atomic<int> poolQueries_{0};
  std::mutex poolMu_;
  std::thread::id poolThread_;  // guarded by poolMu_: the thread that asked last
  uint64_t poolReads_ = 0;      // guarded by poolMu_: its reads of the clock when it asked
  korvex::agent::counter::meter::MeterConnPool pools_;
  std::vector<int64_t> appCtxTimes_;
  TaskContext ctx_;
};

TEST_F(AppTasksTest, ActiveStatsSumTheAnswersToTheQueryOfTheCycleBefore) {
  struct Case {
    const char* conf;
    std::vector<int16_t> second;
  } cases[] = {
      {"", {2, 2, 3, 4, 6}},
      // Switched off the queries still go out; the pack keeps its five zeros.
      {"_counter_enabled_act_stat=false", {0, 0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.conf);
    Load(k.conf);
    statsQueries_ = 0;
    replies_ = {ActiveStats{1, 2, 3, 4, 5}, ActiveStats{1, 0, 0, 0, 1}};
    TaskActiveStatsForPython task(ctx_);
    auto first = Pack();
    task.process(*first);
    EXPECT_EQ(first->ActiveStat, std::vector<int16_t>(5, 0)) << "nothing asked yet";
    EXPECT_EQ(statsQueries_, 0);

    clock_->Advance(3999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(statsQueries_, 0) << "asked 4000 ms after the cycle";
    clock_->Advance(1);
    ASSERT_TRUE(Eventually([&] { return statsQueries_ == 1; }));

    // Later cycles schedule the next query ahead again, so the sums stay until it goes out.
    std::vector<int16_t> got;
    (void)Eventually([&] {
      auto p = Pack();
      task.process(*p);
      got = p->ActiveStat;
      return got == k.second;
    });
    EXPECT_EQ(got, k.second);
    EXPECT_EQ(statsQueries_, 1);
  }
}

TEST_F(AppTasksTest, ActiveStatsWrapAtSixteenBitsAndStartAgainAtEachQuery) {
  Load("");
  replies_ = {ActiveStats{32767, 0, 0, 0, 0}, ActiveStats{1, 0, 0, 0, 0}};
  TaskActiveStatsForPython task(ctx_);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto p = Pack();
    task.process(*p);
    clock_->Advance(4000);
    ASSERT_TRUE(Eventually([&] { return statsQueries_ == round; }));
    std::vector<int16_t> got;
    (void)Eventually([&] {
      auto q = Pack();
      task.process(*q);
      got = q->ActiveStat;
      return got[0] == -32768;
    });
    EXPECT_EQ(got, (std::vector<int16_t>{-32768, 0, 0, 0, 0}));
  }
}

TEST_F(AppTasksTest, DbPoolsAreAskedEveryFiveSecondsAndTakenFromTheMeter) {
  Load("");
  TaskDbPoolForPython task(ctx_);
  ASSERT_TRUE(Eventually([&] { return poolQueries_ == 1; })) << "asked at once";
  std::thread::id asker;
  uint64_t reads = 0;
  {
    std::lock_guard lock(poolMu_);
    asker = poolThread_;
    reads = poolReads_;
  }
  // Its wait has taken its deadline from the clock before the clock moves; then it has looked
  // at the moved clock, and asked nothing.
  ASSERT_TRUE(clock_->WaitForReadsOf(asker, reads + 1, std::chrono::seconds(10)));
  clock_->Advance(4999);
  reads = clock_->ReadsOf(asker);
  ASSERT_TRUE(clock_->WaitForReadsOf(asker, reads + 2, std::chrono::seconds(10)));
  EXPECT_EQ(poolQueries_, 1);
  clock_->Advance(1);
  ASSERT_TRUE(Eventually([&] { return poolQueries_ == 2; }));

  pools_.AddDBConnPool(7, 3, 2);
  auto p = Pack();
  task.process(*p);
  ASSERT_NE(p->DbNumActive, nullptr);
  ASSERT_NE(p->DbNumIdle, nullptr);
  EXPECT_EQ(p->DbNumActive->Get(7), 3);
  EXPECT_EQ(p->DbNumIdle->Get(7), 2);
  p = Pack();
  task.process(*p);
  EXPECT_EQ(p->DbNumActive->Size(), 0) << "a fresh bucket each cycle";

  Load("_counter_enabled_db_pool=false");
  pools_.AddDBConnPool(7, 3, 2);
  p = Pack();
  task.process(*p);
  EXPECT_EQ(p->DbNumActive, nullptr);
}

TEST_F(AppTasksTest, AppContextStatisticsOnlyWhenSwitchedOn) {
  TaskAppCtxStat task(ctx_);
  Load("");
  task.process(*Pack());
  EXPECT_TRUE(appCtxTimes_.empty());
  Load("app_context_enabled=true");
  task.process(*Pack());
  EXPECT_EQ(appCtxTimes_, std::vector<int64_t>{kStart});
}

}  // namespace
}  // namespace korvex::agent::counter
