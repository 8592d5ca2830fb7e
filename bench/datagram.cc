// A datagram of five packs (start, SQL, HTTP call, method, end) as a probe sends it: split into
// frames and every pack read, processed and returned to its pool, beside a memcpy of its bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "baselib/lang/pack/udp/FrameWalk.h"
#include "baselib/lang/pack/udp/udp.h"
#include "test/support/ProbeSimulator.h"

namespace {

namespace udp = korvex::baselib::lang::pack::udp;
using korvex::test::support::ProbeSimulator;

std::vector<uint8_t> Datagram() {
  ProbeSimulator sim({udp::UDP_PACK_VERSION, 3, ProbeSimulator::Mode::kOneDatagram});
  return sim.Transaction(1234567).at(0);
}

void BM_DatagramSplitAndRead(benchmark::State& state) {
  const std::vector<uint8_t> d = Datagram();
  for (auto _ : state) {
    udp::FrameWalk walk(d);
    udp::Frame f;
    while (walk.Next(f)) {
      std::unique_ptr<udp::UdpPack> p = udp::ToPack(f.Type, f.Version, f.Body);
      benchmark::DoNotOptimize(p.get());
      udp::ClosePack(std::move(p));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 5));
  state.counters["datagram_bytes"] = static_cast<double>(d.size());
}
BENCHMARK(BM_DatagramSplitAndRead);

// The same walk without reading the bodies: the cost of the frames alone.
void BM_DatagramSplitOnly(benchmark::State& state) {
  const std::vector<uint8_t> d = Datagram();
  for (auto _ : state) {
    udp::FrameWalk walk(d);
    udp::Frame f;
    while (walk.Next(f)) benchmark::DoNotOptimize(f.Txid());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_DatagramSplitOnly);

void BM_DatagramMemcpy(benchmark::State& state) {
  const std::vector<uint8_t> d = Datagram();
  std::vector<uint8_t> copy(d.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), d.data(), d.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_DatagramMemcpy);

}  // namespace

BENCHMARK_MAIN();
