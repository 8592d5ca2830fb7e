#include "extension/otlp/OTLPGrpcServer.h"

#include <grpc/byte_buffer.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "baselib/util/compressutil/compressutil.h"
#include "extension/otlp/WireCheck.h"
#include "lang/conf/conf.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "util/logutil/logutil.h"

namespace korvex::extension::otlp {

namespace {
namespace collector = opentelemetry::proto::collector;
namespace logutil = korvex::util::logutil;
using korvex::agent::config::ConfOtel;

// Calls one connection may have open at once (gRPC's MAX_CONCURRENT_STREAMS); a client with more
// waits for a call of its own to end.
constexpr int MAX_CALLS_PER_CONNECTION = 16;
// What gRPC may hold beside the budget for the calls under way (see the memory rule at
// applySizesLocked).
constexpr size_t RECEIVE_ROOM = size_t{64} << 20;
// gRPC's keepalive: a connection whose peer is gone (no answer to a ping) is closed, with its
// calls; one without calls for MAX_IDLE is closed too. No age limit: it would cut a slow upload
// at its grace, and a silent call costs only its own connection a call.
constexpr int KEEPALIVE_MS = 60000;
constexpr int KEEPALIVE_TIMEOUT_MS = 20000;
constexpr int MAX_IDLE_MS = 300000;
// Calls waiting for room in their full queue at once; a call beyond is refused at once.
constexpr size_t MAX_ROOM_WAITERS = 16;
// How long a graceful stop lets pending calls finish: at a restart, and at the process's stop,
// where only those whose message came are still under way.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(5);
constexpr auto EXIT_GRACE = std::chrono::seconds(1);
constexpr auto ANSWER_FLUSH = std::chrono::milliseconds(250);
// A call waits for room in its queue at most QUEUE_ROOM_WAIT ms. Its request is queued no later
// than ANSWER_MARGIN ms before the call's deadline, so that the answer reaches the caller before
// it gives up: a request taken after that would be sent again, and one the caller was told
// DEADLINE_EXCEEDED would be delivered all the same.
constexpr int64_t QUEUE_ROOM_WAIT = 10000;
constexpr int64_t ANSWER_MARGIN = 500;

std::string ListenAddress(const std::string& host, int32_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The time left before the call's deadline less ANSWER_MARGIN, in ms: how long a request may
// still wait before it is queued, 0 or less when it is too late; a call without a deadline has
// the time point's maximum.
int64_t TimeToQueue(std::chrono::system_clock::time_point deadline) {
  if (deadline == std::chrono::system_clock::time_point::max()) return QUEUE_ROOM_WAIT;
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::system_clock::now())
             .count() -
         ANSWER_MARGIN;
}

grpc::Status TooLarge(size_t size) {
  return {grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (" +
                                                    std::to_string(size) + " vs. " +
                                                    std::to_string(MAX_RECEIVE_MESSAGE_SIZE) + ")"};
}

grpc::Status BudgetFull() {
  return {grpc::StatusCode::RESOURCE_EXHAUSTED, "the receiver holds as many bytes as it may"};
}

// The message's slices in one piece of bytes of our own.
std::vector<uint8_t> Gathered(const grpc_slice_buffer& in) {
  std::vector<uint8_t> out(in.length);
  size_t at = 0;
  for (size_t i = 0; i < in.count; i++) {
    const size_t n = GRPC_SLICE_LENGTH(in.slices[i]);
    std::memcpy(out.data() + at, GRPC_SLICE_START_PTR(in.slices[i]), n);
    at += n;
  }
  return out;
}

// The gzip member, inflated into bytes of their own with room for no more than its trailer
// states: that room is taken from the budget, beside the compressed bytes `held` holds, before
// any of it is made, and `held` then holds the inflated bytes instead. A stream longer than it
// states (a second member included) is bad data, and so is one that does not inflate:
// INVALID_ARGUMENT, as sending it again cannot help, where RESOURCE_EXHAUSTED asks for a retry.
grpc::Status Inflate(const std::vector<uint8_t>& packed, ByteBudget& budget,
                     ByteBudget::Lease& held, grpc::ByteBuffer* out) {
  namespace compressutil = korvex::baselib::util::compressutil;
  // The trailer ends in the inflated length modulo 2^32, little-endian.
  uint32_t stated = 0;
  if (packed.size() >= 4) {
    for (int i = 0; i < 4; i++) stated |= uint32_t{packed[packed.size() - 4 + i]} << (8 * i);
  }
  const auto damaged = [](const std::string& err) {
    return grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                        "Unexpected error decompressing data: " + err};
  };
  std::string err;
  ByteBudget::Lease inflated;
  if (stated <= MAX_RECEIVE_MESSAGE_SIZE) inflated = budget.Take(stated);
  if (!inflated) {
    // The trailer of a damaged stream states anything: only a sound one is refused for its
    // size. Counting what it inflates to costs no memory.
    const auto size = compressutil::UnZippedSize(
        packed, std::min<size_t>(stated, MAX_RECEIVE_MESSAGE_SIZE), &err);
    if (!size) return damaged(err);
    if (stated > MAX_RECEIVE_MESSAGE_SIZE) return TooLarge(stated);
    if (*size != stated) return damaged("gzip: more data than the stream states");
    return BudgetFull();
  }
  auto data = compressutil::UnZip(packed, &err, stated);
  if (!data) return damaged(err);
  // The slice frees the bytes where they are.
  auto* kept = new std::vector<uint8_t>(std::move(*data));
  grpc::Slice slice(
      kept->data(), kept->size(), [](void* v) { delete static_cast<std::vector<uint8_t>*>(v); },
      kept);
  *out = grpc::ByteBuffer(&slice, 1);
  held = std::move(inflated);
  return grpc::Status::OK;
}

// Whether the bytes parse as a Req, answered as gRPC's generated handler answers a request it
// cannot parse. The walk over the fields makes nothing; the worker parses the request once. A
// request the walk refuses is parsed here for the answer, which the parser gives.
template <class Req>
grpc::Status Parses(const grpc::ByteBuffer& bytes) {
  // Never destroyed: calls may still be checked during exit.
  static const auto* check = new WireCheck(*Req::descriptor());
  // A message that came in pieces is checked in a copy of one piece, freed at once.
  grpc::Slice whole;
  if ((bytes.TrySingleSlice(&whole).ok() || bytes.DumpToSingleSlice(&whole).ok()) &&
      check->Parses({whole.begin(), whole.size()})) {
    return grpc::Status::OK;
  }
  Req r;
  grpc::ByteBuffer read(bytes);  // the parse empties what it reads; this shares the bytes
  return grpc::GenericDeserialize<grpc::ProtoBufferReader, Req>(&read, &r);
}
}  // namespace

// One export call, from its arrival to its answer. It receives its message at once with a batch of
// its own (gRPC's own reader would inflate a gzip message whole, before any size check), and
// answers once its request is queued or refused, or once a stop ends it: once, whoever comes
// first. gRPC holds it until OnDone, and so do a receive under way and a wait for room in a full
// queue.
class OTLPGrpcServer::Exchange final : public grpc::ServerReadReactor<grpc::ByteBuffer>,
                                       public std::enable_shared_from_this<Exchange>,
                                       private grpc_completion_queue_functor {
  struct Made {};

 public:
  static Exchange* Begin(OTLPGrpcServer& s, const Signal& signal, grpc::CallbackServerContext* call,
                         grpc::ByteBuffer* response) {
    auto e = std::make_shared<Exchange>(Made{}, s, signal, call, response);
    e->self_ = e;
    e->Enter();
    return e.get();
  }

  Exchange(Made, OTLPGrpcServer& s, const Signal& signal, grpc::CallbackServerContext* call,
           grpc::ByteBuffer* response)
      : s_(s), signal_(signal), call_(call) {
    functor_run = &Exchange::OnReceived;
    inlineable = 0;
    // The empty export response.
    grpc::Slice none;
    *response = grpc::ByteBuffer(&none, 1);
    std::lock_guard lock(s_.mu_);
    proc_ = s_.proc_;
    ctx_ = s_.ctx_;
  }

  // A receive learns it from gRPC, and a wait for room looks at the flag.
  void OnCancel() override {
    cancelled_.store(true);
    if (proc_ != nullptr) proc_->NotifyQueues();
  }
  void OnDone() override {
    if (id_ != 0) s_.leave(id_, proc_);
    // The last holder frees it, here or as a receive or a wait ends.
    const std::shared_ptr<Exchange> last = std::move(self_);
  }

  // Ends the call at once, UNAVAILABLE, unless it was answered: the receiver stops. The cancel
  // sends the status and ends the receive under way, which a peer that never reads or closes
  // would hold until the stop's grace.
  void Stop() {
    if (!Claim()) return;
    grpc_call_cancel_with_status(call_->c_call(), GRPC_STATUS_UNAVAILABLE,
                                 "the receiver is stopping", nullptr);
    Finish(Stopping());
  }

 private:
  void Enter() {
    // Set before serving starts.
    if (proc_ == nullptr || !ctx_ || !s_.enter(id_, weak_from_this(), proc_)) {
      End(Stopping());
      return;
    }
    Receive();
  }

  // The one answer: false when the call was answered already.
  bool Claim() {
    std::lock_guard lock(mu_);
    return !std::exchange(answered_, true);
  }
  void End(const grpc::Status& status) {
    if (Claim()) Finish(status);
  }
  static grpc::Status Stopping() {
    return {grpc::StatusCode::UNAVAILABLE, "the receiver is stopping"};
  }

  void Receive() {
    {
      std::lock_guard lock(mu_);
      if (answered_) return;
      reading_ = shared_from_this();
    }
    grpc_op op{};
    op.op = GRPC_OP_RECV_MESSAGE;
    op.data.recv_message.recv_message = &raw_;
    if (grpc_call_start_batch(call_->c_call(), &op, 1,
                              static_cast<grpc_completion_queue_functor*>(this),
                              nullptr) != GRPC_CALL_OK) {
      Received(false);
    }
  }
  static void OnReceived(grpc_completion_queue_functor* f, int ok) {
    static_cast<Exchange*>(f)->Received(ok != 0);
  }
  void Received(bool ok) {
    std::shared_ptr<Exchange> held;
    {
      std::lock_guard lock(mu_);
      held = std::move(reading_);
    }
    grpc_byte_buffer* raw = std::exchange(raw_, nullptr);
    if (!ok && raw != nullptr) grpc_byte_buffer_destroy(std::exchange(raw, nullptr));
    std::optional<grpc::Status> answer;
    if (Claim()) {
      const auto failure = logutil::GuardAnswer(
          *s_.conf_.Log, "KXOTLP0110", "RecoveryHandler Unknown", [&] { answer = Take(raw); });
      if (failure) {
        answer = grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + *failure);
      }
    }
    if (raw != nullptr) grpc_byte_buffer_destroy(raw);
    if (answer) Finish(*answer);
  }

  // The request in the message, as it came: checked, held against the budget and queued. None
  // when it waits for room in its queue: then the call may be gone as soon as this returns.
  std::optional<grpc::Status> Take(grpc_byte_buffer*& raw) {
    if (raw == nullptr) return grpc::Status(grpc::StatusCode::INTERNAL, "No payload");
    grpc::ByteBuffer bytes;
    grpc::Status ignored;
    // The bytes share the message's slices.
    (void)grpc::internal::UnaryDeserializeHelper(grpc_byte_buffer_copy(raw), &ignored, &bytes);
    // Held from here to the end of the request's conversion.
    ByteBudget::Lease lease = proc_->budget.Take(static_cast<int64_t>(bytes.Length()));
    if (!lease) return BudgetFull();
    if (raw->data.raw.compression != GRPC_COMPRESS_NONE) {
      // Gzip is the one algorithm the server announces; gRPC refuses the others before this.
      if (raw->data.raw.compression != GRPC_COMPRESS_GZIP) {
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "only gzip is accepted");
      }
      // The lease holds the compressed bytes in a piece of their own; gRPC's go before the
      // inflating, so that the budget covers every byte of the request that the call holds.
      const std::vector<uint8_t> packed = Gathered(raw->data.raw.slice_buffer);
      bytes.Clear();
      grpc_byte_buffer_destroy(std::exchange(raw, nullptr));
      grpc::ByteBuffer inflated;
      const grpc::Status s = Inflate(packed, proc_->budget, lease, &inflated);
      if (!s.ok()) return s;
      bytes.Swap(&inflated);
    }
    if (grpc::Status parsed = signal_.parses(bytes); !parsed.ok()) return parsed;
    if (s_.BeforeQueue) s_.BeforeQueue(signal_.name);
    if (!(s_.config_()->ConfOtel.*signal_.enabled)) return grpc::Status::OK;
    const int64_t left = TimeToQueue(call_->deadline());
    if (left <= 0) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the deadline is too near");
    }
    if (cancelled_.load()) return grpc::Status::CANCELLED;
    if (!s_.receiving_.load()) return Stopping();
    if (Queue(bytes, lease, 0)) return grpc::Status::OK;
    // The queue is full: the request waits for room on a thread of its own, refused when still
    // full after the wait; the caller's cancel and a stopping receiver end the wait at once, the
    // request not queued. Refused at once when too many wait.
    auto held = std::make_shared<std::pair<grpc::ByteBuffer, ByteBudget::Lease>>();
    held->first.Swap(&bytes);
    held->second = std::move(lease);
    const int64_t wait = std::min(left, QUEUE_ROOM_WAIT);
    if (!s_.waiters_.Spawn([self = shared_from_this(), held, wait] {
          self->Finish(self->Waited(held->first, held->second, wait));
        })) {
      return QueueFull();
    }
    return std::nullopt;
  }
  grpc::Status Waited(grpc::ByteBuffer& bytes, ByteBudget::Lease& lease, int64_t wait) {
    if (Queue(bytes, lease, wait)) return grpc::Status::OK;
    if (ctx_->Cancelled() || !s_.receiving_.load()) return Stopping();
    if (cancelled_.load()) return grpc::Status::CANCELLED;
    return QueueFull();
  }

  // Queues the request, a full queue waited on for up to wait ms while the receiver serves and
  // the caller waits; a request refused keeps its bytes and lease.
  bool Queue(grpc::ByteBuffer& bytes, ByteBudget::Lease& lease, int64_t wait) {
    return (proc_->*signal_.add)(bytes, lease, wait, [this] {
      return cancelled_.load() || ctx_->Cancelled() || !s_.receiving_.load();
    });
  }
  grpc::Status QueueFull() const {
    return {grpc::StatusCode::RESOURCE_EXHAUSTED,
            "the " + std::string(signal_.name) + " request queue is full"};
  }

  OTLPGrpcServer& s_;
  const Signal& signal_;
  grpc::CallbackServerContext* const call_;
  OTLPManager* proc_ = nullptr;
  std::shared_ptr<Context> ctx_;
  uint64_t id_ = 0;
  grpc_byte_buffer* raw_ = nullptr;  // the message as it came, until it is taken
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<Exchange> self_;  // gRPC's hold, until OnDone
  std::mutex mu_;
  bool answered_ = false;              // guarded by mu_
  std::shared_ptr<Exchange> reading_;  // guarded by mu_: the receive's hold
};

// The three export services share one shape: receive, parse, read the switch, queue, answer.
// Each is registered as taking a stream of requests, though a client sends one, so that gRPC
// hands the call over when it comes and the call receives its message as it came, still
// compressed: gRPC is told not to inflate it (it would inflate all before any size check).
class OTLPGrpcServer::Receiver final : public grpc::Service {
 public:
  Receiver(OTLPGrpcServer& s, const char* method, Signal signal) : s_(s), signal_(signal) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        method, grpc::internal::RpcMethod::CLIENT_STREAMING, nullptr));
    MarkMethodCallback(
        0, new grpc::internal::CallbackClientStreamingHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
               [this](grpc::CallbackServerContext* call, grpc::ByteBuffer* response) {
                 return Exchange::Begin(s_, signal_, call, response);
               }));
  }

 private:
  OTLPGrpcServer& s_;
  const Signal signal_;
};

OTLPGrpcServer::OTLPGrpcServer(OTLPConfig conf, ConfigSource source)
    : config_(source ? std::move(source) : [] { return korvex::agent::config::GetConfig(); }),
      conf_(std::move(conf)),
      ctx_(conf_.ctx),
      waiters_(
          {.Limit = MAX_ROOM_WAITERS,
           .Failed = logutil::GuardFailed(*conf_.Log, "KXOTLP0110", "RecoveryHandler Unknown")}),
      quota_(std::make_unique<grpc::ResourceQuota>("otlp")),
      trace_(std::make_unique<Receiver>(
          *this, "/opentelemetry.proto.collector.trace.v1.TraceService/Export",
          Signal{"trace", &ConfOtel::OtelTraceServerEnabled, &OTLPManager::AddTraceBytes,
                 &Parses<TraceRequest>})),
      metric_(std::make_unique<Receiver>(
          *this, "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export",
          Signal{"metric", &ConfOtel::OtelMetricServerEnabled, &OTLPManager::AddMetricBytes,
                 &Parses<MetricRequest>})),
      log_(std::make_unique<Receiver>(*this,
                                      "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
                                      Signal{"log", &ConfOtel::OtelLogServerEnabled,
                                             &OTLPManager::AddLogBytes, &Parses<LogRequest>})) {}

OTLPGrpcServer::~OTLPGrpcServer() {
  std::lock_guard lock(run_mu_);
  shutdownLocked();
}

void OTLPGrpcServer::Start() {
  std::lock_guard lock(run_mu_);
  startLocked();
}

void OTLPGrpcServer::startLocked() {
  if (srv_ || ended_) return;
  switched_off_ = false;
  OTLPManager* proc = nullptr;
  std::shared_ptr<Context> ctx;
  {
    std::lock_guard lock(mu_);
    // A receiver stopped before gets a fresh context, so its workers run again.
    if (!ctx_ || ctx_->Cancelled()) ctx_ = std::make_shared<Context>();
    ctx = ctx_;
  }
  proc =
      manager_ != nullptr ? manager_ : &GetOTLPManager({WithContext(ctx), WithLogger(*conf_.Log)});
  proc->Attach(ctx);
  {
    std::lock_guard lock(mu_);
    proc_ = proc;
  }
  const auto conf = config_();
  applySizesLocked(conf->ConfOtel);

  address_ = conf->ConfOtel.OtelGrpcServerAddress;
  if (address_.empty()) address_ = "127.0.0.1";
  grpc::ServerBuilder b;
  int selected = 0;
  b.AddListeningPort(ListenAddress(address_, conf_.Port), grpc::InsecureServerCredentials(),
                     &selected);
  // A second receiver on the same port must fail, not share the port's traffic.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  b.SetMaxReceiveMessageSize(MAX_RECEIVE_MESSAGE_SIZE);
  // The calls inflate, within the budget and the size limit.
  b.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, MAX_CALLS_PER_CONNECTION);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, KEEPALIVE_MS);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, KEEPALIVE_TIMEOUT_MS);
  b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, MAX_IDLE_MS);
  b.SetResourceQuota(*quota_);
  b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, conf_.UseGzip);
  b.RegisterService(trace_.get());
  b.RegisterService(metric_.get());
  b.RegisterService(log_.get());
  {
    std::lock_guard lock(calls_mu_);
    open_ = true;
  }
  receiving_.store(true);
  std::unique_ptr<grpc::Server> srv = b.BuildAndStart();
  if (!srv || selected == 0) {
    receiving_.store(false);
    endCalls();
    if (srv) srv->Shutdown();
    conf_.Log->Printf("KXOTLP0102", "Already use tcp port %d, failed to listen %s", conf_.Port,
                      ("cannot bind " + ListenAddress(address_, conf_.Port)).c_str());
    return;
  }
  srv_ = std::move(srv);
  {
    std::lock_guard lock(mu_);
    bound_port_ = selected;
  }
  starts_.fetch_add(1);
  conf_.Log->Infoln("KXOTLP0103 Open grpc server : " + std::to_string(selected));
}

void OTLPGrpcServer::Shutdown() {
  std::lock_guard lock(run_mu_);
  shutdownLocked();
}

void OTLPGrpcServer::shutdownLocked() {
  std::shared_ptr<Context> ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  // Ends the workers.
  if (ctx) ctx->Cancel();
  stopReceivingLocked(SHUTDOWN_GRACE);
}

void OTLPGrpcServer::stopReceivingLocked(std::chrono::milliseconds grace) {
  // The waits for room and the calls whose message is still coming are answered at once, so that
  // a silent call does not hold the stop; a message that comes now is not queued.
  receiving_.store(false);
  {
    std::lock_guard lock(mu_);
    if (proc_ != nullptr) proc_->NotifyQueues();
  }
  endCalls();
  if (!srv_) return;
  // Waits for the calls being checked, within the grace (none of them takes run_mu_), then cuts
  // the connections once their answers had ANSWER_FLUSH to leave: gRPC's own grace would wait
  // for every client to close its own.
  {
    std::unique_lock lock(calls_mu_);
    (void)calls_cv_.wait_for(lock, grace, [this] { return calls_.empty(); });
  }
  srv_->Shutdown(std::chrono::system_clock::now() + ANSWER_FLUSH);
  srv_.reset();
  int32_t port = 0;
  {
    std::lock_guard lock(mu_);
    port = std::exchange(bound_port_, 0);
  }
  conf_.Log->Infoln("KXOTLP0105 Stop grpc server: " + std::to_string(port));
  conf_.Log->Printf("KXOTLP0101", "Shutdown OTLP grpc server port %d \n", conf_.Port);
}

void OTLPGrpcServer::Stop() {
  std::lock_guard lock(run_mu_);
  ended_ = true;
  stopReceivingLocked(EXIT_GRACE);
}

void OTLPGrpcServer::Run() {
  auto conf = config_();
  const auto& o = conf->ConfOtel;
  std::lock_guard lock(run_mu_);
  // The process's stop has the workers now.
  if (ended_) return;
  if (!o.OtelGrpcServerEnabled) {
    // Switched off stays off, whatever else the reload changed.
    shutdownLocked();
    switched_off_ = true;
    return;
  }
  conf_.Log->SetLevel(o.DebugOtelGrpcServerEnabled ? 0 : 2);
  const std::string address =
      o.OtelGrpcServerAddress.empty() ? "127.0.0.1" : o.OtelGrpcServerAddress;
  if (o.OtelGrpcServerPort != conf_.Port || o.OtelGrpcServerGzipEnabled != conf_.UseGzip ||
      (srv_ && address != address_) || switched_off_) {
    {
      std::lock_guard fields(mu_);
      conf_.Port = o.OtelGrpcServerPort;
      conf_.UseGzip = o.OtelGrpcServerGzipEnabled;
    }
    shutdownLocked();
    startLocked();
  }
  applySizesLocked(o);
}

void OTLPGrpcServer::applySizesLocked(const ConfOtel& o) {
  conf_.TraceQueueSize = o.OtelTraceQueueSize;
  conf_.MetricQueueSize = o.OtelMetricQueueSize;
  conf_.LogQueueSize = o.OtelLogQueueSize;
  conf_.SpanCollectorMax = o.OtelSpanCollectorMax;
  conf_.MaxBytes = o.OtelQueueMaxBytes;
  // The memory rule: gRPC counts what it holds (every call's message as it comes, and while an
  // uncompressed request is queued, the bytes it shares with it; each connection's buffers and each
  // call's state) against the quota, the budget and RECEIVE_ROOM, and past it closes connections
  // and cancels calls of its choosing until it is back under: a gzip request held inflated is
  // ours, within the budget; a check copies a message that came in pieces into one, as much again
  // as it checks, a few at once on gRPC's threads, and parses only what it refuses. The quota is
  // not a hard bound: gRPC reads on while its reclaimer works, so the peak is what a flood sends
  // before the reclaimer catches up, which grows with the flood's speed and the size of its
  // messages. With the default budget (64 MiB, so a 128 MiB quota), 1,024 calls on 64 connections
  // that each send 1 MB of a 4 MB message and stop (1 GiB asked for) took about 230 MB of
  // resident memory at the peak from gRPC's own client and up to about 0.9 GB for a few seconds
  // from a faster HTTP/2 client; 4 MB of 8 MB each, up to about 3 GB; 64 KB each, about 30 MB.
  // Once they are gone it is given back (OTLPManager::CallsOpen). A hard bound needs the calls
  // that read at once limited by what their messages may hold, which gRPC does not offer.
  quota_->Resize(static_cast<size_t>(conf_.MaxBytes) + RECEIVE_ROOM);
  if (proc_ == nullptr) return;
  proc_->SetTraceQueueSize(conf_.TraceQueueSize);
  proc_->SetMetricQueueSize(conf_.MetricQueueSize);
  proc_->SetLogQueueSize(conf_.LogQueueSize);
  proc_->SetSpanCollectorMax(conf_.SpanCollectorMax);
  proc_->budget.SetMax(conf_.MaxBytes);
}

bool OTLPGrpcServer::enter(uint64_t& id, std::weak_ptr<Exchange> call, OTLPManager* proc) {
  size_t open = 0;
  {
    std::lock_guard lock(calls_mu_);
    if (!open_) return false;
    id = ++next_call_;
    calls_.emplace(id, std::move(call));
    open = calls_.size();
  }
  proc->CallsOpen(open);
  return true;
}

void OTLPGrpcServer::leave(uint64_t id, OTLPManager* proc) {
  size_t open = 0;
  {
    std::lock_guard lock(calls_mu_);
    calls_.erase(id);
    open = calls_.size();
    if (open == 0) calls_cv_.notify_all();
  }
  proc->CallsOpen(open);
}

void OTLPGrpcServer::endCalls() {
  std::vector<std::shared_ptr<Exchange>> open;
  {
    std::lock_guard lock(calls_mu_);
    open_ = false;
    for (const auto& [id, call] : calls_) {
      if (auto c = call.lock()) open.push_back(std::move(c));
    }
  }
  // Outside the lock: an answer may complete, and the call leave, on this thread.
  for (const auto& c : open) c->Stop();
}

size_t OTLPGrpcServer::OpenCalls() const {
  std::lock_guard lock(calls_mu_);
  return calls_.size();
}

int32_t OTLPGrpcServer::BoundPort() const {
  std::lock_guard lock(mu_);
  return bound_port_;
}

int32_t OTLPGrpcServer::Port() const {
  std::lock_guard lock(mu_);
  return conf_.Port;
}

bool OTLPGrpcServer::UseGzip() const {
  std::lock_guard lock(mu_);
  return conf_.UseGzip;
}

namespace {
std::mutex receiversLock;
// The receivers NewOTLPGrpcServer made, for the process's stop; never released.
auto* const receivers =
    new std::vector<std::weak_ptr<OTLPGrpcServer>>();  // guarded by receiversLock
}  // namespace

std::shared_ptr<OTLPGrpcServer> NewOTLPGrpcServer(std::initializer_list<OTLPOption> options) {
  auto server = std::make_shared<OTLPGrpcServer>(NewOTLPConfig(options));
  korvex::lang::conf::AddConfObserver("ExtensionOTLP", server);
  std::lock_guard lock(receiversLock);
  receivers->push_back(server);
  return server;
}

korvex::baselib::lang::pack::Contents StopAtExit(int64_t by) {
  std::vector<std::shared_ptr<OTLPGrpcServer>> live;
  {
    std::lock_guard lock(receiversLock);
    for (const auto& r : *receivers) {
      if (auto s = r.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& s : live) s->Stop();
  OTLPManager* m = GetOTLPManagerIfMade();
  return m != nullptr ? m->Finish(by) : korvex::baselib::lang::pack::Contents{};
}

}  // namespace korvex::extension::otlp
