#include "agent/stat/TimingSender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/stat/stat_testing.h"
#include "baselib/lang/pack/StatGeneralPack.h"
#include "baselib/lang/pack/StatTransactionPack1.h"
#include "baselib/lang/pack/pack.h"
#include "test/support/TestClock.h"

namespace korvex::agent::stat {
namespace {

namespace pack = korvex::baselib::lang::pack;
using korvex::baselib::lang::service::TxRecord;
using korvex::test::support::FakeClock;
using korvex::test::support::TestClock;

constexpr int64_t kBase = 946684800000;     // 2000-01-01 00:00 UTC
constexpr int64_t kMinute = 1765650000000;  // a whole minute, and a whole five minutes

class TimingSenderTest : public stattest::StatFixture {
 protected:
  // One row in every table.
  static void Fill(Stats& s) {
    TxRecord tx;
    tx.Service = 1;
    (void)s.Tranx.AddTransaction(tx, 0, 0, [](bool) { return false; });
    s.Domain.Add(1, 1, 1, false);
    s.MtCaller.Add(MtraceKEY(1, 1, 1, 1, 1), 1, false);
    s.Login.Add(1, 1, 1, false);
    s.Referer.Add(1, 1, 1, false);
    s.Sql.AddSqlTime(1, 1, 1, 1, false);
    s.Httpc.AddHttpcTime(1, 1, 1, 1, 1, false);
    s.Error.AddError(ErrorThrowable{}, "", 1, false, {}, 0, 0);
    s.RemoteIp.IncRemoteIp(1);
    s.RemoteIPURL.Add(1, 1, 1, false);
    s.UserAgent.IncUserAgent(1);
    s.Status.Add(200, 1, 1, 0);
    s.Gateway.Add(1, 200, 1, 1, 1, 0);
  }
  size_t ended_ = 0;  // sleeps of the program's clock that have been ended
  size_t first_ = 0;  // the first sleep of this test

  static int64_t Rows(Stats& s) {
    return s.Tranx.Size() + s.Domain.Size() + s.MtCaller.Size() + s.Login.Size() +
           s.Referer.Size() + s.Sql.Size() + s.Httpc.Size() + s.Error.Size() + s.RemoteIp.Size() +
           s.RemoteIPURL.Size() + s.UserAgent.Size() + s.Status.Size() + s.Gateway.Size();
  }
  // Ends each sleep the thread begins exactly at its wake-up time, so every poll reads a known
  // time, until done; done's last answer.
  bool Drive(FakeClock& clock, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      if (!clock.WaitForSleeps(ended_ + 1, std::chrono::milliseconds(10))) continue;
      if (done()) return true;  // with the thread asleep
      clock.Advance(clock.Sleeps()[ended_]);
      ended_++;
    }
    return done();
  }
  // The program's clock at start; the sleeps begun before this test are over.
  FakeClock& Clock(int64_t start) {
    FakeClock& clock = TestClock(start);
    ended_ = clock.Sleeps().size();
    first_ = ended_;
    return clock;
  }
  // The first n sleeps begun since Clock(), fewer when fewer began.
  std::vector<int64_t> OwnSleeps(FakeClock& clock, size_t n) const {
    auto sleeps = clock.Sleeps();
    auto from = sleeps.begin() + static_cast<std::ptrdiff_t>(first_);
    return {from, from + static_cast<std::ptrdiff_t>(std::min(n, sleeps.size() - first_))};
  }
  // A transaction of service 1.
  static void AddService(Stats& s) {
    TxRecord tx;
    tx.Service = 1;
    (void)s.Tranx.AddTransaction(tx, 0, 0, [](bool) { return false; });
  }
  // Stops the thread and lets it leave.
  void Finish(TimingSender& t, FakeClock& clock) {
    t.Stop();
    EXPECT_TRUE(Drive(clock, [&] { return t.Done(); }));
  }
};

TEST_F(TimingSenderTest, PeriodsCountFromBaseTime) {
  struct Case {
    int64_t now;
    bool oneMinute;
    int64_t period;
  } cases[] = {
      {kBase, false, 0},
      {kBase + 299999, false, 0},
      {kBase + 300000, false, 1},
      {kBase + 59999, true, 0},
      {kBase + 60000, true, 1},
      {kMinute, false, (kMinute - kBase) / 300000},
      {kMinute + 60000, true, (kMinute - kBase) / 60000 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(TimingSender::Period(c.now, c.oneMinute), c.period);
  }
}

TEST_F(TimingSenderTest, AOneMinuteBoundarySendsEveryTableInOrderStampedWithTheMinute) {
  Use("stat_1m_enabled=true\nstat_zip_enabled=false\n");
  auto& clock = Clock(kMinute + 10000);
  Stats stats(sink_);
  Fill(stats);
  TimingSender t(stats, sink_, [] { return false; });
  t.Start();
  ASSERT_TRUE(Drive(clock, [&] { return sink_.Packs().size() >= 13; }));
  Finish(t, clock);

  const std::pair<int16_t, const char*> want[] = {
      {pack::PACK_STAT_SERVICE_1, ""},      {pack::PACK_STAT_GENERAL, "dom"},
      {pack::PACK_STAT_GENERAL, "mt"},      {pack::PACK_STAT_GENERAL, "login"},
      {pack::PACK_STAT_GENERAL, "referer"}, {pack::PACK_STAT_SQL, ""},
      {pack::PACK_STAT_HTTPC, ""},          {pack::PACK_STAT_ERROR, ""},
      {pack::PACK_STAT_REMOTE_IP, ""},      {pack::PACK_STAT_GENERAL_1, "ip-url"},
      {pack::PACK_STAT_USER_AGENT, ""},     {pack::PACK_STAT_GENERAL_1, "url-status"},
      {pack::PACK_STAT_GENERAL_1, "gw"},
  };
  auto sent = sink_.Take();
  ASSERT_EQ(sent.size(), std::size(want));
  for (size_t i = 0; i < sent.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].pack->GetPackType(), want[i].first);
    EXPECT_EQ(sent[i].pack->GetTime(), kMinute + 60000);
    if (auto g = std::dynamic_pointer_cast<pack::StatGeneralPack>(sent[i].pack)) {
      EXPECT_EQ(g->Id, want[i].second);
      if (g->GetPackType() == pack::PACK_STAT_GENERAL_1) {
        EXPECT_EQ(g->DataStartTime, kMinute);
      }
    }
  }
  EXPECT_EQ(Rows(stats), 0);
  // One sleep to the boundary, then the pause of 30 seconds.
  EXPECT_EQ(OwnSleeps(clock, 2), (std::vector<int64_t>{50000, 30000}));
}

TEST_F(TimingSenderTest, AChangeDuringThePauseIsActedOnWhenThePauseEnds) {
  Use("stat_1m_enabled=true\nstat_zip_enabled=false\n");
  auto& clock = Clock(kMinute + 59000);
  Stats stats(sink_);
  AddService(stats);
  TimingSender t(stats, sink_, [] { return false; });
  t.Start();
  ASSERT_TRUE(Drive(clock, [&] {
    return clock.Sleeps().size() == ended_ + 1 && clock.Sleeps().back() == 30000;
  }));
  // In the pause: a row, and the period switched to five minutes, which renumbers it. The
  // reload's wake does not cut the pause short.
  AddService(stats);
  Reload("stat_zip_enabled=false\n");
  ASSERT_TRUE(Drive(clock, [&] { return sink_.Packs().size() >= 2; }));
  Finish(t, clock);
  // The sleep to the boundary, the pause, the second send at once and its pause.
  EXPECT_EQ(OwnSleeps(clock, 3), (std::vector<int64_t>{1000, 30000, 30000}));
  auto sent = sink_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].pack->GetTime(), kMinute + 60000);
  EXPECT_EQ(sent[1].pack->GetTime(), kMinute + 60000);  // at +90 s: the same minute
}

// The sleep to the next five-minute boundary is long; a reload that changes the period wakes it,
// and the new period number differs at once.
TEST_F(TimingSenderTest, AChangeDuringTheSleepToTheBoundaryIsActedOnAtOnce) {
  Use("stat_zip_enabled=false\n");
  auto& clock = Clock(kMinute + 10000);
  Stats stats(sink_);
  AddService(stats);
  TimingSender t(stats, sink_, [] { return false; });
  t.Start();
  ASSERT_TRUE(clock.WaitForSleeps(ended_ + 1, std::chrono::seconds(10)));
  EXPECT_EQ(OwnSleeps(clock, 2), std::vector<int64_t>{290000});
  Reload("stat_1m_enabled=true\nstat_zip_enabled=false\n");
  ASSERT_TRUE(clock.WaitForSleeps(ended_ + 2, std::chrono::seconds(10)));
  ended_ = first_ + 1;  // the first sleep ended without an advance
  EXPECT_EQ(korvex::baselib::util::dateutil::Now(), kMinute + 10000);
  Finish(t, clock);
  auto sent = sink_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].pack->GetTime(), kMinute);
  EXPECT_EQ(OwnSleeps(clock, 2), (std::vector<int64_t>{290000, 30000}));
}

TEST_F(TimingSenderTest, TheDefaultPeriodIsFiveMinutes) {
  Use("stat_zip_enabled=false\n");
  auto& clock = Clock(kMinute + 60000);
  Stats stats(sink_);
  stats.Tranx.Clear();
  AddService(stats);
  TimingSender t(stats, sink_, [] { return false; });
  t.Start();
  ASSERT_TRUE(Drive(clock, [&] { return !sink_.Packs().empty(); }));
  Finish(t, clock);
  auto sent = sink_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].pack->GetTime(), kMinute + 300000);
}

TEST_F(TimingSenderTest, StatisticsOffEmptiesTheTablesWithoutSending) {
  Use("stat_enabled=false\n");
  auto& clock = Clock(kMinute + 290000);
  Stats stats(sink_);
  Fill(stats);
  TimingSender t(stats, sink_, [] { return false; });
  t.Start();
  ASSERT_TRUE(Drive(clock, [&] { return Rows(stats) == 0; }));
  EXPECT_GE(korvex::baselib::util::dateutil::Now(), kMinute + 300000);
  Finish(t, clock);
  EXPECT_TRUE(sink_.Packs().empty());
}

TEST_F(TimingSenderTest, StoppingDropsEveryRowWithoutSending) {
  Use("");
  auto& clock = Clock(kMinute + 1000);
  Stats stats(sink_);
  TimingSender t(stats, sink_, [] { return false; });
  t.Start();
  Fill(stats);
  Finish(t, clock);
  EXPECT_EQ(Rows(stats), 0);
  EXPECT_TRUE(sink_.Packs().empty());
}

TEST_F(TimingSenderTest, RowsAddedDuringASendCountInTheNextPeriod) {
  Use("stat_zip_enabled=false\n");
  (void)Clock(kMinute);
  Stats stats(sink_);
  TimingSender t(stats, sink_, [] { return false; });  // not started: the steps run here
  constexpr int kAdds = 20000;
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int i = 0; i < kAdds; i++) {
      TxRecord tx;
      tx.Service = 7;
      tx.Elapsed = 1;
      (void)stats.Tranx.AddTransaction(tx, 0, 0, [](bool) { return false; });
      stats.Status.Add(200, 7, 1, 0);
    }
    done = true;
  });
  while (!done) t.SendStep(kMinute);
  feeder.join();
  t.SendStep(kMinute);
  int64_t tranx = 0;
  int64_t status = 0;
  for (auto& s : sink_.Take()) {
    if (auto p = std::dynamic_pointer_cast<pack::StatTransactionPack1>(s.pack)) {
      for (auto& r : p->GetRecords()) tranx += r->Count;
    } else if (auto g = std::dynamic_pointer_cast<pack::StatGeneralPack>(s.pack)) {
      auto count = g->Get("count");
      for (int64_t i = 0; i < count->Size(); i++) status += count->GetLong(i);
    }
  }
  EXPECT_EQ(tranx, kAdds);
  EXPECT_EQ(status, kAdds);
}

}  // namespace
}  // namespace korvex::agent::stat
