// One transaction on the trace road: the start, five SQL steps, three HTTP calls and the end
// through the dispatcher, then one profile worker step (record, statistics tables, sampling and,
// when sampled, the profile pack with its steps), beside the baseline of building and writing the
// same profile pack alone. Arg 1: the profile is sent (600 ms, above the base time); arg 0: it is
// not (100 ms), so no steps are serialised.
#include "agent/trace/trace.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "agent/config/config.h"
#include "agent/data/PackSink.h"
#include "agent/trace/ProfileSender.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxHttpcPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "baselib/lang/step/HttpcStepX.h"
#include "baselib/lang/step/SqlStepX.h"
#include "baselib/util/envutil/envutil.h"

namespace {

namespace trace = korvex::agent::trace;
namespace pack = korvex::baselib::lang::pack;
namespace udp = korvex::baselib::lang::pack::udp;
namespace step = korvex::baselib::lang::step;
using korvex::agent::data::PackPtr;

constexpr int kSql = 5;
constexpr int kHttpc = 3;
const char kStatement[] = "select id, name, price from product where id = 42 and shop = 'main'";

// Keeps nothing: what the road costs up to the send pipeline.
class NullSink final : public korvex::agent::data::PackSink {
 public:
  bool SendFlush(PackPtr, bool) override { return true; }
  void SendProfile(PackPtr p) override { benchmark::DoNotOptimize(p.get()); }
  void SendHideFlush(PackPtr, bool) override {}
  void SendEvent(std::shared_ptr<pack::EventPack>) override {}
  void SendZip(PackPtr) override {}
  void AddZip(PackPtr) override {}
  void SendText(uint8_t, std::string_view) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool AddHashText(uint8_t, int32_t, std::string) override { return true; }
};

NullSink& Sink() {
  static auto* sink = [] {
    // A home of its own: profiles go to the sink, not the profile zip thread.
    char dir[] = "/tmp/kx-bench-trace-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    std::ofstream(std::filesystem::path(dir) / "korvex.conf") << "profile_zip_enabled=false\n";
    korvex::baselib::util::envutil::Set("KORVEX_HOME", dir);
    (void)korvex::agent::config::GetConfig();
    auto* s = new NullSink;
    trace::SetTraceSink(s);
    (void)trace::GetProfileQueue();
    return s;
  }();
  return *sink;
}

void OneTransaction(int64_t txid, int32_t elapsed) {
  udp::UdpTxStartPack start;
  start.Txid = txid;
  start.Time = 1000;
  start.Host = "shop:8080";
  start.Uri = "/product/view?id=42";
  start.HttpMethod = "GET";
  start.Ipaddr = "10.0.0.7";
  start.Process();
  trace::TxPut(start);
  for (int i = 0; i < kSql; i++) {
    udp::UdpTxSqlPack sql;
    sql.Txid = txid;
    sql.Time = 1010 + i;
    sql.Elapsed = 3;
    sql.Dbc = "mysql://db:3306/shop";
    sql.Sql = kStatement;
    sql.Process();
    trace::TxPut(sql);
  }
  for (int i = 0; i < kHttpc; i++) {
    udp::UdpTxHttpcPack httpc;
    httpc.Txid = txid;
    httpc.Time = 1050 + i;
    httpc.Elapsed = 7;
    httpc.Url = "http://stock:81/api/v1/items/42";
    httpc.Process();
    trace::TxPut(httpc);
  }
  udp::UdpTxEndPack end;
  end.Txid = txid;
  end.Time = 1000 + elapsed;
  end.Process();
  trace::TxPut(end);
}

void BM_TransactionRoad(benchmark::State& state) {
  NullSink& sink = Sink();
  const int32_t elapsed = state.range(0) != 0 ? 600 : 100;
  int64_t txid = 1;
  for (auto _ : state) {
    OneTransaction(txid++, elapsed);
    benchmark::DoNotOptimize(trace::ProcessProfileQueue(0, sink));
  }
}
BENCHMARK(BM_TransactionRoad)->Arg(1)->Arg(0);

// The baseline: the profile pack of the same eight steps made and written, nothing else.
void BM_ProfilePackAlone(benchmark::State& state) {
  for (auto _ : state) {
    trace::StepList steps;
    for (int i = 0; i < kSql; i++) {
      auto st = std::make_shared<step::SqlStepX>();
      st->Index = i;
      st->StartTime = 10 + i;
      st->Hash = 0x1234567;
      st->Dbc = 0x7654321;
      st->Elapsed = 3;
      steps.push_back(st);
    }
    for (int i = 0; i < kHttpc; i++) {
      auto st = std::make_shared<step::HttpcStepX>();
      st->Index = kSql + i;
      st->StartTime = 50 + i;
      st->Url = 0x2345678;
      st->Elapsed = 7;
      steps.push_back(st);
    }
    pack::ProfilePack p;
    p.Transaction.Txid = 1;
    p.Transaction.Elapsed = 600;
    p.SetProfile(steps);
    benchmark::DoNotOptimize(pack::ToBytesPack(p));
  }
}
BENCHMARK(BM_ProfilePackAlone);

}  // namespace

BENCHMARK_MAIN();
