/*
 * Checks the sums, limits and keys of the SQL and outgoing HTTP tables. The tests add calls with
 * small numbers, send the table into sink_ and read the records back from the pack. Limits come
 * from the configuration given to Use, and after Reload a table follows a new limit only once Run
 * is called.
 */
#include "agent/stat/StatSql.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "agent/stat/StatHttpc.h"
#include "agent/stat/stat_testing.h"
#include "baselib/lang/pack/StatHttpcPack.h"
#include "baselib/lang/pack/StatSqlPack.h"

namespace korvex::agent::stat {
namespace {

using korvex::baselib::lang::pack::HttpcRec;
using korvex::baselib::lang::pack::SqlRec;
using korvex::baselib::lang::pack::StatHttpcPack;
using korvex::baselib::lang::pack::StatSqlPack;

class StatSqlTest : public stattest::StatFixture {
 protected:
  // Pack is the expected pack type and selects the record type as well. A wrong number or type of
  // packs fails the test and gives an empty vector, so callers assert the size before they index
  // it.
  template <class Pack>
  auto Records(int64_t now) {
    auto sent = sink_.Take();
    EXPECT_EQ(sent.size(), 1u);
    std::vector<typename Pack::RecordPtr> out;
    if (sent.size() != 1) return out;
    auto p = std::dynamic_pointer_cast<Pack>(sent[0].pack);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return out;
    EXPECT_EQ(p->Time, now);
    for (auto& r : p->GetRecords()) out.push_back(r);
    return out;
  }
};

TEST_F(StatSqlTest, SumsExecutionsAndFetchesPerConnectionAndStatement) {
  Use("");
  StatSql s;
  s.AddSqlTime(100, 7, 21, 30, false);
  // The same connection and statement from another service, so it joins the first record: the time
  // sum is 30 + 10 = 40, and the service becomes 101.
  s.AddSqlTime(101, 7, 21, 10, true);
  s.AddFetch(7, 21, 5, 12);
  s.AddSqlTime(100, 8, 21, 4, false);  // another connection: another record
  s.AddSqlTime(100, 7, 0, 99, true);   // no statement hash: never counted
  s.AddFetch(7, 0, 5, 12);
  s.Send(120000, sink_);
  auto records = Records<StatSqlPack>(120000);
  ASSERT_EQ(records.size(), 2u);
  const SqlRec& r = *records[0];
  EXPECT_EQ(r.Dbc, 7);
  EXPECT_EQ(r.Sql, 21);
  EXPECT_EQ(r.SqlCrud, 0);
  EXPECT_EQ(r.CountTotal, 2);
  EXPECT_EQ(r.CountError, 1);
  EXPECT_EQ(r.TimeSum, 40);
  // TimeStd holds the sum of the squared times, 900 + 100 = 1000, not a finished deviation.
  EXPECT_EQ(r.TimeStd, 30 * 30 + 10 * 10);
  EXPECT_EQ(r.TimeMin, 10);
  EXPECT_EQ(r.TimeMax, 30);
  EXPECT_EQ(r.FetchCount, 5);
  EXPECT_EQ(r.FetchTime, 12);
  EXPECT_EQ(r.Service, 101);  // the last service that ran it
  EXPECT_EQ(records[1]->Dbc, 8);
  EXPECT_EQ(records[1]->TimeMin, 4);  // the first execution sets the minimum
}

TEST_F(StatSqlTest, AFullTableSkipsNewStatementsAndObservesItsLimit) {
  Use("stat_sql_max_count=1\n");
  StatSql s;
  s.AddSqlTime(1, 1, 1, 1, false);
  s.AddSqlTime(1, 1, 2, 1, false);
  // A fetch is bound by the limit too: statement 3 is new, so it gets no record.
  s.AddFetch(1, 3, 1, 1);
  EXPECT_EQ(s.Size(), 1);
  Reload("stat_sql_max_count=0\n");  // no limit
  // Reload alone does not change the table's stored limit; Run copies the new value in.
  s.Run();
  s.AddSqlTime(1, 1, 2, 1, false);
  EXPECT_EQ(s.Size(), 2);
}

TEST_F(StatSqlTest, HttpcKeyHashesAsTheCollectorDoes) {
  // The expected hash is 29791 + 961 x host + 31 x port + url. The first case gives 29791 + 1922 +
  // 2480 + 3 = 34196.
  struct Case {
    int32_t url, host, port;
    uint64_t hash;
  } cases[] = {
      {3, 2, 80, 29791 + 961 * 2 + 31 * 80 + 3},
      {0, 0, 0, 29791},
      // -1 host, -2 url: 29791 - 961 + 31 x 443 - 2 = 42561.
      {-2, -1, 443, 42561},
      // Sign-extended 64-bit arithmetic: 961 x INT32_MIN = -2063731785728.
      {0, INT32_MIN, 0, static_cast<uint64_t>(int64_t{29791} - int64_t{2063731785728})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HTTPC(c.url, c.host, c.port).Hash(), c.hash);
  }
  const HTTPC a(1, 2, 3);
  EXPECT_TRUE(a.Equals(std::make_shared<HTTPC>(1, 2, 3).get()));
  // Only the port differs, so equality has to cover it as well as the URL and host.
  EXPECT_FALSE(a.Equals(std::make_shared<HTTPC>(1, 2, 4).get()));
  EXPECT_FALSE(a.Equals(nullptr));
}

TEST_F(StatSqlTest, HttpcSumsCallsPerTarget) {
  Use("stat_httpc_max_count=2\n");
  StatHttpc h;
  h.AddHttpcTime(10, 5, 6, 8080, 20, false);
  h.AddHttpcTime(11, 5, 6, 8080, 8, true);
  // The same URL and host on another port is a target of its own, and it fills the second and last
  // place.
  h.AddHttpcTime(10, 5, 6, 443, 3, false);
  h.AddHttpcTime(10, 0, 6, 443, 3, false);  // no URL hash: never counted
  h.AddHttpcTime(10, 9, 6, 443, 3, false);  // a third target: the table is full
  h.Send(60000, sink_);
  auto records = Records<StatHttpcPack>(60000);
  ASSERT_EQ(records.size(), 2u);
  const HttpcRec& r = *records[0];
  EXPECT_EQ(r.Url, 5);
  EXPECT_EQ(r.Host, 6);
  EXPECT_EQ(r.Port, 8080);
  EXPECT_EQ(r.CountTotal, 2);
  EXPECT_EQ(r.CountError, 1);
  // 20 + 8; the refused and the uncounted calls of 3 ms appear in neither record.
  EXPECT_EQ(r.TimeSum, 28);
  EXPECT_EQ(r.TimeStd, 400 + 64);
  EXPECT_EQ(r.TimeMin, 8);
  EXPECT_EQ(r.TimeMax, 20);
  EXPECT_EQ(r.Service, 11);
  EXPECT_EQ(records[1]->Port, 443);
  EXPECT_EQ(records[1]->TimeMin, 3);
}

}  // namespace
}  // namespace korvex::agent::stat
