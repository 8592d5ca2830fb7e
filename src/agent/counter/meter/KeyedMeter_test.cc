/*
 * Checks the shared behaviour of the keyed meters: totals and per-key tables fill together, each
 * take leaves an empty period behind, and the config switches turn off the tables but not the
 * totals. Further tests cover the key limit of a table and the swap under concurrent feeders. Each
 * test uses its own local meters, not the process-wide instances, so no counts carry over between
 * them.
 */
#include "agent/counter/meter/KeyedMeter.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "agent/counter/meter/MeterHTTPC.h"
#include "agent/counter/meter/MeterSQL.h"
#include "agent/counter/meter/MeterStatus.h"
#include "test/support/ConfigFixture.h"

namespace korvex::agent::counter::meter {
namespace {

class KeyedMeterTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    Load(nullptr);
  }
};

TEST_F(KeyedMeterTest, SqlTotalsAndPerConnection) {
  // per_key says whether the connection gets its own bucket: it needs both the switch and a dbc
  // other than 0.
  struct Case {
    const char* conf;
    int32_t dbc;
    bool per_key;
  };
  const Case cases[] = {
      {"", 5, true},
      {"sql_dbc_meter_enabled=false\n", 5, false},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.conf << " dbc " << c.dbc);
    Load(c.conf);
    MeterSQL m;
    m.Add(c.dbc, 30, false);
    m.Add(c.dbc, 12, true);
    m.AddFetch(c.dbc, 100, 7);
    // Another connection on purpose: its fetch must reach the totals (100 + 1 rows, 7 + 1 ms) yet
    // add no second key to the table.
    m.AddFetch(9, 1, 1);
    const SQLBucket b = m.GetBucketReset();
    EXPECT_EQ(b.Count, 2);
    EXPECT_EQ(b.Time, 42);
    EXPECT_EQ(b.Error, 1);
    EXPECT_EQ(b.FetchCount, 101);
    EXPECT_EQ(b.FetchTime, 8);
    EXPECT_EQ(m.GetBucketReset().Count, 0);

    auto stat = m.ResetStat();
    ASSERT_EQ(stat->Size(), c.per_key ? 1 : 0);
    if (c.per_key) {
      const SQLBucket& k = *stat->Get(c.dbc).Get();
      EXPECT_EQ(k.Count, 2);
      EXPECT_EQ(k.Time, 42);
      EXPECT_EQ(k.Error, 1);
      EXPECT_EQ(k.FetchCount, 0);  // fetches never reach a connection
    }
    EXPECT_EQ(m.ResetStat()->Size(), 0);
  }
}

TEST_F(KeyedMeterTest, HttpcPerHostIncludingHostZero) {
  MeterHTTPC m;
  m.Add(0, 10, false);
  m.Add(0, 20, true);
  m.Add(-3, 5, false);
  const HTTPCBucket b = m.GetBucketReset();
  EXPECT_EQ(b.Count, 3);
  EXPECT_EQ(b.Time, 35);
  EXPECT_EQ(b.Error, 1);
  auto stat = m.ResetStat();
  // Hosts 0 and -3 have an entry each, while the totals hold all three calls: 10 + 20 + 5 = 35 ms.
  ASSERT_EQ(stat->Size(), 2);
  EXPECT_EQ(stat->Get(0).Get()->Count, 2);
  EXPECT_EQ(stat->Get(0).Get()->Error, 1);

  // With the switch off the call still counts in the totals; only the table stays empty.
  Load("httpc_host_meter_enabled=false\n");
  m.Add(4, 10, false);
  EXPECT_EQ(m.ResetStat()->Size(), 0);
  EXPECT_EQ(m.GetBucketReset().Count, 1);
}

// The 108th distinct key of a cycle evicts the first one seen, in the first table and in those
// that replace it.
TEST_F(KeyedMeterTest, PerKeyTablesEvictTheOldestAt108) {
  MeterSQL sql;
  MeterHTTPC httpc;
  MeterStatus status;
  struct Case {
    const char* name;
    std::function<void(int32_t)> add;
    std::function<std::vector<int32_t>()> take_keys;
  };
  auto keys = [](const auto& table) {
    std::vector<int32_t> out;
    auto e = table->Keys();
    while (e.HasMoreElements()) out.push_back(e.NextInt());
    return out;
  };
  const Case cases[] = {
      {"sql", [&](int32_t k) { sql.Add(k, 1, false); }, [&] { return keys(sql.ResetStat()); }},
      {"httpc", [&](int32_t k) { httpc.Add(k, 1, false); },
       [&] { return keys(httpc.ResetStat()); }},
      {"status", [&](int32_t k) { status.Add(k, 1); }, [&] { return keys(status.ResetStat()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; round++) {
      // Taking the keys swaps the table, so this fill and the next each start from an empty one.
      // Keys 1 to 107 just fit, with 1 still in front.
      for (int32_t k = 1; k <= 107; k++) c.add(k);
      auto full = c.take_keys();
      ASSERT_EQ(full.size(), 107u);
      EXPECT_EQ(full.front(), 1);

      // Key 108 pushes out key 1, which leaves 2 to 108, again 107 keys.
      for (int32_t k = 1; k <= 108; k++) c.add(k);
      auto over = c.take_keys();
      ASSERT_EQ(over.size(), 107u);
      EXPECT_EQ(over.front(), 2);
      EXPECT_EQ(over.back(), 108);
    }
  }
}

TEST_F(KeyedMeterTest, NothingIsLostWhileTheReaderSwaps) {
  MeterSQL m;
  constexpr int kPerThread = 20000;
  std::atomic<bool> done{false};
  int64_t counted = 0, per_key = 0, fetched = 0;
  auto take = [&] {
    // The totals and the table are swapped under separate locks, so a call landing between them
    // shows in this take's table but in the next take's totals. Only the sums over all takes can
    // be compared.
    const SQLBucket b = m.GetBucketReset();
    counted += b.Count;
    fetched += b.FetchCount;
    auto stat = m.ResetStat();
    // A period without a call has no entry for key 7.
    if (auto v = stat->Get(7); v.HasValue()) per_key += v.Get()->Count;
  };
  std::thread reader([&] {
    while (!done.load()) {
      take();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> feeders;
  for (int t = 0; t < 2; t++) {
    feeders.emplace_back([&] {
      for (int i = 0; i < kPerThread; i++) {
        m.Add(7, 1, false);
        m.AddFetch(7, 1, 1);
      }
    });
  }
  // Feeders end first, then the reader; the last take on this thread collects what came after the
  // reader's final swap. The plain counters are touched by one thread at a time because of this
  // order.
  for (auto& f : feeders) f.join();
  done.store(true);
  reader.join();
  take();
  EXPECT_EQ(counted, 2 * kPerThread);
  EXPECT_EQ(per_key, 2 * kPerThread);
  EXPECT_EQ(fetched, 2 * kPerThread);
}

}  // namespace
}  // namespace korvex::agent::counter::meter
