// The receiver against a C++ gRPC client made from the same schema, on loopback.

#include "extension/otlp/OTLPGrpcServer.h"

#include <arpa/inet.h>
#include <grpc/byte_buffer.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/method_handler.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/counter/meter/meter.h"
#include "baselib/util/compressutil/compressutil.h"
#include "baselib/util/dateutil/dateutil.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "test/support/RecordingLogger.h"
#include "test/support/Resident.h"
#include "test/support/Wait.h"

namespace korvex::extension::otlp {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace queue = korvex::baselib::util::queue;
namespace collector = opentelemetry::proto::collector;
using korvex::agent::config::Config;
using korvex::test::support::Resident;

// Polls until done holds or the limit passes.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return korvex::test::support::Eventually(done, limit);
}

LogRequest OneLog(const std::string& body) {
  LogRequest r;
  auto* rec = r.add_resource_logs()->add_scope_logs()->add_log_records();
  rec->mutable_body()->set_string_value(body);
  return r;
}

// A log request of one record with a body of n bytes.
LogRequest Body(size_t n) { return OneLog(std::string(n, 'b')); }

// The same with letters that gzip barely shrinks.
LogRequest Letters(size_t n) {
  std::string body(n, 'a');
  uint32_t x = 12345;
  for (char& c : body) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return OneLog(body);
}

TraceRequest OneSpan() {
  TraceRequest r;
  auto* s = r.add_resource_spans()->add_scope_spans()->add_spans();
  s->set_name("GET /");
  return r;
}

// A channel on a connection of its own: channels made alike share one otherwise.
std::shared_ptr<grpc::Channel> OwnChannel(int32_t port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// A client of all three services over one channel, on a connection of its own.
struct Client {
  explicit Client(int32_t port)
      : channel(OwnChannel(port)),
        trace(collector::trace::v1::TraceService::NewStub(channel)),
        metric(collector::metrics::v1::MetricsService::NewStub(channel)),
        log(collector::logs::v1::LogsService::NewStub(channel)) {}

  // Connected, through a failed attempt and its back-off: gRPC's client now and then fails a
  // connect on loopback while others are made at once (errno ENOENT), and then fails every call
  // of the channel at once for a second. Tests whose clients connect together wait for this
  // before the calls they count.
  bool Ready() {
    return channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  static void Prepare(grpc::ClientContext& ctx, bool gzip,
                      std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    if (gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  }
  grpc::Status Trace(const TraceRequest& r, bool gzip = false) {
    grpc::ClientContext ctx;
    Prepare(ctx, gzip);
    collector::trace::v1::ExportTraceServiceResponse resp;
    return trace->Export(&ctx, r, &resp);
  }
  grpc::Status Metric(const MetricRequest& r, bool gzip = false) {
    grpc::ClientContext ctx;
    Prepare(ctx, gzip);
    collector::metrics::v1::ExportMetricsServiceResponse resp;
    return metric->Export(&ctx, r, &resp);
  }
  grpc::Status Log(const LogRequest& r, bool gzip = false,
                   std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    grpc::ClientContext ctx;
    Prepare(ctx, gzip, deadline);
    collector::logs::v1::ExportLogsServiceResponse resp;
    return log->Export(&ctx, r, &resp);
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<collector::trace::v1::TraceService::Stub> trace;
  std::unique_ptr<collector::metrics::v1::MetricsService::Stub> metric;
  std::unique_ptr<collector::logs::v1::LogsService::Stub> log;
};

class OTLPGrpcServerTest : public ::testing::Test {
 protected:
  OTLPGrpcServerTest() {
    auto c = std::make_shared<Config>();
    auto& o = c->ConfOtel;
    o.OtelGrpcServerEnabled = true;
    o.OtelGrpcServerAddress = "127.0.0.1";
    o.OtelGrpcServerPort = 0;
    o.OtelGrpcServerGzipEnabled = true;
    o.OtelTraceServerEnabled = true;
    o.OtelMetricServerEnabled = true;
    o.OtelLogServerEnabled = true;
    o.OtelTraceQueueSize = 5000;
    o.OtelMetricQueueSize = 5000;
    o.OtelLogQueueSize = 5000;
    o.OtelSpanCollectorMax = 100000;
    o.OtelQueueMaxBytes = 64 << 20;
    o.OtelMetricZemtraEnabled = true;
    conf_ = c;
  }
  ~OTLPGrpcServerTest() override {
    Release();
    if (server_) server_->Shutdown();
    done_.store(true);
    if (zip_) zip_->Notify();
    if (drainer_.joinable()) drainer_.join();
  }

  std::shared_ptr<const Config> Conf() {
    std::lock_guard lock(mu_);
    return conf_;
  }
  void Change(const std::function<void(Config&)>& edit) {
    auto c = std::make_shared<Config>(*Conf());
    edit(*c);
    std::lock_guard lock(mu_);
    conf_ = c;
  }

  // The manager, whose log-sink packs go to a stand-in for the zip thread's queue of zipCapacity
  // that a thread of the test empties while not held, and the receiver on a free port. The
  // queues' capacities are the configuration's, applied at Start.
  void Start(int64_t zipCapacity = 100000) {
    zip_ = std::make_unique<queue::RequestQueue<OTLPManager::LogPackPtr>>(zipCapacity);
    drainer_ = std::thread([this] {
      while (!done_.load()) {
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !hold_ || done_.load(); });
        }
        auto p = zip_->GetWait(1000, [this] { return done_.load(); });
        if (!p) continue;
        std::lock_guard lock(mu_);
        if (keep_logs_) {
          logs_.push_back(std::move(p));
        } else {
          forgotten_++;
        }
      }
    });
    OTLPManager::Hooks h;
    h.Config = [this] { return Conf(); };
    h.Oname = [] { return std::string("shop-1"); };
    h.Hostname = [] { return std::optional<std::string>("host-a"); };
    h.Send = [this](std::shared_ptr<pack::Pack> p) {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(p));
    };
    h.SendLog = [this](std::span<OTLPManager::LogPackPtr> packs, const OTLPManager::Stop& stop) {
      return OTLPManager::PutLogPacks(*zip_, packs, stop);
    };
    // Capacities the configuration's replace at Start.
    OTLPConfig mc = NewOTLPConfig({WithLogger(log_)});
    mc.TraceQueueSize = mc.MetricQueueSize = mc.LogQueueSize = 3;
    manager_ = std::make_unique<OTLPManager>(h, mc);
    server_ = std::make_shared<OTLPGrpcServer>(NewOTLPConfig({WithServerPort(0), WithGzip(true)}),
                                               [this] { return Conf(); });
    server_->UseManager(manager_.get());
    server_->BeforeQueue = before_queue_;
    server_->Start();
    ASSERT_NE(server_->BoundPort(), 0);
    client_ = std::make_unique<Client>(server_->BoundPort());
  }

  // A log queue of 1 and a zip thread's queue of 1, held: "delivered" waits there, the worker
  // waits for room for "converting", and "queued" fills the queue.
  void StartWithAFullLogQueue() {
    Change([](Config& c) { c.ConfOtel.OtelLogQueueSize = 1; });
    Hold();
    Start(1);
    ASSERT_TRUE(client_->Log(OneLog("delivered")).ok());
    ASSERT_TRUE(Eventually([&] { return zip_->Size() == 1; }));
    ASSERT_TRUE(client_->Log(OneLog("converting")).ok());
    ASSERT_TRUE(Eventually([&] { return manager_->logQueue.Size() == 0; }));
    ASSERT_TRUE(client_->Log(OneLog("queued")).ok());
  }

  size_t Logs() {
    std::lock_guard lock(mu_);
    return logs_.size() + forgotten_;
  }
  // Only counts the log-sink packs from now on, as a test of memory does.
  void ForgetLogs() {
    std::lock_guard lock(mu_);
    keep_logs_ = false;
  }
  // Stops emptying the zip thread's stand-in; call before Start.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  // Given to the receiver before it starts, as its handlers read it unlocked.
  std::function<void(std::string_view)> before_queue_;
  korvex::test::support::RecordingLogger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::atomic<bool> done_{false};
  std::shared_ptr<const Config> conf_;
  std::vector<std::shared_ptr<pack::Pack>> sent_;
  std::vector<std::shared_ptr<pack::LogSinkPack>> logs_;
  bool keep_logs_ = true;  // guarded by mu_
  size_t forgotten_ = 0;   // guarded by mu_
  // Declared before the manager, whose workers put into it.
  std::unique_ptr<queue::RequestQueue<OTLPManager::LogPackPtr>> zip_;
  std::thread drainer_;
  std::unique_ptr<OTLPManager> manager_;
  std::shared_ptr<OTLPGrpcServer> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(OTLPGrpcServerTest, EachServiceQueuesOnlyWhileItsSwitchIsOn) {
  Start();
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    Change([on](Config& c) {
      c.ConfOtel.OtelTraceServerEnabled = on;
      c.ConfOtel.OtelMetricServerEnabled = on;
      c.ConfOtel.OtelLogServerEnabled = on;
    });
    EXPECT_TRUE(client_->Trace(OneSpan()).ok());
    EXPECT_TRUE(client_->Metric(MetricRequest()).ok());
    EXPECT_TRUE(client_->Log(OneLog("x")).ok());
  }
  // Each worker takes its queue in order: one request each, the one sent while on.
  ASSERT_TRUE(Eventually([&] {
    return manager_->TraceRequests.load() == 1 && manager_->MetricRequests.load() == 1 &&
           manager_->LogRequests.load() == 1;
  }));
  EXPECT_EQ(manager_->TraceSpans.load(), 1);
  EXPECT_TRUE(Eventually([&] { return Logs() == 1; }));
  EXPECT_EQ(manager_->traceQueue.Size() + manager_->metricQueue.Size() + manager_->logQueue.Size(),
            0);
}

// A full queue keeps a call waiting for room until shortly before its deadline: one that gets
// room meanwhile is taken, one that does not is answered RESOURCE_EXHAUSTED, so the client sends
// it again.
TEST_F(OTLPGrpcServerTest, AFullQueueIsWaitedOnUntilShortlyBeforeTheDeadline) {
  std::atomic<int> handled{0};
  before_queue_ = [&handled](std::string_view) { handled.fetch_add(1); };
  ASSERT_NO_FATAL_FAILURE(StartWithAFullLogQueue());

  const auto t0 = std::chrono::steady_clock::now();
  const grpc::Status refused =
      client_->Log(OneLog("refused"), false, std::chrono::milliseconds(1000));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "the log request queue is full");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  auto waited = std::async(std::launch::async, [&] { return client_->Log(OneLog("waited")); });
  ASSERT_TRUE(Eventually([&] { return handled.load() == 5; }));
  Release();
  EXPECT_TRUE(waited.get().ok());
  ASSERT_TRUE(Eventually([&] { return Logs() == 4; }));
  std::lock_guard lock(mu_);
  const char* want[] = {"delivered", "converting", "queued", "waited"};
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(logs_[i]->Content, want[i]);
  EXPECT_EQ(manager_->LogDropped.load(), 0);
}

// Records of requests answered OK are delivered even when the zip thread's queue is far smaller
// than what arrives: the worker waits for its room.
TEST_F(OTLPGrpcServerTest, EveryRecordAnsweredOkIsDeliveredThroughASmallZipQueue) {
  constexpr int kRequests = 30;
  constexpr int kRecords = 200;
  Hold();
  Start(10);
  LogRequest r;
  auto* sl = r.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < kRecords; i++) sl->add_log_records()->mutable_body()->set_string_value("x");
  for (int i = 0; i < kRequests; i++) ASSERT_TRUE(client_->Log(r).ok()) << i;
  Release();
  ASSERT_TRUE(Eventually([&] { return manager_->LogRequests.load() == kRequests; }));
  EXPECT_TRUE(Eventually([&] { return Logs() == kRequests * kRecords; }));
  EXPECT_EQ(manager_->LogDropped.load(), 0);
  EXPECT_FALSE(log_.Has("KXOTLP0212"));
}

// Records the workers can no longer deliver when they stop are counted, on the self meter too,
// and logged.
TEST_F(OTLPGrpcServerTest, RecordsLostWhenTheWorkersStopAreCountedAndLogged) {
  Hold();
  Start(10);
  LogRequest r;
  auto* sl = r.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < 50; i++) sl->add_log_records()->mutable_body()->set_string_value("x");
  const auto meter = [] {
    return korvex::agent::counter::meter::GetInstanceMeterSelf().GetMeterSelfStat()->GetLong(
        "otlpDropped");
  };
  const int64_t before = meter();
  ASSERT_TRUE(client_->Log(r).ok());
  ASSERT_TRUE(Eventually([&] { return zip_->Size() == 10; }));
  server_->Shutdown();
  ASSERT_TRUE(Eventually([&] { return manager_->LogDropped.load() == 40; }));
  EXPECT_EQ(meter() - before, 40);
  EXPECT_TRUE(log_.Has("KXOTLP0212"));
  EXPECT_EQ(manager_->LogRequests.load(), 0);
}

// At the process's stop the receiver queues nothing more and answers new calls UNAVAILABLE, and
// the workers convert what is queued within the bound; what they leave, the rest of a request
// begun included, is counted: every record answered OK is delivered or counted, exactly once.
class StopTest : public OTLPGrpcServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopTest, EveryRecordAnsweredOkIsDeliveredOrCounted) {
  const bool flows = GetParam();
  Hold();
  Start(10);
  LogRequest r;
  auto* sl = r.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < 50; i++) sl->add_log_records()->mutable_body()->set_string_value("x");
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; i++) ASSERT_TRUE(client_->Log(r).ok()) << i;
  if (flows) Release();
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  const int64_t before = meter.OtlpDropped();
  const int32_t port = server_->BoundPort();
  server_->Stop();
  EXPECT_EQ(Client(port).Log(r, false, std::chrono::seconds(2)).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  // A reload after the stop starts nothing.
  Change([](Config& c) { c.ConfOtel.OtelGrpcServerPort = 1; });
  server_->Run();
  EXPECT_EQ(server_->BoundPort(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  const pack::Contents left = manager_->Finish(korvex::baselib::util::dateutil::SystemNow() + 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  Release();
  // What the zip thread's stand-in took is delivered.
  ASSERT_TRUE(Eventually([&] { return zip_->Size() == 0; }));
  EXPECT_EQ(static_cast<int64_t>(Logs()) + left.otlp_records, kRequests * 50);
  EXPECT_EQ(meter.OtlpDropped() - before, left.otlp_records);
  if (flows) {
    EXPECT_EQ(left.otlp_records, 0);
  } else {
    EXPECT_GT(left.otlp_records, 0);
  }
  EXPECT_EQ(left.transactions, 0);
  // Nothing is converted afterwards.
  EXPECT_FALSE(manager_->AddLogRequest(std::make_shared<LogRequest>(r)));
}

INSTANTIATE_TEST_SUITE_P(ZipThreadFlowsOrNot, StopTest, ::testing::Bool());

// What the queues hold at the stop is counted in what it would have made: log records, data
// points, and spans as the transactions they start.
TEST(OTLPManagerFinishTest, CountsWhatIsLeftInWhatItWouldHaveMade) {
  auto conf = std::make_shared<Config>();
  conf->ConfOtel.OtelTxRootSpanEnabled = true;
  OTLPManager::Hooks h;
  h.Config = [conf] { return conf; };
  // No workers: all that is queued is left.
  OTLPManager m(h, NewOTLPConfig({}));
  TraceRequest t;
  auto* ss = t.add_resource_spans()->add_scope_spans();
  using Span = opentelemetry::proto::trace::v1::Span;
  for (auto kind : {Span::SPAN_KIND_SERVER, Span::SPAN_KIND_CLIENT, Span::SPAN_KIND_INTERNAL}) {
    auto* s = ss->add_spans();
    s->set_kind(kind);
    s->set_parent_span_id(std::string(8, '\1'));
  }
  ss->add_spans()->set_kind(Span::SPAN_KIND_CLIENT);  // a root
  MetricRequest mr;
  auto* sm = mr.add_resource_metrics()->add_scope_metrics();
  sm->add_metrics()->mutable_gauge()->add_data_points();
  auto* h2 = sm->add_metrics()->mutable_histogram();
  h2->add_data_points();
  h2->add_data_points();
  ASSERT_TRUE(m.AddTraceRequest(std::make_shared<TraceRequest>(t)));
  ASSERT_TRUE(m.AddMetricRequest(std::make_shared<MetricRequest>(mr)));
  ASSERT_TRUE(m.AddLogRequest(std::make_shared<LogRequest>(OneLog("a"))));
  // The same as bytes, as the receiver queues them.
  grpc::Slice bytes(OneLog("b").SerializeAsString());
  grpc::ByteBuffer buffer(&bytes, 1);
  ByteBudget::Lease lease;
  ASSERT_TRUE(m.AddLogBytes(buffer, lease));
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  const int64_t otlp = meter.OtlpDropped();
  const int64_t profiles = meter.ProfileDropped();
  const pack::Contents left = m.Finish(korvex::baselib::util::dateutil::SystemNow());
  EXPECT_EQ(left, (pack::Contents{.transactions = 2, .otlp_records = 5}));
  EXPECT_EQ(meter.OtlpDropped() - otlp, 5);
  EXPECT_EQ(meter.ProfileDropped() - profiles, 2);
}

// Spans that wait in the trees at the stop are steps, of a transaction made from a span of an
// earlier request or of one whose span has not come: no transaction the agent took and lost. A
// transaction is counted by its own span alone, here the server span still queued, once.
TEST(OTLPManagerFinishTest, SpansWaitingForTheirTransactionsSpanCountNoTransaction) {
  auto conf = std::make_shared<Config>();
  OTLPManager::Hooks h;
  h.Config = [conf] { return conf; };
  OTLPManager m(h, NewOTLPConfig({}));  // no workers: the request stays queued
  const auto child = [](const char* id, const char* parent) {
    auto n = std::make_shared<span::Node>();
    n->ID = id;
    n->PID = parent;
    return n;
  };
  // Late: their server span's transaction has left.
  m.spanCollector.Put("0123456789abcdef0123456789abcdef",
                      child("00000000000000a1", "00000000000000a0"));
  m.spanCollector.Put("0123456789abcdef0123456789abcdef",
                      child("00000000000000a2", "00000000000000a0"));
  // Early: their server span waits in the queue.
  m.spanCollector.Put("fedcba9876543210fedcba9876543210",
                      child("00000000000000b1", "00000000000000b0"));
  TraceRequest t;
  auto* server = t.add_resource_spans()->add_scope_spans()->add_spans();
  server->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  server->set_parent_span_id(std::string(8, '\1'));
  ASSERT_TRUE(m.AddTraceRequest(std::make_shared<TraceRequest>(t)));
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  const int64_t profiles = meter.ProfileDropped();
  const pack::Contents left = m.Finish(korvex::baselib::util::dateutil::SystemNow());
  EXPECT_EQ(left, (pack::Contents{.transactions = 1}));
  EXPECT_EQ(meter.ProfileDropped() - profiles, 1);
  EXPECT_EQ(m.spanCollector.Spans(), 3);
}

TEST_F(OTLPGrpcServerTest, EveryCallKeepsItsOwnContents) {
  Start();
  const std::vector<std::string> texts{"first", "second", "third"};
  for (size_t i = 0; i < texts.size(); i++) {
    ASSERT_TRUE(client_->Log(OneLog(texts[i])).ok());
    ASSERT_TRUE(Eventually([&] { return Logs() == i + 1; }));
  }
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(logs_[i]->Content, texts[i]);
  }
}

TEST_F(OTLPGrpcServerTest, ARequestParsedWhereAnotherWasKeepsNothingOfIt) {
  Start();
  LogRequest first = OneLog("first");
  auto* kv = first.mutable_resource_logs(0)
                 ->mutable_scope_logs(0)
                 ->mutable_log_records(0)
                 ->add_attributes();
  kv->set_key("stale");
  kv->mutable_value()->set_string_value("v");
  first.mutable_resource_logs(0)
      ->mutable_scope_logs(0)
      ->add_log_records()
      ->mutable_body()
      ->set_string_value("first too");
  // Both requests pass through the handlers' and the worker's kept requests one after another.
  ASSERT_TRUE(client_->Log(first).ok());
  ASSERT_TRUE(Eventually([&] { return Logs() == 2; }));
  ASSERT_TRUE(client_->Log(OneLog("second")).ok());
  ASSERT_TRUE(Eventually([&] { return Logs() == 3; }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(logs_[2]->Content, "second");
  EXPECT_EQ(logs_[2]->Tags.GetString("stale"), "");
  EXPECT_EQ(logs_[0]->Tags.GetString("stale"), "v");
}

// gRPC's generated services: a request they cannot parse is answered before any handler.
struct GeneratedServer {
  GeneratedServer() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&trace);
    b.RegisterService(&metric);
    b.RegisterService(&log);
    server = b.BuildAndStart();
  }
  ~GeneratedServer() { server->Shutdown(); }

  collector::trace::v1::TraceService::Service trace;
  collector::metrics::v1::MetricsService::Service metric;
  collector::logs::v1::LogsService::Service log;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// One call of method with bytes as the request, made as the generated stubs make theirs.
grpc::Status RawCall(int32_t port, const std::string& method, const std::string& bytes) {
  const auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  const grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
                                      channel);
  grpc::Slice slice(bytes);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::ClientContext ctx;
  Client::Prepare(ctx, false);
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel.get(), rpc, &ctx, request, &response);
}

TEST_F(OTLPGrpcServerTest, ARequestThatDoesNotParseIsAnsweredAsTheGeneratedServiceAnswersIt) {
  Start();
  GeneratedServer generated;
  ASSERT_NE(generated.port, 0);
  struct Case {
    const char* name;
    std::string method;
    std::string bytes;
  };
  const std::string trace = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
  const Case cases[] = {
      // resource_spans (field 1) says 5 bytes follow; 1 does.
      {"cut short", trace, std::string("\x0a\x05\x01", 3)},
      // Field 1 with wire type 7, which does not exist.
      {"unknown wire type", trace, std::string("\x0f", 1)},
      // resource_spans { scope_spans { spans { name: "\xff" } } }: a text that is not UTF-8.
      {"text not UTF-8", trace, std::string("\x0a\x07\x12\x05\x12\x03\x2a\x01\xff", 9)},
      {"metrics cut short", "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export",
       std::string("\x0a\x05\x01", 3)},
      {"logs cut short", "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
       std::string("\x0a\x05\x01", 3)},
      // A megabyte comes in pieces, checked as one: sound but for its end.
      {"a large request cut short", "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
       Body(1 << 20).SerializeAsString() + std::string("\x0a\x05\x01", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status ours = RawCall(server_->BoundPort(), c.method, c.bytes);
    const grpc::Status theirs = RawCall(generated.port, c.method, c.bytes);
    EXPECT_EQ(ours.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(ours.error_code(), theirs.error_code());
    EXPECT_EQ(ours.error_message(), theirs.error_message());
  }
  // Nothing was queued, and the receiver goes on.
  ASSERT_TRUE(client_->Trace(OneSpan()).ok());
  ASSERT_TRUE(Eventually([&] { return manager_->TraceRequests.load() == 1; }));
  EXPECT_EQ(manager_->TraceSpans.load(), 1);
  EXPECT_EQ(manager_->MetricRequests.load() + manager_->LogRequests.load(), 0);
}

TEST_F(OTLPGrpcServerTest, GzipFollowsTheSwitchAndOnlyAChangeRestarts) {
  Start();
  const int32_t port = server_->BoundPort();
  EXPECT_TRUE(client_->Log(OneLog("a"), true).ok());

  Change([port](Config& c) {
    c.ConfOtel.OtelGrpcServerGzipEnabled = false;
    c.ConfOtel.OtelGrpcServerPort = port;
  });
  // Each reload runs the observer twice; then one more reload with nothing changed.
  for (int i = 0; i < 4; i++) server_->Run();
  EXPECT_EQ(server_->Starts(), 2);
  EXPECT_EQ(server_->BoundPort(), port);
  EXPECT_FALSE(server_->UseGzip());
  Client again(port);
  EXPECT_EQ(again.Log(OneLog("b"), true).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(again.Log(OneLog("c"), false).ok());
  ASSERT_TRUE(Eventually([&] { return Logs() == 2; }));
}

TEST_F(OTLPGrpcServerTest, HandlerFailureAnswersUnknownAndServingGoesOn) {
  std::atomic<bool> fail{true};
  before_queue_ = [&fail](std::string_view signal) {
    if (fail.exchange(false)) throw std::runtime_error("boom in " + std::string(signal));
  };
  Start();
  const grpc::Status s = client_->Trace(OneSpan());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "panic triggered: boom in trace");
  EXPECT_TRUE(client_->Trace(OneSpan()).ok());
  ASSERT_TRUE(Eventually([&] { return manager_->TraceRequests.load() == 1; }));
}

TEST_F(OTLPGrpcServerTest, PortInUseThenReloadToFreePortConvertsAgain) {
  // A port held by another listener.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int32_t busy = ntohs(a.sin_port);

  Start();
  server_->Shutdown();
  Change([busy](Config& c) { c.ConfOtel.OtelGrpcServerPort = busy; });
  server_->Run();
  EXPECT_EQ(server_->BoundPort(), 0);
  EXPECT_EQ(server_->Port(), busy);

  Change([](Config& c) { c.ConfOtel.OtelGrpcServerPort = 0; });
  server_->Run();
  server_->Run();
  ASSERT_NE(server_->BoundPort(), 0);
  Client c(server_->BoundPort());
  ASSERT_TRUE(c.Log(OneLog("after restart")).ok());
  ASSERT_TRUE(Eventually([&] { return Logs() == 1; }));
  ::close(held);
}

TEST_F(OTLPGrpcServerTest, SwitchedOffStopsWhateverElseChangedAndOnStartsAgain) {
  Start();
  Change([](Config& c) {
    c.ConfOtel.OtelGrpcServerEnabled = false;
    c.ConfOtel.OtelGrpcServerGzipEnabled = false;
    c.ConfOtel.OtelGrpcServerPort = 1;
  });
  server_->Run();
  server_->Run();
  EXPECT_EQ(server_->BoundPort(), 0);
  EXPECT_EQ(server_->Starts(), 1);

  Change([](Config& c) {
    c.ConfOtel.OtelGrpcServerEnabled = true;
    c.ConfOtel.OtelGrpcServerPort = 0;
  });
  server_->Run();
  server_->Run();
  ASSERT_NE(server_->BoundPort(), 0);
  EXPECT_EQ(server_->Starts(), 2);
  Client c(server_->BoundPort());
  ASSERT_TRUE(c.Trace(OneSpan()).ok());
  ASSERT_TRUE(Eventually([&] { return manager_->TraceRequests.load() == 1; }));
}

// The sizes in the configuration apply from the start, not from the first reload, and a reload
// applies changed ones.
TEST_F(OTLPGrpcServerTest, StartAndReloadApplyTheConfiguredSizes) {
  Change([](Config& c) {
    c.ConfOtel.OtelTraceQueueSize = 2;
    c.ConfOtel.OtelMetricQueueSize = 7;
    c.ConfOtel.OtelLogQueueSize = 9;
    c.ConfOtel.OtelSpanCollectorMax = 11;
    c.ConfOtel.OtelQueueMaxBytes = 2 << 20;
  });
  Start();
  EXPECT_EQ(manager_->traceQueue.GetCapacity(), 2);
  EXPECT_EQ(manager_->metricQueue.GetCapacity(), 7);
  EXPECT_EQ(manager_->logQueue.GetCapacity(), 9);
  EXPECT_EQ(manager_->SpanCollectorMax(), 11);
  EXPECT_EQ(manager_->budget.Max(), 2 << 20);

  Change([](Config& c) {
    c.ConfOtel.OtelTraceQueueSize = 20;
    c.ConfOtel.OtelQueueMaxBytes = 3 << 20;
  });
  server_->Run();
  EXPECT_EQ(manager_->traceQueue.GetCapacity(), 20);
  EXPECT_EQ(manager_->budget.Max(), 3 << 20);
}

// The budget holds the bytes of requests from their handler to the end of their conversion,
// gzip ones by their inflated size: a request it cannot hold beside them is answered
// RESOURCE_EXHAUSTED at once, however much room its queue has, and converted requests give
// their bytes back.
class ReceiverBudgetTest : public OTLPGrpcServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReceiverBudgetTest, RefusesWhatItCannotHoldAndTakesItBackWhenConverted) {
  const bool gzip = GetParam();
  Change([](Config& c) { c.ConfOtel.OtelQueueMaxBytes = 1 << 20; });
  Hold();
  Start(1);
  constexpr size_t kBody = 300 << 10;
  ASSERT_TRUE(client_->Log(Body(kBody), gzip).ok());
  ASSERT_TRUE(Eventually([&] { return zip_->Size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return manager_->budget.Held() == 0; }));
  // One held by the worker, which waits for room for its pack, and two queued.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(client_->Log(Body(kBody), gzip).ok()) << i;
  EXPECT_GT(manager_->budget.Held(), static_cast<int64_t>(3 * kBody));
  const auto t0 = std::chrono::steady_clock::now();
  const grpc::Status refused = client_->Log(Body(kBody), gzip);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  Release();
  ASSERT_TRUE(Eventually([&] { return Logs() == 4; }));
  EXPECT_TRUE(Eventually([&] { return manager_->budget.Held() == 0; }));
  EXPECT_EQ(manager_->LogDropped.load(), 0);
}

// Concurrent calls that together outgrow the budget: those that came first are served and every
// one of their records delivered, the others answered RESOURCE_EXHAUSTED by the budget.
TEST_P(ReceiverBudgetTest, ConcurrentCallsBeyondTheBudgetServeThoseFirstAndRefuseTheRest) {
  const bool gzip = GetParam();
  Change([](Config& c) { c.ConfOtel.OtelQueueMaxBytes = 1 << 20; });
  Hold();
  Start(1);
  constexpr int kCalls = 32;
  const LogRequest request = Letters(460000);
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kCalls; i++) {
    calls.push_back(std::async(std::launch::async, [&] { return client_->Log(request, gzip); }));
  }
  int served = 0;
  for (auto& c : calls) {
    const grpc::Status s = c.get();
    if (s.ok()) {
      served++;
      continue;
    }
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(s.error_message(), "the receiver holds as many bytes as it may");
  }
  EXPECT_GE(served, 2);
  EXPECT_LT(served, kCalls);
  Release();
  EXPECT_TRUE(Eventually([&] { return Logs() == static_cast<size_t>(served); }));
  EXPECT_TRUE(Eventually([&] { return manager_->budget.Held() == 0; }));
  EXPECT_EQ(manager_->LogDropped.load(), 0);
}

// Concurrent calls on one connection whose requests together fit the default budget are all
// served, however many they are, and every record delivered.
TEST_P(ReceiverBudgetTest, ConcurrentCallsWithinTheBudgetAreAllServed) {
  const bool gzip = GetParam();
  Hold();
  Start(1);
  ASSERT_EQ(manager_->budget.Max(), 64 << 20);
  constexpr int kCalls = 32;
  const LogRequest request = Letters(2000000);
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kCalls; i++) {
    calls.push_back(std::async(
        std::launch::async, [&] { return client_->Log(request, gzip, std::chrono::seconds(30)); }));
  }
  for (auto& c : calls) {
    const grpc::Status s = c.get();
    EXPECT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
  }
  Release();
  EXPECT_TRUE(Eventually([&] { return Logs() == kCalls; }));
  EXPECT_TRUE(Eventually([&] { return manager_->budget.Held() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(IdentityAndGzip, ReceiverBudgetTest, ::testing::Bool());

// A sender that opens a call and sends nothing holds nothing another call of its connection
// needs: a call behind it is served all the same.
TEST_F(OTLPGrpcServerTest, ACallThatSendsNothingDoesNotStallTheOthers) {
  Start();
  grpc::GenericStub stub(client_->channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext stalled;
  auto call =
      stub.PrepareCall(&stalled, "/opentelemetry.proto.collector.logs.v1.LogsService/Export", &cq);
  call->StartCall(&stalled);
  void* tag = nullptr;
  bool ok = false;
  ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
  EXPECT_TRUE(client_->Log(OneLog("behind")).ok());
  stalled.TryCancel();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  EXPECT_TRUE(Eventually([&] { return Logs() == 1; }));
}

// A message of the compressed bytes in slices of at most `slice` bytes, marked as gzip.
grpc::ByteBuffer Compressed(const std::vector<uint8_t>& bytes, size_t slice) {
  std::vector<grpc_slice> slices;
  for (size_t at = 0; at < bytes.size(); at += slice) {
    slices.push_back(grpc_slice_from_copied_buffer(reinterpret_cast<const char*>(bytes.data()) + at,
                                                   std::min(slice, bytes.size() - at)));
  }
  grpc_byte_buffer* raw =
      grpc_raw_compressed_byte_buffer_create(slices.data(), slices.size(), GRPC_COMPRESS_GZIP);
  for (grpc_slice& s : slices) grpc_slice_unref(s);
  // The one way in to a ByteBuffer from a buffer of the core library.
  grpc::ByteBuffer out;
  grpc::Status ignored;
  (void)grpc::internal::UnaryDeserializeHelper(raw, &ignored, &out);
  return out;
}

// One log export whose message is the given gzip bytes, sent as they are.
grpc::Status RawGzipLog(int32_t port, const grpc::ByteBuffer& request,
                        std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  const auto channel = OwnChannel(port);
  // Connected first, as Client::Ready: callers send from many connections made at once.
  (void)channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const grpc::internal::RpcMethod rpc("/opentelemetry.proto.collector.logs.v1.LogsService/Export",
                                      grpc::internal::RpcMethod::NORMAL_RPC, channel);
  grpc::ByteBuffer response;
  grpc::ClientContext ctx;
  Client::Prepare(ctx, true, deadline);
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel.get(), rpc, &ctx, request, &response);
}

std::vector<uint8_t> Gzip(const std::string& plain) {
  return *korvex::baselib::util::compressutil::DoZip(
      {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()});
}

// A gzip request is inflated by the receiver into no more room than its trailer states, and not
// at all when that is beyond the largest message: a small request that inflates to 64 MiB costs
// next to nothing. A sound stream refused for its size is worth sending again; a damaged one,
// whatever its last bytes state, is not. A request taken so is converted as any other.
TEST_F(OTLPGrpcServerTest, AGzipRequestIsInflatedNoFurtherThanItsStatedLength) {
  Change([](Config& c) { c.ConfOtel.OtelQueueMaxBytes = 4 << 20; });
  Start();
  const auto stating = [](std::vector<uint8_t> gzip, uint32_t size) {
    for (int i = 0; i < 4; i++) gzip[gzip.size() - 4 + i] = static_cast<uint8_t>(size >> (8 * i));
    return gzip;
  };
  const std::vector<uint8_t> bomb = Gzip(std::string(64 << 20, '\0'));
  // A gzip header, then bytes that are no deflate data, and a trailer stating 16 bytes.
  const std::vector<uint8_t> garbage = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0,  3, 0xff, 0xff,
                                        0xff, 0,    0, 0, 0, 0, 0, 0, 16, 0, 0,    0};
  const std::string text = "a request that was never compressed, its last bytes read as a size";
  LogRequest record = OneLog(std::string(100000, 'r'));
  const std::vector<uint8_t> valid = Gzip(record.SerializeAsString());
  const std::vector<uint8_t> cut(valid.begin(), valid.begin() + valid.size() / 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> gzip;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"states 64 MiB", bomb, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"states 5 MiB, beyond the budget", Gzip(std::string(5 << 20, '\0')),
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"states 1000 bytes, holds 64 MiB", stating(bomb, 1000), grpc::StatusCode::INVALID_ARGUMENT},
      {"states 5 MiB, holds 64 MiB", stating(bomb, 5 << 20), grpc::StatusCode::INVALID_ARGUMENT},
      {"not deflate data", garbage, grpc::StatusCode::INVALID_ARGUMENT},
      {"not gzip", {text.begin(), text.end()}, grpc::StatusCode::INVALID_ARGUMENT},
      {"cut in the middle", cut, grpc::StatusCode::INVALID_ARGUMENT},
      {"cut, stating 5 MiB", stating(cut, 5 << 20), grpc::StatusCode::INVALID_ARGUMENT},
      {"cut, stating 64 MiB", stating(cut, 64 << 20), grpc::StatusCode::INVALID_ARGUMENT},
      {"a request", valid, grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t slice : {size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(slice);
      // The peak starts again from what is resident now.
      const bool peakReset = Resident::ResetPeak();
      const int64_t before = Resident::Read().now;
      EXPECT_EQ(RawGzipLog(server_->BoundPort(), Compressed(c.gzip, slice)).error_code(), c.code);
      if (peakReset) {
        EXPECT_LT(Resident::Read().peak - before, 16 << 10);
      }
    }
  }
  ASSERT_TRUE(Eventually([&] { return Logs() == 2; }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(logs_[0]->Content,
            record.resource_logs(0).scope_logs(0).log_records(0).body().string_value());
  EXPECT_TRUE(Eventually([&] { return manager_->budget.Held() == 0; }));
}

// Sends the request `calls` times at once, each on a connection of its own: the answers.
std::map<grpc::StatusCode, int> Concurrently(int32_t port, const grpc::ByteBuffer& request,
                                             int calls) {
  std::vector<std::future<grpc::Status>> answers;
  for (int i = 0; i < calls; i++) {
    answers.push_back(std::async(
        std::launch::async, [&] { return RawGzipLog(port, request, std::chrono::seconds(30)); }));
  }
  std::map<grpc::StatusCode, int> out;
  for (auto& a : answers) {
    const grpc::Status s = a.get();
    out[s.error_code()]++;
    if (s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      EXPECT_EQ(s.error_message(), "the receiver holds as many bytes as it may");
    }
  }
  return out;
}

// A log request of about 13 MB in a gzip message of about 8 MB.
const grpc::ByteBuffer& LargeGzipLog() {
  static const auto* request =
      new grpc::ByteBuffer(Compressed(Gzip(Letters(13 << 20).SerializeAsString()), 1 << 20));
  return *request;
}

// Ten concurrent gzip requests of 8 MB beside a small client: every call is answered, OK or
// refused by the budget, the small client's all OK, and resident memory stays within the budget
// and the room gRPC has beside it for the messages coming, with 32 MiB for what is parsed outside
// the budget to check a request and for the allocator's own room.
TEST_F(OTLPGrpcServerTest, ConcurrentLargeGzipRequestsStayWithinTheBudgetAndTheReceivingRoom) {
  ForgetLogs();
  Start();
  const int32_t port = server_->BoundPort();
  const grpc::ByteBuffer& large = LargeGzipLog();
  ASSERT_TRUE(RawGzipLog(port, large, std::chrono::seconds(30)).ok());
  const bool peakReset = Resident::ResetPeak();
  const int64_t before = Resident::Read().now;
  std::atomic<bool> done{false};
  std::atomic<int> small{0};
  std::thread smallClient([&] {
    Client c(port);
    ASSERT_TRUE(c.Ready());
    while (!done.load()) {
      const grpc::Status s = c.Log(OneLog("small"), false, std::chrono::seconds(10));
      EXPECT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
      small.fetch_add(1);
    }
  });
  std::map<grpc::StatusCode, int> answers = Concurrently(port, large, 10);
  done.store(true);
  smallClient.join();
  EXPECT_EQ(answers[grpc::StatusCode::OK] + answers[grpc::StatusCode::RESOURCE_EXHAUSTED], 10)
      << answers[grpc::StatusCode::UNAVAILABLE] << " UNAVAILABLE, "
      << answers[grpc::StatusCode::DEADLINE_EXCEEDED] << " DEADLINE_EXCEEDED";
  EXPECT_GT(answers[grpc::StatusCode::OK], 0);
  EXPECT_GT(small.load(), 0);
  if (peakReset) {
    const int64_t limit = (64 << 20) + (64 << 20) + (32 << 20);
    EXPECT_LT(Resident::Read().peak - before, limit >> 10);
  }
  EXPECT_TRUE(Eventually([&] {
    return Logs() == static_cast<size_t>(1 + answers[grpc::StatusCode::OK] + small.load());
  }));
}

// Gzip bodies that inflate and are then found bad leave no more memory behind than requests that
// were converted: once a burst of them is over, resident memory comes back to where a burst of
// good ones left it.
TEST_F(OTLPGrpcServerTest, MemoryAfterABurstOfBadBodiesComesBackAsAfterGoodOnes) {
  ForgetLogs();
  Start();
  const int32_t port = server_->BoundPort();
  // Zeros inflate within the size limit and do not parse.
  const grpc::ByteBuffer bad = Compressed(Gzip(std::string(15 << 20, '\0')), 1 << 20);
  if (!Resident::ResetPeak()) GTEST_SKIP() << "resident memory says little under a sanitizer";
  const std::map<grpc::StatusCode, int> good = Concurrently(port, LargeGzipLog(), 10);
  ASSERT_TRUE(
      Eventually([&] { return Logs() == static_cast<size_t>(good.at(grpc::StatusCode::OK)); }));
  ASSERT_TRUE(Eventually([&] { return manager_->budget.Held() == 0; }));
  // Where the good ones leave it, once the heap they took was given back.
  const int64_t givenBack = manager_->HeapGivenBack.load();
  ASSERT_TRUE(Eventually([&] { return manager_->HeapGivenBack.load() > givenBack; }));
  const int64_t afterGood = Resident::Read().now;
  for (int round = 0; round < 3; round++) {
    // Refused as the generated service refuses what does not parse, or by the budget.
    std::map<grpc::StatusCode, int> answers = Concurrently(port, bad, 10);
    EXPECT_GT(answers[grpc::StatusCode::INTERNAL], 0) << round;
    EXPECT_EQ(answers[grpc::StatusCode::INTERNAL] + answers[grpc::StatusCode::RESOURCE_EXHAUSTED],
              10)
        << round;
  }
  EXPECT_TRUE(Eventually([&] { return Resident::Read().now - afterGood < (16 << 10); }))
      << Resident::Read().now - afterGood << " KiB more than after the good ones";
}

// Runs fn on a thread of its own: whether it returned within the limit. One that hangs holds
// the receiver, which no test can stop any more: the program ends there, the failure reported.
void Within(std::chrono::seconds limit, const std::string& what, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([done, fn = std::move(fn)] {
    fn();
    done->set_value();
  }).detach();
  if (returned.wait_for(limit) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not return within " << limit.count() << " s";
  std::fflush(stdout);
  std::_Exit(1);
}

// Reloads that restart the receiver (a new port each time, gzip switched) while calls keep
// coming: each returns with the receiver listening on its new port, and a reload after them
// still applies what it changes.
TEST_F(OTLPGrpcServerTest, ReloadsThatRestartTheReceiverUnderConcurrentCallsAllTakeEffect) {
  Start();
  std::atomic<int32_t> port{server_->BoundPort()};
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; i++) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        Client c(port.load());
        for (int j = 0; j < 20 && !stop.load(); j++) {
          (void)c.Log(OneLog("x"), false, std::chrono::milliseconds(500));
        }
      }
    });
  }
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    Change([i](Config& c) { c.ConfOtel.OtelGrpcServerGzipEnabled = i % 2 == 1; });
    // The reload runs the observer twice.
    Within(std::chrono::seconds(10), "reload " + std::to_string(i), [this] {
      server_->Run();
      server_->Run();
    });
    ASSERT_NE(server_->BoundPort(), 0);
    EXPECT_EQ(server_->Starts(), i + 2);
    port.store(server_->BoundPort());
    Client c(server_->BoundPort());
    ASSERT_TRUE(c.Ready());
    EXPECT_TRUE(c.Log(OneLog("moved")).ok());
  }
  Change([](Config& c) { c.ConfOtel.OtelLogQueueSize = 77; });
  Within(std::chrono::seconds(10), "the last reload", [this] { server_->Run(); });
  EXPECT_EQ(manager_->logQueue.GetCapacity(), 77);
  stop.store(true);
  for (auto& t : callers) t.join();
}

// A socket on loopback connected to the port from the source address `from` (another peer on
// 127.0.0.0/8 than 127.0.0.1), or -1.
int ConnectFrom(const char* from, int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An HTTP/2 client of its own on a connection of its own, from a source address of its choice,
// which opens logs exports and sends as much of their message as it is told, within the windows
// the receiver grants, as no gRPC client does but a slow, broken or hostile sender may.
class RawCalls {
 public:
  RawCalls(int32_t port, const char* from = "127.0.0.1") {
    fd_ = ConnectFrom(from, port);
    ok_ = fd_ >= 0 && Write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, ""));
  }
  ~RawCalls() { Close(); }
  RawCalls(const RawCalls&) = delete;
  RawCalls& operator=(const RawCalls&) = delete;

  // Opens a call whose message states `size` bytes: its number.
  uint32_t Open(uint32_t size = 1000) {
    const uint32_t stream = next_;
    next_ += 2;
    std::string block;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {":method", "POST"},
             {":scheme", "http"},
             {":path", "/opentelemetry.proto.collector.logs.v1.LogsService/Export"},
             {":authority", "127.0.0.1"},
             {"content-type", "application/grpc"},
             {"te", "trailers"}}) {
      // A literal field without indexing, its name and value as plain texts.
      block += '\0';
      block += static_cast<char>(name.size());
      block += name;
      block += static_cast<char>(value.size());
      block += value;
    }
    ok_ = ok_ && Write(Frame(1, 4, stream, block));  // HEADERS, END_HEADERS
    // The message: not compressed, its length, then its bytes (all 'x').
    std::string head(5, '\0');
    for (int i = 0; i < 4; i++) head[1 + i] = static_cast<char>((size >> (8 * (3 - i))) & 0xff);
    calls_[stream] = {head, size_t{size} + 5, 0, window_, false};
    return stream;
  }
  // The next n bytes of the call's message, each DATA frame within the windows granted: whether
  // all were sent.
  bool Send(uint32_t stream, size_t n) {
    Call& c = calls_.at(stream);
    n = std::min(n, c.size - c.sent);
    while (ok_ && n > 0) {
      if (c.reset) return false;
      const int64_t room = std::min({conn_window_, c.window, int64_t{16384}});
      if (room <= 0) {
        if (!ReadFrames(5000)) return false;
        continue;
      }
      const size_t k = std::min(n, static_cast<size_t>(room));
      std::string data(k, 'x');
      for (size_t i = c.sent; i < 5 && i < c.sent + k; i++) data[i - c.sent] = c.head[i];
      ok_ = Write(Frame(0, 0, stream, data));
      c.sent += k;
      c.window -= static_cast<int64_t>(k);
      conn_window_ -= static_cast<int64_t>(k);
      n -= k;
    }
    return ok_;
  }
  // The next byte of a call's message.
  bool Next(uint32_t stream) { return Send(stream, 1); }
  // The call is cancelled (RST_STREAM, CANCEL).
  bool Reset(uint32_t stream) {
    return ok_ && Write(Frame(3, 0, stream, std::string("\0\0\0\x08", 4)));
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ok_ = false;
  }
  bool Ok() const { return ok_; }

 private:
  // The message is its head (5 bytes) and then 'x's.
  struct Call {
    std::string head;
    size_t size;
    size_t sent;
    int64_t window;
    bool reset;  // by the receiver
  };
  // A frame: its length (3 bytes), type, flags and stream (4 bytes), then the payload.
  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& body) {
    std::string f;
    for (int shift : {16, 8, 0}) f += static_cast<char>((body.size() >> shift) & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
    return f + body;
  }
  static uint32_t Number(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
  }
  bool Write(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads what the receiver sent within ms, its window updates and settings applied: whether
  // anything came.
  bool ReadFrames(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return ok_ = false;
    in_.append(buf, static_cast<size_t>(got));
    while (in_.size() >= 9) {
      const size_t len = static_cast<uint8_t>(in_[0]) << 16 | static_cast<uint8_t>(in_[1]) << 8 |
                         static_cast<uint8_t>(in_[2]);
      if (in_.size() < 9 + len) break;
      const uint8_t type = static_cast<uint8_t>(in_[3]);
      const uint8_t flags = static_cast<uint8_t>(in_[4]);
      const uint32_t stream = Number(in_, 5) & 0x7fffffff;
      const std::string body = in_.substr(9, len);
      in_.erase(0, 9 + len);
      if (type == 3) {  // RST_STREAM
        if (auto it = calls_.find(stream); it != calls_.end()) it->second.reset = true;
      } else if (type == 7) {  // GOAWAY
        ok_ = false;
      } else if (type == 8 && len == 4) {  // WINDOW_UPDATE
        const int64_t inc = Number(body, 0) & 0x7fffffff;
        if (stream == 0) {
          conn_window_ += inc;
        } else if (auto it = calls_.find(stream); it != calls_.end()) {
          it->second.window += inc;
        }
      } else if (type == 4 && (flags & 1) == 0) {  // SETTINGS, not an ACK
        for (size_t at = 0; at + 6 <= body.size(); at += 6) {
          if (body[at] != 0 || body[at + 1] != 4) continue;  // INITIAL_WINDOW_SIZE
          const int64_t initial = Number(body, at + 2);
          for (auto& [id, c] : calls_) c.window += initial - window_;
          window_ = initial;
        }
        ok_ = ok_ && Write(Frame(4, 1, 0, ""));
      }
    }
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  uint32_t next_ = 1;
  std::map<uint32_t, Call> calls_;
  int64_t conn_window_ = 65535;
  int64_t window_ = 65535;  // a new call's, as the receiver's settings state
  std::string in_;
};

// Calls on connections of their own that send their headers and never a message, started before
// they return.
class SilentCalls {
 public:
  SilentCalls(int32_t port, int connections) {
    for (int c = 0; c < connections; c++) {
      stubs_.push_back(std::make_unique<grpc::GenericStub>(OwnChannel(port)));
      for (int i = 0; i < 16; i++) {
        calls_.push_back(std::make_unique<grpc::ClientContext>());
        streams_.push_back(stubs_.back()->PrepareCall(
            calls_.back().get(), "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
            &cq_));
        streams_.back()->StartCall(nullptr);
      }
    }
    for (size_t i = 0; i < streams_.size(); i++) {
      void* tag = nullptr;
      bool ok = false;
      EXPECT_TRUE(cq_.Next(&tag, &ok) && ok);
    }
  }
  // How each call ended: those the receiver has not ended are cancelled here.
  std::map<grpc::StatusCode, int> End() {
    std::vector<grpc::Status> status(streams_.size());
    for (size_t i = 0; i < streams_.size(); i++) {
      streams_[i]->Finish(&status[i], reinterpret_cast<void*>(i + 1));
    }
    for (auto& ctx : calls_) ctx->TryCancel();
    for (size_t i = 0; i < streams_.size(); i++) {
      void* tag = nullptr;
      bool ok = false;
      EXPECT_TRUE(cq_.Next(&tag, &ok));
    }
    std::map<grpc::StatusCode, int> out;
    for (const grpc::Status& st : status) {
      out[st.error_code()]++;
      if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
        EXPECT_EQ(st.error_message(), "the receiver is stopping") << st.error_message();
      }
    }
    return out;
  }
  ~SilentCalls() {
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }

 private:
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs_;
  std::vector<std::unique_ptr<grpc::ClientContext>> calls_;
  std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> streams_;
};

// Sends n small log requests one after another: how many were answered OK, each expected
// within about 2 s.
int AnsweredQuickly(Client& c, const std::string& body, int n) {
  int ok = 0;
  for (int i = 0; i < n; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    const grpc::Status s = c.Log(OneLog(body), false, std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(s.ok()) << i << ": " << s.error_code() << " " << s.error_message();
    EXPECT_LT(took, std::chrono::milliseconds(2000))
        << i << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    ok += s.ok() ? 1 : 0;
  }
  return ok;
}

// Sends the next byte of each call's message every 200 ms, until it goes.
class Trickle {
 public:
  explicit Trickle(std::vector<RawCalls*> calls)
      : thread_([this, calls = std::move(calls)] {
          std::unique_lock lock(mu_);
          while (!stop_) {
            for (RawCalls* c : calls) (void)c->Next(1);
            cv_.wait_for(lock, std::chrono::milliseconds(200));
          }
        }) {}
  ~Trickle() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// Admission. A call is in one of four states, and each ordinary event in each is tested below or
// ruled out by the design, as the table says.
//   waiting     open at the client, not yet at the receiver: its connection has its 16 calls
//               open (gRPC's MAX_CONCURRENT_STREAMS), or the connection is being made;
//   receiving   open at the receiver, its message coming as fast as its link brings it (or not
//               at all): nothing of ours times it, nothing is taken from it;
//   checked     its message whole: inflated, parsed and held against the budget, then queued;
//   room        its queue full: waiting for room on a thread of its own (16 at most).
//
// waiting:   a slow link, a loaded machine: nothing of ours runs while it waits. Another peer's
//            crowd: another connection's calls are its own (OnePeersCrowdCostsAnotherPeerNothing).
//            A cancel never reaches the receiver. A reload or the stop: the client follows to
//            the new port (ReloadsThatRestartTheReceiverUnderConcurrentCallsAllTakeEffect), a new
//            call at the stop is refused (StopTest).
// receiving: a slow link (SlowLinksAreServedEveryTime, OnePeersCrowdCostsAnotherPeerNothing's
//            upload); a loaded machine: no timer of ours ends it (every test here passes with each
//            core busy); another peer's crowd, silent, trickling or flooding (OnePeersCrowd...,
//            SilentAndTricklingCallsDoNotHoldBackAnotherClient, MemoryAfterAFloodOfPartialCalls-
//            ComesBack, where gRPC ends calls beyond its quota); a cancel (MemoryAfterAFlood...'s
//            resets, ACallThatSendsNothingDoesNotStallTheOthers); a reload and the stop
//            (ARestartAndTheStopEndCallsWhoseMessageIsComingAtOnce).
// checked:   a slow link: its message is whole. A loaded machine: a deadline passes meanwhile
//            (ARequestAnsweredOtherThanOkIsNeverDelivered). Another peer's crowd: the budget
//            serves who came first (ConcurrentCallsBeyondTheBudgetServeThoseFirst...).
//            A cancel that reaches the receiver with the message no server can tell apart. A
//            reload and the stop: the check finishes within the grace (StopTest).
// room:      a slow link: its message is whole. A loaded machine: the wait lasts until shortly
//            before the deadline (AFullQueueIsWaitedOnUntilShortlyBeforeTheDeadline). Another
//            peer's crowd: beyond 16 waiting, a call is refused at once, by design. A cancel
//            (ACallCancelledWhileItWaitsForRoomIsNeverQueued); a reload and the stop
//            (ARestartAndTheStop...).

// Calls that send nothing, or a byte now and then, hold no thread and nothing another client
// needs: however many connections of them there are, a client on a connection of its own gets
// each of its requests answered OK within about a second, and nothing of them is lost; the
// receiver ends none of the silent calls, which their client cancels.
TEST_F(OTLPGrpcServerTest, SilentAndTricklingCallsDoNotHoldBackAnotherClient) {
  Start();
  const int32_t port = server_->BoundPort();
  struct Case {
    const char* name;
    int silentConnections;
    int tricklers;
  };
  const Case cases[] = {
      {"16 silent calls on one connection", 1, 0},
      {"4 connections of 16 silent calls", 4, 0},
      {"8 connections of 16 silent calls", 8, 0},
      {"20 connections trickling a byte at a time", 0, 20},
  };
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto silent = std::make_unique<SilentCalls>(port, c.silentConnections);
    std::vector<std::unique_ptr<RawCalls>> tricklers;
    for (int i = 0; i < c.tricklers; i++) {
      tricklers.push_back(std::make_unique<RawCalls>(port));
      tricklers.back()->Open();
    }
    // Each of them has reached the receiver before the client.
    ASSERT_TRUE(Eventually([&] {
      return server_->OpenCalls() == static_cast<size_t>(16 * c.silentConnections + c.tricklers);
    }));
    {
      std::vector<RawCalls*> trickling;
      for (auto& t : tricklers) trickling.push_back(t.get());
      Trickle trickle(trickling);
      Client good(port);
      served += AnsweredQuickly(good, "good", 10);
    }
    EXPECT_TRUE(Eventually([&] { return Logs() == served; }));
    if (c.silentConnections > 0) {
      std::map<grpc::StatusCode, int> ended = silent->End();
      EXPECT_EQ(ended[grpc::StatusCode::CANCELLED], 16 * c.silentConnections);
    }
    tricklers.clear();
    silent.reset();
    ASSERT_TRUE(Eventually([&] { return server_->OpenCalls() == 0; }));
  }
}

// A relay on 127.0.0.1 to the receiver's port that connects from its own source address (another
// peer) and forwards what the client sends at no more than `rate` bytes a second (0: as it comes),
// a connection of the receiver's for each of the client's: a slow link on loopback.
class Relay {
 public:
  Relay(int32_t to, const char* from, int64_t rate) : to_(to), from_(from), rate_(rate) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  int32_t Port() const { return port_; }

 private:
  void Accept() {
    while (!stop_.load()) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ConnectFrom(from_, to_);
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      if (server < 0) {
        ::shutdown(client, SHUT_RDWR);
        continue;
      }
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server, rate_); });
      pumps_.emplace_back([this, client, server] { Pump(server, client, 0); });
    }
  }
  // Forwards from one socket to the other, paced to rate, until either side ends.
  void Pump(int in, int out, int64_t rate) {
    char buf[16384];
    const auto t0 = std::chrono::steady_clock::now();
    int64_t sent = 0;
    while (!stop_.load()) {
      const size_t want = rate > 0 ? std::min<size_t>(sizeof buf, rate / 20) : sizeof buf;
      const ssize_t n = ::recv(in, buf, want, 0);
      if (n <= 0) break;
      if (::send(out, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      sent += n;
      // Pacing a link, not waiting for a condition.
      if (rate > 0)
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(sent * 1000000 / rate));
    }
    ::shutdown(out, SHUT_WR);
    ::shutdown(in, SHUT_RD);
  }

  const int32_t to_;
  const char* const from_;
  const int64_t rate_;
  int listener_ = -1;
  int32_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;            // guarded by mu_
  std::vector<std::thread> pumps_;  // guarded by mu_
};

// An 8 MB log request, letters that neither gzip nor anything else shrinks much.
const LogRequest& EightMegabytes() {
  static const auto* request = new LogRequest(Letters(8 << 20));
  return *request;
}

// Five clients whose links bring their 8 MB requests at 2 MiB/s (4 s a message) at once: none of
// them is taken for a silent one, and each is served every time.
TEST_F(OTLPGrpcServerTest, SlowLinksAreServedEveryTime) {
  ForgetLogs();
  Start();
  constexpr int kClients = 5;
  constexpr int kEach = 3;
  std::vector<std::unique_ptr<Relay>> links;
  for (int i = 0; i < kClients; i++) {
    links.push_back(std::make_unique<Relay>(server_->BoundPort(), "127.0.0.1", 2 << 20));
  }
  std::vector<std::future<std::vector<grpc::StatusCode>>> clients;
  for (auto& link : links) {
    clients.push_back(std::async(std::launch::async, [port = link->Port()] {
      Client c(port);
      std::vector<grpc::StatusCode> codes;
      for (int i = 0; i < kEach; i++) {
        codes.push_back(c.Log(EightMegabytes(), false, std::chrono::seconds(60)).error_code());
      }
      return codes;
    }));
  }
  for (auto& c : clients) {
    EXPECT_EQ(c.get(), std::vector<grpc::StatusCode>(kEach, grpc::StatusCode::OK));
  }
  EXPECT_TRUE(Eventually([&] { return Logs() == kClients * kEach; }));
}

// One peer's crowd of connections, silent or trickling, beside another peer: the other's
// requests, small or a slow 8 MB upload, are served as if the crowd were not there (a small one
// within about 2 s, the upload at its first attempt, the second at worst), and the crowd's calls
// are still open, the receiver's only cost of them.
TEST_F(OTLPGrpcServerTest, OnePeersCrowdCostsAnotherPeerNothing) {
  Start();
  const int32_t port = server_->BoundPort();
  struct Case {
    const char* name;
    int connections;
    int calls;      // each connection's
    int tricklers;  // connections of the crowd trickling 1 KB requests
    bool upload;    // the other peer's request: an 8 MB upload at 1 MB/s, else small ones
  };
  const Case cases[] = {
      {"256 connections of a silent call", 256, 1, 0, false},
      {"512 connections of a silent call", 512, 1, 0, false},
      {"128 connections of 2 silent calls", 128, 2, 0, false},
      {"16 x 16 silent calls, 4 tricklers", 16, 16, 4, false},
      {"64 x 4 silent calls, a slow upload", 64, 4, 0, true},
      {"16 x 4 silent calls, a slow upload", 16, 4, 0, true},
  };
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawCalls>> crowd;
    for (int i = 0; i < c.connections + c.tricklers; i++) {
      crowd.push_back(std::make_unique<RawCalls>(port, "127.0.0.3"));
      ASSERT_TRUE(crowd.back()->Ok());
      for (int k = 0; k < (i < c.connections ? c.calls : 1); k++) crowd.back()->Open();
    }
    ASSERT_TRUE(Eventually([&] {
      return server_->OpenCalls() == static_cast<size_t>(c.connections * c.calls + c.tricklers);
    }));
    std::vector<RawCalls*> trickling;
    for (int i = c.connections; i < c.connections + c.tricklers; i++) {
      trickling.push_back(crowd[i].get());
    }
    auto trickle = std::make_unique<Trickle>(trickling);
    Relay other(port, "127.0.0.2", c.upload ? 1 << 20 : 0);
    Client client(other.Port());
    if (c.upload) {
      grpc::Status s = client.Log(EightMegabytes(), false, std::chrono::seconds(30));
      if (!s.ok()) s = client.Log(EightMegabytes(), false, std::chrono::seconds(30));
      EXPECT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
      served += s.ok() ? 1 : 0;
    } else {
      served += AnsweredQuickly(client, "other", 10);
    }
    trickle.reset();
    EXPECT_TRUE(Eventually([&] { return Logs() == served; }, std::chrono::seconds(30)));
    // The other peer's calls are done a moment after their answer.
    EXPECT_TRUE(Eventually([&] {
      return server_->OpenCalls() == static_cast<size_t>(c.connections * c.calls + c.tricklers);
    }));
    crowd.clear();
    ASSERT_TRUE(Eventually([&] { return server_->OpenCalls() == 0; }));
  }
}

// Calls that send part of their message and then stop, are cancelled or lose their connection,
// 1,024 of them on 64 connections: resident memory stays within the quota and gRPC's slack while
// they last (beyond the quota gRPC ends calls of its choosing) and, once they are gone, comes back
// to within 20 MB of where it was.
TEST_F(OTLPGrpcServerTest, MemoryAfterAFloodOfPartialCallsComesBack) {
  Start();
  const int32_t port = server_->BoundPort();
  if (!Resident::ResetPeak()) GTEST_SKIP() << "resident memory says little under a sanitizer";
  // Where ordinary calls leave it.
  EXPECT_EQ(Concurrently(port, Compressed(Gzip(OneLog("warm").SerializeAsString()), 1 << 20),
                         16)[grpc::StatusCode::OK],
            16);
  struct Case {
    const char* name;
    size_t part;
    uint32_t size;
    bool reset;      // each call reset, else the connections closed
    bool overQuota;  // gRPC ends calls of its choosing
  };
  const Case cases[] = {
      {"64 KB of 110 KB sent, then the connections closed", 64 << 10, 110 << 10, false, false},
      {"64 KB of 110 KB sent, then each call reset", 64 << 10, 110 << 10, true, false},
      {"1 MB of 4 MB sent, then the connections closed", 1 << 20, 4 << 20, false, true},
  };
  const int64_t before = Resident::Read().now;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawCalls>> flood;
    for (int i = 0; i < 64; i++) {
      flood.push_back(std::make_unique<RawCalls>(port, "127.0.0.3"));
      for (int k = 0; k < 16; k++) flood.back()->Open(c.size);
    }
    size_t sent = 0;
    for (auto& conn : flood) {
      for (uint32_t stream = 1; stream < 32; stream += 2) sent += conn->Send(stream, c.part);
    }
    if (!c.overQuota) {
      EXPECT_EQ(sent, 1024u);
      EXPECT_TRUE(Eventually([&] { return server_->OpenCalls() == 1024; }));
    }
    // Within the quota, the budget's 64 MiB and 64 MiB beside it, and 32 MiB for the heap's own
    // room; past it, what gRPC reads before its reclaimer catches up, 256 MiB more at most with
    // every core busy (about 100 MiB on a quiet machine).
    EXPECT_LT(Resident::Read().peak - before, (c.overQuota ? 416 << 20 : 160 << 20) >> 10);
    if (c.reset) {
      for (auto& conn : flood) {
        for (uint32_t stream = 1; stream < 32; stream += 2) (void)conn->Reset(stream);
      }
    }
    flood.clear();
    ASSERT_TRUE(Eventually([&] { return server_->OpenCalls() == 0; }));
    EXPECT_TRUE(Eventually([&] { return Resident::Read().now - before < (20 << 10); },
                           std::chrono::seconds(20)))
        << Resident::Read().now - before << " KiB more than before";
    EXPECT_TRUE(client_->Log(OneLog("after")).ok());
  }
}

// A reload that restarts the receiver, and the stop, while calls are silent, half sent or waiting
// for room: each returns at once, the calls answered UNAVAILABLE so that their exporters send
// again.
TEST_F(OTLPGrpcServerTest, ARestartAndTheStopEndCallsWhoseMessageIsComingAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWithAFullLogQueue());
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "restart");
    auto silent = std::make_unique<SilentCalls>(server_->BoundPort(), 2);
    RawCalls half(server_->BoundPort());
    half.Open(4 << 20);
    ASSERT_TRUE(half.Send(1, 1 << 20));
    Client waits(server_->BoundPort());
    if (stop) {
      // The restart's worker took "queued": the queue is filled again.
      ASSERT_TRUE(Eventually([&] { return manager_->logQueue.Size() == 0; }));
      ASSERT_TRUE(waits.Log(OneLog("queued again")).ok());
    }
    auto room = std::async(std::launch::async, [&] {
      return waits.Log(OneLog("waits"), false, std::chrono::seconds(30));
    });
    ASSERT_TRUE(Eventually([&] { return server_->WaitingForRoom() == 1; }));
    ASSERT_TRUE(Eventually([&] { return server_->OpenCalls() == 34; }));
    const auto t0 = std::chrono::steady_clock::now();
    if (stop) {
      Within(std::chrono::seconds(10), "the stop", [this] { server_->Stop(); });
    } else {
      Change([](Config& c) { c.ConfOtel.OtelGrpcServerGzipEnabled = false; });
      Within(std::chrono::seconds(10), "the reload", [this] { server_->Run(); });
      ASSERT_NE(server_->BoundPort(), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    std::map<grpc::StatusCode, int> ended = silent->End();
    EXPECT_EQ(ended[grpc::StatusCode::UNAVAILABLE], 32)
        << ended[grpc::StatusCode::CANCELLED] << " CANCELLED";
    const grpc::Status roomStatus = room.get();
    EXPECT_EQ(roomStatus.error_code(), grpc::StatusCode::UNAVAILABLE) << roomStatus.error_message();
  }
}

// A call cancelled by its client while it waits for room in its full queue ends its wait at once
// and is never queued: once there is room, only the calls that still wait are delivered.
TEST_F(OTLPGrpcServerTest, ACallCancelledWhileItWaitsForRoomIsNeverQueued) {
  ASSERT_NO_FATAL_FAILURE(StartWithAFullLogQueue());

  constexpr int kCancelled = 8;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::future<grpc::Status>> cancelled;
  for (int i = 0; i < kCancelled; i++) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    Client::Prepare(*contexts.back(), false, std::chrono::seconds(30));
    cancelled.push_back(std::async(std::launch::async, [&, i, ctx = contexts.back().get()] {
      collector::logs::v1::ExportLogsServiceResponse resp;
      return client_->log->Export(ctx, OneLog("cancelled " + std::to_string(i)), &resp);
    }));
  }
  ASSERT_TRUE(Eventually([&] { return server_->WaitingForRoom() == kCancelled; }));
  for (auto& ctx : contexts) ctx->TryCancel();
  for (auto& f : cancelled) EXPECT_EQ(f.get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(
      Eventually([&] { return server_->WaitingForRoom() == 0; }, std::chrono::milliseconds(1000)));

  auto waited = std::async(std::launch::async, [&] { return client_->Log(OneLog("waited")); });
  ASSERT_TRUE(Eventually([&] { return server_->WaitingForRoom() == 1; }));
  Release();
  EXPECT_TRUE(waited.get().ok());
  // The worker takes requests in order: once the last one is delivered, so is every earlier one.
  ASSERT_TRUE(client_->Log(OneLog("last")).ok());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return !logs_.empty() && logs_.back()->Content == "last";
  }));
  std::vector<std::string> delivered;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_) delivered.push_back(l->Content);
  }
  EXPECT_EQ(delivered,
            (std::vector<std::string>{"delivered", "converting", "queued", "waited", "last"}));
}

// A request whose deadline passes while its handler works (here a busy machine's 30 ms) is
// answered DEADLINE_EXCEEDED and not queued: every request answered OK is delivered, and none
// answered otherwise is.
TEST_F(OTLPGrpcServerTest, ARequestAnsweredOtherThanOkIsNeverDelivered) {
  before_queue_ = [](std::string_view) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  Start();
  constexpr int kThreads = 6;
  constexpr int kEach = 10;
  std::mutex mu;
  std::set<std::string> answeredOk;
  std::map<grpc::StatusCode, int> answers;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      Client c(server_->BoundPort());
      ASSERT_TRUE(c.Ready());
      for (int i = 0; i < kEach; i++) {
        const std::string body = "r" + std::to_string(t * kEach + i);
        // Every third with time to spare, the others with less than the handler takes.
        const auto deadline =
            i % 3 == 0 ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(20);
        const grpc::Status s = c.Log(OneLog(body), false, deadline);
        std::lock_guard lock(mu);
        answers[s.error_code()]++;
        if (s.ok()) answeredOk.insert(body);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The worker takes requests in order: once the last one is delivered, so is every earlier one.
  ASSERT_TRUE(client_->Log(OneLog("last")).ok());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return !logs_.empty() && logs_.back()->Content == "last";
  }));
  std::set<std::string> delivered;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_) {
      if (l->Content != "last") delivered.insert(l->Content);
    }
  }
  EXPECT_EQ(delivered, answeredOk);
  EXPECT_EQ(answeredOk.size(), static_cast<size_t>(kThreads * (kEach / 3 + 1)));
  EXPECT_EQ(answers[grpc::StatusCode::DEADLINE_EXCEEDED], kThreads * (kEach - kEach / 3 - 1));
}

// The open-metric packs of a metric request carry its data points, each counted once however
// the samples are split over packs: a request lost at the send queue counts its points in
// otlpDropped, its help records as one pack.
TEST_F(OTLPGrpcServerTest, AMetricRequestLostAtTheSendQueueCountsItsDataPoints) {
  Start();
  MetricRequest r;
  auto* sm = r.add_resource_metrics()->add_scope_metrics();
  auto* gauge = sm->add_metrics();
  gauge->set_name("g");
  for (int i = 0; i < 5000; i++) gauge->mutable_gauge()->add_data_points()->set_as_int(i);
  // 4000 points of 12 samples each: more than a pack holds.
  auto* hist = sm->add_metrics();
  hist->set_name("h");
  for (int i = 0; i < 4000; i++) {
    auto* p = hist->mutable_histogram()->add_data_points();
    for (int b = 0; b < 10; b++) p->add_explicit_bounds(b);
    for (int b = 0; b < 11; b++) p->add_bucket_counts(1);
  }
  sm->add_metrics()->set_name("no data");
  ASSERT_TRUE(client_->Metric(r).ok());
  ASSERT_TRUE(Eventually([&] { return manager_->MetricRequests.load() == 1; }));
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  const int64_t otlpBefore = meter.OtlpDropped();
  const int64_t refusedBefore = meter.SendRefused();
  size_t packs = 0;
  {
    std::lock_guard lock(mu_);
    packs = sent_.size();
    // As the full send queue counts what it refuses.
    for (const auto& p : sent_) meter.AddSendRefused(p->Carries(), 0);
  }
  EXPECT_EQ(packs, 3u);  // help records, then samples in two packs
  EXPECT_EQ(meter.OtlpDropped() - otlpBefore, 9000);
  EXPECT_EQ(meter.SendRefused() - refusedBefore, 1);
}

}  // namespace
}  // namespace korvex::extension::otlp
