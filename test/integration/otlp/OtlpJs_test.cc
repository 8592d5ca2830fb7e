// The OpenTelemetry JavaScript SDK on the machine's Node.js exports to the receiver; what the
// agent makes of it arrives at the stand-in collector over a real session.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/data/data.h"
#include "agent/trace/trace.h"
#include "baselib/io/DataInputX.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/ZemtraHelpPack.h"
#include "baselib/lang/pack/ZemtraPack.h"
#include "baselib/lang/step/step_testing.h"
#include "baselib/util/hash/hash.h"
#include "extension/otlp/OTLPGrpcServer.h"
#include "extension/otlp/otlp.h"
#include "net/TcpSession.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "test/integration/session/SessionFixture.h"
#include "test/support/Resident.h"
#include "test/support/StandInCollector.h"
#include "test/support/TestLogHome.h"
#include "test/support/Wait.h"

namespace korvex::test::integration {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace otlp = korvex::extension::otlp;
using support::ReceivedFrame;
using support::Resident;
using support::StandInCollector;
using support::StandInOptions;

constexpr auto kWait = std::chrono::seconds(20);

// Runs a client script against the port, with further arguments; its output (JSON), or "" on
// failure.
std::string RunClient(int32_t port, const char* script = "client.js",
                      const std::string& args = "") {
  const std::string cmd = "cd '" KX_OTLP_JS_DIR "' && node " + std::string(script) + " " +
                          std::to_string(port) + " " + args;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char buf[256];
  while (::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  return ::pclose(f) == 0 ? out : "";
}

std::string JsonField(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 4;
  return json.substr(from, json.find('"', from) - from);
}

int64_t JsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stoll(json.substr(at + key.size() + 3));
}

class OtlpJsTest : public SessionFixture {
 protected:
  void SetUp() override {
    korvex::test::support::UseProgramLogHome();
    SessionFixture::SetUp();
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    SessionFixture::TearDown();
    collector_.reset();
  }

  // The stand-in collector, a session of the agent to it with the receiver's lines added to the
  // configuration, and the receiver on a free port. With countLogs the collector counts the
  // OTLP log records it receives in logs_ instead of keeping what it receives.
  void StartAll(const std::string& conf, bool countLogs = false, const char* appType = nullptr) {
    StandInOptions o;
    o.pcode = 4711;
    o.master_key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                    0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    if (countLogs) {
      o.keep_received = false;
      o.on_received = [this](const ReceivedFrame& f) {
        if (auto l = std::dynamic_pointer_cast<pack::LogSinkPack>(f.pack);
            l != nullptr && l->Category == "otel_log") {
          logs_.fetch_add(1);
        }
      };
    }
    collector_ = std::make_unique<StandInCollector>(o);
    ASSERT_TRUE(collector_->Start());
    Configure(collector_->AccessKey(), collector_->Address(), collector_->Port(), 128,
              "encrypt_level=2\nmax_wait_time=100\n" + conf);
    if (appType != nullptr) SetEnv("KORVEX_APP_TYPE", appType);
    auto started = std::async(std::launch::async, [] { net::StartNet(); });
    ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(net::GetTcpSession().isOpen());
    server_ = otlp::NewOTLPGrpcServer({otlp::WithServerPort(0), otlp::WithGzip(true)});
    server_->Start();
    ASSERT_NE(server_->BoundPort(), 0);
  }

  // Waits until want log records arrived or kWait passed. Packs that the send pipeline holds
  // until a flush: a flushed pack now and then pushes them.
  void AwaitLogs(int64_t want) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (logs_.load() < want && std::chrono::steady_clock::now() < deadline) {
      agent::data::SendFlush(std::make_shared<TestPack>(), true);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::unique_ptr<StandInCollector> collector_;
  std::shared_ptr<otlp::OTLPGrpcServer> server_;
  std::atomic<int64_t> logs_{0};
};

TEST_F(OtlpJsTest, MetricsAndLogsFromTheJavaScriptSdkReachTheCollector) {
  ASSERT_NO_FATAL_FAILURE(
      StartAll("otel_grpc_server_enabled=true\notel_metric_server_enabled=true\n"
               "otel_log_server_enabled=true\n"));
  const std::string ids = RunClient(server_->BoundPort());
  ASSERT_FALSE(ids.empty()) << "node client.js failed: run scripts/install-deps";
  const std::string trace_id = JsonField(ids, "traceId");
  const std::string span_id = JsonField(ids, "spanId");
  ASSERT_EQ(trace_id.size(), 32u);
  ASSERT_EQ(span_id.size(), 16u);

  std::vector<std::string> order;  // the open-metric pack types, in arrival order
  std::vector<pack::open::Zemtra> samples;
  std::shared_ptr<pack::LogSinkPack> log;
  bool log_in_zip = false;
  // Packs that the send pipeline holds until a flush: a flushed pack now and then pushes them.
  auto received = [&](const std::vector<ReceivedFrame>& frames) {
    order.clear();
    samples.clear();
    log = nullptr;
    for (const auto& f : frames) {
      if (auto h = std::dynamic_pointer_cast<pack::ZemtraHelpPack>(f.pack)) {
        if (!h->GetRecords().empty()) order.push_back("help");
      } else if (auto z = std::dynamic_pointer_cast<pack::ZemtraPack>(f.pack)) {
        if (z->GetRecords().empty()) continue;
        order.push_back("samples");
        samples.insert(samples.end(), z->GetRecords().begin(), z->GetRecords().end());
      } else if (auto l = std::dynamic_pointer_cast<pack::LogSinkPack>(f.pack)) {
        if (l->Category == "otel_log") {
          log = l;
          log_in_zip = f.in_zip;
        }
      }
    }
    return order.size() >= 2 && log != nullptr;
  };
  bool arrived = false;
  for (int round = 0; round < 100 && !arrived; round++) {
    agent::data::SendFlush(std::make_shared<TestPack>(), true);
    arrived = collector_->WaitFor(received, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(arrived) << "open-metric packs " << order.size() << ", log " << (log != nullptr)
                       << ", frames " << collector_->Received().size() << ", requests "
                       << otlp::GetOTLPManager().MetricRequests << "/"
                       << otlp::GetOTLPManager().LogRequests << " ids " << ids;

  EXPECT_EQ(order[0], "help");
  EXPECT_EQ(order[1], "samples");
  auto find = [&](const std::string& metric, const std::string& le) -> const pack::open::Zemtra* {
    for (const auto& z : samples) {
      if (z.Metric != metric) continue;
      if (le.empty()) return &z;
      for (const auto& l : z.label) {
        if (l.Key == "le" && l.Value == le) return &z;
      }
    }
    return nullptr;
  };
  const auto* gauge = find("js_gauge", "");
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(gauge->val, 42.0);
  ASSERT_GE(gauge->label.size(), 3u);
  EXPECT_EQ(gauge->label[0].String(), "k=v");
  EXPECT_EQ(gauge->label[gauge->label.size() - 2].Key, "oname");
  EXPECT_EQ(gauge->label.back().Key, "hostname");
  EXPECT_EQ(gauge->timestamp % 1000, 0);

  const auto* count = find("js_hist_count", "");
  const auto* inf = find("js_hist_bucket", "+Inf");
  const auto* le10 = find("js_hist_bucket", "10");
  const auto* le20 = find("js_hist_bucket", "20");
  ASSERT_TRUE(count && inf && le10 && le20);
  EXPECT_EQ(count->val, 3.0);
  EXPECT_EQ(inf->val, count->val);
  EXPECT_EQ(le10->val, 1.0);
  EXPECT_EQ(le20->val, 2.0);

  EXPECT_TRUE(log_in_zip);
  EXPECT_EQ(log->Content, "hello from js");
  EXPECT_EQ(log->Tags.GetString("log.file.name"), "/var/log/app.log");
  EXPECT_EQ(log->Tags.GetString("file"), "/var/log/app.log");
  EXPECT_EQ(log->Tags.GetString("traceID"), trace_id);
  EXPECT_EQ(log->Tags.GetString("spanID"), span_id);
}

// Concurrent requests of 2000 records each, all answered OK, while the zip thread's queue holds
// ten packs: every record reaches the collector.
TEST_F(OtlpJsTest, EveryLogRecordAnsweredOkReachesTheCollector) {
  constexpr int kCallers = 3;
  constexpr int kRequests = 10;  // per caller
  constexpr int kRecords = 2000;
  ASSERT_NO_FATAL_FAILURE(StartAll(
      "otel_grpc_server_enabled=true\notel_log_server_enabled=true\nlogsink_queue_size=10\n",
      true));
  otlp::LogRequest r;
  auto* sl = r.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < kRecords; i++) {
    sl->add_log_records()->mutable_body()->set_string_value("order " + std::to_string(i));
  }
  const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->BoundPort()),
                                           grpc::InsecureChannelCredentials());
  std::vector<std::future<int>> callers;
  for (int c = 0; c < kCallers; c++) {
    callers.push_back(std::async(std::launch::async, [&] {
      auto stub = opentelemetry::proto::collector::logs::v1::LogsService::NewStub(channel);
      int ok = 0;
      for (int i = 0; i < kRequests; i++) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + kWait);
        opentelemetry::proto::collector::logs::v1::ExportLogsServiceResponse resp;
        ok += stub->Export(&ctx, r, &resp).ok() ? 1 : 0;
      }
      return ok;
    }));
  }
  int ok = 0;
  for (auto& c : callers) ok += c.get();
  ASSERT_EQ(ok, kCallers * kRequests);

  const int64_t want = int64_t{kCallers} * kRequests * kRecords;
  AwaitLogs(want);
  EXPECT_EQ(logs_.load(), want);
  EXPECT_EQ(otlp::GetOTLPManager().LogDropped.load(), 0);
}

// Many connections send large requests at once: the receiver takes them within its byte budget,
// answers what it cannot hold RESOURCE_EXHAUSTED (gRPC too, for calls it ends to stay within its
// quota), and delivers every record it answered OK. Its memory follows the budget: below it, the
// 64 MiB gRPC has beside it and as much again for what gRPC reads before its reclaimer catches up
// and for the heap's own room during the flood, and within 16 MiB of where it was, after a first
// request had warmed it up, once the flood is over.
TEST_F(OtlpJsTest, ConcurrentLargeRequestsStayNearTheByteBudget) {
  constexpr int64_t kBudget = 4 << 20;
  ASSERT_NO_FATAL_FAILURE(
      StartAll("otel_grpc_server_enabled=true\notel_log_server_enabled=true\n"
               "otel_queue_max_bytes=" +
                   std::to_string(kBudget) +
                   "\n"
                   // Room in the send queues for every envelope of what is taken, should the
                   // session lag behind.
                   "net_send_queue1_size=65536\nnet_send_queue2_size=65536\n",
               true));
  {
    // What the first request makes once (threads, their arenas) is no part of the flood's cost.
    const std::string warm = RunClient(server_->BoundPort(), "flood.js", "1 1 1 2048");
    AwaitLogs(JsonNumber(warm, "records"));
  }
  const int64_t warmed = logs_.load();
  // The peak starts again from what is resident now.
  const bool peakReset = Resident::ResetPeak();
  const int64_t before = Resident::Read().now;
  // 128 requests of 2 MiB, 48 at a time over 8 connections: 256 MiB in all.
  const std::string answers = RunClient(server_->BoundPort(), "flood.js", "8 48 128 2048");
  ASSERT_FALSE(answers.empty()) << "node flood.js failed: run scripts/install-deps";
  const int64_t peak = Resident::Read().peak - before;
  EXPECT_GT(JsonNumber(answers, "exhausted"), 0) << answers;
  EXPECT_EQ(JsonNumber(answers, "unavailable") + JsonNumber(answers, "other"), 0) << answers;
  if (peakReset) {
    EXPECT_LT(peak, (kBudget + (64 << 20) + (64 << 20)) >> 10) << answers;
  }
  // A call that gRPC ended after its request was queued may count among the refused.
  const int64_t records = JsonNumber(answers, "records");
  const int64_t want = JsonNumber(answers, "ok") * records + warmed;
  AwaitLogs(want);
  EXPECT_GE(logs_.load(), want);
  if (peakReset) {
    EXPECT_TRUE(
        support::Eventually([&] { return Resident::Read().now - before < (16 << 10); }, kWait))
        << Resident::Read().now - before << " KiB more than before";
  }

  // Once those are converted, the budget is free again: a request alone is taken.
  const int64_t taken = logs_.load();
  const std::string alone = RunClient(server_->BoundPort(), "flood.js", "1 1 1 2048");
  EXPECT_EQ(JsonNumber(alone, "ok"), 1) << alone;
  AwaitLogs(taken + records);
  EXPECT_GE(logs_.load(), taken + records);
  EXPECT_EQ(otlp::GetOTLPManager().LogDropped.load(), 0);
}

// The steps of a profile pack's block.
std::vector<std::unique_ptr<baselib::lang::step::Step>> ReadSteps(const pack::ProfilePack& p) {
  std::vector<std::unique_ptr<baselib::lang::step::Step>> out;
  baselib::io::DataInputX in(p.Steps);
  while (in.Available() > 0) {
    auto s = baselib::lang::step::steptest::ForCode(in.ReadByte());
    if (s == nullptr) break;
    s->Read(in);
    out.push_back(std::move(s));
  }
  return out;
}

TEST_F(OtlpJsTest, TracesFromTheJavaScriptSdkArriveAsProfiles) {
  // The receiver's own application type.
  ASSERT_NO_FATAL_FAILURE(StartAll("profile_zip_enabled=false\n", false, "10"));
  agent::trace::StartProfileSender();
  const std::string ids = RunClient(server_->BoundPort(), "traces.js");
  ASSERT_FALSE(ids.empty()) << "node traces.js failed: run scripts/install-deps";
  const int64_t first = otlp::CreateMtid(JsonField(ids, "first"));
  const int64_t second = otlp::CreateMtid(JsonField(ids, "second"));
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);

  std::shared_ptr<pack::ProfilePack> one, two;
  auto received = [&](const std::vector<ReceivedFrame>& frames) {
    for (const auto& f : frames) {
      if (auto p = std::dynamic_pointer_cast<pack::ProfilePack>(f.pack)) {
        if (p->Transaction.Mtid == first) one = p;
        if (p->Transaction.Mtid == second) two = p;
      }
    }
    return one != nullptr && two != nullptr;
  };
  bool arrived = false;
  for (int round = 0; round < 100 && !arrived; round++) {
    agent::data::SendFlush(std::make_shared<TestPack>(), true);
    arrived = collector_->WaitFor(received, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(arrived) << "profiles " << (one != nullptr) << "/" << (two != nullptr)
                       << ", requests " << otlp::GetOTLPManager().TraceRequests << ", spans "
                       << otlp::GetOTLPManager().TraceSpans << " ids " << ids;

  const auto steps = ReadSteps(*one);
  ASSERT_EQ(steps.size(), 2u);
  namespace step = baselib::lang::step;
  EXPECT_EQ(steps[0]->GetStepType(), step::STEP_SQL_X);
  EXPECT_EQ(steps[0]->GetIndex(), 0);
  EXPECT_EQ(steps[0]->GetParent(), -1);
  ASSERT_EQ(steps[1]->GetStepType(), step::STEP_HTTPCALL_X);
  EXPECT_EQ(steps[1]->GetIndex(), 10);
  EXPECT_EQ(steps[1]->GetParent(), -1);
  const auto& call = static_cast<const step::HttpcStepX&>(*steps[1]);
  // The error id's lower half is the message's hash.
  EXPECT_EQ(static_cast<int32_t>(call.Error & 0xFFFFFFFF),
            baselib::util::hash::HashStr("Status Code: 503"));
  EXPECT_EQ(one->Transaction.ErrorMessage, "Status Code: 503");
  EXPECT_TRUE(ReadSteps(*two).empty());
}

}  // namespace
}  // namespace korvex::test::integration
