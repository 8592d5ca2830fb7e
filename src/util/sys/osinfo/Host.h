#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace korvex::util::sys::osinfo {

/// Where the probes read the machine: the kernel's /proc and /sys trees, the user table, the
/// system constants and the wait before a second sample. Tests point it at a fixture tree.
struct Host {
  std::string Proc = "/proc";
  std::string Sys = "/sys";
  std::string Passwd = "/etc/passwd";
  /// Zero asks sysconf.
  int64_t ClockTicks = 0;
  int64_t PageSize = 0;
  int64_t PhysPages = 0;
  /// Waits before the second sample when the first one had nothing to compare with; none waits
  /// ms on the loop thread the sampler runs on, whose Stop() ends the wait at once, or sleeps ms
  /// on the agent clock off every loop thread.
  std::function<void(int64_t ms)> Sleep;

  void Wait(int64_t ms) const;
  int64_t Ticks() const;
  int64_t Page() const;
  int64_t PhysicalMemory() const;
};

}  // namespace korvex::util::sys::osinfo
