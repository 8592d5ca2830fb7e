#pragma once

#include "agent/counter/GuardedTask.h"
#include "agent/counter/TaskContext.h"

namespace korvex::agent::counter {

/// In the cluster micro mode: the node agent's metering figure while it is fresh (the last one
/// seen otherwise), processors and address.
class TaskSystemPerfKube final : public GuardedTask {
 public:
  explicit TaskSystemPerfKube(const TaskContext& ctx);

 private:
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;

  const TaskContext& ctx_;
  const int32_t cores_;
  float lastMetering_ = 0;
};

}  // namespace korvex::agent::counter
