/*
 * Fills the pack with a metering figure, core count and address, without reading the host's CPU or
 * memory load. The metering figure comes from the shared node state, and lastMetering_ bridges the
 * cycles that have no usable one.
 */
#include "agent/counter/TaskSystemPerfKube.h"

#include "baselib/util/dateutil/dateutil.h"
#include "util/sys/sys.h"

namespace korvex::agent::counter {

namespace {

constexpr TaskRule kSystemPerfKubeRule{"KX382",
                                       "process Recover ",
                                       korvex::util::logutil::GuardStack::kOmit,
                                       &korvex::agent::config::Config::CounterEnabledSysPerfKube_,
                                       "Start counter, system perf kube",
                                       "Disable counter, system perf kube",
                                       "TaskSystemPerfKube"};

// A node answer counts this long after it arrived.
constexpr int64_t kNodeFreshMillis = 10000;

}  // namespace

TaskSystemPerfKube::TaskSystemPerfKube(const TaskContext& ctx)
    : GuardedTask(kSystemPerfKubeRule), ctx_(ctx), cores_(korvex::util::sys::NumCPU()) {}

void TaskSystemPerfKube::Run(korvex::baselib::lang::pack::CounterPack1& p,
                             const korvex::agent::config::Config& /*conf*/) {
  // An answer that arrived at 50000 counts up to 59999. A context without a node state skips this
  // step.
  if (ctx_.Node != nullptr &&
      korvex::baselib::util::dateutil::Now() < ctx_.Node->NodeRecvTime.load() + kNodeFreshMillis) {
    // Zero is taken as no figure, so it does not overwrite one the pack already holds.
    if (const float m = ctx_.Node->Metering.load(); m != 0) p.Metering = m;
  }
  // A non-zero figure is remembered; otherwise the last one is repeated, with no limit on its age.
  // Until a first one is seen the result stays 0.
  if (p.Metering != 0) {
    lastMetering_ = p.Metering;
  } else {
    p.Metering = lastMetering_;
  }
  p.CpuCores = cores_;
  p.HostIp = ctx_.GetIdentity().Ip;
}

}  // namespace korvex::agent::counter
