// The OTLP receiver against a bare gRPC server in the same run: one client sends batches of
// export requests (100 spans, metric points or log records each); ours counts once the workers
// have turned them into packs (spans: into transactions that a profile worker has made into
// profile packs), the bare server only parses each request and answers.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/data/PackSink.h"
#include "agent/trace/ProfileSender.h"
#include "agent/trace/trace.h"
#include "baselib/util/pool/pool.h"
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

void Attr(opentelemetry::proto::trace::v1::Span* s, const char* key, const std::string& value) {
  auto* kv = s->add_attributes();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// A trace is one SERVER span with four children: two SQL calls, an HTTP call and an internal
// span that becomes a message step.
constexpr int kSpansPerTrace = 5;
constexpr int kTraces = kItems / kSpansPerTrace;

otlp::TraceRequest Traces() {
  using Span = opentelemetry::proto::trace::v1::Span;
  otlp::TraceRequest r;
  auto* ss = r.add_resource_spans()->add_scope_spans();
  constexpr uint64_t t0 = 1700000000000000000ull;
  for (int t = 0; t < kTraces; t++) {
    const std::string trace(16, static_cast<char>(t + 1));
    const std::string server(8, static_cast<char>(t + 1));
    for (int i = 0; i < kSpansPerTrace; i++) {
      auto* s = ss->add_spans();
      s->set_trace_id(trace);
      s->set_start_time_unix_nano(t0 + static_cast<uint64_t>(i) * 1000000);
      s->set_end_time_unix_nano(t0 + 20000000);
      if (i == 0) {
        s->set_span_id(server);
        s->set_kind(Span::SPAN_KIND_SERVER);
        s->set_name("GET /api/orders");
        Attr(s->mutable_attributes());
        Attr(s, "http.method", "GET");
        Attr(s, "http.status_code", "200");
        Attr(s, "net.peer.ip", "10.0.0.7");
        continue;
      }
      s->set_span_id(std::string(7, static_cast<char>(t + 1)) + static_cast<char>(0x40 + i));
      s->set_parent_span_id(server);
      s->set_kind(i == 4 ? Span::SPAN_KIND_INTERNAL : Span::SPAN_KIND_CLIENT);
      s->set_name(i == 4 ? "render" : "call");
      if (i <= 2) {
        Attr(s, "db.system", "postgresql");
        Attr(s, "db.statement", "select * from orders where id = " + std::to_string(t * 10 + i));
      } else if (i == 3) {
        Attr(s, "http.url", "http://stock:8080/api/stock/42?fresh=1");
        Attr(s, "http.status_code", "200");
      } else {
        Attr(s, "template", "order.html");
      }
    }
  }
  return r;
}

// Keeps nothing; counts the profile packs.
class CountingSink final : public korvex::agent::data::PackSink {
 public:
  bool SendFlush(korvex::agent::data::PackPtr, bool) override { return true; }
  void SendProfile(korvex::agent::data::PackPtr) override { profiles.fetch_add(1); }
  void SendHideFlush(korvex::agent::data::PackPtr, bool) override {}
  void SendEvent(std::shared_ptr<pack::EventPack>) override {}
  void AddZip(korvex::agent::data::PackPtr) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool Send(korvex::agent::data::PackPtr) override { return true; }
  void SendZip(korvex::agent::data::PackPtr) override {}

  std::atomic<int64_t> profiles{0};
};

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
    // The receiver and the tracer read the agent's configuration with its default attribute
    // keys (so spans become SQL, HTTP-call and message steps as they would in the agent):
    // profiles go straight to the sink, and the profile queue holds a whole iteration.
    char home[] = "/tmp/kx-bench-otlp-XXXXXX";
    if (::mkdtemp(home) != nullptr) {
      std::ofstream(std::string(home) + "/korvex.conf")
          << "profile_zip_enabled=false\nqueue_profile_size=100000\n"
             "otel_metric_server_enabled=true\notel_log_server_enabled=true\n";
      ::setenv("KORVEX_HOME", home, 1);
      ::setenv("KORVEX_APP_TYPE", "10", 1);
    }
    conf = korvex::agent::config::GetConfig();
    korvex::agent::trace::SetTraceSink(&sink);
    (void)korvex::agent::trace::GetProfileQueue();
    // One profile worker.
    std::thread([this] {
      while (true) (void)korvex::agent::trace::ProcessProfileQueue(1000, sink);
    }).detach();

    const auto& o = conf->ConfOtel;
    if (!o.OtelGrpcServerEnabled || !o.OtelTraceServerEnabled || !o.OtelMetricServerEnabled ||
        !o.OtelLogServerEnabled) {
      std::fprintf(stderr, "the receiver's switches are not all on\n");
      std::abort();
    }
    otlp::OTLPManager::Hooks h;
    h.Config = [this] { return conf; };
    h.Oname = [] { return std::string("bench-1"); };
    h.Hostname = [] { return std::optional<std::string>("host"); };
    h.Send = [this](std::shared_ptr<pack::Pack>) { packs.fetch_add(1); };
    h.SendLog = [this](std::span<otlp::OTLPManager::LogPackPtr> sent,
                       const otlp::OTLPManager::Stop&) {
      packs.fetch_add(static_cast<int64_t>(sent.size()));
      return sent.size();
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
  CountingSink sink;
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

// Waits until the worker's count reaches n. It sleeps between looks rather than spinning, which
// on a busy machine would take CPU from the workers it waits for.
void Drain(const std::atomic<int64_t>& done, int64_t n) {
  while (done.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// One batch of kRequests exports on stub; with done, the time includes the wait until done has
// counted perRequest for each request.
template <class Req, class Resp, class Stub>
double Batch(benchmark::State& state, Stub& stub, const Req& req, const std::atomic<int64_t>* done,
             int64_t perRequest, double* drainNs) {
  const int64_t before = done != nullptr ? done->load() : 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; i++) {
    grpc::ClientContext ctx;
    Resp resp;
    if (!stub.Export(&ctx, req, &resp).ok()) state.SkipWithError("export failed");
  }
  const auto sent = std::chrono::steady_clock::now();
  if (done != nullptr) Drain(*done, before + kRequests * perRequest);
  const auto end = std::chrono::steady_clock::now();
  *drainNs += std::chrono::duration<double, std::nano>(end - sent).count();
  return std::chrono::duration<double>(end - t0).count();
}

// Each iteration sends one batch to the bare server and one to the receiver, in turns of which
// goes first, so both see the same load; done counts perRequest for each request once it has
// gone all the way through the receiver.
template <class Service, class Req, class Resp>
void Run(benchmark::State& state, const Req& req, const std::atomic<int64_t>& done,
         int64_t perRequest = 1) {
  Servers& s = Get();
  const auto stub = [](int port) {
    return Service::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                grpc::InsecureChannelCredentials()));
  };
  auto bareStub = stub(s.bare_port);
  auto oursStub = stub(s.ours->BoundPort());
  double bareS = 0, oursS = 0, drainNs = 0, ignored = 0;
  bool bareFirst = true;
  for (auto _ : state) {
    if (bareFirst) bareS += Batch<Req, Resp>(state, *bareStub, req, nullptr, 0, &ignored);
    oursS += Batch<Req, Resp>(state, *oursStub, req, &done, perRequest, &drainNs);
    if (!bareFirst) bareS += Batch<Req, Resp>(state, *bareStub, req, nullptr, 0, &ignored);
    bareFirst = !bareFirst;
  }
  const double items = static_cast<double>(state.iterations()) * kRequests * kItems;
  state.counters["bare_per_s"] = items / bareS;
  state.counters["ours_per_s"] = items / oursS;
  state.counters["ratio"] = bareS / oursS;
  state.counters["drain_ms"] = drainNs / 1e6 / static_cast<double>(state.iterations());
}

void BM_Trace(benchmark::State& state) {
  static const auto req = Traces();
  Run<collector::trace::v1::TraceService, otlp::TraceRequest,
      collector::trace::v1::ExportTraceServiceResponse>(state, req, Get().sink.profiles, kTraces);
}
void BM_Metric(benchmark::State& state) {
  static const auto req = Metrics();
  Run<collector::metrics::v1::MetricsService, otlp::MetricRequest,
      collector::metrics::v1::ExportMetricsServiceResponse>(state, req,
                                                            Get().manager->MetricRequests);
}
void BM_Log(benchmark::State& state) {
  static const auto req = Logs();
  Run<collector::logs::v1::LogsService, otlp::LogRequest,
      collector::logs::v1::ExportLogsServiceResponse>(state, req, Get().manager->LogRequests);
}

// The trace worker's conversion alone, on this thread, without gRPC or the queue (the profile
// worker still runs on its own): the cost that sets the pace of BM_Trace, and the part to count
// with callgrind (toggle on OTLPManager::processTraceRequest).
void BM_TraceWorker(benchmark::State& state) {
  static const auto req = Traces();
  Servers& s = Get();
  for (auto _ : state) {
    const int64_t before = s.sink.profiles.load();
    s.manager->processTraceRequest(req);
    state.PauseTiming();
    Drain(s.sink.profiles, before + kTraces);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}

BENCHMARK(BM_Trace)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_Metric)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_Log)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_TraceWorker)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Prints the runs as usual, then for each signal the lowest and the median rate of the
// repetitions, the receiver's beside the bare server's, and the median of the repetitions'
// ratios (the goal's figure) with the lowest and highest.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      for (auto& sig : signals_) {
        if (!r.benchmark_name().starts_with(sig.bench)) continue;
        for (auto [key, into] :
             {std::pair{"bare_per_s", &sig.bare}, std::pair{"ours_per_s", &sig.ours},
              std::pair{"ratio", &sig.ratio}}) {
          if (const auto c = r.counters.find(key); c != r.counters.end())
            into->push_back(c->second.value);
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      const size_t n = v.size();
      return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    const auto min = [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    };
    const auto max = [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    };
    for (const auto& sig : signals_) {
      if (sig.ratio.empty()) continue;
      std::printf(
          "%-8s receiver min %.0fk median %.0fk/s, bare server min %.0fk median %.0fk/s: ratio "
          "%.2f (%.2f-%.2f, %zu repetitions); goal 0.7\n",
          sig.label, min(sig.ours) / 1e3, median(sig.ours) / 1e3, min(sig.bare) / 1e3,
          median(sig.bare) / 1e3, median(sig.ratio), min(sig.ratio), max(sig.ratio),
          sig.ratio.size());
    }
  }

 private:
  struct Signal {
    std::string bench;
    const char* label;
    std::vector<double> ours, bare, ratio;
  };
  Signal signals_[3] = {{"BM_Trace", "spans", {}, {}, {}},
                        {"BM_Metric", "points", {}, {}, {}},
                        {"BM_Log", "records", {}, {}, {}}};
};

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the agent sets it: requests come in blocks of megabytes.
  korvex::baselib::util::pool::PinHeapThresholds();
  // Repetitions in random order by default, so load that changes during the run falls on both
  // servers alike; flags given on the command line come later and win.
  std::vector<char*> args{argv[0]};
  char reps[] = "--benchmark_repetitions=7";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(reps);
  args.push_back(interleave);
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RatioReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
