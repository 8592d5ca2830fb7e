#pragma once

namespace korvex::util::sys {

/// The host's CPU times in seconds since boot, or a busy percentage.
struct SysCpuInfo {
  double Total = 0;
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Nice = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;
  double Stolen = 0;
  double Percent = 0;
};

}  // namespace korvex::util::sys
