#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/config/Config.h"
#include "agent/trace/IProfileCollector.h"
#include "agent/trace/TraceContext.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/Pack.h"
#include "baselib/lang/value/Value.h"
#include "baselib/logger/Logger.h"
#include "baselib/util/pool/HighMark.h"
#include "baselib/util/queue/RequestQueue.h"
#include "baselib/util/sync/LoopThread.h"
#include "extension/otlp/ByteBudget.h"
#include "extension/otlp/OTLPConfig.h"
#include "extension/otlp/otlp.h"
#include "extension/otlp/span/Node.h"
#include "extension/otlp/span/SpanCollector.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace korvex::extension::otlp {

using TraceRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using MetricRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using LogRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

/// The payload of a span-tree node: the span with its instrumentation scope. While its request
/// is converted both point into the request; a span still waiting afterwards gets copies.
struct CustomScopeSpan {
  std::shared_ptr<const opentelemetry::proto::common::v1::InstrumentationScope> scope;
  std::shared_ptr<const opentelemetry::proto::trace::v1::Span> span;
};

/// A request as its worker takes it: parsed already, or the bytes of one the receiver found
/// parsable, which the worker parses again into a request of its own, so that what it converts
/// was written by its own thread. Empty as made. Its lease holds the bytes against the
/// receiver's budget until the worker is done with it.
template <class Req>
struct QueuedRequest {
  QueuedRequest() = default;
  explicit QueuedRequest(std::shared_ptr<const Req> r) : parsed(std::move(r)) {}
  // The bytes change hands without a copy of their reference list.
  QueuedRequest(QueuedRequest&& o) noexcept
      : parsed(std::move(o.parsed)), lease(std::move(o.lease)) {
    bytes.Swap(&o.bytes);
  }
  QueuedRequest& operator=(QueuedRequest&& o) noexcept {
    parsed = std::move(o.parsed);
    bytes.Swap(&o.bytes);
    lease = std::move(o.lease);
    return *this;
  }
  explicit operator bool() const { return parsed != nullptr || bytes.Valid(); }
  friend bool operator==(const QueuedRequest& q, std::nullptr_t) { return !q; }

  std::shared_ptr<const Req> parsed;
  grpc::ByteBuffer bytes;
  ByteBudget::Lease lease;
};

/// The three bounded request queues and their workers: the trace worker builds transactions
/// through the tracing interface, the metric worker makes open-metric packs, the log worker
/// log-sink packs. Workers run bound to a receiver's context
/// and end when it is cancelled; a later Attach with a live context starts them again, so
/// requests queued meanwhile are converted after a restart. A log-sink pack waits for room on
/// the zip thread's queue: a client told its records were taken gets them delivered, and what is
/// lost all the same (the workers stop, a conversion fails part-way) is counted and logged.
class OTLPManager {
 public:
  using LogPackPtr = std::shared_ptr<korvex::baselib::lang::pack::LogSinkPack>;
  using Stop = std::function<bool()>;

  struct Hooks {
    std::function<std::shared_ptr<const korvex::agent::config::Config>()> Config;
    /// The identity's object name ("" until known).
    std::function<std::string()> Oname;
    /// The host's name; none when it cannot be read.
    std::function<std::optional<std::string>()> Hostname;
    /// The send pipeline's ordinary send (agent/data.Send).
    std::function<void(std::shared_ptr<korvex::baselib::lang::pack::Pack>)> Send;
    /// The log-sink zip thread's queue: puts the packs in order, waiting for room; how many it
    /// put, fewer than all only once stop() holds or the queue is closed.
    std::function<size_t(std::span<LogPackPtr> packs, const Stop& stop)> SendLog;
  };
  /// The process's configuration, identity, host, send pipeline and log-sink zip thread.
  static Hooks DefaultHooks();
  /// SendLog on a queue: puts what fits, then waits for room a fifth of a second at a time,
  /// looking at stop() between.
  static size_t PutLogPacks(korvex::baselib::util::queue::RequestQueue<LogPackPtr>& queue,
                            std::span<LogPackPtr> packs, const Stop& stop);

  OTLPManager(Hooks hooks, OTLPConfig conf);
  /// Cancels nothing: stops and joins the workers.
  ~OTLPManager();
  OTLPManager(const OTLPManager&) = delete;
  OTLPManager& operator=(const OTLPManager&) = delete;

  /// Binds the workers to ctx: starts them when they are not running on a live context.
  void Attach(std::shared_ptr<Context> ctx);

  /// False when the queue is full: the request is not taken.
  [[nodiscard]] bool AddTraceRequest(std::shared_ptr<const TraceRequest> r);
  [[nodiscard]] bool AddMetricRequest(std::shared_ptr<const MetricRequest> r);
  [[nodiscard]] bool AddLogRequest(std::shared_ptr<const LogRequest> r);
  /// The same for the bytes of a request known to parse, taken out of bytes with the lease that
  /// holds them against the budget; a full queue is waited on for up to wait ms while stop()
  /// does not hold (its stopper calls the queue's Notify). A request refused gives its bytes
  /// and its lease back. A worker that cannot parse the bytes after all logs that and goes on.
  [[nodiscard]] bool AddTraceBytes(grpc::ByteBuffer& bytes, ByteBudget::Lease& lease,
                                   int64_t wait = 0, const Stop& stop = {});
  [[nodiscard]] bool AddMetricBytes(grpc::ByteBuffer& bytes, ByteBudget::Lease& lease,
                                    int64_t wait = 0, const Stop& stop = {});
  [[nodiscard]] bool AddLogBytes(grpc::ByteBuffer& bytes, ByteBudget::Lease& lease,
                                 int64_t wait = 0, const Stop& stop = {});

  /// Wakes the waits for room in the queues, to look at their stop.
  void NotifyQueues();

  /// At the process's stop, once nothing is queued any more: closes the queues, lets the workers
  /// convert what they hold until they are done or until `by` (agent-clock ms), then stops them.
  /// What they leave (requests queued, the rest of one a worker had begun, the traces still
  /// waiting for their transaction) is counted lost, in what it would have made (log records
  /// and data points in otlpDropped, spans in profileDropped as their transactions), and
  /// returned. The manager converts nothing afterwards.
  korvex::baselib::lang::pack::Contents Finish(int64_t by);

  /// Capacities from now on; entries already queued stay.
  void SetTraceQueueSize(int64_t n);
  void SetMetricQueueSize(int64_t n);
  void SetLogQueueSize(int64_t n);
  void SetSpanCollectorMax(int64_t n);
  int64_t SpanCollectorMax() const { return spanCollectorMax_.load(); }

  /// One request of each signal, as its worker converts it (also for tests and benchmarks).
  void processTraceRequest(const TraceRequest& r);
  void processMetricRequest(const MetricRequest& r);
  void processLogRequest(const LogRequest& r);

  /// One transaction from a root or server span; the spans waiting below it become its steps.
  void SendTraceEnd(const opentelemetry::proto::trace::v1::Span& s,
                    const korvex::agent::config::Config& conf);
  /// The detached nodes as steps, appended to the context's collector at once; a failure loses
  /// this transaction's steps only.
  void profileSpan(const std::shared_ptr<korvex::agent::trace::TraceContext>& ctx,
                   const std::vector<std::shared_ptr<span::Node>>& nodes,
                   const korvex::agent::config::Config& conf);
  /// One step of a kind; null when the span does not fit it.
  korvex::agent::trace::StepPtr SpanToMsgStep(
      const std::shared_ptr<korvex::agent::trace::TraceContext>& ctx,
      const opentelemetry::proto::trace::v1::Span& s, const korvex::agent::config::Config& conf);
  korvex::agent::trace::StepPtr SpanToSqlStep(
      const std::shared_ptr<korvex::agent::trace::TraceContext>& ctx,
      const opentelemetry::proto::trace::v1::Span& s, const korvex::agent::config::Config& conf);
  korvex::agent::trace::StepPtr SpanToHttpcStep(
      const std::shared_ptr<korvex::agent::trace::TraceContext>& ctx,
      const opentelemetry::proto::trace::v1::Span& s, const korvex::agent::config::Config& conf);

  /// With otel_metric_zemtra_enabled off: one log-sink pack per data point, through send.
  void SendMetricGuage(const opentelemetry::proto::metrics::v1::Metric& m);
  void SendMetricSum(const opentelemetry::proto::metrics::v1::Metric& m);
  void SendMetricHistogram(const opentelemetry::proto::metrics::v1::Metric& m);
  void SendMetricExponentialHistogram(const opentelemetry::proto::metrics::v1::Metric& m);
  void SendMetricSummary(const opentelemetry::proto::metrics::v1::Metric& m);

  /// Adds the identity tags and queues the pack on the log-sink zip thread, waiting for room.
  void send(LogPackPtr p);
  /// A "#KorvexSys" debug copy of a request, sent through send.
  void sendDebugLog(const std::string& title, const std::string& content);

  /// The bytes of the requests held from their handler to the end of their conversion;
  /// declared before the queues, whose requests give their bytes back to it.
  ByteBudget budget;

  korvex::baselib::util::queue::RequestQueue<QueuedRequest<TraceRequest>> traceQueue;
  korvex::baselib::util::queue::RequestQueue<QueuedRequest<MetricRequest>> metricQueue;
  korvex::baselib::util::queue::RequestQueue<QueuedRequest<LogRequest>> logQueue;

  /// Requests converted so far, per signal, and spans seen by the trace worker.
  std::atomic<int64_t> TraceRequests{0};
  std::atomic<int64_t> TraceSpans{0};
  std::atomic<int64_t> MetricRequests{0};
  std::atomic<int64_t> LogRequests{0};
  /// The receiver has n calls open: a flood of calls that end before their message came leaves
  /// heap behind as a flood of requests does, given back once it is over (giveBackHeap). gRPC's
  /// quota frees what it counted, but the allocator keeps the pages.
  void CallsOpen(size_t n);
  /// Times the heap a flood took was given back to the system.
  std::atomic<int64_t> HeapGivenBack{0};
  /// Log-sink packs lost after their request was answered (also on the self meter).
  std::atomic<int64_t> LogDropped{0};

  /// The spans waiting for their transaction; the trace worker's alone.
  span::SpanCollector spanCollector;

  int64_t DebugLogLastTimeTrace = 0;
  int64_t DebugLogLastTimeMetric = 0;
  int64_t DebugLogLastTimeLog = 0;

 private:
  struct Workers;
  // A worker loop over the queue, bound to ctx; not started.
  template <class Req>
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> worker(
      Workers& w, korvex::baselib::util::queue::RequestQueue<QueuedRequest<Req>>& queue,
      const char* endCode, const char* endText, const char* guardCode,
      void (OTLPManager::*process)(const Req&));
  void convertTrace(const TraceRequest& r, const korvex::agent::config::Config& conf);
  // The debug copy of one request, by the rules of the switches; `last` is the worker's own.
  void debugCopy(const google::protobuf::Message& r, const char* title, const char* logName,
                 int64_t& last, const korvex::agent::config::Config& conf);
  void convertMetrics(const MetricRequest& r, const korvex::agent::config::Config& conf);
  void sendNumbers(
      const opentelemetry::proto::metrics::v1::Metric& m,
      const google::protobuf::RepeatedPtrField<opentelemetry::proto::metrics::v1::NumberDataPoint>&
          points,
      const char* type);
  // The identity tags of send, in their order, made once for a whole request and shared by its
  // packs.
  struct Identity {
    std::vector<LogTag> tags;
  };
  Identity identity(const korvex::agent::config::Config& conf) const;
  static void tag(const Identity& id, korvex::baselib::lang::pack::LogSinkPack& p);
  void send(const Identity& id, LogPackPtr p);
  // Hands the packs to the zip thread, waiting for room until the workers stop: how many.
  size_t deliver(std::span<LogPackPtr> packs);
  // Counts and logs n log-sink packs lost.
  void dropped(int64_t n);
  // Gives the heap a flood took back to the system once the flood is over; every worker
  // iteration looks.
  void giveBackHeap();

  // The nodes of the request the trace worker converts (see convertTrace); the worker's alone.
  std::vector<std::shared_ptr<span::Node>> borrowed_;
  // Nodes of earlier requests no one holds any more, for the next spans; the worker's alone.
  std::vector<std::shared_ptr<span::Node>> spareNodes_;
  Hooks hooks_;
  OTLPConfig conf_;
  std::atomic<int64_t> spanCollectorMax_;
  std::mutex heap_mu_;
  korvex::baselib::util::pool::HighMark heap_;  // guarded by heap_mu_: what the budget held
  // Guarded by heap_mu_: the calls open, and the most open since the last look.
  size_t calls_open_ = 0;
  size_t calls_peak_ = 0;
  // The workers are leaving (their context is cancelled, or the manager goes): deliveries stop
  // waiting for room. Shared with the cancel actions, which a context may run after the manager
  // has gone.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex workers_mu_;
  std::shared_ptr<Workers> workers_;  // guarded by workers_mu_
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;  // a worker left its loop
};

/// The process's manager: the first call creates it with the options (later calls ignore them);
/// never destroyed.
OTLPManager& GetOTLPManager(std::initializer_list<OTLPOption> options = {});
/// The process's manager, null when none was made.
OTLPManager* GetOTLPManagerIfMade();

}  // namespace korvex::extension::otlp
