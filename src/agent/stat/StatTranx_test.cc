/*
 * Checks how finished transactions are summed per service, when a new service is refused, and what
 * Send puts in the pack. The tests feed records built by Tx through AddTransaction, whose callback
 * stands for the decision to send a profile, then send the table and read the records back. They
 * also cover the table's life from period to period: Send and Clear empty it, while a changed
 * limit waits for Run.
 */
#include "agent/stat/StatTranx.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "agent/stat/stat_testing.h"
#include "baselib/lang/pack/StatTransactionPack1.h"

namespace korvex::agent::stat {
namespace {

using korvex::baselib::lang::pack::StatTransactionPack1;
using korvex::baselib::lang::pack::TransactionRec;
using korvex::baselib::lang::service::TxRecord;
using stattest::Route;

// Sent takes the packs out of the sink, so it is called once per Send. It also checks the direct
// route, the time stamp and version 4, which the tests then need not repeat.
class StatTranxTest : public stattest::StatFixture {
 protected:
  // The records of the one transaction-statistics pack sent since the last call.
  std::vector<std::shared_ptr<TransactionRec>> Sent(int64_t now) {
    auto sent = sink_.Take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].route, Route::kSend);
    auto p = std::dynamic_pointer_cast<StatTransactionPack1>(sent[0].pack);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(p->Time, now);
    EXPECT_EQ(p->Version, 4);
    auto records = p->GetRecords();
    return {records.begin(), records.end()};
  }
};

TxRecord Tx(int32_t service, int32_t elapsed) {
  TxRecord tx;
  tx.Service = service;
  tx.Elapsed = elapsed;
  return tx;
}

TEST_F(StatTranxTest, SumsEveryFieldOfTheFinishedTransactions) {
  Use("mtrace_spec=checkout\n");
  StatTranx t;
  TxRecord a = Tx(11, 100);
  // A negative error id counts as an error, since only 0 means none.
  a.Error = -7;
  a.Apdex = 2;
  a.SqlCount = 3;
  a.SqlTime = 40;
  a.HttpcCount = 2;
  a.HttpcTime = 30;
  a.Malloc = 1000;
  a.CpuTime = 7;
  TxRecord b = Tx(11, -3);
  b.Apdex = 1;
  b.SqlCount = 1;
  b.SqlTime = 5;
  TxRecord c = Tx(11, 50);
  std::vector<bool> seen;
  // Walks pointers, not copies, because AddTransaction changes the record it is given and
  // b.Elapsed is checked afterwards.
  for (TxRecord* tx : {&a, &b, &c}) {
    EXPECT_TRUE(t.AddTransaction(*tx, 4, 9, [&](bool profiled) {
      seen.push_back(profiled);
      return tx == &a;  // only the first is sent
    }));
  }
  EXPECT_EQ(b.Elapsed, 0);  // a negative time is set to 0 in the record
  // The first call sees an unprofiled record and answers true, which marks it. The later calls
  // answer false, but that does not clear the mark.
  EXPECT_EQ(seen, (std::vector<bool>{false, true, true}));

  t.Send(1765650000000, sink_);
  auto records = Sent(1765650000000);
  ASSERT_EQ(records.size(), 1u);
  const TransactionRec& r = *records[0];
  EXPECT_EQ(r.Hash, 11);
  EXPECT_EQ(r.Count, 3);
  EXPECT_EQ(r.Error, 1);
  EXPECT_EQ(r.TimeSum, 150);
  EXPECT_EQ(r.TimeMax, 100);
  EXPECT_EQ(r.TimeMin, 50);  // the 0 ms transaction did not replace a time already seen
  EXPECT_EQ(r.TimeStd, 100 * 100 + 50 * 50);
  EXPECT_EQ(r.ApdexSatisfied, 1);
  EXPECT_EQ(r.ApdexTolerated, 1);
  EXPECT_EQ(r.SqlCount, 4);
  EXPECT_EQ(r.SqlTime, 45);
  // Each of the three calls passes 4 rows and 9 time units, so the sums are 12 and 27.
  EXPECT_EQ(r.SqlFetch, 12);
  EXPECT_EQ(r.SqlFetchTime, 27);
  EXPECT_EQ(r.HttpcCount, 2);
  EXPECT_EQ(r.HttpcTime, 30);
  EXPECT_EQ(r.MallocSum, 1000);
  EXPECT_EQ(r.CpuSum, 7);
  EXPECT_EQ(t.Size(), 0);
}

TEST_F(StatTranxTest, ZeroTimeSetsTheMinimumOnlyWhenNoneWasSeen) {
  Use("");
  StatTranx t;
  // The time of -3 becomes 0, and as no other transaction follows, the minimum stays 0.
  TxRecord tx = Tx(5, -3);
  EXPECT_TRUE(t.AddTransaction(tx, 0, 0, [](bool) { return false; }));
  t.Send(60000, sink_);
  auto records = Sent(60000);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->TimeSum, 0);
  EXPECT_EQ(records[0]->TimeMin, 0);
}

TEST_F(StatTranxTest, AFullTableSkipsNewServicesUntilTheNextPeriod) {
  Use("stat_tx_max_count=2\n");
  StatTranx t;
  auto count = [&](int32_t service) {
    TxRecord tx = Tx(service, 10);
    return t.AddTransaction(tx, 0, 0, [](bool) { return false; });
  };
  EXPECT_TRUE(count(1));
  EXPECT_TRUE(count(2));
  EXPECT_FALSE(count(3));
  // The callback must not run for a refused service, so it fails the test if it is reached.
  EXPECT_FALSE(t.GetService(3, [](TransactionRec&) { FAIL() << "not in the table"; }));
  EXPECT_TRUE(count(1));  // known services go on counting
  t.Send(60000, sink_);
  auto records = Sent(60000);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->Hash, 1);
  EXPECT_EQ(records[0]->Count, 2);
  EXPECT_EQ(records[1]->Hash, 2);

  // Service 3 was refused before the send; the new period starts with an empty table and takes it.
  EXPECT_TRUE(count(3));
}

TEST_F(StatTranxTest, TheObserverTakesOnlyItsOwnLimit) {
  Use("stat_tx_max_count=1\n");
  StatTranx t;
  TxRecord a = Tx(1, 1);
  TxRecord b = Tx(2, 1);
  auto none = [](bool) { return false; };
  EXPECT_TRUE(t.AddTransaction(a, 0, 0, none));
  // Changes only the SQL limit. Run then reads 1 again for this table, so the second service is
  // still refused.
  Reload("stat_tx_max_count=1\nstat_sql_max_count=9\n");
  t.Run();
  EXPECT_FALSE(t.AddTransaction(b, 0, 0, none));
  Reload("stat_tx_max_count=2\n");
  t.Run();
  // The limit rises to 2 while the row of the first service is still there, so the table grows
  // without a send in between.
  EXPECT_TRUE(t.AddTransaction(b, 0, 0, none));
}

TEST_F(StatTranxTest, AnEmptyTableSendsNothingAndClearDropsTheRows) {
  Use("");
  StatTranx t;
  t.Send(60000, sink_);
  TxRecord tx = Tx(1, 1);
  EXPECT_TRUE(t.AddTransaction(tx, 0, 0, [](bool) { return false; }));
  t.Clear();
  t.Send(120000, sink_);
  // Checked after both sends: the first met a table never filled, the second one emptied by Clear.
  EXPECT_TRUE(sink_.Packs().empty());
}

TEST_F(StatTranxTest, CarriesTheMultiTraceSpecHash) {
  Use("mtrace_spec=checkout\n");
  StatTranx t;
  TxRecord tx = Tx(1, 1);
  EXPECT_TRUE(t.AddTransaction(tx, 0, 0, [](bool) { return false; }));
  t.Send(60000, sink_);
  auto sent = sink_.Take();
  ASSERT_EQ(sent.size(), 1u);
  auto p = std::dynamic_pointer_cast<StatTransactionPack1>(sent[0].pack);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Spec, korvex::agent::config::GetConfig()->MtraceSpecHash);
  // Without this, the comparison above would also pass if both hashes were 0.
  EXPECT_NE(p->Spec, 0);
}

}  // namespace
}  // namespace korvex::agent::stat
