#pragma once

#include <string_view>

#include "agent/config/Config.h"
#include "agent/counter/Task.h"
#include "util/logutil/Logger.h"

namespace korvex::agent::counter {

/// How a task is switched and guarded: its switch key (none: always runs), its log code, the
/// text of its guard line, the start and disable lines written with _counter_log_enabled
/// under the code followed by "-02" and "-01", and its name.
struct TaskRule {
  std::string_view Code;
  std::string_view GuardText;
  korvex::util::logutil::GuardStack Stack = korvex::util::logutil::GuardStack::kOmit;
  bool korvex::agent::config::Config::*Switch = nullptr;
  std::string_view StartText;
  std::string_view DisableText;
  std::string_view Name;
};

/// A task that follows the common conventions: one configuration snapshot per cycle, the switch
/// looked at every cycle, and a guard that ends only this task's work for the cycle.
class GuardedTask : public Task {
 public:
  explicit GuardedTask(const TaskRule& rule) : rule_(rule) {}
  void process(korvex::baselib::lang::pack::CounterPack1& p) final;
  std::string_view Name() const final { return rule_.Name; }

 protected:
  /// The switch test with its log lines; tasks with other switches override it.
  virtual bool Enabled(const korvex::agent::config::Config& conf);
  virtual void Run(korvex::baselib::lang::pack::CounterPack1& p,
                   const korvex::agent::config::Config& conf) = 0;

  /// Logs "-02" start or "-01" disable under code when the counter log is on; returns on.
  static bool Switch(const korvex::agent::config::Config& conf, bool on,
                     std::string_view start_code, std::string_view start,
                     std::string_view disable_code, std::string_view disable);

 private:
  const TaskRule& rule_;
};

}  // namespace korvex::agent::counter
