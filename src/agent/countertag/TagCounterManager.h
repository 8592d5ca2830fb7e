#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/Config.h"
#include "agent/counter/meter/MeterGateway.h"
#include "agent/counter/meter/MeterStatus.h"
#include "agent/countertag/Task.h"
#include "agent/data/PackSink.h"
#include "baselib/util/sync/LoopThread.h"
#include "util/sys/sys.h"

namespace korvex::agent::countertag {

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
  korvex::agent::counter::meter::MeterStatus* Status = nullptr;
  korvex::agent::counter::meter::MeterGateway* Gateway = nullptr;
  /// The figures of the processes with that name.
  std::function<korvex::util::sys::ProcessFigures(const std::string& name)> ProcessInfo;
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
