#pragma once

#include <cstdint>

#include "agent/counter/GuardedTask.h"
#include "agent/counter/TaskContext.h"

namespace korvex::agent::counter {

/// Sends the boot information again 5 minutes after creation and then every full hour, the
/// container key and id, and the object, kind, node and multi-trace names every 5 minutes.
class TaskAgentInfo final : public GuardedTask {
 public:
  explicit TaskAgentInfo(const TaskContext& ctx);

 private:
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;

  const TaskContext& ctx_;
  int64_t nextTime_;
  int64_t lastNameSent_ = 0;
};

}  // namespace korvex::agent::counter
