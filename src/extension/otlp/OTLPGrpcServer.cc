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

// Calls one connection may have open at once: what it may hold waiting for its turn is that
// many times STREAM_LOOKAHEAD. A client with more waits for a call of its own to end.
constexpr int MAX_CALLS_PER_CONNECTION = 16;
// What a sender may send of a call's message before the call has its turn to receive it.
constexpr int STREAM_LOOKAHEAD = 64 << 10;
// Calls waiting for their turn that gRPC's memory quota has room for beside the budget and the
// message being received; beyond, gRPC ends calls of its choice.
constexpr int WAITING_CALLS = 256;
// How long a call's turn to receive its message holds back the calls behind it: long enough for
// a request on a busy machine, short enough that a line of silent calls passes within seconds.
constexpr auto RECEIVE_TURN = std::chrono::milliseconds(200);
// Calls waiting for room in their full queue at once; a call beyond is refused at once.
constexpr size_t MAX_ROOM_WAITERS = 16;
// How long a graceful stop lets pending calls finish.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(5);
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

// The gzip member in the buffer's slices, inflated into bytes of their own with room for no
// more than its trailer states: that room is taken from the budget, beside the compressed bytes
// `held` holds, before any of it is made, and `held` then holds the inflated bytes instead. A
// stream longer than it states (a second member included) is bad data, and so is one that does
// not inflate: INVALID_ARGUMENT, as sending it again cannot help, where RESOURCE_EXHAUSTED asks
// for a retry.
grpc::Status Inflate(const grpc_slice_buffer& in, ByteBudget& budget, ByteBudget::Lease& held,
                     grpc::ByteBuffer* out) {
  namespace compressutil = korvex::baselib::util::compressutil;
  std::vector<uint8_t> packed(in.length);
  size_t at = 0;
  for (size_t i = 0; i < in.count; i++) {
    const size_t n = GRPC_SLICE_LENGTH(in.slices[i]);
    std::memcpy(packed.data() + at, GRPC_SLICE_START_PTR(in.slices[i]), n);
    at += n;
  }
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

// Whether the bytes parse as a Req, parsed into a request the manager kept, where gRPC's own
// handler would parse into a new message every call: answered as that handler answers a request
// it cannot parse. The worker parses the bytes again on its own thread.
template <class Req>
grpc::Status Parses(SpentRequest<Req>& kept, const grpc::ByteBuffer& bytes) {
  typename SpentRequest<Req>::Ptr probe = kept.ForParse(bytes.Length());
  grpc::ByteBuffer read(bytes);  // the parse empties what it reads; this shares the bytes
  const grpc::Status parsed =
      grpc::GenericDeserialize<grpc::ProtoBufferReader, Req>(&read, probe.get());
  kept.Give(std::move(probe));
  return parsed;
}
}  // namespace

// One export call, from its arrival to its answer, owning itself until gRPC is done with the
// call. It waits in the line without a thread, receives its message with a batch of its own when
// its turn comes (gRPC's own reader would inflate a gzip message whole, before any size check),
// and answers once its request is queued or refused. It answers once: from the line when the
// call leaves it or the line closes before its turn, else once its message came (or the call
// ended without one).
class OTLPGrpcServer::Exchange final : public grpc::ServerReadReactor<grpc::ByteBuffer>,
                                       private grpc_completion_queue_functor {
 public:
  Exchange(OTLPGrpcServer& s, const Signal& signal, grpc::CallbackServerContext* call,
           grpc::ByteBuffer* response)
      : s_(s), signal_(signal), call_(call) {
    functor_run = &Exchange::OnReceived;
    inlineable = 0;
    // The empty export response.
    grpc::Slice none;
    *response = grpc::ByteBuffer(&none, 1);
    {
      std::lock_guard lock(s_.mu_);
      proc_ = s_.proc_;
      ctx_ = s_.ctx_;
    }
    // Set before serving starts.
    if (proc_ == nullptr || !ctx_) {
      Finish({grpc::StatusCode::UNAVAILABLE, ""});
      return;
    }
    s_.turns_.Enter(ticket_, [this](bool turn) {
      if (turn) {
        Receive();
      } else {
        Finish({grpc::StatusCode::UNAVAILABLE, "the receiver is stopping"});
      }
    });
  }

  // A call that leaves the line is answered at once; one that receives learns it from its
  // receive.
  void OnCancel() override {
    if (s_.turns_.Leave(ticket_)) Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }

 private:
  void Receive() {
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
    (void)s_.turns_.Leave(ticket_);
    grpc_byte_buffer* const raw = std::exchange(raw_, nullptr);
    std::optional<grpc::Status> answer;
    const auto failure =
        logutil::GuardAnswer(*s_.conf_.Log, "KXOTLP0110", "RecoveryHandler Unknown",
                             [&] { answer = Take(ok ? raw : nullptr); });
    if (raw != nullptr) grpc_byte_buffer_destroy(raw);
    if (failure) answer = grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + *failure);
    if (answer) Finish(*answer);
  }

  // The request in the message, as it came: checked, held against the budget and queued. None
  // when it waits for room in its queue: then the call may be gone as soon as this returns.
  std::optional<grpc::Status> Take(grpc_byte_buffer* raw) {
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
      grpc::ByteBuffer inflated;
      const grpc::Status s = Inflate(raw->data.raw.slice_buffer, proc_->budget, lease, &inflated);
      if (!s.ok()) return s;
      bytes.Swap(&inflated);  // the compressed bytes are freed at the end of this block
    }
    if (grpc::Status parsed = signal_.parses(*proc_, bytes); !parsed.ok()) return parsed;
    if (s_.BeforeQueue) s_.BeforeQueue(signal_.name);
    if (!(s_.config_()->ConfOtel.*signal_.enabled)) return grpc::Status::OK;
    const int64_t left = TimeToQueue(call_->deadline());
    if (left <= 0) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the deadline is too near");
    }
    if (Queue(bytes, lease, 0)) return grpc::Status::OK;
    // The queue is full: the request waits for room on a thread of its own, refused when still
    // full after the wait; a stopping receiver ends the wait. Refused at once when too many wait.
    auto held = std::make_shared<std::pair<grpc::ByteBuffer, ByteBudget::Lease>>();
    held->first.Swap(&bytes);
    held->second = std::move(lease);
    const int64_t wait = std::min(left, QUEUE_ROOM_WAIT);
    if (!s_.waiters_.Spawn([this, held, wait] {
          Finish(Queue(held->first, held->second, wait) ? grpc::Status::OK : QueueFull());
        })) {
      return QueueFull();
    }
    return std::nullopt;
  }

  // Queues the request, a full queue waited on for up to wait ms while the receiver serves; a
  // request refused keeps its bytes and lease.
  bool Queue(grpc::ByteBuffer& bytes, ByteBudget::Lease& lease, int64_t wait) {
    return (proc_->*signal_.add)(bytes, lease, wait, [this] { return ctx_->Cancelled(); });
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
  uint64_t ticket_ = 0;
  grpc_byte_buffer* raw_ = nullptr;  // the message as it came, until it is taken
};

// The three export services share one shape: receive, parse, read the switch, queue, answer.
// Each is registered as taking a stream of requests, though a client sends one, so that gRPC
// hands the call over when it comes and receives its message only once the call has its turn;
// gRPC is also told not to inflate it (it would inflate all before any size check).
class OTLPGrpcServer::Receiver final : public grpc::Service {
 public:
  Receiver(OTLPGrpcServer& s, const char* method, Signal signal) : s_(s), signal_(signal) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        method, grpc::internal::RpcMethod::CLIENT_STREAMING, nullptr));
    MarkMethodCallback(
        0, new grpc::internal::CallbackClientStreamingHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
               [this](grpc::CallbackServerContext* call, grpc::ByteBuffer* response) {
                 return new Exchange(s_, signal_, call, response);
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
      turns_(RECEIVE_TURN,
             logutil::GuardFailed(*conf_.Log, "KXOTLP0111", "Recover OTLP receive turns ")),
      waiters_(
          {.Limit = MAX_ROOM_WAITERS,
           .Failed = logutil::GuardFailed(*conf_.Log, "KXOTLP0110", "RecoveryHandler Unknown")}),
      quota_(std::make_unique<grpc::ResourceQuota>("otlp")),
      trace_(std::make_unique<Receiver>(
          *this, "/opentelemetry.proto.collector.trace.v1.TraceService/Export",
          Signal{
              "trace", &ConfOtel::OtelTraceServerEnabled, &OTLPManager::AddTraceBytes,
              [](OTLPManager& m, const grpc::ByteBuffer& b) { return Parses(m.traceSpent, b); }})),
      metric_(std::make_unique<Receiver>(
          *this, "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export",
          Signal{
              "metric", &ConfOtel::OtelMetricServerEnabled, &OTLPManager::AddMetricBytes,
              [](OTLPManager& m, const grpc::ByteBuffer& b) { return Parses(m.metricSpent, b); }})),
      log_(std::make_unique<Receiver>(
          *this, "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
          Signal{
              "log", &ConfOtel::OtelLogServerEnabled, &OTLPManager::AddLogBytes,
              [](OTLPManager& m, const grpc::ByteBuffer& b) { return Parses(m.logSpent, b); }})) {}

OTLPGrpcServer::~OTLPGrpcServer() {
  std::lock_guard lock(run_mu_);
  shutdownLocked();
}

void OTLPGrpcServer::Start() {
  std::lock_guard lock(run_mu_);
  startLocked();
}

void OTLPGrpcServer::startLocked() {
  if (srv_) return;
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
  // Windows that stay small until a call has its turn: no window measuring that would widen them.
  b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, STREAM_LOOKAHEAD);
  b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, MAX_CALLS_PER_CONNECTION);
  b.SetResourceQuota(*quota_);
  b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, conf_.UseGzip);
  b.RegisterService(trace_.get());
  b.RegisterService(metric_.get());
  b.RegisterService(log_.get());
  turns_.Open();
  std::unique_ptr<grpc::Server> srv = b.BuildAndStart();
  if (!srv || selected == 0) {
    turns_.Close();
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
  // Ends the workers and every wait for room in a queue; the calls waiting for their turn are
  // answered at once.
  if (ctx) ctx->Cancel();
  turns_.Close();
  if (!srv_) return;
  // Waits for the calls under way: none of them takes run_mu_.
  srv_->Shutdown(std::chrono::system_clock::now() + SHUTDOWN_GRACE);
  srv_.reset();
  int32_t port = 0;
  {
    std::lock_guard lock(mu_);
    port = std::exchange(bound_port_, 0);
  }
  conf_.Log->Infoln("KXOTLP0105 Stop grpc server: " + std::to_string(port));
  conf_.Log->Printf("KXOTLP0101", "Shutdown OTLP grpc server port %d \n", conf_.Port);
}

void OTLPGrpcServer::Run() {
  auto conf = config_();
  const auto& o = conf->ConfOtel;
  std::lock_guard lock(run_mu_);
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
  // gRPC counts the requests the budget holds among its own buffers, beside the one message being
  // received in turn and what the calls waiting for their turn sent ahead; so the budget, not
  // gRPC, answers a full receiver.
  quota_->Resize(static_cast<size_t>(conf_.MaxBytes) + MAX_RECEIVE_MESSAGE_SIZE +
                 size_t{WAITING_CALLS} * STREAM_LOOKAHEAD);
  if (proc_ == nullptr) return;
  proc_->SetTraceQueueSize(conf_.TraceQueueSize);
  proc_->SetMetricQueueSize(conf_.MetricQueueSize);
  proc_->SetLogQueueSize(conf_.LogQueueSize);
  proc_->SetSpanCollectorMax(conf_.SpanCollectorMax);
  proc_->budget.SetMax(conf_.MaxBytes);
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

std::shared_ptr<OTLPGrpcServer> NewOTLPGrpcServer(std::initializer_list<OTLPOption> options) {
  auto server = std::make_shared<OTLPGrpcServer>(NewOTLPConfig(options));
  korvex::lang::conf::AddConfObserver("ExtensionOTLP", server);
  return server;
}

}  // namespace korvex::extension::otlp
