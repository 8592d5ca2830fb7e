#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/Config.h"
#include "agent/countertag/Task.h"
#include "agent/data/PackSink.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::countertag {

/// Count and total time of one HTTP status class or code in a pass.
struct StatusFigures {
  int32_t Count = 0;
  int64_t Time = 0;
};

/// What the HTTP-status meter held for one pass, taken with fresh buckets and table in place.
struct TxStatusCycle {
  StatusFigures Bucket200, Bucket400, Bucket500;
  /// Per status code, in the table's order.
  std::vector<std::pair<int32_t, StatusFigures>> Stat;
};

/// What the gateway meter held for one pass.
struct GatewayFigures {
  int32_t Count = 0;
  int32_t ErrCount = 0;
  int64_t Time = 0;
  int64_t GWTime = 0;
  int64_t APITime = 0;
};

/// Figures of the processes with one name: by text key ("cpu_proc", "heap_proc"), and CPU
/// milliseconds by process id.
using ProcessFigures = std::pair<std::map<std::string, double>, std::map<int32_t, int64_t>>;

/// The agent's identity as the tag packs carry it.
struct Identity {
  int64_t Pcode = 0;
  int32_t Oid = 0;
  int32_t Ip = 0;
  std::string MeterIp;  // the machine's product UUID
};

/// Everything the tag tasks reach outside themselves.
struct Hooks {
  std::function<std::shared_ptr<const korvex::agent::config::Config>()> Config;
  std::function<Identity()> Self;
  korvex::agent::data::PackSink* Sink = nullptr;
  std::function<TxStatusCycle()> TakeStatus;
  std::function<GatewayFigures()> TakeGateway;
  /// Empty when the figures cannot be read.
  std::function<std::optional<ProcessFigures>(const std::string& name)> ProcessInfo;
  /// Runs a program with its arguments (no shell); its output, or empty when it fails.
  std::function<std::optional<std::string>(const std::vector<std::string>& argv)> Run;
  /// Waits ms on the cycle's thread; false when the thread is stopping.
  std::function<bool(korvex::baselib::util::sync::LoopThread&, int64_t ms)> Wait;
};

/// The agent's hooks: configuration, identity, send pipeline, meters and host readers.
Hooks DefaultHooks();

/// The tag-counter cycle: every interval (at least 5000 ms, on slots of the corrected clock)
/// each task gets a fresh pack, in list order, while the identity is known and the switch is on.
class TagCounterManager {
 public:
  static constexpr int64_t kMinIntervalMillis = 5000;
  static constexpr int64_t kFirstWaitMillis = 3000;

  /// Reads the interval once and builds the task list: metering, tx status, gateway, OSS log.
  explicit TagCounterManager(Hooks hooks);
  ~TagCounterManager();
  TagCounterManager(const TagCounterManager&) = delete;
  TagCounterManager& operator=(const TagCounterManager&) = delete;

  void Start() { thread_.Start(); }
  int64_t Interval() const { return interval_; }

 private:
  void Iteration(korvex::baselib::util::sync::LoopThread& t);

  Hooks hooks_;
  int64_t interval_;
  std::vector<std::unique_ptr<Task>> tasks_;
  korvex::baselib::util::sync::LoopThread thread_;
};

}  // namespace korvex::agent::countertag
