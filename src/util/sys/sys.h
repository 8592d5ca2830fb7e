#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "util/sys/SysCpuInfo.h"
#include "util/sys/SysMemInfo.h"
#include "util/sys/osinfo/Host.h"

// Host readers of the counter tasks and the boot information. They read /proc under HOST_PROC
// when it is set (ProcHost()); the overloads that take a Host read a fixture tree in tests.
namespace korvex::util::sys {

/// /proc, or the directory HOST_PROC names.
osinfo::Host ProcHost();

/// The model name of the first processor in cpuinfo; nothing, with the cause in *err, when the
/// file cannot be read or names none.
std::optional<std::string> GetCPUType(std::string* err = nullptr);
std::optional<std::string> GetCPUType(const osinfo::Host& host, std::string* err);

/// VirtualTotal of GetSysMemInfo; 0 when it fails.
std::optional<int64_t> GetMemorySize(std::string* err = nullptr);

/// Memory from meminfo (used = total - free - buffers - cached - reclaimable slab), swap from
/// the kernel's system information; nothing, after KX841, when meminfo cannot be read.
std::optional<SysMemInfo> GetSysMemInfo();
std::optional<SysMemInfo> GetSysMemInfo(const osinfo::Host& host);

/// Cumulative CPU times of all processors since boot, in seconds; zeros when not readable.
SysCpuInfo GetCPUTimes();
SysCpuInfo GetCPUTimes(const osinfo::Host& host);

/// The busy percentage since the previous call (the first since the process's first call).
SysCpuInfo GetCPUPercent();

/// The used percent of the disk mounted exactly at path; 0 when none is, and after KX851 when
/// the mount list cannot be read.
float GetSysDiskUsedPercent(const std::string& path, const osinfo::Host& host = {});

/// Process figures of the processes named `name` and of the agent itself.
struct ProcessFigures {
  /// "cpu_proc", "heap_proc", "self_cpu_proc", "self_heap_proc"; absent keys read as 0.
  std::map<std::string, double> Figures;
  /// CPU milliseconds so far by process id of the named processes; none for an empty name.
  std::optional<std::map<int32_t, double>> CpuMillis;

  double Get(const std::string& key) const {
    const auto it = Figures.find(key);
    return it == Figures.end() ? 0 : it->second;
  }
};
/// osinfo's process list with rates (host: where it reads), and the per-process CPU times from
/// proc_host. self_pid is the agent's own id.
ProcessFigures GetProcessInfo(const std::string& name);
ProcessFigures GetProcessInfo(const std::string& name, const osinfo::Host& host,
                              const osinfo::Host& proc_host, int32_t self_pid);

/// The name of the process with that id; empty, after logging GetProcessInfoByPid001 (no such
/// process) or GetProcessInfoByPid002 (name not readable), otherwise.
std::string GetProcessInfoByPid(int32_t pid);
std::string GetProcessInfoByPid(const osinfo::Host& host, int32_t pid);

/// The number of logical processors in this process's affinity set.
int32_t NumCPU();

}  // namespace korvex::util::sys
