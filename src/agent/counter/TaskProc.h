#pragma once

#include <cstdint>
#include <map>

#include "agent/counter/GuardedTask.h"
#include "agent/counter/TaskContext.h"

namespace korvex::agent::counter {

/// CPU share, resident size and CPU time per second of the processes named app_process_name,
/// and the agent's own CPU and memory for the self meter.
class TaskProc final : public GuardedTask {
 public:
  explicit TaskProc(const TaskContext& ctx);

 private:
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;

  const TaskContext& ctx_;
  int64_t oldTime_ = 0;
  std::map<int32_t, double> oldCpuTime_;  // CPU ms by process id at the previous run
};

}  // namespace korvex::agent::counter
