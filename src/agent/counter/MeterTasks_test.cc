// The tasks that drain the meters and read the running transactions: transaction, active count,
// realtime users, HTTP calls and SQL.
#include "agent/counter/MeterTasks.h"

#include <gtest/gtest.h>

#include "agent/counter/TaskTransaction.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/trace/TraceContext.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/HitMapPack1.h"
#include "baselib/lang/pack/RealtimeUserPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "baselib/lang/service/TxRecord.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/hexa32/hexa32.h"
#include "test/support/ConfigFixture.h"
#include "test/support/RecordingSink.h"
#include "test/support/TestClock.h"
#include "test/support/TestLogHome.h"

namespace korvex::agent::counter {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace meter = korvex::agent::counter::meter;
using korvex::test::support::RecordingSink;

constexpr int64_t kMeterStart = 1'700'000'000'000;
constexpr int64_t kOwnPcode = 10;

// Gives each test its own meters, context table and active counts, and a clock set to kMeterStart,
// so an age is exactly what the test subtracts from that time.
class MeterTasksTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    // The log's home first: the cycle tests of this program read the log written there.
    korvex::test::support::UseProgramLogHome();
    ConfigFixture::SetUp();
    korvex::test::support::TestClock(kMeterStart);
    ctx_.Sink = &sink_;
    ctx_.GetIdentity = [] { return Identity{kOwnPcode, 20, "app", 0, ""}; };
    ctx_.Service = &service_;
    ctx_.Httpc = &httpc_;
    ctx_.Sql = &sql_;
    ctx_.Active = std::make_shared<meter::MeterActiveX>();
    ctx_.Contexts = &contexts_;
    // Only records the sequence number. The context stays in the table, so a test must clear
    // contexts_ itself before its next cycle.
    ctx_.RemoveLost = [this](int64_t seq) { removed_.push_back(seq); };
    ctx_.AddActiveUser = [this](int64_t id) { users_.push_back(id); };
  }
  void TearDown() override {
    contexts_.Clear();
    ConfigFixture::TearDown();
  }

  // Adds one finished transaction to the service meter. A caller_oid of 0 stands for no caller and
  // is counted in the unknown entry.
  void Transaction(int32_t elapsed, int32_t caller_oid = 0) {
    korvex::baselib::lang::service::TxRecord tx;
    tx.Elapsed = elapsed;
    service_.Add(tx, kOwnPcode, 0, caller_oid, kOwnPcode);
  }
  std::unique_ptr<pack::CounterPack1> Pack(int64_t interval_ms = 5000) {
    auto p = pack::NewCounterPack1();
    p->Time = kMeterStart;
    p->Pcode = kOwnPcode;
    p->Oid = 20;
    p->CollectIntervalMs = interval_ms;
    return p;
  }

  RecordingSink sink_;
  meter::MeterService service_;
  meter::MeterHTTPC httpc_;
  meter::MeterSQL sql_;
  korvex::agent::trace::TraceContextManager contexts_{101, 0.75f, 0};
  std::vector<int64_t> removed_;
  std::vector<int64_t> users_;
  TaskContext ctx_;
};

// Ten transactions in 5000 ms are 2.0 a second, two are 0.4. The percentiles fit an estimate from
// mean and deviation: 100 and 300 have mean 200 and deviation 100, and 200 + 1.28 x 100 is 328,
// 200 + 1.64 x 100 is 364. Equal times have no deviation, so all three figures are 100.
TEST_F(MeterTasksTest, TransactionRatesAndPercentiles) {
  Load("");
  struct Case {
    const char* name;
    std::vector<int32_t> elapsed;
    int64_t interval;
    float tps;
    int32_t resp, resp90, resp95;
  };
  const Case cases[] = {
      {"ten of 100 ms", std::vector<int32_t>(10, 100), 5000, 2.0f, 100, 100, 100},
      {"100 and 300 ms", {100, 300}, 5000, 0.4f, 200, 328, 364},
      {"none", {}, 5000, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share service_, which works because each cycle empties the bucket it reads.
    TaskTransaction task(ctx_, 1);
    for (int32_t e : c.elapsed) Transaction(e);
    auto p = Pack(c.interval);
    task.process(*p);
    EXPECT_EQ(p->ServiceCount, static_cast<int32_t>(c.elapsed.size()));
    EXPECT_FLOAT_EQ(p->Tps, c.tps);
    EXPECT_EQ(p->RespTime, c.resp);
    EXPECT_EQ(p->Resp90, c.resp90);
    EXPECT_EQ(p->Resp95, c.resp95);
    EXPECT_EQ(p->ApdexTotal, static_cast<int32_t>(c.elapsed.size()));
  }
  // The next cycle starts from an empty bucket.
  TaskTransaction task(ctx_, 1);
  auto p = Pack();
  task.process(*p);
  EXPECT_EQ(p->ServiceCount, 0);
}

// Each cycle rebuilds the agent's caller key from its identity and the configured kind.
TEST_F(MeterTasksTest, TransactionCycleKeepsTheAgentsCallerKey) {
  namespace hexa32 = korvex::baselib::util::hexa32;
  const auto& secu = korvex::agent::secure::GetSecurityMaster();
  for (const char* kind : {"web", "batch"}) {
    SCOPED_TRACE(kind);
    Load((std::string("korvex.okind=") + kind + "\n").c_str());
    TaskTransaction task(ctx_, 1);
    auto p = Pack();
    // The key is read after the cycle, since the cycle rebuilds it. With two kinds in turn, a key
    // left from the first would fail the second.
    task.process(*p);
    EXPECT_EQ(korvex::agent::trace::GetPOID(),
              hexa32::ToString32(secu.PCODE()) + "," +
                  hexa32::ToString32(korvex::baselib::util::hash::HashStr(kind)) + "," +
                  hexa32::ToString32(secu.OID()));
  }
}

// The last cycle reports (2 + 0 + 4) / 3 = 2. The empty cycle counts as a zero: without it the
// mean would be 3, and the last cycle alone would give 4.
TEST_F(MeterTasksTest, ThirtySecondMeanOverCycles) {
  Load("service_metrics_spike_enabled=true\n");
  TaskTransaction task(ctx_, 1);
  const int per_cycle[] = {10, 0, 20};  // 2, 0 and 4 a second over 5 s
  float tps = -1;
  for (int i = 0; i < 3; i++) {
    for (int k = 0; k < per_cycle[i]; k++) Transaction(100);
    auto p = Pack();
    // The pack times move on by 5 s, which keeps all three cycles within the 30 seconds.
    p->Time = kMeterStart + i * 5000;
    task.process(*p);
    tps = p->Tps;
  }
  EXPECT_FLOAT_EQ(tps, 2.0f);
}

// Types 2 and 10 send a hit map, types 1 and 20 do not; the caller tables are the same for all
// four.
TEST_F(MeterTasksTest, CallerMetersKeepTheFirst300AndTheHitMapGoesByType) {
  Load("");
  struct Case {
    int16_t type;
    bool hitmap;
  };
  for (const Case c : {Case{2, true}, Case{20, false}, Case{1, false}, Case{10, true}}) {
    SCOPED_TRACE(c.type);
    TaskTransaction task(ctx_, c.type);
    for (int32_t oid = 1; oid <= 350; oid++) Transaction(50, oid);
    Transaction(70);  // no caller
    auto p = Pack();
    task.process(*p);
    ASSERT_NE(p->TxcallerOidMeter, nullptr);
    const auto keys = p->TxcallerOidMeter->KeyArray();
    ASSERT_EQ(keys.size(), 300u);
    // The meter's table keeps the last 307 callers; the pack the first 300 of those.
    const int32_t first = 350 - static_cast<int32_t>(meter::CALLER_TABLE_MAX) + 1;
    EXPECT_EQ(keys.front(), first);
    EXPECT_EQ(keys.back(), first + 299);
    // Caller 100 lies inside the kept range. Its count is 1 in each case, which also shows that
    // the table was reset after the case before.
    EXPECT_EQ(p->TxcallerOidMeter->Get(100).Get()->Count, 1);
    EXPECT_EQ(p->TxcallerOidMeter->Get(100).Get()->Time, 50);
    ASSERT_NE(p->TxcallerUnknown, nullptr);
    EXPECT_EQ(p->TxcallerUnknown->Count, 1);
    EXPECT_EQ(p->TxcallerUnknown->Time, 70);
    EXPECT_EQ(p->TxcallerUnknown->Actx, 0);
    const auto sent = sink_.Take();
    ASSERT_EQ(sent.size(), c.hitmap ? 1u : 0u);
    if (c.hitmap) {
      auto* h = static_cast<pack::HitMapPack1*>(sent[0].pack.get());
      EXPECT_EQ(h->Time, kMeterStart);
      EXPECT_EQ(h->Oid, 20);
    }
  }
}

TEST_F(MeterTasksTest, ActiveCountsWithEmptyTablesWriteOnlyTheUnknownEntry) {
  Load("tx_caller_meter_enabled=false\n");
  TaskTransaction task(ctx_, 1);
  auto p = Pack();
  task.process(*p);
  EXPECT_EQ(p->TxcallerOidMeter, nullptr);
  // The unknown entry is present with zeros although the caller meter is off and no transaction
  // ended.
  ASSERT_NE(p->TxcallerUnknown, nullptr);
  EXPECT_EQ(p->TxcallerUnknown->Actx, 0);
  EXPECT_EQ(p->TxcallerUnknown->Count, 0);
}

// 1000 ms falls in the first band, 3000 and 7900 in the second, 8000 in the third. 400000 is past
// the lost time: it is removed and counted in the total of 5, but in no band. Only the transaction
// with a client id reaches the user list.
TEST_F(MeterTasksTest, ActiveTransactionsByAge) {
  Load("");
  const struct {
    int64_t txid;
    int64_t age_ms;
    int64_t client;
  } running[] = {{1, 1000, 0}, {2, 3000, 77}, {3, 7900, 0}, {4, 8000, 0}, {5, 400000, 0}};
  for (const auto& r : running) {
    auto c = korvex::agent::trace::NewTraceContext();
    c->Txid = r.txid;
    c->ProfileSeq = r.txid;
    c->StartTime = kMeterStart - r.age_ms;
    c->WClientId = r.client;
    (void)contexts_.ctxTable.Put(r.txid, c);
  }
  TaskActiveTranCount task(ctx_);
  auto p = Pack();
  task.process(*p);
  EXPECT_EQ(p->ActSvcCount, 5);
  EXPECT_EQ(p->ActSvcSlice, (std::vector<int16_t>{1, 2, 1}));
  EXPECT_EQ(removed_, std::vector<int64_t>{5});
  EXPECT_EQ(users_, std::vector<int64_t>{77});

  contexts_.Clear();
  // The recorder appends, so it is emptied before the boundary cycle.
  removed_.clear();
  for (const int64_t age : {300000, 300001}) {
    auto c = korvex::agent::trace::NewTraceContext();
    c->ProfileSeq = age;
    c->StartTime = kMeterStart - age;
    (void)contexts_.ctxTable.Put(age, c);
  }
  p = Pack();
  task.process(*p);
  EXPECT_EQ(removed_, std::vector<int64_t>{300001});  // exactly the lost time is not lost yet
  EXPECT_EQ(p->ActSvcSlice, (std::vector<int16_t>{0, 0, 1}));

  contexts_.Clear();
  p = Pack();
  task.process(*p);
  EXPECT_EQ(p->ActSvcCount, 0);
  // With nothing running the pack still carries three zero bands, not an empty list.
  EXPECT_EQ(p->ActSvcSlice, (std::vector<int16_t>{0, 0, 0}));
}

// The agent's own removal ends a lost transaction through the dispatcher: it leaves the table
// and goes to the profile workers marked lost.
TEST_F(MeterTasksTest, TheAgentEndsALostTransactionThroughTheDispatcher) {
  Load("");
  namespace trace = korvex::agent::trace;
  // The context table and profile queue belong to the whole program. Emptying them first makes
  // sure the entry taken from the queue below is the one this test ended.
  trace::GetTraceContextManager().Clear();
  trace::GetProfileQueue().Clear();
  korvex::baselib::lang::pack::udp::UdpTxStartPack start;
  start.Txid = 42;
  start.Time = kMeterStart - 400000;
  start.Host = "h";
  start.Uri = "/slow";
  start.Process();
  trace::TxPut(start);
  ASSERT_TRUE(trace::ContainsTxid(42));

  // Uses the default context, because the fixture's RemoveLost only records the number.
  DefaultTaskContext().RemoveLost(42);
  EXPECT_FALSE(trace::ContainsTxid(42));
  auto ended = trace::GetProfileQueue().GetNoWait();
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->Txid, 42);
  // An EndCpu of -1 is the mark of a lost transaction.
  EXPECT_EQ(ended->EndCpu, -1);
  trace::GetProfileQueue().Clear();
}

TEST_F(MeterTasksTest, RealtimeUsersOnlyWithBothSwitches) {
  // Builds a new estimator holding the single value 42 on each call, so the bytes sent can be
  // compared with those of a second call.
  ctx_.RealtimeUsers = [] {
    auto h = korvex::baselib::util::hll::NewHyperLogLogInt(4);
    h->OfferLong(42);
    return h;
  };
  struct Case {
    const char* conf;
    bool sent;
  };
  // The third case sets the counter switch to true explicitly, and it still does not outweigh the
  // disabled realtime switch.
  for (const Case c : {Case{"", true}, Case{"realtime_user_enabled=false\n", false},
                       Case{"realtime_user_enabled=false\n_counter_enabled_user=true\n", false},
                       Case{"_counter_enabled_user=false\n", false}}) {
    SCOPED_TRACE(c.conf);
    Load(c.conf);
    TaskRealtimeUser task(ctx_);
    auto p = Pack();
    task.process(*p);
    const auto sent = sink_.Take();
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      auto* u = static_cast<pack::RealtimeUserPack*>(sent[0].pack.get());
      EXPECT_EQ(u->Time, kMeterStart);
      EXPECT_EQ(u->Logbits, ctx_.RealtimeUsers()->GetBytes());
    }
  }
}

TEST_F(MeterTasksTest, HttpcKeepsTheFirst100HostsAndStartsTheNextCycleEmpty) {
  Load("");
  TaskHttpc task(ctx_);
  // Host 50 gets the only error. It lies among the hosts that are kept, so the error can be
  // checked in its row as well as in the total.
  for (int32_t host = 1; host <= 150; host++) httpc_.Add(host, 10, host == 50);
  auto p = Pack();
  task.process(*p);
  EXPECT_EQ(p->HttpcCount, 150);
  // 150 calls of 10 ms each. The totals cover all the hosts, though the map has 100 rows.
  EXPECT_EQ(p->HttpcTime, 1500);
  EXPECT_EQ(p->HttpcError, 1);
  ASSERT_NE(p->HttpcMeter, nullptr);
  EXPECT_EQ(p->HttpcMeter->Size(), 100);
  // The meter keeps the last 107 hosts (44 to 150); the pack the first 100 of those.
  const auto keys = p->HttpcMeter->KeyArray();
  EXPECT_EQ(keys.front(), 44);
  EXPECT_EQ(keys.back(), 143);
  EXPECT_EQ(p->HttpcMeter->Get(50).Get()->Error, 1);
  EXPECT_EQ(p->HttpcMeter->Get(50).Get()->Time, 10);
  p = Pack();
  task.process(*p);
  EXPECT_EQ(p->HttpcCount, 0);
  // Neither finished nor running calls are left, so no map is created.
  EXPECT_EQ(p->HttpcMeter, nullptr);
}

TEST_F(MeterTasksTest, SqlTotalsAndConnections) {
  Load("");
  TaskSql task(ctx_);
  // Three statements take 20 + 30 + 5 = 55 ms, one of them with an error. The fetch adds to its
  // own count and time and leaves SqlCount at 3.
  sql_.Add(5, 20, false);
  sql_.Add(5, 30, true);
  sql_.Add(6, 5, false);
  sql_.AddFetch(5, 100, 7);
  (void)ctx_.Active->StatSql->Put(6, 2);
  auto p = Pack();
  task.process(*p);
  EXPECT_EQ(p->SqlCount, 3);
  EXPECT_EQ(p->SqlTime, 55);
  EXPECT_EQ(p->SqlError, 1);
  EXPECT_EQ(p->SqlFetchCount, 100);
  EXPECT_EQ(p->SqlFetchTime, 7);
  ASSERT_NE(p->SqlMeter, nullptr);
  EXPECT_EQ(p->SqlMeter->Get(5).Get()->Count, 2);
  // The running count joins the row that the finished statement on connection 6 created.
  EXPECT_EQ(p->SqlMeter->Get(6).Get()->Actx, 2);

  // Both keys are off because either one can create the map by itself. The totals are written
  // regardless, so SqlCount is still 1.
  Load("sql_dbc_meter_enabled=false\nactx_meter_enabled=false\n");
  sql_.Add(5, 20, false);
  p = Pack();
  task.process(*p);
  EXPECT_EQ(p->SqlCount, 1);
  EXPECT_EQ(p->SqlMeter, nullptr);
}

}  // namespace
}  // namespace korvex::agent::counter
