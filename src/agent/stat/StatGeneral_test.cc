/*
 * Fills the row tables and the two count tables with a few keys each, sends them into the
 * fixture's sink_ and compares what arrives. The expectations cover the bytes written, the column
 * names and sums, the route, the bound of a table, and the hash and equality of the caller key. A
 * test follows one path: Use sets the configuration, a table is built and fed, Send passes its
 * pack to the sink, and a helper takes the pack out again. A table has to be built after Use where
 * the test depends on a configured limit.
 */
#include "agent/stat/StatGeneral.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/stat/StatRemoteIp.h"
#include "agent/stat/stat_testing.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/StatGeneralPack.h"
#include "baselib/util/hash/hash.h"
#include "test/support/Hex.h"

namespace korvex::agent::stat {
namespace {

namespace pack = korvex::baselib::lang::pack;
using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using stattest::Columns;
using stattest::Route;

// One expects exactly one pack, so a test calls it after each Send before it sends the next table.
// OneColumns also expects the time stamp 120000, so tables checked through it have to be sent with
// that time.
class StatGeneralTest : public stattest::StatFixture {
 protected:
  // The one pack sent since the last call, its route checked.
  std::shared_ptr<pack::StatGeneralPack> One(Route route) {
    auto sent = sink_.Take();
    EXPECT_EQ(sent.size(), 1u);
    // The ASSERT macros of gtest work only in functions returning void, so this helper leaves by
    // hand. Without the return, sent[0] would read past the end of an empty vector.
    if (sent.size() != 1) return nullptr;
    EXPECT_EQ(sent[0].route, route);
    // A pack of another type becomes null here, so callers have to test the result before they
    // read it.
    return std::dynamic_pointer_cast<pack::StatGeneralPack>(sent[0].pack);
  }
  Columns OneColumns(Route route, const char* id) {
    auto p = One(route);
    if (p == nullptr) return {};
    EXPECT_EQ(p->Id, id);
    EXPECT_EQ(p->Time, 120000);
    return ColumnsOf(p);
  }
};

// What the pack writes after its type code: header, then body.
std::string Written(pack::StatGeneralPack& p) {
  // Serializes into a fresh buffer, so the hex text holds this pack alone.
  korvex::baselib::io::DataOutputX out;
  p.Write(out);
  return ToHex(out.TakeByteArray());
}

TEST_F(StatGeneralTest, UrlStatusPackByteForByte) {
  // Header: decimal Pcode 0, int32 Oid 0, int64 Time 120000.
  const std::string header = "00 | 00 00 00 00 | 00 00 00 00 00 01 D4 C0 | ";
  // Id "url-status", 61 table bytes: five columns, each name, type (1 int, 2 long), a 24-bit
  // count and the decimals; status 200, URL -5, one transaction of 30 ms with an error.
  const std::string body =
      "0A 75 72 6C 2D 73 74 61 74 75 73 | 00 00 3D | 00 05"
      "| 03 75 72 6C | 01 | 00 00 01 | 01 FB"
      "| 06 73 74 61 74 75 73 | 01 | 00 00 01 | 02 00 C8"
      "| 05 63 6F 75 6E 74 | 01 | 00 00 01 | 01 01"
      "| 05 65 72 72 6F 72 | 01 | 00 00 01 | 01 01"
      "| 04 74 69 6D 65 | 02 | 00 00 01 | 01 1E";
  // The body is the same in all three cases; only the type, route and tail differ. Its length adds
  // up as 2 bytes for the column count plus 10 + 14 + 12 + 12 + 11 for the columns, which is 61 or
  // 0x3D. Status 200 needs two bytes, 00 C8, because a single signed byte ends at 127, while -5
  // fits in one as FB.
  struct Case {
    const char* conf;
    int16_t type;
    Route route;
    const char* tail;  // the data start time 60000 as a decimal in a blob
  } cases[] = {
      {"", pack::PACK_STAT_GENERAL, Route::kZipAdd, ""},
      {"stat_1m_enabled=true\n", pack::PACK_STAT_GENERAL_1, Route::kZipAdd, "| 04 03 00 EA 60"},
      {"stat_zip_enabled=false\n", pack::PACK_STAT_GENERAL, Route::kSend, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    Use(c.conf);
    StatTranxStatus t;
    t.Add(200, -5, 30, -1);  // an error id below zero is an error
    t.Send(120000, sink_);
    auto p = One(c.route);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetPackType(), c.type);
    // The one-minute pack starts 60000 ms before its time stamp of 120000. The plain pack keeps 0
    // and writes no tail.
    EXPECT_EQ(p->DataStartTime, c.type == pack::PACK_STAT_GENERAL ? 0 : 60000);
    EXPECT_EQ(Written(*p), ToHex(Hex(header + body + c.tail)));
  }
}

TEST_F(StatGeneralTest, EveryTableNamesItsColumns) {
  // With zip off, the tables below all take the kSend route, so one expected route serves the
  // whole test.
  Use("stat_zip_enabled=false\nmtrace_spec=checkout\n");
  const int32_t spec = korvex::baselib::util::hash::HashStr("checkout");
  StatRemoteIPURL ipUrl;
  // Both calls share the address and URL and so become one row: count 2, one error, time 5 + 7 =
  // 12.
  ipUrl.Add(0x7f000001, 10, 5, true);
  ipUrl.Add(0x7f000001, 10, 7, false);
  ipUrl.Send(120000, sink_);
  EXPECT_EQ(
      OneColumns(Route::kSend, "ip-url"),
      (Columns{
          {"ip", {0x7f000001}}, {"url", {10}}, {"count", {2}}, {"error", {1}}, {"time", {12}}}));

  StatTranxGateway gw;
  // The last argument alone decides the error column: both calls have status 502, but only the one
  // with 99 counts as an error. The row for URL 10 sums to 40 + 10 = 50, 15 + 1 = 16 and 25 + 2 =
  // 27.
  gw.Add(10, 502, 40, 15, 25, 0);
  gw.Add(10, 502, 10, 1, 2, 99);
  gw.Add(11, 200, 1, 0, 0, 0);
  gw.Send(120000, sink_);
  EXPECT_EQ(OneColumns(Route::kSend, "gw"), (Columns{{"url", {10, 11}},
                                                     {"status", {502, 200}},
                                                     {"count", {2, 1}},
                                                     {"error", {1, 0}},
                                                     {"time", {50, 1}},
                                                     {"gw_time_sum", {16, 0}},
                                                     {"api_time_sum", {27, 0}}}));

  // Holds the table by reference to the common base, so one loop can feed three different tables
  // and the rows land in the objects declared below.
  struct Pair {
    StatTranxPair& table;
    const char* id;
    const char* column;
  };
  StatTranxDomain domain;
  StatTranxLogin login;
  StatTranxReferer referer;
  for (const Pair& t : {Pair{domain, "dom", "domain"}, Pair{login, "login", "login"},
                        Pair{referer, "referer", "referer"}}) {
    SCOPED_TRACE(t.id);
    // The negative key has to come back as -3 and not as a large unsigned number. Rows are
    // expected in the order in which their keys were first added.
    t.table.Add(-3, 10, 4, false);
    t.table.Add(-3, 10, 6, true);
    t.table.Add(8, 10, 1, false);
    t.table.Send(120000, sink_);
    EXPECT_EQ(OneColumns(Route::kSend, t.id), (Columns{{t.column, {-3, 8}},
                                                       {"url", {10, 10}},
                                                       {"count", {2, 1}},
                                                       {"error", {1, 0}},
                                                       {"time", {10, 1}}}));
  }

  StatTranxMtCaller mt;
  // Two separate key objects with equal fields have to meet in one row, which needs both Hash and
  // Equals to go by value. The caller code 2^40 does not fit in 32 bits, so a narrowed column
  // would show up here.
  mt.Add(MtraceKEY(1LL << 40, 7, 8, 9, 10), 3, false);
  mt.Add(MtraceKEY(1LL << 40, 7, 8, 9, 10), 4, true);
  mt.Send(120000, sink_);
  EXPECT_EQ(OneColumns(Route::kSend, "mt"), (Columns{{"caller_pcode", {1LL << 40}},
                                                     {"caller_okind", {7}},
                                                     {"caller_spec", {8}},
                                                     {"caller_url", {9}},
                                                     {"spec", {spec}},
                                                     {"url", {10}},
                                                     {"count", {2}},
                                                     {"error", {1}},
                                                     {"time", {7}}}));
  // The spec column carries only a hash, so the send also has to deliver the matching text, and
  // just once.
  auto texts = sink_.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].kind, pack::TEXT_MTRACE_SPEC);
  EXPECT_EQ(texts[0].hash, spec);
  EXPECT_EQ(texts[0].text, "checkout");
}

TEST_F(StatGeneralTest, TheRowTypesGoTheirRoad) {
  // Only the three tables with one-minute packs go through the pack zip thread.
  Use("");
  StatRemoteIPURL ipUrl;
  StatTranxGateway gw;
  StatTranxDomain domain;
  ipUrl.Add(1, 1, 1, false);
  gw.Add(1, 1, 1, 1, 1, 0);
  domain.Add(1, 1, 1, false);
  ipUrl.Send(120000, sink_);
  EXPECT_NE(One(Route::kZipAdd), nullptr);
  gw.Send(120000, sink_);
  EXPECT_NE(One(Route::kZipAdd), nullptr);
  // Zip is left at its default here, yet the domain table still sends directly.
  domain.Send(120000, sink_);
  EXPECT_NE(One(Route::kSend), nullptr);
}

TEST_F(StatGeneralTest, MtraceKeyHash) {
  // pcode 2^40 + 3 folds to 3 ^ 256 = 259; then 31 x h + 7, + 8, + 9, + 10; plus 28629151.
  uint32_t h = 259;
  // Worked through: 259 gives 8036, 249124, 7722853 and then 239408453. Adding 28629151 makes
  // 268037604, which is still positive as an int32.
  for (uint32_t v : {7u, 8u, 9u, 10u}) h = 31u * h + v;
  const MtraceKEY k((1LL << 40) + 3, 7, 8, 9, 10);
  EXPECT_EQ(k.Hash(),
            static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(h + 28629151u))));
  EXPECT_EQ(MtraceKEY(0, 0, 0, 0, 0).Hash(), 28629151u);
  // Wrapping to a negative hash gives the sign-extended value.
  const MtraceKEY neg(0, 0, 0, 0, INT32_MAX);
  // 2147483647 + 28629151 is 2176112798, which reads as -2118854498 in 32 bits. The sum is done
  // unsigned because signed overflow is undefined in C++.
  EXPECT_EQ(neg.Hash(), static_cast<uint64_t>(static_cast<int64_t>(
                            static_cast<int32_t>(uint32_t{INT32_MAX} + 28629151u))));
  EXPECT_TRUE(k.Equals(std::make_shared<MtraceKEY>((1LL << 40) + 3, 7, 8, 9, 10).get()));
  // Only the last field differs, so an Equals that left it out would fail here.
  EXPECT_FALSE(k.Equals(std::make_shared<MtraceKEY>((1LL << 40) + 3, 7, 8, 9, 11).get()));
}

TEST_F(StatGeneralTest, BoundsPerTable) {
  Use("stat_zip_enabled=false\nstat_txstatus_max_count=10000\n");
  // A refusing table holds its limit from the first period on, and a period after a send.
  StatTranxStatus status;
  // The second round runs on the map that Send swapped in, which shows that the limit does not
  // belong to the first map alone.
  for (int period = 0; period < 2; period++) {
    SCOPED_TRACE(period);
    // URL 10001 arrives at a full table and is refused, so the last row stays 10000.
    for (int32_t url = 1; url <= 10001; url++) status.Add(200, url, 1, 0);
    status.Add(200, 1, 1, 0);  // a known row still counts
    EXPECT_EQ(status.Size(), 10000);
    status.Send(120000, sink_);
    Columns c = ColumnsOf(One(Route::kSend));
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].second.size(), 10000u);
    EXPECT_EQ(c[0].second.front(), 1);
    EXPECT_EQ(c[0].second.back(), 10000);
    // Column 2 is the count. Row 1 reaches 2 because a known key is still found when the table is
    // full.
    EXPECT_EQ(c[2].second.front(), 2);
  }

  // An evicting table drops its oldest row for the 7001st.
  StatTranxDomain domain;
  // Host 7001 pushes out host 1, which leaves hosts 2 to 7001, again 7000 rows.
  for (int32_t host = 1; host <= 7001; host++) domain.Add(host, 9, 1, false);
  EXPECT_EQ(domain.Size(), 7000);
  domain.Send(120000, sink_);
  Columns c = ColumnsOf(One(Route::kSend));
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].second.front(), 2);
  EXPECT_EQ(c[0].second.back(), 7001);
}

TEST_F(StatGeneralTest, CountTablesRefuseNewKeysUntilTheNextPeriod) {
  Use("");
  StatUserAgent ua;
  // Agent 501 meets a table that already holds 500 and is dropped without evicting another agent.
  for (int32_t agent = 1; agent <= 501; agent++) ua.IncUserAgent(agent);
  ua.IncUserAgent(1);
  ua.IncUserAgent(0);  // no agent: not counted
  EXPECT_EQ(ua.Size(), 500);
  ua.Send(120000, sink_);
  auto sent = sink_.Take();
  ASSERT_EQ(sent.size(), 1u);
  auto p = std::dynamic_pointer_cast<pack::StatUserAgentPack>(sent[0].pack);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Time, 120000);
  EXPECT_EQ(p->UserAgents.Get(1), 2);
  EXPECT_EQ(p->UserAgents.Get(501), 0);
  // Send replaced the full table with an empty one, so the agent refused before is now accepted.
  ua.IncUserAgent(501);
  EXPECT_EQ(ua.Size(), 1);

  StatRemoteIp ip;
  // Key 0 is skipped before it reaches the table. The table stays empty, and its Send has to leave
  // the sink empty too.
  ip.IncRemoteIp(0);
  ip.Send(120000, sink_);
  EXPECT_TRUE(sink_.Take().empty());
  // An address with the high bit set is a negative int32. Only 0 is excluded, so -1 counts like
  // any other key.
  ip.IncRemoteIp(-1);
  ip.IncRemoteIp(-1);
  ip.Send(180000, sink_);
  sent = sink_.Take();
  ASSERT_EQ(sent.size(), 1u);
  auto r = std::dynamic_pointer_cast<pack::StatRemoteIpPack>(sent[0].pack);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Time, 180000);
  EXPECT_EQ(r->IpTable.Get(-1), 2);
}

}  // namespace
}  // namespace korvex::agent::stat
