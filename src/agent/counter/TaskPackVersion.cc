/*
 * Copies the configured version into the pack and, for version 0, scales down the three heap
 * fields already there, so it must run after the tasks that fill them.
 */
#include "agent/counter/TaskPackVersion.h"

namespace korvex::agent::counter {

namespace {

constexpr TaskRule kPackVersionRule{
    "KX400", "process Recover ", korvex::util::logutil::GuardStack::kOmit, nullptr, "",
    "",      "TaskPackVersion"};

}  // namespace

TaskPackVersion::TaskPackVersion() : GuardedTask(kPackVersionRule) {}

void TaskPackVersion::Run(korvex::baselib::lang::pack::CounterPack1& p,
                          const korvex::agent::config::Config& conf) {
  p.Version = conf.CounterVersion;
  if (p.Version == 0) {
    // Integer division drops the remainder: 2047 becomes 1.
    p.HeapPerm /= 1024;
    p.HeapUse /= 1024;
    p.HeapTot /= 1024;
  }
}

}  // namespace korvex::agent::counter
