#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/kube/NodeState.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/util/sync/LoopThread.h"
#include "net/Socket.h"

namespace korvex::agent::kube {

/// The cluster client: registers with the master agent and asks the node agent it names for the
/// container's figures, once per poll, over frames of magic 0xCAFE, a signed 32-bit length and
/// a typed map value. One connection per peer ("Master", "WorkNode") is kept between polls.
///
/// A peer can neither stop nor stall it: answers are read within a deadline and up to
/// kMaxAnswerBytes; a wrong magic, an oversize length, a read error or a silent peer drop that
/// connection, and the next poll connects again from a frame boundary. A node address is only
/// followed inside the cluster's private address ranges.
class KubeClient {
 public:
  /// The longest answer body read; a longer length drops the connection.
  static constexpr int32_t kMaxAnswerBytes = 64 * 1024;

  /// proc: where /proc/self/cgroup and mountinfo are read.
  KubeClient(NodeState& state, int64_t poll_millis = 3000, int64_t io_millis = 3000);
  ~KubeClient();
  KubeClient(const KubeClient&) = delete;
  KubeClient& operator=(const KubeClient&) = delete;

  /// Starts the poll thread; it ends on shutdown.
  void Start();
  /// One poll: the master, the node agent, then the container file while no id is known.
  void PollOnce();

 private:
  std::shared_ptr<korvex::baselib::lang::value::MapValue> Exchange(
      const std::string& peer, const std::string& host, uint16_t port,
      const korvex::baselib::lang::value::MapValue& message);
  void Forget(const std::string& peer);

  NodeState& state_;
  const int64_t poll_millis_;
  const int64_t io_millis_;
  std::map<std::string, std::shared_ptr<korvex::net::Socket>> sessions_;  // poll thread only
  korvex::baselib::util::sync::LoopThread thread_;
};

/// The registration message of one poll.
std::shared_ptr<korvex::baselib::lang::value::MapValue> RegistrationMessage(const NodeState& state);

/// True for an address literal inside the private, shared or loopback ranges a cluster's nodes
/// use (10/8, 172.16/12, 192.168/16, 100.64/10, 127/8, ::1, fc00::/7).
bool InClusterRanges(const std::string& host);

/// Finds the container id: the cgroup file, the kubelet's pod mount, then container.conf.
void LoadContainerId(NodeState& state, const std::string& proc = "/proc");
/// The id from container.conf in the configured directory (a value longer than 5 characters of
/// the keys container_id, containerId or containerid); nothing when absent.
std::optional<std::string> ReadContainerConf();

/// Finds the container id and starts the client thread; once per process.
void StartClient();

}  // namespace korvex::agent::kube
