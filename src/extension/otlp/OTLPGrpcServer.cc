#include "extension/otlp/OTLPGrpcServer.h"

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

// Handler threads of one server: concurrent calls beyond them are refused, not queued.
constexpr int MAX_HANDLER_THREADS = 64;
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

grpc::Status TooLarge(size_t size) {
  return {grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (" +
                                                    std::to_string(size) + " vs. " +
                                                    std::to_string(MAX_RECEIVE_MESSAGE_SIZE) + ")"};
}

// The gzip member in the buffer's slices, inflated into bytes of their own with room for no
// more than its trailer states: that room is taken from the budget, beside the compressed bytes
// `held` holds, before any of it is made, and `held` then holds the inflated bytes instead. A
// stream longer than it states (a second member included) is bad data.
grpc::Status Inflate(const grpc_slice_buffer& in, ByteBudget& budget, ByteBudget::Lease& held,
                     grpc::ByteBuffer* out) {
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
  if (stated > MAX_RECEIVE_MESSAGE_SIZE) return TooLarge(stated);
  ByteBudget::Lease inflated = budget.Take(stated);
  if (!inflated) {
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "the receiver holds as many bytes as it may"};
  }
  std::string err;
  auto data = korvex::baselib::util::compressutil::UnZip(packed, &err, stated);
  if (!data) {
    return {grpc::StatusCode::INTERNAL, "Unexpected error decompressing data: " + err};
  }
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

// A request as the handler takes it: the bytes that came, still compressed when the call says
// so, since gRPC is told not to inflate them (it would inflate all before any size check).
struct OTLPGrpcServer::Inbound {
  grpc::ByteBuffer bytes;
  const grpc_byte_buffer* raw = nullptr;  // what bytes holds, for its slices
  grpc_compression_algorithm compression = GRPC_COMPRESS_NONE;
};

// The three export services share one shape: parse, read the switch, queue, answer. Each takes
// its request as the bytes that came and parses them itself, into a converted request the
// manager kept, where gRPC's own handler would parse into a new message every call.
template <class Req, class Resp>
class OTLPGrpcServer::Receiver final : public grpc::Service {
 public:
  Receiver(OTLPGrpcServer& s, const char* method, std::string_view signal, bool(ConfOtel::*enabled),
           Add add, SpentRequest<Req> OTLPManager::*spent)
      : s_(s), signal_(signal), enabled_(enabled), add_(add), spent_(spent) {
    AddMethod(new grpc::internal::RpcServiceMethod(method, grpc::internal::RpcMethod::NORMAL_RPC,
                                                   new Handler(*this)));
  }

 private:
  // The generated unary handler's steps, but for the request: its raw buffer tells whether the
  // bytes are compressed.
  class Handler final : public grpc::internal::MethodHandler {
   public:
    explicit Handler(Receiver& r) : r_(r) {}

    void* Deserialize(grpc_call* call, grpc_byte_buffer* req, grpc::Status* status,
                      void** /*handler_data*/) override {
      auto* in = new (grpc::g_core_codegen_interface->grpc_call_arena_alloc(call, sizeof(Inbound)))
          Inbound;
      in->raw = req;
      if (req != nullptr) in->compression = req->data.raw.compression;
      // The bytes take the buffer over.
      (void)grpc::internal::UnaryDeserializeHelper(req, status, &in->bytes);
      return in;
    }

    void RunHandler(const HandlerParameter& param) override {
      Resp rsp;
      grpc::Status status = param.status;
      auto* in = static_cast<Inbound*>(param.request);
      if (status.ok()) {
        status = grpc::internal::CatchingFunctionHandler([&] {
          return r_.Export(*static_cast<grpc::ServerContext*>(param.server_context), *in);
        });
      }
      if (in != nullptr) in->~Inbound();
      grpc::internal::UnaryRunHandlerHelper(param, &rsp, status);
    }

   private:
    Receiver& r_;
  };

  grpc::Status Export(const grpc::ServerContext& call, Inbound& in) {
    std::string message;
    const int code = s_.queue(signal_, enabled_, call, in, add_, spent_, &message);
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
                          const grpc::ServerContext& call, Inbound& in, Add add,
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
  // Held from here to the end of the request's conversion.
  ByteBudget::Lease lease = proc->budget.Take(static_cast<int64_t>(in.bytes.Length()));
  if (!lease) {
    return answer(
        {grpc::StatusCode::RESOURCE_EXHAUSTED, "the receiver holds as many bytes as it may"});
  }
  grpc::ByteBuffer& bytes = in.bytes;
  if (in.compression != GRPC_COMPRESS_NONE) {
    // Gzip is the one algorithm the server announces; gRPC refuses the others before this.
    if (in.compression != GRPC_COMPRESS_GZIP) {
      return answer({grpc::StatusCode::UNIMPLEMENTED, "only gzip is accepted"});
    }
    grpc::ByteBuffer inflated;
    const grpc::Status s = Inflate(in.raw->data.raw.slice_buffer, proc->budget, lease, &inflated);
    if (!s.ok()) return answer(s);
    bytes.Swap(&inflated);  // the compressed bytes are freed at the end of this block
  }
  // Parsed first and answered as gRPC's own handler answers a request it cannot parse; the
  // worker parses the bytes again on its own thread.
  SpentRequest<Req>& kept = proc->*spent;
  std::shared_ptr<Req> probe = kept.ForParse(bytes.Length());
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
  // gRPC counts the requests the budget holds among its own buffers: as much again is left to
  // requests still being received, so that the budget, not gRPC, answers a full receiver.
  quota_->Resize(2 * static_cast<size_t>(conf_.MaxBytes));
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
