/*
 * Tests which transactions a round asks for, how the period is bounded, and when requests are off.
 * Transactions go into the process-wide table through the normal start path, and a recording
 * function stands in for the socket send. Rounds are run by calling Pass directly, so no thread or
 * waiting is involved.
 */
#include "agent/active/udp/ActiveStackDump.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "agent/active/udp/udp.h"
#include "agent/config/config.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "test/support/ConfigFixture.h"

namespace korvex::agent::active::udp {
namespace {

namespace trace = korvex::agent::trace;

struct Asked {
  int32_t command;
  int64_t request;
  std::vector<int64_t> args;
  bool operator==(const Asked&) const = default;
};

class ActiveStackDumpTest : public korvex::test::support::ConfigFixture {
 protected:
  // The table outlives each test, so it is cleared before and after; leftover transactions would
  // take up the first places in a round.
  void SetUp() override {
    ConfigFixture::SetUp();
    trace::GetTraceContextManager().Clear();
  }
  void TearDown() override {
    trace::GetTraceContextManager().Clear();
    ConfigFixture::TearDown();
  }
  static void Start(int64_t txid, int64_t threadId) {
    korvex::baselib::lang::pack::udp::UdpTxStartPack p;
    p.Txid = txid;
    p.ThreadId = threadId;
    p.Host = "h";
    p.Uri = "/a";
    p.Process();
    trace::TxPut(p);
  }
  SendToApps Into() {
    return [this](int32_t c, int64_t r, std::span<const int64_t> a) {
      std::lock_guard lock(mu_);
      // The arguments are copied because the span points at an array local to Pass.
      asked_.push_back({c, r, {a.begin(), a.end()}});
    };
  }
  std::vector<Asked> TakeAsked() {
    std::lock_guard lock(mu_);
    // Takes and empties the record, so each case sees only its own requests.
    return std::exchange(asked_, {});
  }

  std::mutex mu_;
  std::vector<Asked> asked_;
};

TEST_F(ActiveStackDumpTest, AsksForTheFirstRunningTransactionsInTableOrder) {
  // Creates ids 101 to 110 on threads 501 to 510; a request lists the thread first, so the first
  // one is {501, 101}.
  for (int64_t id = 1; id <= 10; ++id) Start(100 + id, 500 + id);
  struct Case {
    const char* conf;
    std::vector<Asked> want;
  } cases[] = {
      {"active_stack_count=3", {{0, 0, {501, 101}}, {0, 0, {502, 102}}, {0, 0, {503, 103}}}},
      {"active_stack_count=0", {}},
      {"active_stack_count=3\nactive_stack_enabled=false", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.conf);
    auto conf = Load(k.conf, 1);
    ActiveStackDump dump(Into());
    dump.Pass(*conf);
    EXPECT_EQ(TakeAsked(), k.want);
  }
}

// Without a setting the period is 10 s; 1 and -5 are both raised to 2 s, and 3 is used as it is.
TEST_F(ActiveStackDumpTest, ThePeriodIsAtLeastTwoSeconds) {
  struct Case {
    const char* conf;
    int64_t millis;
  } cases[] = {{"", 10000},
               {"active_stack_second=1", 2000},
               {"active_stack_second=-5", 2000},
               {"active_stack_second=3", 3000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.conf);
    EXPECT_EQ(ActiveStackDump::PeriodMillis(*Load(k.conf, 1)), k.millis);
  }
}

TEST_F(ActiveStackDumpTest, TheRequesterOffByTypeAndWithTheAgentOff) {
  for (int type : {4, 21, 8, 23}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(Load("", type)->ActiveStackEnabled);
  }
  EXPECT_FALSE(Load("enabled=false", 1)->ActiveStackEnabled);
  EXPECT_TRUE(Load("", 1)->ActiveStackEnabled);
}

// No answer channel is returned when nobody was asked, so a caller does not wait for answers that
// cannot come.
TEST_F(ActiveStackDumpTest, QueriesWithoutAKnownClientSendNothing) {
  Load("", 3);
  const ActiveStatsQuery q = QueryActiveStats();
  EXPECT_EQ(q.Clients, 0);
  EXPECT_EQ(q.Answers, nullptr);
}

}  // namespace
}  // namespace korvex::agent::active::udp
