#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "agent/config/Config.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::active::udp {

/// Sends a command with its request id and arguments to every application.
using SendToApps =
    std::function<void(int32_t command, int64_t requestID, std::span<const int64_t> args)>;

/// Asks the applications, every active_stack_second (at least 2 s), for the stacks of the first
/// active_stack_count running transactions.
class ActiveStackDump {
 public:
  explicit ActiveStackDump(SendToApps send);
  ActiveStackDump(const ActiveStackDump&) = delete;
  ActiveStackDump& operator=(const ActiveStackDump&) = delete;

  void Start();
  /// Stops and joins the thread (tests; the agent's runs for the life of the process).
  void Stop();

  /// One request round: command 0 with (ThreadId, ProfileSeq) for each asked transaction.
  void Pass(const korvex::agent::config::Config& conf);
  /// The time between rounds.
  static int64_t PeriodMillis(const korvex::agent::config::Config& conf);

 private:
  SendToApps send_;
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> thread_;
};

}  // namespace korvex::agent::active::udp
