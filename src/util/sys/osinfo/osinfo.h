#pragma once

#include <any>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/sys/osinfo/DiskPerf.h"
#include "util/sys/osinfo/Host.h"
#include "util/sys/osinfo/ProcessPerfInfo.h"

// Host probes: mounted disks and running processes from /proc, /sys and the user table. Rates
// come from the previous sample kept in a process-wide cache. Nothing here logs or throws for
// what the machine reports: unreadable files leave figures at 0.
namespace korvex::util::sys::osinfo {

/// The most mounts one GetDisk reports.
inline constexpr size_t MaxDisks = 30;
/// /proc/diskstats counts sectors of 512 bytes whatever the device's hardware sector size.
inline constexpr int64_t kDiskStatSectorBytes = 512;

inline constexpr std::string_view kDiskCacheKey = "/proc/diskstats";
inline constexpr std::string_view kProcessCacheKey = "/tmp/korvex_agent_wps";

/// The last raw sample of each kind.
using DiskSample = std::unordered_map<std::string, DiskIORaw>;       // by device name
using ProcessSample = std::unordered_map<std::string, ProcessInfo>;  // by decimal process id

/// The mounted disk file systems with their figures; when the first attempt fails or finds
/// nothing, a second attempt after one second, returned as it is. The error text in *err.
std::vector<DiskPerf> GetDisk(const Host& host = {}, std::string* err = nullptr);
/// One attempt of GetDisk: the mount table's disks, their space figures and their I/O rates.
std::optional<std::vector<DiskPerf>> GetDiskOnce(const Host& host, std::string* err);
/// Adds the I/O rates since the previous sample; records of a device seen for the first time
/// are left out, those of mounts without kernel statistics come back unchanged at the end.
std::optional<std::vector<DiskPerf>> ParseDiskIO(const std::vector<DiskPerf>& disks,
                                                 const Host& host, std::string* err);
/// The hardware sector size of the device in bytes; 512 when it cannot be read.
int DiskSectorSizeBytes(const std::string& device, const Host& host = {});

/// Every process with its rates since the previous call (the first call compares with a sample
/// taken one second later).
std::vector<ProcessPerfInfo> GetProcessPerfList(const Host& host = {});
/// One sample of every process.
ProcessSample MeasureProcesses(const Host& host);
/// The rates between two samples: processes present in both under the same program.
std::vector<ProcessPerfInfo> ProcessRates(const ProcessSample& prev, const ProcessSample& cur);

/// One slot of the rate cache; an empty value when absent.
std::any LoadCache(std::string_view key);
void SaveCache(std::string_view key, std::any value);

/// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadFile(const std::string& path);
/// As ReadFile, for the host files read every pass: a file of the kernel's proc file system,
/// which makes its text anew at every read, stays open on the calling thread and is read again
/// from its start, into a buffer kept with it; any other file is opened and read each time. The
/// text stays valid until this thread reads the same path again.
std::optional<std::string_view> ReadProcFile(const std::string& path);

}  // namespace korvex::util::sys::osinfo
