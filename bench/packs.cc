// Parameter packs and zip envelopes written and read, each beside a baseline on the same bytes:
// memcpy for the parameter pack, gzip alone for the envelope.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/ZipPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/compressutil/compressutil.h"

namespace {

namespace pack = korvex::baselib::lang::pack;
namespace compressutil = korvex::baselib::util::compressutil;

// A boot-information-like parameter pack: ten texts and decimals.
std::unique_ptr<pack::ParamPack> Param() {
  auto p = std::make_unique<pack::ParamPack>();
  p->Pcode = 300;
  p->Oid = 123456789;
  p->Okind = 7;
  p->Time = 1765650000000;
  p->Id = 17;
  p->Request = 981723;
  p->PutString("korvex.agent_version", "2.4.1");
  p->PutString("korvex.agent_buildno", "20261213");
  p->PutString("os.name", "Linux");
  p->PutString("os.arch", "amd64");
  p->PutString("host.name", "app-server-01.example.internal");
  p->PutString("java.home", "/usr/lib/jvm/java-17-openjdk-amd64");
  p->PutLong("pid", 48213);
  p->PutLong("memory.total", 17179869184);
  p->PutLong("cpu.count", 8);
  p->PutLong("start.time", 1765649000000);
  return p;
}

// 100 log-sink packs of realistic log lines, each already written once (tag hash computed).
std::vector<std::unique_ptr<pack::Pack>> LogPacks() {
  std::vector<std::unique_ptr<pack::Pack>> packs;
  for (int i = 0; i < 100; i++) {
    auto p = pack::NewLogSinkPack();
    p->Time = 1765650000000 + i;
    p->Category = "catalina.out";
    p->Tags.PutString("file", "/var/log/tomcat/catalina.out");
    p->Tags.PutString("host", "app-server-01");
    p->Line = 1048576 + i * 120;
    p->Content = "2026-12-13 19:40:0" + std::to_string(i % 10) + " INFO  [http-nio-8080-exec-" +
                 std::to_string(i % 16) + "] o.a.c.c.C.[Tomcat].[localhost] request " +
                 std::to_string(i) + " completed in 12 ms";
    (void)pack::ToBytesPack(*p);
    packs.push_back(std::move(p));
  }
  return packs;
}

void BM_ParamPackWrite(benchmark::State& state) {
  auto p = Param();
  int64_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out = pack::ToBytesPack(*p);
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ParamPackWrite);

void BM_ParamPackRead(benchmark::State& state) {
  const std::vector<uint8_t> bytes = pack::ToBytesPack(*Param());
  for (auto _ : state) {
    std::unique_ptr<pack::Pack> p = pack::ToPack(bytes);
    benchmark::DoNotOptimize(p.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParamPackRead);

// Baseline: the pack's bytes copied into a fresh buffer, as the least a write or read costs.
void BM_ParamPackBytesMemcpy(benchmark::State& state) {
  const std::vector<uint8_t> bytes = pack::ToBytesPack(*Param());
  for (auto _ : state) {
    std::vector<uint8_t> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParamPackBytesMemcpy);

// Envelope of 100 packs built and compressed, then written, as a batching thread does.
void BM_ZipPackBuild(benchmark::State& state) {
  const auto packs = LogPacks();
  int64_t plain = 0;
  for (auto _ : state) {
    pack::ZipPack z;
    z.SetRecords(packs);
    plain += static_cast<int64_t>(z.Records.size());
    z.Compress(100);
    std::vector<uint8_t> out = pack::ToBytesPack(z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(plain);
}
BENCHMARK(BM_ZipPackBuild);

// The record bytes alone: 100 packs written back to back.
void BM_ZipPackSetRecords(benchmark::State& state) {
  const auto packs = LogPacks();
  int64_t plain = 0;
  for (auto _ : state) {
    pack::ZipPack z;
    z.SetRecords(packs);
    plain += static_cast<int64_t>(z.Records.size());
    benchmark::DoNotOptimize(z.Records.data());
  }
  state.SetBytesProcessed(plain);
}
BENCHMARK(BM_ZipPackSetRecords);

// Baseline: gzip alone of the same record bytes.
void BM_ZipPackBuildGzipOnly(benchmark::State& state) {
  const std::vector<uint8_t> records = pack::ZipPack().SetRecords(LogPacks()).Records;
  for (auto _ : state) {
    auto z = compressutil::DoZip(records);
    benchmark::DoNotOptimize(z->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_ZipPackBuildGzipOnly);

// The envelope decoded, gunzipped and its 100 packs decoded.
void BM_ZipPackRead(benchmark::State& state) {
  pack::ZipPack z;
  z.SetRecords(LogPacks());
  const size_t plain = z.Records.size();
  z.Compress(100);
  const std::vector<uint8_t> bytes = pack::ToBytesPack(z);
  for (auto _ : state) {
    std::unique_ptr<pack::Pack> p = pack::ToPack(bytes);
    auto recs = static_cast<pack::ZipPack&>(*p).GetRecords();
    benchmark::DoNotOptimize(recs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain));
}
BENCHMARK(BM_ZipPackRead);

// Baseline: gunzip alone of the same compressed records.
void BM_ZipPackReadGunzipOnly(benchmark::State& state) {
  pack::ZipPack z;
  z.SetRecords(LogPacks());
  const size_t plain = z.Records.size();
  z.Compress(100);
  for (auto _ : state) {
    auto out = compressutil::UnZip(z.Records);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain));
}
BENCHMARK(BM_ZipPackReadGunzipOnly);

}  // namespace

BENCHMARK_MAIN();
