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

// Handler threads of one server: concurrent calls beyond them are refused, not queued. Calls
// receive one at a time anyway; each thread that parsed a large request keeps the pages its
// allocator arena took for it, so the threads are few (64 held some 100 MiB after a flood).
constexpr int MAX_HANDLER_THREADS = 16;
// What a sender may send of a call's message before the call has its turn to receive it.
constexpr int STREAM_LOOKAHEAD = 64 << 10;
// How long a call's turn to receive its message holds back the calls behind it.
constexpr auto RECEIVE_TURN = std::chrono::seconds(1);
// How long a graceful stop lets pending calls finish.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(5);
// A handler waits for room in its queue at most QUEUE_ROOM_WAIT ms, and stops ANSWER_MARGIN ms
// before the call's deadline, so that the answer reaches the caller before it gives up: a request
// taken after that would be sent again.
constexpr int64_t QUEUE_ROOM_WAIT = 10000;
constexpr int64_t ANSWER_MARGIN = 500;

std::string ListenAddress(const std::string& host, int32_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// How long a handler may wait for room in its queue, in ms; a call without a deadline has the
// time point's maximum.
int64_t RoomWait(std::chrono::system_clock::time_point deadline) {
  const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::system_clock::now())
                           .count();
  return std::clamp<int64_t>(left - ANSWER_MARGIN, 0, QUEUE_ROOM_WAIT);
}

// The call's next message as it came, still compressed when the call says so; null when the
// call ends without one, or when it has not come within QUEUE_ROOM_WAIT ms: then the call is
// cancelled, so that a sender that sends nothing holds a handler thread no longer. The caller
// owns it.
grpc_byte_buffer* ReceiveMessage(grpc::internal::Call& call) {
  grpc_byte_buffer* raw = nullptr;
  grpc_op op{};
  op.op = GRPC_OP_RECV_MESSAGE;
  op.data.recv_message.recv_message = &raw;
  // The call's queue is plucked by tag; any address of this batch's own serves.
  void* const tag = &op;
  if (grpc_call_start_batch(call.call(), &op, 1, tag, nullptr) != GRPC_CALL_OK) return nullptr;
  grpc_completion_queue* const cq = call.cq()->cq();
  const grpc_event ev =
      grpc_completion_queue_pluck(cq, tag,
                                  gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                                               gpr_time_from_millis(QUEUE_ROOM_WAIT, GPR_TIMESPAN)),
                                  nullptr);
  if (ev.type == GRPC_QUEUE_TIMEOUT) {
    (void)grpc_call_cancel(call.call(), nullptr);
    (void)grpc_completion_queue_pluck(cq, tag, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    // A message that came as the call was cancelled is not taken.
    if (raw != nullptr) grpc_byte_buffer_destroy(raw);
    return nullptr;
  }
  return raw;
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
}  // namespace

// The three export services share one shape: receive, parse, read the switch, queue, answer.
// Each is registered as taking a stream of requests, though a client sends one, so that gRPC
// hands the call over when it comes and receives its message only once the call has its turn;
// gRPC is also told not to inflate it (it would inflate all before any size check). Each parses
// the bytes itself, into a converted request the manager kept, where gRPC's own handler would
// parse into a new message every call.
template <class Req, class Resp>
class OTLPGrpcServer::Receiver final : public grpc::Service {
 public:
  Receiver(OTLPGrpcServer& s, const char* method, std::string_view signal, bool(ConfOtel::*enabled),
           Add add, SpentRequest<Req> OTLPManager::*spent)
      : s_(s), signal_(signal), enabled_(enabled), add_(add), spent_(spent) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        method, grpc::internal::RpcMethod::CLIENT_STREAMING, new Handler(*this)));
  }

 private:
  // The generated unary handler's answer, after a receive of the handler's own.
  class Handler final : public grpc::internal::MethodHandler {
   public:
    explicit Handler(Receiver& r) : r_(r) {}

    void RunHandler(const HandlerParameter& param) override {
      Resp rsp;
      grpc::Status status = grpc::internal::CatchingFunctionHandler([&] {
        return r_.Export(*param.call, *static_cast<grpc::ServerContext*>(param.server_context));
      });
      grpc::internal::UnaryRunHandlerHelper(param, &rsp, status);
    }

   private:
    Receiver& r_;
  };

  grpc::Status Export(grpc::internal::Call& c, const grpc::ServerContext& call) {
    std::string message;
    const int code = s_.queue(signal_, enabled_, c, call, add_, spent_, &message);
    return grpc::Status(static_cast<grpc::StatusCode>(code), message);
  }

  OTLPGrpcServer& s_;
  const std::string_view signal_;
  bool ConfOtel::*enabled_;
  Add add_;
  SpentRequest<Req> OTLPManager::*spent_;
};

OTLPGrpcServer::OTLPGrpcServer(OTLPConfig conf, ConfigSource source)
    : config_(source ? std::move(source) : [] { return korvex::agent::config::GetConfig(); }),
      conf_(std::move(conf)),
      ctx_(conf_.ctx),
      turns_(RECEIVE_TURN),
      quota_(std::make_unique<grpc::ResourceQuota>("otlp")),
      trace_(std::make_unique<TraceReceiver>(
          *this, "/opentelemetry.proto.collector.trace.v1.TraceService/Export", "trace",
          &ConfOtel::OtelTraceServerEnabled, &OTLPManager::AddTraceBytes,
          &OTLPManager::traceSpent)),
      metric_(std::make_unique<MetricReceiver>(
          *this, "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export", "metric",
          &ConfOtel::OtelMetricServerEnabled, &OTLPManager::AddMetricBytes,
          &OTLPManager::metricSpent)),
      log_(std::make_unique<LogReceiver>(
          *this, "/opentelemetry.proto.collector.logs.v1.LogsService/Export", "log",
          &ConfOtel::OtelLogServerEnabled, &OTLPManager::AddLogBytes, &OTLPManager::logSpent)) {
  quota_->SetMaxThreads(MAX_HANDLER_THREADS);
}

OTLPGrpcServer::~OTLPGrpcServer() {
  std::lock_guard lock(mu_);
  shutdownLocked();
}

template <class Req>
int OTLPGrpcServer::queue(std::string_view signal, bool(ConfOtel::*enabled),
                          grpc::internal::Call& c, const grpc::ServerContext& call, Add add,
                          SpentRequest<Req> OTLPManager::*spent, std::string* message) {
  OTLPManager* proc = nullptr;
  std::shared_ptr<Context> ctx;
  {
    std::lock_guard lock(mu_);
    proc = proc_;
    ctx = ctx_;
  }
  // Set before serving starts.
  if (proc == nullptr || !ctx) return grpc::UNAVAILABLE;
  const auto answer = [message](const grpc::Status& s) {
    *message = s.error_message();
    return s.error_code();
  };
  ReceiveTurns::Turn turn = turns_.Take(std::chrono::milliseconds(RoomWait(call.deadline())),
                                        [&ctx] { return ctx->Cancelled(); });
  if (!turn) {
    return answer(
        {grpc::StatusCode::RESOURCE_EXHAUSTED, "the receiver is receiving other requests"});
  }
  grpc_byte_buffer* const raw = ReceiveMessage(c);
  if (raw == nullptr) return answer({grpc::StatusCode::INTERNAL, "No payload"});
  grpc::ByteBuffer bytes;
  grpc::Status ignored;
  // The bytes take the buffer over.
  (void)grpc::internal::UnaryDeserializeHelper(raw, &ignored, &bytes);
  // Held from here to the end of the request's conversion.
  ByteBudget::Lease lease = proc->budget.Take(static_cast<int64_t>(bytes.Length()));
  turn.Leave();
  if (!lease) return answer(BudgetFull());
  if (raw->data.raw.compression != GRPC_COMPRESS_NONE) {
    // Gzip is the one algorithm the server announces; gRPC refuses the others before this.
    if (raw->data.raw.compression != GRPC_COMPRESS_GZIP) {
      return answer({grpc::StatusCode::UNIMPLEMENTED, "only gzip is accepted"});
    }
    grpc::ByteBuffer inflated;
    const grpc::Status s = Inflate(raw->data.raw.slice_buffer, proc->budget, lease, &inflated);
    if (!s.ok()) return answer(s);
    bytes.Swap(&inflated);  // the compressed bytes are freed at the end of this block
  }
  // Parsed first and answered as gRPC's own handler answers a request it cannot parse; the
  // worker parses the bytes again on its own thread.
  SpentRequest<Req>& kept = proc->*spent;
  typename SpentRequest<Req>::Ptr probe = kept.ForParse(bytes.Length());
  grpc::ByteBuffer read(bytes);  // the parse empties what it reads; this shares the bytes
  const grpc::Status parsed =
      grpc::GenericDeserialize<grpc::ProtoBufferReader, Req>(&read, probe.get());
  kept.Give(std::move(probe));
  if (!parsed.ok()) {
    *message = parsed.error_message();
    return parsed.error_code();
  }
  int status = grpc::OK;
  const auto failure =
      logutil::GuardAnswer(*conf_.Log, "KXOTLP0110", "RecoveryHandler Unknown", [&] {
        if (BeforeQueue) BeforeQueue(signal);
        if (!(config_()->ConfOtel.*enabled)) return;
        // Refused when still full after the wait; a stopping receiver ends the wait.
        if (!(proc->*add)(bytes, std::move(lease), RoomWait(call.deadline()),
                          [&ctx] { return ctx->Cancelled(); })) {
          *message = "the " + std::string(signal) + " request queue is full";
          status = grpc::RESOURCE_EXHAUSTED;
        }
      });
  if (failure) {
    *message = "panic triggered: " + *failure;
    return grpc::UNKNOWN;
  }
  return status;
}

void OTLPGrpcServer::Start() {
  std::lock_guard lock(mu_);
  startLocked();
}

void OTLPGrpcServer::startLocked() {
  if (srv_) return;
  switched_off_ = false;
  // A receiver stopped before gets a fresh context, so its workers run again.
  if (!ctx_ || ctx_->Cancelled()) ctx_ = std::make_shared<Context>();
  proc_ =
      manager_ != nullptr ? manager_ : &GetOTLPManager({WithContext(ctx_), WithLogger(*conf_.Log)});
  proc_->Attach(ctx_);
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
  // The handlers inflate, within the budget and the size limit.
  b.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  // Windows that stay small until a call has its turn: no window measuring that would widen them.
  b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, STREAM_LOOKAHEAD);
  b.SetResourceQuota(*quota_);
  b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, conf_.UseGzip);
  b.RegisterService(trace_.get());
  b.RegisterService(metric_.get());
  b.RegisterService(log_.get());
  std::unique_ptr<grpc::Server> srv = b.BuildAndStart();
  if (!srv || selected == 0) {
    if (srv) srv->Shutdown();
    conf_.Log->Printf("KXOTLP0102", "Already use tcp port %d, failed to listen %s", conf_.Port,
                      ("cannot bind " + ListenAddress(address_, conf_.Port)).c_str());
    return;
  }
  srv_ = std::move(srv);
  bound_port_ = selected;
  starts_.fetch_add(1);
  conf_.Log->Infoln("KXOTLP0103 Open grpc server : " + std::to_string(selected));
}

void OTLPGrpcServer::Shutdown() {
  std::lock_guard lock(mu_);
  shutdownLocked();
}

void OTLPGrpcServer::shutdownLocked() {
  if (ctx_) ctx_->Cancel();
  turns_.Notify();
  if (!srv_) return;
  srv_->Shutdown(std::chrono::system_clock::now() + SHUTDOWN_GRACE);
  srv_.reset();
  conf_.Log->Infoln("KXOTLP0105 Stop grpc server: " + std::to_string(bound_port_));
  bound_port_ = 0;
  conf_.Log->Printf("KXOTLP0101", "Shutdown OTLP grpc server port %d \n", conf_.Port);
}

void OTLPGrpcServer::Run() {
  auto conf = config_();
  const auto& o = conf->ConfOtel;
  std::lock_guard lock(mu_);
  if (!o.OtelGrpcServerEnabled) {
    // Switched off stays off, whatever else the reload changed.
    shutdownLocked();
    switched_off_ = true;
    return;
  }
  debug_.store(o.DebugOtelGrpcServerEnabled);
  conf_.Log->SetLevel(o.DebugOtelGrpcServerEnabled ? 0 : 2);
  const std::string address =
      o.OtelGrpcServerAddress.empty() ? "127.0.0.1" : o.OtelGrpcServerAddress;
  if (o.OtelGrpcServerPort != conf_.Port || o.OtelGrpcServerGzipEnabled != conf_.UseGzip ||
      (srv_ && address != address_) || switched_off_) {
    conf_.Port = o.OtelGrpcServerPort;
    conf_.UseGzip = o.OtelGrpcServerGzipEnabled;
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
  // received in turn and what senders may send ahead of their turn; so the budget, not gRPC,
  // answers a full receiver.
  quota_->Resize(static_cast<size_t>(conf_.MaxBytes) + MAX_RECEIVE_MESSAGE_SIZE +
                 MAX_HANDLER_THREADS * STREAM_LOOKAHEAD);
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
