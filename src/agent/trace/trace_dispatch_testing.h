#pragma once

// Helpers of the dispatcher, worker and tracing-interface tests.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "agent/counter/meter/meter.h"
#include "agent/stat/stat.h"
#include "agent/trace/TraceContext.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxStartEndPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "lang/conf/conf.h"
#include "test/support/ConfigFixture.h"
#include "test/support/RecordingSink.h"

namespace korvex::agent::trace::tracetest {

namespace udp = korvex::baselib::lang::pack::udp;

// A fresh configuration, an empty running table, profile queue and statistics, and the tracer
// sending into sink_.
class DispatchFixture : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    Conf("");
    SetTraceSink(&sink_);
    Reset();
  }
  void TearDown() override {
    Reset();
    SetTraceSink(nullptr);
    ConfigFixture::TearDown();
  }
  void Reset() {
    GetTraceContextManager().Clear();
    GetProfileQueue().Clear();
    korvex::agent::stat::GetInstanceStatTranx().Clear();
    korvex::agent::stat::GetInstanceStatTranxStatus().Clear();
    korvex::agent::counter::meter::GetInstanceMeterStatus().Clear();
  }
  // The observers run here too: when another thread made the record, its reload may still be
  // on the way to them (the statistics bounds) as the test goes on.
  void Conf(const char* text, int type = 3) {
    Load(text, type);
    korvex::lang::conf::RunConfObserver();
  }

  static void Start(int64_t txid, const std::string& host, const std::string& uri,
                    const std::string& method = "GET", const std::string& ip = "10.0.0.1",
                    int64_t time = 1000, int64_t cpu = 0, int64_t mem = 0) {
    udp::UdpTxStartPack p;
    p.Txid = txid;
    p.Time = time;
    p.Cpu = cpu;
    p.Mem = mem;
    p.Host = host;
    p.Uri = uri;
    p.HttpMethod = method;
    p.Ipaddr = ip;
    p.Process();
    TxPut(p);
  }
  static void End(int64_t txid, int64_t time = 1100, int64_t cpu = 0, int64_t mem = 0) {
    udp::UdpTxEndPack p;
    p.Txid = txid;
    p.Time = time;
    p.Cpu = cpu;
    p.Mem = mem;
    p.Process();
    TxPut(p);
  }
  // The next ended transaction on the profile queue, or null.
  static std::shared_ptr<TraceContext> Ended() { return GetProfileQueue().GetNoWait(); }

  korvex::test::support::RecordingSink sink_;
};

}  // namespace korvex::agent::trace::tracetest
