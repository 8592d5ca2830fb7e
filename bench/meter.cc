// The service meter's Add, run at every transaction end, beside the same sums made on a plain
// struct under one mutex. The difference is the price of the configuration snapshot, the apdex
// classes and the caller table lookup.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>

#include "agent/config/config.h"
#include "agent/counter/meter/MeterService.h"
#include "baselib/lang/pack/HitMapPack1.h"

namespace {

namespace meter = korvex::agent::counter::meter;
using korvex::baselib::lang::service::TxRecord;

constexpr int64_t kOwn = 1;

TxRecord Tx(int i) {
  TxRecord tx;
  tx.Elapsed = (i * 37) % 9000;
  tx.SqlTime = 3;
  tx.ErrorLevel = (i % 50 == 0) ? 20 : 0;
  return tx;
}

// Arg 1: ten callers of the agent's own project, as multi-server tracing gives them; arg 0: no
// caller object.
void BM_MeterServiceAdd(benchmark::State& state) {
  (void)korvex::agent::config::GetConfig();
  const bool callers = state.range(0) != 0;
  meter::MeterService m;
  int i = 0;
  for (auto _ : state) {
    TxRecord tx = Tx(i);
    m.Add(tx, kOwn, 3, callers ? i % 10 + 1 : 0, kOwn);
    ++i;
  }
  benchmark::DoNotOptimize(m.GetAndResetBucket());
}
BENCHMARK(BM_MeterServiceAdd)->Arg(1)->Arg(0);

struct PlainBucket {
  int32_t Count = 0, Error = 0;
  int64_t Timesum = 0, SqlSum = 0, TimeSqrSum = 0;
  korvex::baselib::lang::pack::HitMapPack1 Hitmap;
};

// The baseline: the bucket's sums and hit map under one mutex, nothing else.
void BM_PlainStructUnderMutex(benchmark::State& state) {
  std::mutex mu;
  PlainBucket b;
  int i = 0;
  for (auto _ : state) {
    TxRecord tx = Tx(i);
    {
      std::lock_guard lock(mu);
      b.Count++;
      b.Timesum += tx.Elapsed;
      b.SqlSum += tx.SqlTime;
      b.TimeSqrSum += int64_t{tx.Elapsed} * tx.Elapsed;
      if (tx.ErrorLevel >= 20) b.Error++;
      b.Hitmap.Add(tx.Elapsed, tx.ErrorLevel >= 20);
    }
    ++i;
  }
  benchmark::DoNotOptimize(b);
}
BENCHMARK(BM_PlainStructUnderMutex);

}  // namespace

BENCHMARK_MAIN();
