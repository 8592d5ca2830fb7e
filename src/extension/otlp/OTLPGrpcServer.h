#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/config/Config.h"
#include "baselib/util/sync/Workers.h"
#include "extension/otlp/OTLPConfig.h"
#include "extension/otlp/OTLPManager.h"
#include "lang/conf/Runnable.h"

namespace grpc {
class ResourceQuota;
class Server;
}  // namespace grpc

namespace korvex::extension::otlp {

/// The OTLP gRPC receiver on otel_grpc_server_address (loopback by default) and its port, with
/// the trace, metrics and logs export services. A call only queues its request on the manager,
/// its bytes held against the manager's budget (otel_queue_max_bytes). gRPC receives every call's
/// message as fast as its link brings it, no call holding a thread while it comes, within gRPC's
/// own bounds on calls per connection and on memory (the rule is at the quota, in the source): a
/// silent or slow sender costs only itself. A gzip request is inflated here, no further than its
/// stated length and MAX_RECEIVE_MESSAGE_SIZE allow. A request the budget cannot hold answers
/// RESOURCE_EXHAUSTED at once; a full queue is waited on until shortly before the call's
/// deadline and then answers RESOURCE_EXHAUSTED, so the exporter retries, and a call cancelled
/// meanwhile is not queued; a request whose deadline is that near once it could be queued is not
/// queued and answers DEADLINE_EXCEEDED; a damaged gzip body answers INVALID_ARGUMENT; a failure
/// inside a handler answers UNKNOWN, and the server goes on. Observer "ExtensionOTLP" (and
/// "OTELGrpcServer"): a reload stops, restarts or resizes it; Start applies the configured sizes
/// too.
class OTLPGrpcServer final : public korvex::lang::conf::Runnable {
 public:
  using ConfigSource = std::function<std::shared_ptr<const korvex::agent::config::Config>()>;

  /// source: the configuration read by the handlers, Start and Run (the process's by default).
  explicit OTLPGrpcServer(OTLPConfig conf, ConfigSource source = {});
  ~OTLPGrpcServer() override;
  OTLPGrpcServer(const OTLPGrpcServer&) = delete;
  OTLPGrpcServer& operator=(const OTLPGrpcServer&) = delete;

  /// Gets the manager (the process's unless UseManager gave one), binds its workers to this
  /// receiver's context and serves; a port that cannot be bound logs KXOTLP0102 and leaves the
  /// receiver without a server. Does nothing while serving.
  void Start();
  /// Stops serving (calls whose message is still coming and those waiting for room answer
  /// UNAVAILABLE at once, those being checked finish) and cancels the context, which ends the
  /// workers; does nothing more when not serving.
  void Shutdown();
  void Run() override;
  /// At the process's stop: stops receiving for good, as Shutdown does (a message that comes
  /// meanwhile is answered UNAVAILABLE, not queued), but leaves the workers to the manager's
  /// Finish; a later Start or reload does nothing.
  void Stop();

  /// The port being served, 0 while not serving (the bound one when the setting is 0).
  int32_t BoundPort() const;
  /// Servers built and started so far.
  int64_t Starts() const { return starts_.load(); }
  int32_t Port() const;
  bool UseGzip() const;
  /// Calls open (from their arrival to their end), and those waiting for room in a full queue.
  size_t OpenCalls() const;
  size_t WaitingForRoom() const { return waiters_.Running(); }

  /// Before Start: the manager to queue on instead of the process's.
  void UseManager(OTLPManager* m) { manager_ = m; }
  /// Before Start: runs inside every handler first, with the signal's name ("trace", "metric",
  /// "log"); what it throws is answered as a handler failure.
  std::function<void(std::string_view)> BeforeQueue;

 private:
  class Receiver;
  class Exchange;
  // What the three services differ in.
  struct Signal {
    std::string_view name;
    bool korvex::agent::config::ConfOtel::*enabled;
    bool (OTLPManager::*add)(grpc::ByteBuffer&, ByteBudget::Lease&, int64_t,
                             const OTLPManager::Stop&);
    // Whether the bytes parse as the signal's request, answered as gRPC answers one that does
    // not.
    grpc::Status (*parses)(const grpc::ByteBuffer& bytes);
  };
  void startLocked();
  // The configured queue sizes, span collector maximum and byte budget, on the manager and the
  // quota.
  void applySizesLocked(const korvex::agent::config::ConfOtel& o);
  void shutdownLocked();
  void stopReceivingLocked(std::chrono::milliseconds grace);
  // A call that arrived is known until it is done, so that a stop can end it: false when the
  // receiver is not serving.
  bool enter(uint64_t& id, std::weak_ptr<Exchange> call, OTLPManager* proc);
  void leave(uint64_t id, OTLPManager* proc);
  // Ends every call open (those answered already go on) and refuses new ones until a start.
  void endCalls();

  ConfigSource config_;
  OTLPManager* manager_ = nullptr;
  // Start, Shutdown and Run one at a time; no call takes it, so a stop may wait for calls under
  // it.
  std::mutex run_mu_;
  // Under run_mu_, and under mu_ where the calls read them too: conf_, ctx_, proc_, bound_port_.
  mutable std::mutex mu_;
  OTLPConfig conf_;
  std::string address_;  // guarded by run_mu_
  std::shared_ptr<Context> ctx_;
  // The calls open, so that a stop ends them at once: gRPC's shutdown can only wait for them or
  // cancel them without a status.
  mutable std::mutex calls_mu_;
  std::condition_variable calls_cv_;                             // the last call open is done
  std::unordered_map<uint64_t, std::weak_ptr<Exchange>> calls_;  // guarded by calls_mu_
  uint64_t next_call_ = 0;                                       // guarded by calls_mu_
  bool open_ = false;                                            // guarded by calls_mu_
  // The calls whose queue is full, each waiting for room on a thread of its own.
  korvex::baselib::util::sync::Workers waiters_;
  // Every server of the receiver's: the memory its transport holds, sized by the manager's budget.
  std::unique_ptr<grpc::ResourceQuota> quota_;
  std::unique_ptr<grpc::Server> srv_;  // guarded by run_mu_
  OTLPManager* proc_ = nullptr;
  int32_t bound_port_ = 0;
  bool switched_off_ = false;  // guarded by run_mu_
  bool ended_ = false;         // guarded by run_mu_: stopped for good
  // Whether the calls may queue what they receive.
  std::atomic<bool> receiving_{false};
  std::atomic<int64_t> starts_{0};
  std::unique_ptr<Receiver> trace_;
  std::unique_ptr<Receiver> metric_;
  std::unique_ptr<Receiver> log_;
};

/// The receiver with Port 6600 and the options applied, registered as observer "ExtensionOTLP";
/// starts nothing.
std::shared_ptr<OTLPGrpcServer> NewOTLPGrpcServer(std::initializer_list<OTLPOption> options);

/// At the process's stop, before the network's: stops for good every receiver NewOTLPGrpcServer
/// made (their waiting and new calls answered UNAVAILABLE, so that exporters send again), then
/// lets the process's manager finish within `by` (OTLPManager::Finish). What is left, counted
/// lost already, in what it would have made.
korvex::baselib::lang::pack::Contents StopAtExit(int64_t by);

}  // namespace korvex::extension::otlp
