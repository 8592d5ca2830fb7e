// The receiver against a C++ gRPC client made from the same schema, on loopback.

#include "extension/otlp/OTLPGrpcServer.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace korvex::extension::otlp {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace collector = opentelemetry::proto::collector;
using korvex::agent::config::Config;

// Polls until done holds or 10 s pass.
bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

LogRequest OneLog(const std::string& body) {
  LogRequest r;
  auto* rec = r.add_resource_logs()->add_scope_logs()->add_log_records();
  rec->mutable_body()->set_string_value(body);
  return r;
}

TraceRequest OneSpan() {
  TraceRequest r;
  auto* s = r.add_resource_spans()->add_scope_spans()->add_spans();
  s->set_name("GET /");
  return r;
}

// A client of all three services over one channel.
struct Client {
  explicit Client(int32_t port)
      : channel(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                    grpc::InsecureChannelCredentials())),
        trace(collector::trace::v1::TraceService::NewStub(channel)),
        metric(collector::metrics::v1::MetricsService::NewStub(channel)),
        log(collector::logs::v1::LogsService::NewStub(channel)) {}

  static void Prepare(grpc::ClientContext& ctx, bool gzip) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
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
  grpc::Status Log(const LogRequest& r, bool gzip = false) {
    grpc::ClientContext ctx;
    Prepare(ctx, gzip);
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
    o.OtelMetricZemtraEnabled = true;
    conf_ = c;
  }
  ~OTLPGrpcServerTest() override {
    Release();
    if (server_) server_->Shutdown();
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

  // The manager with the given queue capacity, and the receiver on a free port.
  void Start(int64_t capacity = DEFAULT_LOG_QUEUE_SIZE) {
    OTLPManager::Hooks h;
    h.Config = [this] { return Conf(); };
    h.Oname = [] { return std::string("shop-1"); };
    h.Hostname = [] { return std::optional<std::string>("host-a"); };
    h.Send = [this](std::shared_ptr<pack::Pack> p) {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(p));
    };
    h.SendLog = [this](std::shared_ptr<pack::LogSinkPack> p) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !hold_; });
      logs_.push_back(std::move(p));
      return true;
    };
    OTLPConfig mc = NewOTLPConfig({});
    mc.TraceQueueSize = mc.MetricQueueSize = mc.LogQueueSize = capacity;
    manager_ = std::make_unique<OTLPManager>(h, mc);
    server_ = std::make_shared<OTLPGrpcServer>(NewOTLPConfig({WithServerPort(0), WithGzip(true)}),
                                               [this] { return Conf(); });
    server_->UseManager(manager_.get());
    server_->BeforeQueue = before_queue_;
    server_->Start();
    ASSERT_NE(server_->BoundPort(), 0);
    client_ = std::make_unique<Client>(server_->BoundPort());
  }

  size_t Logs() {
    std::lock_guard lock(mu_);
    return logs_.size();
  }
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
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::shared_ptr<const Config> conf_;
  std::vector<std::shared_ptr<pack::Pack>> sent_;
  std::vector<std::shared_ptr<pack::LogSinkPack>> logs_;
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
  EXPECT_EQ(Logs(), 1u);
  EXPECT_EQ(manager_->traceQueue.Size() + manager_->metricQueue.Size() + manager_->logQueue.Size(),
            0);
}

TEST_F(OTLPGrpcServerTest, FullQueueAnswersResourceExhausted) {
  Start(1);
  Hold();
  ASSERT_TRUE(client_->Log(OneLog("taken")).ok());
  ASSERT_TRUE(Eventually([&] { return manager_->logQueue.Size() == 0; }));
  ASSERT_TRUE(client_->Log(OneLog("queued")).ok());
  const grpc::Status refused = client_->Log(OneLog("refused"));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  Release();
  ASSERT_TRUE(Eventually([&] { return Logs() == 2; }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(logs_[0]->Content, "taken");
  EXPECT_EQ(logs_[1]->Content, "queued");
}

TEST_F(OTLPGrpcServerTest, ConvertedRequestsGoBackAndEveryCallKeepsItsOwnContents) {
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
  // The last converted request waits for the next call.
  EXPECT_TRUE(Eventually([&] { return manager_->logSpent.Take() != nullptr; }));
}

TEST(SpentRequestTest, KeepsOneRequestThatNothingElseHolds) {
  SpentRequest<LogRequest> slot;
  auto shared = std::make_shared<const LogRequest>();
  const auto other = shared;
  slot.Give(std::move(shared));
  EXPECT_EQ(slot.Take(), nullptr);
  slot.Give(std::make_shared<const LogRequest>());
  slot.Give(std::make_shared<const LogRequest>());
  EXPECT_NE(slot.Take(), nullptr);
  EXPECT_EQ(slot.Take(), nullptr);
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
  ASSERT_TRUE(Eventually([&] { return manager_->LogRequests.load() == 2; }));
  std::lock_guard lock(mu_);
  ASSERT_EQ(logs_.size(), 3u);
  EXPECT_EQ(logs_[2]->Content, "second");
  EXPECT_EQ(logs_[2]->Tags.GetString("stale"), "");
  EXPECT_EQ(logs_[0]->Tags.GetString("stale"), "v");
}

TEST(SpentRequestTest, ParsesIntoAKeptRequestUntilItHadItsShareOfBytes) {
  using Kept = SpentRequest<LogRequest>;
  Kept kept(2);
  auto r = kept.ForParse(Kept::kReuseBytes);  // at the share: kept again
  const LogRequest* first = r.get();
  kept.Give(std::move(r));
  r = kept.ForParse(1);  // over it: used once more, then let go
  EXPECT_EQ(r.get(), first);
  kept.Give(std::move(r));
  EXPECT_EQ(kept.Take(), nullptr);

  // A request made elsewhere is kept but never parsed into: it may be const.
  kept.Give(std::make_shared<const LogRequest>(OneLog("theirs")));
  r = kept.ForParse(10);
  EXPECT_EQ(r->resource_logs_size(), 0);
  EXPECT_EQ(kept.Take(), nullptr);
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

TEST_F(OTLPGrpcServerTest, ReloadSizesQueuesAndZeroMeansDefault) {
  Start();
  Change([](Config& c) {
    c.ConfOtel.OtelTraceQueueSize = 0;
    c.ConfOtel.OtelMetricQueueSize = 7;
    c.ConfOtel.OtelLogQueueSize = -1;
  });
  server_->Run();
  EXPECT_EQ(manager_->traceQueue.GetCapacity(), DEFAULT_TRACE_QUEUE_SIZE);
  EXPECT_EQ(manager_->metricQueue.GetCapacity(), 7);
  EXPECT_EQ(manager_->logQueue.GetCapacity(), DEFAULT_LOG_QUEUE_SIZE);
}

}  // namespace
}  // namespace korvex::extension::otlp
