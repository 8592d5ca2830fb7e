#include "extension/otlp/OTLPManager.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "agent/data/data.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/secure/secure.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/iputil/iputil.h"
#include "baselib/util/pool/pool.h"
#include "baselib/util/sync/LoopThread.h"
#include "error/Error.h"
#include "extension/otlp/otlp.h"
#include "logsink/zip/PackPool.h"
#include "logsink/zip/ZipSendProxyThread.h"
#include "util/logutil/logutil.h"

namespace korvex::extension::otlp {

namespace {
namespace pack = korvex::baselib::lang::pack;
namespace logutil = korvex::util::logutil;
namespace dateutil = korvex::baselib::util::dateutil;
using korvex::agent::config::Config;
using korvex::baselib::lang::pack::Contents;
using korvex::baselib::util::sync::LoopThread;

// How long a worker waits for a request before it looks at its context again.
constexpr int64_t WORKER_WAIT = 1000;
// How long a delivery waits for room on the zip thread's queue before it looks at its stop again:
// the workers' stop does not wake that queue.
constexpr int64_t ZIP_ROOM_WAIT = 200;
// The block a worker keeps for parsing; a larger request takes further blocks up to this size,
// freed once it is converted.
constexpr size_t kParseBlock = 256 * 1024;
// The log-sink packs of one request handed to the zip thread at once.
constexpr size_t kLogBatch = 256;
// A flood is over once the budget has held next to nothing for one to two windows; the heap it
// took goes back then, when that was a MiB or more.
constexpr int64_t kHeapWindowMillis = 1000;
constexpr size_t kHeapSlack = 1 << 20;
constexpr size_t kCallHeap = 64 << 10;

}  // namespace

struct OTLPManager::Workers {
  std::shared_ptr<Context> ctx;
  // Guarded by the manager's exit_mu_: the workers that left their loop. Before them, as they
  // count here while they go.
  int ended = 0;
  std::unique_ptr<LoopThread> trace, metric, log;
};

OTLPManager::Hooks OTLPManager::DefaultHooks() {
  Hooks h;
  h.Config = [] { return korvex::agent::config::GetConfig(); };
  h.Oname = [] { return korvex::agent::secure::GetSecurityMaster().ONAME(); };
  h.Hostname = &korvex::baselib::util::iputil::HostName;
  h.Send = [](std::shared_ptr<pack::Pack> p) { korvex::agent::data::Send(std::move(p)); };
  h.SendLog = [](std::span<LogPackPtr> packs, const Stop& stop) {
    return PutLogPacks(korvex::logsink::zip::GetInstance().Queue, packs, stop);
  };
  return h;
}

size_t OTLPManager::PutLogPacks(korvex::baselib::util::queue::RequestQueue<LogPackPtr>& queue,
                                std::span<LogPackPtr> packs, const Stop& stop) {
  // What fits is put even once stop() holds: only the waits end.
  size_t n = queue.PutBatchTimeout(packs, ZIP_ROOM_WAIT, stop);
  while (n < packs.size() && !stop() && !queue.Closed()) {
    n += queue.PutBatchTimeout(packs.subspan(n), ZIP_ROOM_WAIT, stop);
  }
  return n;
}

OTLPManager::OTLPManager(Hooks hooks, OTLPConfig conf)
    : budget(conf.MaxBytes),
      traceQueue(conf.TraceQueueSize),
      metricQueue(conf.MetricQueueSize),
      logQueue(conf.LogQueueSize),
      hooks_(std::move(hooks)),
      conf_(std::move(conf)),
      spanCollectorMax_(conf_.SpanCollectorMax),
      heap_(kHeapWindowMillis, kHeapSlack) {
  spanCollector.SetMax(spanCollectorMax_.load());
}

OTLPManager::~OTLPManager() {
  std::lock_guard lock(workers_mu_);
  stopping_->store(true);
  // The loop threads' destructors stop and join them.
  workers_.reset();
}

void OTLPManager::Attach(std::shared_ptr<Context> ctx) {
  std::lock_guard lock(workers_mu_);
  if (workers_ && !workers_->ctx->Cancelled()) return;
  workers_.reset();  // already ending: their context is cancelled and their waits woken
  stopping_->store(false);
  auto w = std::make_shared<Workers>();
  w->ctx = std::move(ctx);
  w->trace = worker(*w, traceQueue, "KXOTLP0201", "cancled otlp manager, processTraceRequest.",
                    "KXOTLP0202", &OTLPManager::processTraceRequest);
  w->metric = worker(*w, metricQueue, "KXOTLP0208", "cancled otlp manager, processMetricRequest.",
                     "KXOTLP0209", &OTLPManager::processMetricRequest);
  w->log = worker(*w, logQueue, "KXOTLP0210", "cancled otlp manager, processLogRequest.",
                  "KXOTLP0211", &OTLPManager::processLogRequest);
  std::weak_ptr<Workers> weak = w;
  w->ctx->OnCancel([stopping = stopping_, weak] {
    stopping->store(true);
    if (auto alive = weak.lock()) {
      for (auto* t : {alive->trace.get(), alive->metric.get(), alive->log.get()}) t->Wake();
    }
  });
  for (auto* t : {w->trace.get(), w->metric.get(), w->log.get()}) t->Start();
  workers_ = std::move(w);
}

template <class Req>
std::unique_ptr<LoopThread> OTLPManager::worker(
    Workers& w, korvex::baselib::util::queue::RequestQueue<QueuedRequest<Req>>& queue,
    const char* endCode, const char* endText, const char* guardCode,
    void (OTLPManager::*process)(const Req&)) {
  LoopThread::Options o;
  o.Stop = [ctx = w.ctx.get()] { return ctx->Cancelled(); };
  o.Failed =
      logutil::GuardFailed(*conf_.Log, guardCode, "panic ", logutil::GuardStack::kAfterStackWord);
  o.OnExit = [this, &w, endCode, endText] {
    conf_.Log->Println(endCode, endText);
    std::lock_guard lock(exit_mu_);
    w.ended++;
    exit_cv_.notify_all();
  };
  // Each queued request is parsed into an arena whose first block the worker keeps: its nested
  // messages and texts are made there one after another and all dropped at once afterwards,
  // rather than each allocated, cleared and freed on its own.
  auto block = std::make_shared<std::vector<char>>(kParseBlock);
  auto t = std::make_unique<LoopThread>(
      [this, &queue, process, block](LoopThread& self) {
        giveBackHeap();
        QueuedRequest<Req> q = queue.GetWait(WORKER_WAIT, [&self] { return self.Stopping(); });
        // Closed at the stop (Finish) and taken to the end.
        if (!q && queue.Closed()) self.Stop();
        if (q.parsed) {
          // Handed in by its maker, who may still read it: never parsed into again.
          (this->*process)(*q.parsed);
          return;
        }
        if (!q.bytes.Valid()) return;
        google::protobuf::ArenaOptions opts;
        opts.initial_block = block->data();
        opts.initial_block_size = block->size();
        opts.max_block_size = kParseBlock;
        google::protobuf::Arena arena(opts);
        Req* r = google::protobuf::Arena::CreateMessage<Req>(&arena);
        if (!grpc::GenericDeserialize<grpc::ProtoBufferReader, Req>(&q.bytes, r).ok()) {
          throw korvex::Error("a queued request does not parse");
        }
        (this->*process)(*r);
      },
      o);
  t->OnWake([&queue] { queue.Notify(); });
  return t;
}

bool OTLPManager::AddTraceRequest(std::shared_ptr<const TraceRequest> r) {
  return traceQueue.Put(QueuedRequest<TraceRequest>(std::move(r)));
}
bool OTLPManager::AddMetricRequest(std::shared_ptr<const MetricRequest> r) {
  return metricQueue.Put(QueuedRequest<MetricRequest>(std::move(r)));
}
bool OTLPManager::AddLogRequest(std::shared_ptr<const LogRequest> r) {
  return logQueue.Put(QueuedRequest<LogRequest>(std::move(r)));
}

namespace {
template <class Req>
bool PutBytes(korvex::baselib::util::queue::RequestQueue<QueuedRequest<Req>>& queue,
              grpc::ByteBuffer& bytes, ByteBudget::Lease& lease, int64_t wait,
              const OTLPManager::Stop& stop) {
  QueuedRequest<Req> q;
  q.bytes.Swap(&bytes);
  q.lease = std::move(lease);
  // Refused when full, after the wait where there is one; the caller keeps what was refused.
  const bool put =
      wait <= 0 || !stop ? queue.PutBatch({&q, 1}) == 1 : queue.PutUnlessStopped(q, wait, stop);
  if (!put) {
    bytes.Swap(&q.bytes);
    lease = std::move(q.lease);
  }
  return put;
}
}  // namespace

bool OTLPManager::AddTraceBytes(grpc::ByteBuffer& bytes, ByteBudget::Lease& lease, int64_t wait,
                                const Stop& stop) {
  return PutBytes(traceQueue, bytes, lease, wait, stop);
}
bool OTLPManager::AddMetricBytes(grpc::ByteBuffer& bytes, ByteBudget::Lease& lease, int64_t wait,
                                 const Stop& stop) {
  return PutBytes(metricQueue, bytes, lease, wait, stop);
}
bool OTLPManager::AddLogBytes(grpc::ByteBuffer& bytes, ByteBudget::Lease& lease, int64_t wait,
                              const Stop& stop) {
  return PutBytes(logQueue, bytes, lease, wait, stop);
}

namespace {
// What a request would have made, in what a loss of it is counted in.
Contents Carries(const LogRequest& r, const Config&) {
  Contents c;
  for (const auto& rl : r.resource_logs()) {
    for (const auto& sl : rl.scope_logs()) c.otlp_records += sl.log_records_size();
  }
  return c;
}
Contents Carries(const MetricRequest& r, const Config&) {
  Contents c;
  for (const auto& rm : r.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) {
      for (const auto& m : sm.metrics()) {
        c.otlp_records += m.gauge().data_points_size() + m.sum().data_points_size() +
                          m.histogram().data_points_size() +
                          m.exponential_histogram().data_points_size() +
                          m.summary().data_points_size();
      }
    }
  }
  return c;
}
// The transactions: server spans, and with otel_tx_root_span_enabled spans without a parent too.
Contents Carries(const TraceRequest& r, const Config& conf) {
  Contents c;
  for (const auto& rs : r.resource_spans()) {
    for (const auto& ss : rs.scope_spans()) {
      for (const auto& s : ss.spans()) {
        if (s.kind() == opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER ||
            (conf.ConfOtel.OtelTxRootSpanEnabled && AllZeroId(s.parent_span_id()))) {
          c.transactions++;
        }
      }
    }
  }
  return c;
}

// What the closed queue still holds, taken out and added up.
template <class Req>
Contents Left(korvex::baselib::util::queue::RequestQueue<QueuedRequest<Req>>& queue,
              const Config& conf) {
  Contents c;
  for (QueuedRequest<Req> q = queue.GetNoWait(); q; q = queue.GetNoWait()) {
    if (q.parsed) {
      c += Carries(*q.parsed, conf);
      continue;
    }
    google::protobuf::Arena arena;
    Req* r = google::protobuf::Arena::CreateMessage<Req>(&arena);
    if (grpc::GenericDeserialize<grpc::ProtoBufferReader, Req>(&q.bytes, r).ok()) {
      c += Carries(*r, conf);
    }
  }
  return c;
}
}  // namespace

Contents OTLPManager::Finish(int64_t by) {
  std::shared_ptr<Workers> w;
  {
    std::lock_guard lock(workers_mu_);
    w = workers_;
  }
  const int64_t lostBefore = LogDropped.load();
  // Nothing comes any more: the workers take what is queued, then end.
  traceQueue.Close();
  metricQueue.Close();
  logQueue.Close();
  if (w) {
    {
      std::unique_lock lock(exit_mu_);
      (void)dateutil::WaitFor(exit_cv_, lock, by - dateutil::SystemNow(),
                              [&] { return w->ended == 3; });
    }
    // Past the bound, deliveries stop waiting for room, and each worker ends after its step.
    stopping_->store(true);
    for (auto* t : {w->trace.get(), w->metric.get(), w->log.get()}) t->Stop();
    for (auto* t : {w->trace.get(), w->metric.get(), w->log.get()}) t->Join();
  }
  const auto conf = hooks_.Config();
  const Contents logs = Left(logQueue, *conf);
  const Contents metrics = Left(metricQueue, *conf);
  const Contents traces = Left(traceQueue, *conf);
  // The spans the trees still hold wait for their transaction's span: one that came in an
  // earlier request, whose transaction has left without them, or one not come (or left in the
  // queue, counted above). Neither is a transaction taken and lost: each is counted by its own
  // span. They are not sent, and the line says so.
  if (const int64_t waiting = spanCollector.Spans(); waiting > 0) {
    conf_.Log->Println("KXOTLP0213",
                       "Stop, spans not sent that waited for their transaction's span: spans=" +
                           std::to_string(waiting) +
                           ", traces=" + std::to_string(spanCollector.Size()));
  }
  if (logs.otlp_records > 0) dropped(logs.otlp_records);
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  meter.AddOtlpDropped(metrics.otlp_records);
  meter.AddProfileDropped(traces.transactions);
  Contents left = logs;
  left += metrics;
  left += traces;
  // The records of the requests the log worker had begun, counted where it stopped.
  left.otlp_records += static_cast<int32_t>(LogDropped.load() - lostBefore - logs.otlp_records);
  return left;
}

void OTLPManager::NotifyQueues() {
  traceQueue.Notify();
  metricQueue.Notify();
  logQueue.Notify();
}

void OTLPManager::SetTraceQueueSize(int64_t n) { traceQueue.SetCapacity(n); }
void OTLPManager::SetMetricQueueSize(int64_t n) { metricQueue.SetCapacity(n); }
void OTLPManager::SetLogQueueSize(int64_t n) { logQueue.SetCapacity(n); }
void OTLPManager::SetSpanCollectorMax(int64_t n) {
  spanCollectorMax_.store(n);
  spanCollector.SetMax(n);
}

void OTLPManager::CallsOpen(size_t n) {
  std::lock_guard lock(heap_mu_);
  calls_open_ = n;
  calls_peak_ = std::max(calls_peak_, n);
}

void OTLPManager::giveBackHeap() {
  {
    std::lock_guard lock(heap_mu_);
    // A call open is noted as kCallHeap, what its connection read for it as the heap counts it.
    const size_t held = static_cast<size_t>(budget.TakePeak()) +
                        std::exchange(calls_peak_, calls_open_) * kCallHeap;
    if (!heap_.Note(held, dateutil::SystemNow())) return;
  }
  // A flood's requests were received, inflated, parsed and converted on gRPC's threads and the
  // workers, and freed on others, those found bad at once.
  korvex::baselib::util::pool::GiveBackHeap();
  HeapGivenBack.fetch_add(1);
}

void OTLPManager::debugCopy(const google::protobuf::Message& r, const char* title,
                            const char* logName, int64_t& last, const Config& conf) {
  const auto& o = conf.ConfOtel;
  if (!o.DebugOtelGrpcServerEnabled) return;
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(r, &json).ok()) return;
  if (!o.DebugOtelRequestLogEnabled) {
    conf_.Log->Debugf("%s json=%s", logName, json.c_str());
    return;
  }
  const int64_t interval = o.DebugOtelRequestLogInterval;
  const int64_t now = dateutil::SystemNow();
  if (interval > 0) {
    if (now <= last + interval) return;
    last = now;
  }
  sendDebugLog(title, json);
}

void OTLPManager::processTraceRequest(const TraceRequest& r) {
  auto conf = hooks_.Config();
  debugCopy(r, "OTLP TraceRequest", "trace", DebugLogLastTimeTrace, *conf);
  convertTrace(r, *conf);
  TraceRequests.fetch_add(1);
}

void OTLPManager::processMetricRequest(const MetricRequest& r) {
  auto conf = hooks_.Config();
  debugCopy(r, "OTLP MetricRequest", "metric", DebugLogLastTimeMetric, *conf);
  convertMetrics(r, *conf);
  MetricRequests.fetch_add(1);
}

void OTLPManager::processLogRequest(const LogRequest& r) {
  auto conf = hooks_.Config();
  debugCopy(r, "OTLP LogRequest", "log", DebugLogLastTimeLog, *conf);
  const Identity id = identity(*conf);
  int64_t left = 0;  // records not delivered yet
  for (const auto& rl : r.resource_logs()) {
    for (const auto& sl : rl.scope_logs()) left += sl.log_records_size();
  }
  // A failure part-way, or workers that stop, lose the rest of the request: counted.
  struct Lost {
    OTLPManager& m;
    const int64_t& left;
    ~Lost() {
      if (left > 0) m.dropped(left);
    }
  } lost{*this, left};
  std::vector<LogPackPtr> packs;
  packs.reserve(static_cast<size_t>(std::min<int64_t>(left, kLogBatch)));
  // Packs the zip thread has written serve again, as the watchers' do: a flood of records then
  // neither allocates a pack and its tags here nor frees them on the zip thread for each record.
  auto& pool = korvex::logsink::zip::GetPackPool();
  std::vector<LogPackPtr> spare;
  bool dry = false;
  struct GiveBack {
    korvex::logsink::zip::PackPool& pool;
    std::vector<LogPackPtr>& spare;
    ~GiveBack() {
      if (!spare.empty()) pool.Give(spare);
    }
  } give_back{pool, spare};
  std::vector<LogTag> room;
  // True when all were delivered.
  const auto flush = [&] {
    const size_t n = deliver(packs);
    left -= static_cast<int64_t>(n);
    const bool all = n == packs.size();
    packs.clear();
    return all;
  };
  for (const auto& rl : r.resource_logs()) {
    for (const auto& sl : rl.scope_logs()) {
      for (const auto& rec : sl.log_records()) {
        if (spare.empty() && !dry) dry = pool.Take(spare, kLogBatch) < kLogBatch;
        if (spare.empty()) {
          packs.push_back(std::make_shared<pack::LogSinkPack>());
        } else {
          packs.push_back(std::move(spare.back()));
          spare.pop_back();
        }
        SetLogPack(*packs.back(), rec, id.tags, room);
        if (packs.size() < kLogBatch) continue;
        if (!flush()) return;
        dry = false;  // the zip thread gave back meanwhile
      }
    }
  }
  if (!flush()) return;
  LogRequests.fetch_add(1);
}

void OTLPManager::send(LogPackPtr p) { send(identity(*hooks_.Config()), std::move(p)); }

OTLPManager::Identity OTLPManager::identity(const Config& conf) const {
  namespace value = korvex::baselib::lang::value;
  Identity id;
  if (std::string oname = hooks_.Oname(); !oname.empty()) {
    id.tags.emplace_back("oname", value::NewTextValue(std::move(oname)));
  }
  if (conf.OKIND != 0) id.tags.emplace_back("okindName", value::NewTextValue(conf.OKIND_NAME));
  if (conf.ONODE != 0) id.tags.emplace_back("onodeName", value::NewTextValue(conf.ONODE_NAME));
  return id;
}

void OTLPManager::tag(const Identity& id, pack::LogSinkPack& p) {
  for (const auto& [key, v] : id.tags) p.Tags.Put(key, v);
}

void OTLPManager::send(const Identity& id, LogPackPtr p) {
  tag(id, *p);
  if (deliver({&p, 1}) == 0) dropped(1);
}

size_t OTLPManager::deliver(std::span<LogPackPtr> packs) {
  if (packs.empty()) return 0;
  // A record lost after this point is an OTLP record lost.
  for (const LogPackPtr& p : packs) p->From = pack::LogSinkPack::Origin::kOtlp;
  // The zip thread ends at shutdown: nothing would make room any more.
  return hooks_.SendLog(packs, [this] { return stopping_->load() || hooks_.Config()->Shutdown; });
}

void OTLPManager::dropped(int64_t n) {
  const int64_t total = LogDropped.fetch_add(n) + n;
  korvex::agent::counter::meter::GetInstanceMeterSelf().AddOtlpDropped(n);
  conf_.Log->Println("KXOTLP0212", "OTLP log-sink packs lost after their request was taken: " +
                                       std::to_string(total));
}

void OTLPManager::sendDebugLog(const std::string& title, const std::string& content) {
  auto conf = hooks_.Config();
  auto p = std::make_shared<pack::LogSinkPack>();
  p->Category = "#KorvexSys";
  korvex::agent::secure::StampIdentity(*p, *conf);
  p->Time = dateutil::Now();
  p->Content = content;
  p->Tags.PutString("title", title);
  p->Tags.PutLong("level", 10);
  p->Tags.PutLong("status", 1);
  send(std::move(p));
}

namespace {
std::mutex otlpLock;
// Never released: the workers and late callers outlive every owner.
OTLPManager* manager = nullptr;  // guarded by otlpLock
}  // namespace

OTLPManager& GetOTLPManager(std::initializer_list<OTLPOption> options) {
  std::lock_guard lock(otlpLock);
  if (manager == nullptr) {
    (void)korvex::logsink::zip::GetInstance();
    OTLPConfig conf = NewOTLPConfig(options);
    manager = new OTLPManager(OTLPManager::DefaultHooks(), conf);
    manager->Attach(conf.ctx);
  }
  return *manager;
}

OTLPManager* GetOTLPManagerIfMade() {
  std::lock_guard lock(otlpLock);
  return manager;
}

}  // namespace korvex::extension::otlp
