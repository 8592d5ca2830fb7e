#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/config/Config.h"
#include "baselib/lang/pack/ParamPack.h"

namespace korvex::agent::boot {

/// Build values, copied here by the process entry before anything else runs; read afterwards.
extern std::string AGENT_VERSION;
extern std::string BUILDNO;

/// Command number of the agent boot information.
inline constexpr int32_t AGENT_BOOT_ENV = 2;

/// The services a mode starts, one operation each, so the order can be checked with fakes.
struct Services {
  // Runs the forwarder's listener on a thread of its own; the result is ignored.
  std::function<void(int32_t port)> StartFowarder;
  // Builds and starts the OTLP receiver and registers it as observer "OTELGrpcServer".
  std::function<void(int32_t port, bool gzip)> StartOTLPGrpcServer;
  std::function<void()> StartProfileSender;
  // Returns once the first collector connection is open or shutdown is set.
  std::function<void()> StartNet;
  std::function<void()> StartUdp;
  std::function<void()> SendAgentInfo;
  std::function<void()> InitControlHandler;
  std::function<void()> StartCounterManager;
  std::function<void()> StartTagCounterManager;
  std::function<void()> StartSelfPProf;
  std::function<void()> InitNvidiaWatch;
  std::function<void()> StartWatchLog;
  // Starts the parent watcher for the process id text.
  std::function<void(const std::string& pid)> WatchParent;
};

/// The agent's own services.
Services DefaultServices();

/// What the boot starts its services through: once the stop has begun (Close) or shutdown=true
/// is set, no service starts any more.
class Starts {
 public:
  /// Starts a service unless closed: whether it did. The stop waits for a start under way.
  bool Start(const std::function<void()>& start);
  /// Whether a service that waits (for the first collector connection, for the unix socket) may
  /// start: the stop ends such a wait itself and does not wait for it.
  bool Open() const;
  /// No service starts from now on.
  void Close();
  /// Returns once a start under way when Close() was called has ended.
  void WaitStarted();

 private:
  std::mutex mu_;  // held while a service starts
  std::atomic<bool> closed_{false};
};

/// Starts the parent watcher where asked, then runs exactly one mode: forwarder, OTLP receiver,
/// open-source software monitoring or the normal agent, each starting its services in a fixed
/// order through the process's Starts, which Stop() closes. Guarded (KX001 with the stack): a
/// failure leaves the later services unstarted.
void Boot();
/// The same with the services and the starts given (tests).
void Boot(const korvex::agent::config::Config& conf, const Services& services, Starts& starts);
void Boot(const korvex::agent::config::Config& conf, const Services& services);

/// At the process's stop: the boot starts no service any more; the application socket takes no
/// new datagram, and what it and the intake hold go down the road; the GPU poller ends with its
/// tool's process group; the OTLP receiver stops; its workers, then the profile workers, hand on
/// what they hold; the zip threads end, handing what they hold to the send pipeline, which sends
/// it. All within one bound (net::StopDeadline); what is left is counted and logged
/// (net::StopNet). Guarded as Boot is.
void Stop();

/// At a daemon's shutdown=true, beyond the threads that watch the key: the application socket
/// takes no new datagram, as at the stop, since the senders have ended and the process only waits
/// for a signal; its stop sends or counts what the socket held.
void Shutdown();

/// The agent boot information without the cloud entry: identity header, command 2 and the
/// version, home, identity and host entries in their order, every value a text.
std::shared_ptr<korvex::baselib::lang::pack::ParamPack> NewAgentBootInfo(
    const korvex::agent::config::Config& conf);

/// Builds, logs (KX002), checks the cloud, sends with flush and keeps the boot information.
void sendAgentInfo();
/// The same, handing the pack to `send`.
void SendAgentInfoTo(
    const std::function<void(std::shared_ptr<korvex::baselib::lang::pack::ParamPack>)>& send);

/// Watches the process with that id on a thread of its own, every 60 s from now on; ends this
/// process with status 1 once it is gone.
void WatchTargetPythonNodeJSProcess(std::string pid);

/// One check of the parent watcher: false when the process is gone. A text that is no number
/// is logged (BootWithPythonNodeJS002) and counts as present.
bool ParentAlive(const std::string& pid);

/// The number of logical processors the process may use, counted once at first use.
int NumCPU();

}  // namespace korvex::agent::boot
