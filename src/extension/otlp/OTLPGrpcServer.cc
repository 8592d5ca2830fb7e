#include "extension/otlp/OTLPGrpcServer.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <chrono>
#include <exception>
#include <utility>

#include "agent/config/config.h"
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

std::string ListenAddress(const std::string& host, int32_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
}  // namespace

// The three export services share one shape: parse, read the switch, queue, answer. Each takes
// its request as the bytes that came and parses them itself, into a converted request the
// manager kept, where gRPC's own handler would parse into a new message every call.
template <class Req, class Resp>
class OTLPGrpcServer::Receiver final : public grpc::Service {
 public:
  Receiver(OTLPGrpcServer& s, const char* method, std::string_view signal, bool(ConfOtel::*enabled),
           bool (OTLPManager::*add)(grpc::ByteBuffer&), SpentRequest<Req> OTLPManager::*spent)
      : s_(s), signal_(signal), enabled_(enabled), add_(add), spent_(spent) {
    // The handler and its arguments are those of the generated service, but for the request.
    AddMethod(new grpc::internal::RpcServiceMethod(
        method, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<Receiver, grpc::ByteBuffer, Resp, grpc::ByteBuffer,
                                             google::protobuf::MessageLite>(
            [](Receiver* self, grpc::ServerContext*, const grpc::ByteBuffer* body, Resp*) {
              return self->Export(body);
            },
            this)));
  }

 private:
  grpc::Status Export(const grpc::ByteBuffer* body) {
    std::string message;
    const int code = s_.queue(signal_, enabled_, body, add_, spent_, &message);
    return grpc::Status(static_cast<grpc::StatusCode>(code), message);
  }

  OTLPGrpcServer& s_;
  const std::string_view signal_;
  bool ConfOtel::*enabled_;
  bool (OTLPManager::*add_)(grpc::ByteBuffer&);
  SpentRequest<Req> OTLPManager::*spent_;
};

OTLPGrpcServer::OTLPGrpcServer(OTLPConfig conf, ConfigSource source)
    : config_(source ? std::move(source) : [] { return korvex::agent::config::GetConfig(); }),
      conf_(std::move(conf)),
      ctx_(conf_.ctx),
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
          &ConfOtel::OtelLogServerEnabled, &OTLPManager::AddLogBytes, &OTLPManager::logSpent)) {}

OTLPGrpcServer::~OTLPGrpcServer() {
  std::lock_guard lock(mu_);
  shutdownLocked();
}

template <class Req>
int OTLPGrpcServer::queue(std::string_view signal, bool(ConfOtel::*enabled),
                          const grpc::ByteBuffer* body, bool (OTLPManager::*add)(grpc::ByteBuffer&),
                          SpentRequest<Req> OTLPManager::*spent, std::string* message) {
  OTLPManager* proc = nullptr;
  {
    std::lock_guard lock(mu_);
    proc = proc_;
  }
  // Parsed first and answered as gRPC's own handler answers a request it cannot parse; the
  // worker parses the bytes again on its own thread.
  SpentRequest<Req> none(0);
  SpentRequest<Req>& kept = proc != nullptr ? proc->*spent : none;
  std::shared_ptr<Req> probe = kept.ForParse(body->Length());
  // The call's bytes are not read again once the handler returns: they are queued as they are.
  auto& bytes = const_cast<grpc::ByteBuffer&>(*body);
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
        if (proc == nullptr) return;
        if (!(proc->*add)(bytes)) {  // refused when full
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

  address_ = config_()->ConfOtel.OtelGrpcServerAddress;
  if (address_.empty()) address_ = "127.0.0.1";
  grpc::ServerBuilder b;
  int selected = 0;
  b.AddListeningPort(ListenAddress(address_, conf_.Port), grpc::InsecureServerCredentials(),
                     &selected);
  // A second receiver on the same port must fail, not share the port's traffic.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  b.SetMaxReceiveMessageSize(MAX_RECEIVE_MESSAGE_SIZE);
  grpc::ResourceQuota quota("otlp");
  quota.SetMaxThreads(MAX_HANDLER_THREADS);
  b.SetResourceQuota(quota);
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
  conf_.TraceQueueSize = o.OtelTraceQueueSize;
  conf_.MetricQueueSize = o.OtelMetricQueueSize;
  conf_.LogQueueSize = o.OtelLogQueueSize;
  conf_.SpanCollectorMax = o.OtelSpanCollectorMax;
  if (proc_ != nullptr) {
    proc_->SetTraceQueueSize(conf_.TraceQueueSize);
    proc_->SetMetricQueueSize(conf_.MetricQueueSize);
    proc_->SetLogQueueSize(conf_.LogQueueSize);
    proc_->SetSpanCollectorMax(conf_.SpanCollectorMax);
  }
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
