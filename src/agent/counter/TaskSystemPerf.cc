/*
 * Measures the host for one cycle: CPU percentage and shares, disk, memory, swap, core count and
 * address. The CPU reader is kept between runs and the core count is fixed at construction, while
 * disk, memory and identity are read anew in each run. Run writes straight into the pack as it
 * goes, so a failure part of the way leaves the earlier figures in place.
 */
#include "agent/counter/TaskSystemPerf.h"

#include <memory>

#include "baselib/util/hash/hash.h"
#include "error/Error.h"
#include "util/sys/sys.h"

namespace korvex::agent::counter {

namespace lang = korvex::baselib::lang;
namespace sys = korvex::util::sys;

namespace {

constexpr TaskRule kSystemPerfRule{"KX381",
                                   "process Recover ",
                                   korvex::util::logutil::GuardStack::kOmit,
                                   &korvex::agent::config::Config::CounterEnabledSysPerf_,
                                   "Start counter, system perf",
                                   "Disable counter, system perf",
                                   "TaskSystemPerf"};

// The share of one time in the sum, computed in double and multiplied by 100 in float.
float Share(double part, double total) { return static_cast<float>(part / total) * 100.0f; }

// Integer arithmetic cuts the percentage to a whole number: 3 used of 8 gives 37. A zero total, as
// on a host without swap, gives 0 instead of a division by zero.
float UsedPercent(uint64_t used, uint64_t total) {
  return total == 0 ? 0.0f : static_cast<float>(used * 100 / total);
}

}  // namespace

int32_t HostIp(const Identity& id, bool use_uuid) {
  if (use_uuid && !id.MeterIP.empty()) return korvex::baselib::util::hash::HashStr(id.MeterIP);
  return id.Ip;
}

TaskSystemPerf::TaskSystemPerf(const TaskContext& ctx, lang::AppType type)
    : GuardedTask(kSystemPerfRule),
      ctx_(ctx),
      type_(type),
      cores_(sys::NumCPU()),
      percent_(ctx.Proc) {}

void TaskSystemPerf::Run(lang::pack::CounterPack1& p, const korvex::agent::config::Config& conf) {
  // Next takes the new reading, so it has to run before Last is used below.
  p.Cpu = static_cast<float>(percent_.Next().Percent);
  // The shares come from the same reading of /proc/stat.
  const sys::SysCpuInfo& t = percent_.Last();
  // Shares of the cumulative times since boot, not of the last interval.
  const double all = t.User + t.System + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal + t.Guest +
                     t.GuestNice + t.Stolen + t.Idle;
  // A state with 30 of 200 time units gets a share of 15.
  p.CpuSys = Share(t.System, all);
  p.CpuUsr = Share(t.User, all);
  p.CpuWait = Share(t.Iowait, all);
  p.CpuSteal = Share(t.Steal, all);
  p.CpuIrq = static_cast<float>(t.Irq / all);

  const bool php = lang::IsPhpType(type_);
  // PHP types measure the root mount and do not call Home; for the others the context must have it
  // set.
  p.Disk = sys::GetSysDiskUsedPercent(php ? "/" : ctx_.Home(), ctx_.Os);

  const auto mem = sys::GetSysMemInfo(ctx_.Proc);
  // By now the CPU and disk figures are written; the throw leaves memory, swap, core count and
  // address as they were.
  if (!mem) throw korvex::Error("no host memory figures");
  p.Mem = UsedPercent(mem->VirtualUsed, mem->VirtualTotal);
  p.Swap = UsedPercent(mem->SwapUsed, mem->SwapTotal);

  if (conf.CounterNetstatEnabled) p.Netstat = std::make_unique<lang::pack::NETSTAT>();
  if (conf.CounterProcfdEnabled) p.ProcFd = 0;
  p.CpuCores = type_ == lang::APP_TYPE_OTEL ? 0 : cores_;
  // Decided in each run, so with the option on the value changes from address to hash once the
  // UUID becomes known.
  p.HostIp = HostIp(ctx_.GetIdentity(), conf.MeteringUseLinuxUUIDEnabled);
}

}  // namespace korvex::agent::counter
