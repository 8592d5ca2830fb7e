// A row added to the service and SQL statistics tables, for a key already in the period (hit)
// and for a new one (miss), beside std::unordered_map updates of the same fields under the same
// keys. The tables also lock, keep the insertion order and bound their rows, so the difference
// is the price of those.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/stat/StatSql.h"
#include "agent/stat/StatTranx.h"
#include "baselib/lang/pack/SqlRec.h"
#include "baselib/lang/pack/TransactionRec.h"
#include "baselib/lang/service/TxRecord.h"

namespace {

using korvex::agent::stat::PairKey;
using korvex::agent::stat::StatSql;
using korvex::agent::stat::StatTranx;
using korvex::baselib::lang::pack::SqlRec;
using korvex::baselib::lang::pack::TransactionRec;
using korvex::baselib::lang::service::TxRecord;

// One benchmark iteration makes N adds, so the reported time per iteration covers 1000 rows, while
// items per second counts single adds.
constexpr int N = 1000;

std::vector<int32_t> Keys() {
  std::vector<int32_t> keys;
  // The product wraps modulo 2^32, and because the multiplier is odd no two values of i share a
  // key. The cast then spreads keys over negative and positive values: i = 1 gives -1640531535, i
  // = 2 gives 1013904226. The miss runs need distinct keys, as a repeated one would be a hit.
  for (int i = 1; i <= N; ++i) keys.push_back(static_cast<int32_t>(i * 2654435761u));
  return keys;
}

TxRecord Tx(int32_t service) {
  TxRecord tx;
  tx.Service = service;
  tx.Elapsed = 120;
  tx.SqlCount = 3;
  tx.SqlTime = 40;
  tx.HttpcCount = 1;
  tx.HttpcTime = 20;
  tx.Malloc = 4096;
  tx.CpuTime = 9;
  tx.Apdex = 2;
  return tx;
}

// The fields a finished transaction adds to its service's record.
void Count(TransactionRec& s, const TxRecord& tx) {
  s.Count++;
  if (tx.Error != 0) s.Error++;
  // A negative elapsed time counts as 0, so it can't lower the sum.
  const int32_t e = std::max(tx.Elapsed, 0);
  s.TimeSum += e;
  s.TimeMax = std::max(s.TimeMax, e);
  // A TimeMin of 0 means no minimum yet. After 120 a transaction of 0 ms leaves 120 in place,
  // while one of 80 replaces it.
  if (s.TimeMin == 0 || (e > 0 && e < s.TimeMin)) s.TimeMin = e;
  // Widened before the multiplication, since a 32-bit square overflows from 46341 up. An elapsed
  // time of 120 adds 14400.
  s.TimeStd += static_cast<int64_t>(e) * e;
  if (tx.Apdex == 2) s.ApdexSatisfied++;
  s.SqlCount += tx.SqlCount;
  s.SqlTime += tx.SqlTime;
  s.HttpcCount += tx.HttpcCount;
  s.HttpcTime += tx.HttpcTime;
  s.MallocSum += tx.Malloc;
  s.CpuSum += tx.CpuTime;
}

void SqlTime(SqlRec& r, int32_t service, int32_t time) {
  r.CountTotal++;
  r.TimeSum += time;
  r.TimeStd += static_cast<int64_t>(time) * time;
  r.TimeMin = std::min(r.TimeMin, time);
  r.TimeMax = std::max(r.TimeMax, time);
  r.Service = service;
}

// The agent always runs threads: shared_ptr counts then use atomics for both sides.
void StartAThread() {
  // Joined at once, so the thread is gone before the timed loop and takes no time from it.
  std::thread([] {}).join();
}

void BM_StatTranxHit(benchmark::State& state) {
  StartAThread();
  StatTranx t;
  auto keys = Keys();
  std::vector<TxRecord> txs;
  for (int32_t k : keys) txs.push_back(Tx(k));
  // Untimed first pass that puts all N services in the table, so that every timed add finds its
  // row.
  for (auto& tx : txs) (void)t.AddTransaction(tx, 2, 5, [](bool) { return false; });
  for (auto _ : state) {
    for (auto& tx : txs)
      benchmark::DoNotOptimize(t.AddTransaction(tx, 2, 5, [](bool) { return false; }));
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdMapTranxHit(benchmark::State& state) {
  StartAThread();
  std::unordered_map<int32_t, TransactionRec> m;
  auto keys = Keys();
  std::vector<TxRecord> txs;
  for (int32_t k : keys) txs.push_back(Tx(k));
  for (auto& tx : txs) Count(m[tx.Service], tx);
  for (auto _ : state) {
    for (auto& tx : txs) {
      TransactionRec& s = m[tx.Service];
      Count(s, tx);
      // The baseline's counterpart of the 2 and 5 handed to AddTransaction.
      s.SqlFetch += 2;
      s.SqlFetchTime += 5;
      // Letting the address escape keeps the compiler from dropping updates whose results nobody
      // reads.
      benchmark::DoNotOptimize(&s);
    }
  }
  state.SetItemsProcessed(state.iterations() * N);
}

// N new services into an emptied table: every add makes a record.
void BM_StatTranxMiss(benchmark::State& state) {
  StartAThread();
  StatTranx t;
  auto keys = Keys();
  std::vector<TxRecord> txs;
  for (int32_t k : keys) txs.push_back(Tx(k));
  for (auto _ : state) {
    // Clearing is inside the timed loop, so its cost is spread over the N adds; the map baseline
    // pays for its own clear() in the same way.
    t.Clear();
    for (auto& tx : txs)
      benchmark::DoNotOptimize(t.AddTransaction(tx, 2, 5, [](bool) { return false; }));
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdMapTranxMiss(benchmark::State& state) {
  StartAThread();
  std::unordered_map<int32_t, TransactionRec> m;
  // Room for more than the N entries up front, so the timed inserts never rehash.
  m.reserve(5001);
  auto keys = Keys();
  std::vector<TxRecord> txs;
  for (int32_t k : keys) txs.push_back(Tx(k));
  for (auto _ : state) {
    m.clear();
    for (auto& tx : txs) {
      // The map was just cleared and the keys are distinct, so this inserts every time, and the
      // new record needs its Hash filled in.
      TransactionRec& s = m.try_emplace(tx.Service).first->second;
      s.Hash = tx.Service;
      Count(s, tx);
      benchmark::DoNotOptimize(&s);
    }
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_StatSqlHit(benchmark::State& state) {
  StartAThread();
  StatSql t;
  auto keys = Keys();
  for (int32_t k : keys) t.AddSqlTime(7, 3, k, 10, false);
  for (auto _ : state) {
    for (int32_t k : keys) t.AddSqlTime(7, 3, k, 10, false);
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdMapSqlHit(benchmark::State& state) {
  StartAThread();
  std::unordered_map<int64_t, SqlRec> m;
  auto keys = Keys();
  // Creates the N records before timing; the same PairKey calls in the loop then only look them
  // up.
  for (int32_t k : keys) SqlTime(m[PairKey(3, k)], 7, 10);
  for (auto _ : state) {
    for (int32_t k : keys) {
      SqlRec& r = m[PairKey(3, k)];
      SqlTime(r, 7, 10);
      benchmark::DoNotOptimize(&r);
    }
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_StatSqlMiss(benchmark::State& state) {
  StartAThread();
  StatSql t;
  auto keys = Keys();
  for (auto _ : state) {
    t.Clear();
    for (int32_t k : keys) t.AddSqlTime(7, 3, k, 10, false);
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdMapSqlMiss(benchmark::State& state) {
  StartAThread();
  std::unordered_map<int64_t, SqlRec> m;
  auto keys = Keys();
  for (auto _ : state) {
    m.clear();
    for (int32_t k : keys) {
      SqlRec& r = m.try_emplace(PairKey(3, k)).first->second;
      r.SetDbcSql(3, k);
      // SqlTime takes a plain minimum with no special case for 0, so a new record starts at the
      // largest value and the first time, 10, replaces it.
      r.TimeMin = INT32_MAX;
      SqlTime(r, 7, 10);
      benchmark::DoNotOptimize(&r);
    }
  }
  state.SetItemsProcessed(state.iterations() * N);
}

// Each table benchmark is registered just before its map baseline, so the pairs to compare stand
// together in the report.
BENCHMARK(BM_StatTranxHit);
BENCHMARK(BM_StdMapTranxHit);
BENCHMARK(BM_StatTranxMiss);
BENCHMARK(BM_StdMapTranxMiss);
BENCHMARK(BM_StatSqlHit);
BENCHMARK(BM_StdMapSqlHit);
BENCHMARK(BM_StatSqlMiss);
BENCHMARK(BM_StdMapSqlMiss);

}  // namespace

BENCHMARK_MAIN();
