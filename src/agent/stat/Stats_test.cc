/*
 * Floods the thirteen tables of one Stats at the same time, each from its own thread with a
 * million distinct keys, and checks that each ends at exactly its default limit. The sizes are
 * read only once every feeder has been joined, so they are final counts rather than snapshots. No
 * timing sender runs here, so nothing empties a table between the flood and the check.
 */
#include "agent/stat/Stats.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/stat/stat_testing.h"

namespace korvex::agent::stat {
namespace {

using korvex::baselib::lang::service::TxRecord;

// Keeps nothing: a flood's error texts would otherwise fill the recorder.
class DiscardingSink final : public PackSink {
 public:
  // True reports the pack as accepted, so the tables never see a refused send during the flood.
  bool SendFlush(korvex::agent::data::PackPtr, bool) override { return true; }
  void SendProfile(korvex::agent::data::PackPtr) override {}
  void SendHideFlush(korvex::agent::data::PackPtr, bool) override {}
  void SendEvent(std::shared_ptr<korvex::baselib::lang::pack::EventPack>) override {}
  void AddZip(korvex::agent::data::PackPtr) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool Send(korvex::agent::data::PackPtr) override { return true; }
  void SendZip(korvex::agent::data::PackPtr) override {}
};

class StatsTest : public stattest::StatFixture {};

// The largest bound is 10000, so a million keys overfill each table at least a hundredfold.
// Comparing for equality catches both a table that stops short and one that grows past its limit
// under concurrent feeding.
TEST_F(StatsTest, AFloodOfDistinctUrlsFillsEveryTableToItsBoundAndNoFurther) {
  Use("");  // the default limits
  DiscardingSink sink;
  // Made after Use, since the tables take their limits when constructed, and declared after the
  // sink, which they refer to and which must outlive them.
  Stats s(sink);
  // Shared read-only by all the error calls; only the url differs between them.
  const ErrorThrowable thr{0, "E", 0, "", {}};
  // One feeding thread per table, as the profile workers, the dispatcher and the OTLP worker
  // feed them side by side.
  const std::function<void(int32_t)> feeds[] = {
      [&](int32_t url) {
        // A fresh record for each call, so Service is the only field that varies.
        TxRecord tx;
        tx.Service = url;
        (void)s.Tranx.AddTransaction(tx, 0, 0, [](bool) { return true; });
      },
      [&](int32_t url) { s.Domain.Add(1, url, 1, false); },
      [&](int32_t url) { s.MtCaller.Add(MtraceKEY(1, 1, 1, 1, url), 1, false); },
      [&](int32_t url) { s.Login.Add(1, url, 1, false); },
      [&](int32_t url) { s.Referer.Add(1, url, 1, false); },
      [&](int32_t url) { s.Sql.AddSqlTime(url, 1, url, 1, false); },
      [&](int32_t url) { s.Httpc.AddHttpcTime(1, url, 1, 80, 1, false); },
      [&](int32_t url) { (void)s.Error.AddError(thr, "", url, false, {}, 0, 0); },
      [&](int32_t url) { s.RemoteIp.IncRemoteIp(url); },
      [&](int32_t url) { s.RemoteIPURL.Add(1, url, 1, false); },
      [&](int32_t url) { s.UserAgent.IncUserAgent(url); },
      [&](int32_t url) { s.Status.Add(200, url, 1, 0); },
      [&](int32_t url) { s.Gateway.Add(url, 200, 1, 0, 0, 0); },
  };
  std::vector<std::thread> threads;
  for (const auto& feed : feeds) {
    // The thread keeps a reference to the array element, not a copy; this holds because feeds
    // outlives the joins below.
    threads.emplace_back([&feed] {
      for (int32_t url = 1; url <= 1000000; url++) feed(url);
    });
  }
  // Must come before the table below, whose initializers call Size() at once.
  for (auto& t : threads) t.join();
  const struct {
    const char* table;
    int64_t size;
    int64_t bound;
  } cases[] = {
      {"transactions", s.Tranx.Size(), 5000},   {"domains", s.Domain.Size(), 7000},
      {"callers", s.MtCaller.Size(), 7000},     {"logins", s.Login.Size(), 7000},
      {"referers", s.Referer.Size(), 7000},     {"sql", s.Sql.Size(), 5000},
      {"calls", s.Httpc.Size(), 5000},          {"errors", s.Error.Size(), 500},
      {"addresses", s.RemoteIp.Size(), 10000},  {"ip-url", s.RemoteIPURL.Size(), 10000},
      {"user agents", s.UserAgent.Size(), 500}, {"url-status", s.Status.Size(), 10000},
      {"gateways", s.Gateway.Size(), 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(c.size, c.bound);
  }
}

}  // namespace
}  // namespace korvex::agent::stat
