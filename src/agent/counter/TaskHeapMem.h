/*
 * Declares the guarded counter task that reports the host's total memory and keeps no figures
 * between runs.
 */
#pragma once

#include "agent/counter/GuardedTask.h"
#include "agent/counter/TaskContext.h"

namespace korvex::agent::counter {

/// The host's memory size as HeapTot.
class TaskHeapMem final : public GuardedTask {
 public:
  explicit TaskHeapMem(const TaskContext& ctx);

 private:
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;

  // Held by reference: the context must outlive the task.
  const TaskContext& ctx_;
};

}  // namespace korvex::agent::counter
