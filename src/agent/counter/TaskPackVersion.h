#pragma once

#include "agent/counter/GuardedTask.h"

namespace korvex::agent::counter {

/// Stamps counter_version; version 0 packs carry the heap figures in KiB. Runs in every cycle.
class TaskPackVersion final : public GuardedTask {
 public:
  TaskPackVersion();

 private:
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;
};

}  // namespace korvex::agent::counter
