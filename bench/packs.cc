// Parameter, profile, counter and general statistics packs and zip envelopes written and read, each
// beside a baseline on the same bytes: memcpy for the packs, gzip alone for the envelope.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baselib/io/DataOutputX.h"
#include "baselib/lang/PKIND.h"
#include "baselib/lang/POID.h"
#include "baselib/lang/pack/CounterPack1.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/StatGeneralPack.h"
#include "baselib/lang/pack/ZipPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/step/DBCStep.h"
#include "baselib/lang/step/HttpcStepX.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/lang/step/MethodStepX.h"
#include "baselib/lang/step/SqlStepX.h"
#include "baselib/util/compressutil/compressutil.h"
#include "baselib/util/list/IntList.h"
#include "baselib/util/list/LongList.h"
#include "baselib/util/list/StringList.h"

namespace {

namespace pack = korvex::baselib::lang::pack;
namespace compressutil = korvex::baselib::util::compressutil;
namespace step = korvex::baselib::lang::step;
namespace lang = korvex::baselib::lang;
namespace list = korvex::baselib::util::list;

// Baseline: the bytes copied into a fresh buffer, as the least a write or read costs.
void MemcpyOf(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  state.counters["pack_bytes"] = static_cast<double>(bytes.size());
  for (auto _ : state) {
    std::vector<uint8_t> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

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

// A web transaction's 100 steps: per ten, a connection, four SQL statements with parameters, two
// HTTP calls, two methods and a message, with short call stacks.
std::vector<std::unique_ptr<step::Step>> Steps() {
  std::vector<std::unique_ptr<step::Step>> steps;
  const std::vector<int32_t> stack = {-1923847, 2938471, 118273, -99182, 771623};
  for (int i = 0; i < 100; i++) {
    std::unique_ptr<step::AbstractStep> s;
    switch (i % 10) {
      case 0: {
        auto d = std::make_unique<step::DBCStep>();
        d->Hash = -2093847561;
        d->Elapsed = 3;
        s = std::move(d);
        break;
      }
      case 1:
      case 2:
      case 3:
      case 4: {
        auto q = std::make_unique<step::SqlStepX>();
        q->Xtype = step::SQL_XTYPE_PREPARED + step::SQL_XTYPE_METHOD_QUERY;
        q->Hash = 1029384756 + i;
        q->Elapsed = 12;
        q->Dbc = -2093847561;
        q->P1 = std::vector<uint8_t>(24, 0x41);
        q->StartCpu = 1200 + i;
        q->StartMem = 52428800 + i * 1024;
        q->Stack = stack;
        s = std::move(q);
        break;
      }
      case 5:
      case 6: {
        auto h = std::make_unique<step::HttpcStepX>();
        h->Version = step::HTTPC_STEP_DEFAULT_VERSION;
        h->Url = 384756102;
        h->Host = -12983746;
        h->Port = 8080;
        h->Elapsed = 45;
        h->Status = 200;
        h->StartCpu = 1300 + i;
        h->StartMem = 52428800;
        h->Stack = stack;
        h->StepId = 1765650000000123 + i;
        h->Driver = "curl";
        h->OriginUrl = "http://inventory.internal:8080/api/v1/items/12345";
        s = std::move(h);
        break;
      }
      case 7:
      case 8: {
        auto m = std::make_unique<step::MethodStepX>();
        m->Hash = 56473829 + i;
        m->Elapsed = 2;
        m->StartCpu = 1400;
        m->StartMem = 1048576;
        m->Stack = stack;
        s = std::move(m);
        break;
      }
      default: {
        auto m = std::make_unique<step::MessageStep>();
        m->Hash = 918273645;
        m->Time = 1;
        m->Desc = "cache miss: product:12345";
        s = std::move(m);
        break;
      }
    }
    s->Parent = i == 0 ? -1 : i - 1;
    s->Index = i;
    s->StartTime = 3 * i;
    steps.push_back(std::move(s));
  }
  return steps;
}

// The record a profile worker fills for one finished web transaction.
void FillTransaction(pack::ProfilePack& p) {
  p.Pcode = 300;
  p.Oid = 123456789;
  p.Time = 1765650000000;
  auto& t = p.Transaction;
  t.Txid = 8273645192837465;
  t.EndTime = 1765650000000;
  t.Service = 1928374650;
  t.Elapsed = 320;
  t.CpuTime = 40;
  t.Malloc = 2097152;
  t.SqlCount = 40;
  t.SqlTime = 480;
  t.HttpcCount = 20;
  t.HttpcTime = 900;
  t.IpAddr = 0x0A000005;
  t.WClientId = 918273645;
  t.UserAgent = -1827364;
  t.Status = 200;
  t.HttpMethod = 1;
  t.Domain = 77777;
  t.Fields = korvex::baselib::lang::value::NewMapValue();
  t.Fields->PutString("tenant", "acme");
  t.Oid = 123456789;
  t.Uuid = "1c9d6e0a-3f1b-4a7c-9d2e-5b8f0a1c2d3e";
  t.Apdex = 1;
  t.MethodCount = 20;
  t.MethodTime = 40;
  t.TxName = "GET /api/v1/orders";
}

// A new profile pack given its record and 100 steps, then written, as a profile worker does per
// transaction.
void BM_ProfilePackWrite(benchmark::State& state) {
  const auto steps = Steps();
  pack::ProfilePack filled;
  FillTransaction(filled);
  int64_t bytes = 0;
  for (auto _ : state) {
    pack::ProfilePack p;
    p.Transaction = filled.Transaction;
    p.SetProfile(steps);
    std::vector<uint8_t> out = pack::ToBytesPack(p);
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ProfilePackWrite);

void BM_ProfilePackRead(benchmark::State& state) {
  pack::ProfilePack src;
  FillTransaction(src);
  src.SetProfile(Steps());
  const std::vector<uint8_t> bytes = pack::ToBytesPack(src);
  for (auto _ : state) {
    std::unique_ptr<pack::Pack> p = pack::ToPack(bytes);
    benchmark::DoNotOptimize(p.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ProfilePackRead);

// Baseline: the profile pack's bytes copied into a fresh buffer.
void BM_ProfilePackBytesMemcpy(benchmark::State& state) {
  pack::ProfilePack src;
  FillTransaction(src);
  src.SetProfile(Steps());
  MemcpyOf(state, pack::ToBytesPack(src));
}
BENCHMARK(BM_ProfilePackBytesMemcpy);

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
  MemcpyOf(state, pack::ToBytesPack(*Param()));
}
BENCHMARK(BM_ParamPackBytesMemcpy);

// A pack as the send road makes it: a 256 B text and a number put, written once and dropped.
std::shared_ptr<pack::ParamPack> SmallParam() {
  auto p = std::make_shared<pack::ParamPack>();
  p->PutString("body", std::string(256, 'x'));
  p->PutLong("n", 1);
  return p;
}

void BM_ParamPackSmallMakeWriteDrop(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint8_t> out = pack::ToBytesPack(*SmallParam());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ParamPackSmallMakeWriteDrop);

// Baseline: that pack's bytes copied into a fresh buffer.
void BM_ParamPackSmallBytesMemcpy(benchmark::State& state) {
  MemcpyOf(state, pack::ToBytesPack(*SmallParam()));
}
BENCHMARK(BM_ParamPackSmallBytesMemcpy);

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

// A counter pack as a busy agent's cycle fills it: every figure, 20 caller agents, 10 databases,
// 10 call targets, 5 caller projects and kinds.
std::unique_ptr<pack::CounterPack1> Counter() {
  auto p = pack::NewCounterPack1();
  p->Pcode = 300;
  p->Oid = 123456789;
  p->Time = 1765650000000;
  p->Version = 4;
  p->Duration = 5;
  p->ServiceCount = 18234;
  p->ServiceError = 12;
  p->ServiceTime = 9123456;
  p->SqlCount = 80211;
  p->SqlTime = 512345;
  p->HttpcCount = 4021;
  p->Cpu = 37.5f;
  p->Mem = 61.25f;
  p->CpuCores = 8;
  p->Starttime = 1765649000000;
  p->ActSvcSlice = {12, 3, 1};
  p->ActiveStat = {4, 6, 2, 1, 0};
  p->Netstat = std::make_unique<pack::NETSTAT>(pack::NETSTAT{120, 3, 40, 2});
  p->TxcallerOidMeter = std::make_unique<pack::TxMeterMap>();
  for (int i = 0; i < 20; i++) {
    auto m = std::make_shared<pack::TxMeter>();
    m->Time = 100000 + i;
    m->Count = 900 + i;
    m->Error = i % 3;
    m->Actx = i % 5;
    (void)p->TxcallerOidMeter->Put(1000003 * i, m);
  }
  p->SqlMeter = std::make_unique<pack::SqlMeterMap>();
  p->HttpcMeter = std::make_unique<pack::HttpcMeterMap>();
  for (int i = 0; i < 10; i++) {
    auto s = std::make_shared<pack::SqlMeter>();
    s->Time = 50000 + i;
    s->Count = 8000 + i;
    s->FetchCount = 120000;
    (void)p->SqlMeter->Put(7000001 * i, s);
    auto h = std::make_shared<pack::HttpcMeter>();
    h->Time = 3000 + i;
    h->Count = 400 + i;
    (void)p->HttpcMeter->Put(9000001 * i, h);
  }
  p->TxcallerGroupMeter = std::make_unique<pack::TxMeterKeyMap>();
  p->TxcallerPOidMeter = std::make_unique<pack::TxMeterKeyMap>();
  for (int i = 0; i < 5; i++) {
    (void)p->TxcallerGroupMeter->Put(lang::NewPKIND(300 + i, 77 * i),
                                     std::make_shared<pack::TxMeter>());
    (void)p->TxcallerPOidMeter->Put(lang::NewPOID(300 + i, 55 * i),
                                    std::make_shared<pack::TxMeter>());
  }
  return p;
}

void BM_CounterPackWrite(benchmark::State& state) {
  auto p = Counter();
  int64_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out = pack::ToBytesPack(*p);
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CounterPackWrite);

void BM_CounterPackBytesMemcpy(benchmark::State& state) {
  MemcpyOf(state, pack::ToBytesPack(*Counter()));
}
BENCHMARK(BM_CounterPackBytesMemcpy);

constexpr int kGeneralRows = 10000;

// The columns of a per-client-and-URL table of 10000 rows: address, URL, count, error, time.
std::vector<std::pair<std::string, std::shared_ptr<list::AnyList>>> GeneralColumns() {
  auto ip = std::make_shared<list::IntList>();
  auto url = std::make_shared<list::StringList>();
  auto count = std::make_shared<list::IntList>();
  auto error = std::make_shared<list::IntList>();
  auto time = std::make_shared<list::LongList>();
  for (int i = 0; i < kGeneralRows; i++) {
    ip->AddInt(0x0A000000 + i);
    url->AddString("/api/v1/orders/" + std::to_string(i % 500) + "/items");
    count->AddInt(1 + i % 97);
    error->AddInt(i % 13 == 0 ? 1 : 0);
    time->AddLong(1000LL * (1 + i % 997));
  }
  return {{"ip", ip}, {"url", url}, {"count", count}, {"error", error}, {"time", time}};
}

std::unique_ptr<pack::StatGeneralPack> General(
    const std::vector<std::pair<std::string, std::shared_ptr<list::AnyList>>>& columns) {
  auto p = pack::NewStatGeneralPackType(pack::PACK_STAT_GENERAL);
  p->Pcode = 300;
  p->Oid = 123456789;
  p->Time = 1765650000000;
  p->Id = "remote_ip_url";
  for (const auto& [name, column] : columns) p->Put(name, column);
  return p;
}

// A new pack given the columns, then encoded and written, as a statistics table does at the end
// of its period.
void BM_StatGeneralPackWrite(benchmark::State& state) {
  const auto columns = GeneralColumns();
  int64_t bytes = 0;
  for (auto _ : state) {
    auto p = General(columns);
    std::vector<uint8_t> out = pack::ToBytesPack(*p);
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StatGeneralPackWrite);

// Read and written again unchanged, as a zip batch or a resend does: the table is never decoded.
void BM_StatGeneralPackReadWrite(benchmark::State& state) {
  const std::vector<uint8_t> bytes = pack::ToBytesPack(*General(GeneralColumns()));
  for (auto _ : state) {
    std::unique_ptr<pack::Pack> p = pack::ToPack(bytes);
    std::vector<uint8_t> out = pack::ToBytesPack(*p);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StatGeneralPackReadWrite);

void BM_StatGeneralPackBytesMemcpy(benchmark::State& state) {
  MemcpyOf(state, pack::ToBytesPack(*General(GeneralColumns())));
}
BENCHMARK(BM_StatGeneralPackBytesMemcpy);

}  // namespace

int main(int argc, char** argv) {
  // The agent always runs threads; libstdc++ counts shared_ptr references without atomics in a
  // process that never started one, which would flatter the packs' reads and drops.
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
