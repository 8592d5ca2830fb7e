// The OTLP receiver against a bare gRPC server in the same run: one client sends batches of
// export requests (100 spans, metric points or log records each); ours counts once the workers
// have turned them into packs, the bare server only parses each request and answers.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "extension/otlp/OTLPGrpcServer.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace {

namespace otlp = korvex::extension::otlp;
namespace collector = opentelemetry::proto::collector;
namespace pack = korvex::baselib::lang::pack;

constexpr int kItems = 100;    // per request
constexpr int kRequests = 50;  // per iteration

struct BareTrace final : collector::trace::v1::TraceService::Service {
  grpc::Status Export(grpc::ServerContext*, const otlp::TraceRequest*,
                      collector::trace::v1::ExportTraceServiceResponse*) override {
    return grpc::Status::OK;
  }
};
struct BareMetric final : collector::metrics::v1::MetricsService::Service {
  grpc::Status Export(grpc::ServerContext*, const otlp::MetricRequest*,
                      collector::metrics::v1::ExportMetricsServiceResponse*) override {
    return grpc::Status::OK;
  }
};
struct BareLog final : collector::logs::v1::LogsService::Service {
  grpc::Status Export(grpc::ServerContext*, const otlp::LogRequest*,
                      collector::logs::v1::ExportLogsServiceResponse*) override {
    return grpc::Status::OK;
  }
};

void Attr(google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>* a) {
  auto* kv = a->Add();
  kv->set_key("http.route");
  kv->mutable_value()->set_string_value("/api/orders/{id}");
}

otlp::TraceRequest Traces() {
  otlp::TraceRequest r;
  auto* ss = r.add_resource_spans()->add_scope_spans();
  for (int i = 0; i < kItems; i++) {
    auto* s = ss->add_spans();
    s->set_trace_id(std::string(16, '\x01'));
    s->set_span_id(std::string(8, static_cast<char>(i)));
    s->set_name("GET /api/orders");
    s->set_start_time_unix_nano(1700000000000000000ull);
    s->set_end_time_unix_nano(1700000000005000000ull);
    Attr(s->mutable_attributes());
  }
  return r;
}

otlp::MetricRequest Metrics() {
  otlp::MetricRequest r;
  auto* m = r.add_resource_metrics()->add_scope_metrics()->add_metrics();
  m->set_name("http.server.requests");
  for (int i = 0; i < kItems; i++) {
    auto* p = m->mutable_gauge()->add_data_points();
    p->set_as_int(i);
    p->set_time_unix_nano(1700000000000000000ull);
    Attr(p->mutable_attributes());
  }
  return r;
}

otlp::LogRequest Logs() {
  otlp::LogRequest r;
  auto* sl = r.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < kItems; i++) {
    auto* rec = sl->add_log_records();
    rec->set_time_unix_nano(1700000000000000000ull);
    rec->mutable_body()->set_string_value("order 4711 shipped to the warehouse in aisle 12");
    Attr(rec->mutable_attributes());
  }
  return r;
}

// Both servers, built once for the program.
struct Servers {
  Servers() {
    auto c = std::make_shared<korvex::agent::config::Config>();
    auto& o = c->ConfOtel;
    o.OtelGrpcServerEnabled = o.OtelTraceServerEnabled = o.OtelMetricServerEnabled =
        o.OtelLogServerEnabled = o.OtelMetricZemtraEnabled = true;
    o.OtelGrpcServerAddress = "127.0.0.1";
    conf = c;
    otlp::OTLPManager::Hooks h;
    h.Config = [this] { return conf; };
    h.Oname = [] { return std::string("bench-1"); };
    h.Hostname = [] { return std::optional<std::string>("host"); };
    h.Send = [this](std::shared_ptr<pack::Pack>) { packs.fetch_add(1); };
    h.SendLog = [this](std::shared_ptr<pack::LogSinkPack>) {
      packs.fetch_add(1);
      return true;
    };
    manager = std::make_unique<otlp::OTLPManager>(h, otlp::NewOTLPConfig({}));
    ours = std::make_shared<otlp::OTLPGrpcServer>(
        otlp::NewOTLPConfig({otlp::WithServerPort(0), otlp::WithGzip(true)}),
        [this] { return conf; });
    ours->UseManager(manager.get());
    ours->Start();

    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &bare_port);
    b.RegisterService(&bt);
    b.RegisterService(&bm);
    b.RegisterService(&bl);
    bare = b.BuildAndStart();
  }

  std::shared_ptr<const korvex::agent::config::Config> conf;
  std::atomic<int64_t> packs{0};
  std::unique_ptr<otlp::OTLPManager> manager;
  std::shared_ptr<otlp::OTLPGrpcServer> ours;
  BareTrace bt;
  BareMetric bm;
  BareLog bl;
  int bare_port = 0;
  std::unique_ptr<grpc::Server> bare;
};

Servers& Get() {
  static auto* s = new Servers();
  return *s;
}

// Waits until the worker's count reaches n.
void Drain(const std::atomic<int64_t>& done, int64_t n) {
  while (done.load() < n) std::this_thread::yield();
}

template <class Service, class Req, class Resp>
void Run(benchmark::State& state, const Req& req, bool ours, std::atomic<int64_t>* done) {
  Servers& s = Get();
  const int port = ours ? s.ours->BoundPort() : s.bare_port;
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = Service::NewStub(channel);
  for (auto _ : state) {
    const int64_t before = done != nullptr ? done->load() : 0;
    for (int i = 0; i < kRequests; i++) {
      grpc::ClientContext ctx;
      Resp resp;
      if (!stub->Export(&ctx, req, &resp).ok()) state.SkipWithError("export failed");
    }
    if (done != nullptr) Drain(*done, before + kRequests);
  }
  state.SetItemsProcessed(state.iterations() * kRequests * kItems);
}

void BM_Trace(benchmark::State& state) {
  static const auto req = Traces();
  const bool ours = state.range(0) == 1;
  Run<collector::trace::v1::TraceService, otlp::TraceRequest,
      collector::trace::v1::ExportTraceServiceResponse>(
      state, req, ours, ours ? &Get().manager->TraceRequests : nullptr);
}
void BM_Metric(benchmark::State& state) {
  static const auto req = Metrics();
  const bool ours = state.range(0) == 1;
  Run<collector::metrics::v1::MetricsService, otlp::MetricRequest,
      collector::metrics::v1::ExportMetricsServiceResponse>(
      state, req, ours, ours ? &Get().manager->MetricRequests : nullptr);
}
void BM_Log(benchmark::State& state) {
  static const auto req = Logs();
  const bool ours = state.range(0) == 1;
  Run<collector::logs::v1::LogsService, otlp::LogRequest,
      collector::logs::v1::ExportLogsServiceResponse>(state, req, ours,
                                                      ours ? &Get().manager->LogRequests : nullptr);
}

// Argument 0: the bare server; 1: the receiver through to packs.
BENCHMARK(BM_Trace)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Metric)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Log)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
