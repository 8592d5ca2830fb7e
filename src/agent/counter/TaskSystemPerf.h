#pragma once

#include <cstdint>

#include "agent/counter/GuardedTask.h"
#include "agent/counter/TaskContext.h"
#include "baselib/lang/AppType.h"
#include "util/sys/CpuPercentReader.h"

namespace korvex::agent::counter {

/// Host CPU busy percentage and shares, memory, swap, disk, processors and address.
class TaskSystemPerf final : public GuardedTask {
 public:
  TaskSystemPerf(const TaskContext& ctx, korvex::baselib::lang::AppType type);

 private:
  void Run(korvex::baselib::lang::pack::CounterPack1& p,
           const korvex::agent::config::Config& conf) override;

  const TaskContext& ctx_;
  const korvex::baselib::lang::AppType type_;
  const int32_t cores_;  // the affinity set at start
  korvex::util::sys::CpuPercentReader percent_;
};

/// The agent's address, or the name hash of the machine's product UUID when metering asks for
/// it and the UUID is known.
int32_t HostIp(const Identity& id, bool use_uuid);

}  // namespace korvex::agent::counter
