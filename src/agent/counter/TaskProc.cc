/*
 * Reports CPU and memory of the configured application processes and passes the agent's own
 * figures to the self meter. One GetProcessInfo call supplies them all. CPU time per second also
 * needs the previous run, so each run ends by storing its per-process times and its clock for the
 * next.
 */
#include "agent/counter/TaskProc.h"

#include "baselib/util/dateutil/dateutil.h"
#include "util/sys/sys.h"

namespace korvex::agent::counter {

namespace {

constexpr TaskRule kProcRule{"KX351",
                             "TaskProc Recover ",
                             korvex::util::logutil::GuardStack::kOmit,
                             &korvex::agent::config::Config::CounterEnabledProc_,
                             "Start counter, proc",
                             "Disable counter, proc",
                             "TaskProc"};

}  // namespace

TaskProc::TaskProc(const TaskContext& ctx) : GuardedTask(kProcRule), ctx_(ctx) {}

void TaskProc::Run(korvex::baselib::lang::pack::CounterPack1& p,
                   const korvex::agent::config::Config& conf) {
  const int64_t now = korvex::baselib::util::dateutil::SystemNow();
  const auto info =
      korvex::util::sys::GetProcessInfo(conf.AppProcessName, ctx_.Os, ctx_.Proc, ctx_.SelfPid);
  if (conf.MeterSelfEnabled && ctx_.SelfMeter) {
    ctx_.SelfMeter(static_cast<float>(info.Get("self_cpu_proc")),
                   static_cast<int64_t>(info.Get("self_heap_proc") / 1024));
  }
  p.CpuProc = static_cast<float>(info.Get("cpu_proc"));
  p.HeapUse = static_cast<int64_t>(info.Get("heap_proc"));
  // The first run has nothing to compare with and leaves Cputime as it came, as does a run without
  // per-process times.
  if (!oldCpuTime_.empty() && info.CpuMillis) {
    double used = 0;
    for (const auto& [pid, ms] : *info.CpuMillis) {
      // Only processes seen in both runs count, or a new one would add its whole past to one
      // interval. If a process goes from 500 to 1500 ms in 5400 ms, used is 1000, seconds is 5 and
      // Cputime becomes 200.
      if (const auto it = oldCpuTime_.find(pid); it != oldCpuTime_.end()) used += ms - it->second;
    }
    // Whole seconds between runs; runs less than a second apart report nothing.
    if (const int64_t seconds = (now - oldTime_) / 1000; seconds > 0) {
      p.Cputime = static_cast<int64_t>(used / static_cast<double>(seconds));
    }
  }
  // Missing times are stored as an empty map, so the next run starts over instead of spanning the
  // gap.
  oldCpuTime_ = info.CpuMillis.value_or(std::map<int32_t, double>{});
  oldTime_ = now;
}

}  // namespace korvex::agent::counter
