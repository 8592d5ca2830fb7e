/*
 * Gathers processor, memory, disk and process figures from a proc tree and a few kernel calls.
 * Most readers come in pairs: the overload that takes a Host parses the text, and the short one
 * passes it ProcHost(). GetCPUTimes delivers counters that grow from boot, and CpuPercentReader
 * turns two successive readings into a percentage, with one reader shared by the callers of
 * GetCPUPercent. GetProcessInfo adds up the rates from osinfo's process list and then reads the
 * CPU time of each matching process itself.
 */
#include "util/sys/sys.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "baselib/util/envutil/envutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"
#include "error/error.h"
#include "util/logutil/logutil.h"
#include "util/sys/CpuPercentReader.h"
#include "util/sys/osinfo/internal.h"
#include "util/sys/osinfo/osinfo.h"

namespace korvex::util::sys {

namespace logutil = korvex::util::logutil;
namespace osinfo = korvex::util::sys::osinfo;

namespace {

using osinfo::internal::ForEachLine;

std::string_view Trim(std::string_view s) {
  return korvex::baselib::util::stringutil::Trim(s, " \t\r\n");
}

// Reads the leading digits and stops at the first other character, so "12 kB" gives 12. Text that
// does not begin with a digit, a leading blank included, and numbers too large for 64 bits give 0,
// which is why callers cut the blanks off first.
uint64_t ToUint64(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

double Percent(uint64_t part, uint64_t total) {
  return total == 0 ? 0 : static_cast<double>(part) * 100.0 / static_cast<double>(total);
}

}  // namespace

osinfo::Host ProcHost() {
  osinfo::Host host;
  // An empty HOST_PROC counts as unset and leaves the default directory of Host in place.
  if (std::string proc = korvex::baselib::util::envutil::Get("HOST_PROC"); !proc.empty()) {
    host.Proc = std::move(proc);
  }
  return host;
}

std::optional<std::string> GetCPUType(const osinfo::Host& host, std::string* err) {
  const std::string path = host.Proc + "/cpuinfo";
  const auto text = osinfo::ReadFile(path);
  if (!text) {
    if (err != nullptr) *err = "open " + path + ": " + korvex::ErrnoText(errno);
    return std::nullopt;
  }
  std::optional<std::string> model;
  ForEachLine(*text, [&](std::string_view line) {
    // cpuinfo repeats the block for each logical processor; the first model found is kept.
    if (model) return;
    const auto colon = line.find(':');
    // The key is padded with a tab before the colon, so it has to be trimmed before the
    // comparison.
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != "model name") return;
    model = std::string(Trim(line.substr(colon + 1)));
  });
  if (!model && err != nullptr) *err = "no processor model in " + path;
  return model;
}

std::optional<std::string> GetCPUType(std::string* err) { return GetCPUType(ProcHost(), err); }

namespace {
// Throws when meminfo cannot be read; GetSysMemInfo runs it under Guard, and its result then stays
// empty.
SysMemInfo ReadSysMemInfo(const osinfo::Host& host) {
  const auto text = osinfo::ReadProcFile(host.Proc + "/meminfo");
  if (!text) throw korvex::Error(std::string(" open meminfo: ") + korvex::ErrnoText(errno));
  uint64_t total = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
  ForEachLine(*text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    const bool kb = value.ends_with(" kB");
    if (kb) value.remove_suffix(3);
    // Values marked kB are in units of 1024 bytes, so "16384 kB" becomes 16777216; values without
    // the mark are taken as they are.
    const uint64_t v = ToUint64(Trim(value)) * (kb ? 1024 : 1);
    // The whole key is compared, so "SwapCached" is not mistaken for "Cached".
    if (key == "MemTotal")
      total = v;
    else if (key == "MemFree")
      free = v;
    else if (key == "Buffers")
      buffers = v;
    else if (key == "Cached")
      cached = v;
    else if (key == "SReclaimable")
      reclaimable = v;
  });
  SysMemInfo m;
  m.VirtualTotal = total;
  m.VirtualFree = free;
  // Caches counted twice by a container's meminfo would wrap below zero: such a host is all used
  // by nothing, so 0.
  const uint64_t taken = free + buffers + cached + reclaimable;
  // With total 8000, free 1000, buffers 500, cached 2500 and reclaimable 500, taken is 4500, used
  // is 3500 and the percentage is 43.75.
  m.VirtualUsed = total > taken ? total - taken : 0;
  m.VirtualUsedPercent = Percent(m.VirtualUsed, total);
  struct sysinfo si {};
  // Swap comes from the running kernel and not from host.Proc, so a different proc tree does not
  // change it. The kernel counts in blocks of mem_unit bytes, hence the multiplications.
  if (::sysinfo(&si) == 0) {
    m.SwapTotal = static_cast<uint64_t>(si.totalswap) * si.mem_unit;
    m.SwapFree = static_cast<uint64_t>(si.freeswap) * si.mem_unit;
    m.SwapUsed = m.SwapTotal - std::min(m.SwapFree, m.SwapTotal);
    m.SwapUsedPercent = Percent(m.SwapUsed, m.SwapTotal);
  }
  return m;
}
}  // namespace

std::optional<SysMemInfo> GetSysMemInfo(const osinfo::Host& host) {
  std::optional<SysMemInfo> m;
  (void)logutil::Guard("KX841", " GetSysMemInfo Recover", [&] { m = ReadSysMemInfo(host); });
  return m;
}

std::optional<SysMemInfo> GetSysMemInfo() { return GetSysMemInfo(ProcHost()); }

std::optional<int64_t> GetMemorySize(std::string* /*err*/) {
  const auto m = GetSysMemInfo();
  return m ? static_cast<int64_t>(m->VirtualTotal) : 0;
}

SysCpuInfo GetCPUTimes(const osinfo::Host& host) {
  SysCpuInfo t;
  const auto text = osinfo::ReadProcFile(host.Proc + "/stat");
  if (!text) return t;
  // Falls back to 100 ticks a second when the host reports none, which also keeps the division
  // below valid.
  const double ticks = static_cast<double>(host.Ticks() > 0 ? host.Ticks() : 100);
  ForEachLine(*text, [&](std::string_view line) {
    // The blank after "cpu" selects the line for all processors and passes over "cpu0", "cpu1" and
    // so on.
    if (!line.starts_with("cpu ")) return;
    double v[10] = {};
    size_t n = 0;
    size_t i = 3;
    // Splits on runs of blanks, starting behind "cpu". Columns that the kernel does not supply
    // stay 0, and those after the tenth are ignored. At 100 ticks a second, 1250 becomes 12.5
    // seconds.
    while (n < 10 && i < line.size()) {
      while (i < line.size() && line[i] == ' ') i++;
      const size_t start = i;
      while (i < line.size() && line[i] != ' ') i++;
      if (i > start) v[n++] = static_cast<double>(ToUint64(line.substr(start, i - start))) / ticks;
    }
    t.User = v[0];
    t.Nice = v[1];
    t.System = v[2];
    t.Idle = v[3];
    t.Iowait = v[4];
    t.Irq = v[5];
    t.Softirq = v[6];
    t.Steal = v[7];
    t.Guest = v[8];
    t.GuestNice = v[9];
    // Guest and GuestNice are left out because the kernel already includes them in User and Nice.
    t.Total = t.User + t.System + t.Idle + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal;
  });
  return t;
}

SysCpuInfo GetCPUTimes() { return GetCPUTimes(ProcHost()); }

// The first reading is taken here, so the first Next covers the time since construction. It goes
// through host_, which therefore has to be declared before last_ in the class, since members are
// initialised in order of declaration.
CpuPercentReader::CpuPercentReader(osinfo::Host host)
    : host_(std::move(host)), last_(GetCPUTimes(host_)) {}

// Only Percent is set in the result. If busy time goes from 50 to 80 and idle time from 100 to
// 170, the total grows by 100 and the answer is 30. Waiting for I/O counts as busy.
SysCpuInfo CpuPercentReader::Next() {
  const SysCpuInfo cur = GetCPUTimes(host_);
  const auto busy = [](const SysCpuInfo& t) {
    return t.User + t.System + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal;
  };
  const double busy1 = busy(last_), busy2 = busy(cur);
  const double total1 = busy1 + last_.Idle, total2 = busy2 + cur.Idle;
  // Replaced before the branches, so that the next interval starts here even when the counters
  // stood still or went back.
  last_ = cur;
  SysCpuInfo r;
  if (busy2 <= busy1) {
    r.Percent = 0;
  } else if (total2 <= total1) {
    r.Percent = 100;
  } else {
    // Idle time can step back a little between readings: busy up by 30 and idle down by 10 would
    // give 150, which the clamp cuts to 100.
    r.Percent = std::clamp((busy2 - busy1) / (total2 - total1) * 100, 0.0, 100.0);
  }
  return r;
}

SysCpuInfo GetCPUPercent() {
  static std::mutex mu;
  // Created on the first call and never deleted, so it stays usable while static objects are
  // destroyed at exit.
  static auto* reader = new CpuPercentReader(ProcHost());
  // Next reads and replaces the stored reading, so calls must not overlap. All callers share that
  // reading, and each call therefore shortens the interval the next one sees.
  std::lock_guard lock(mu);
  return reader->Next();
}

float GetSysDiskUsedPercent(const std::string& path, const osinfo::Host& host) {
  std::string err;
  const auto disks = osinfo::GetDisk(host, &err);
  // An error that comes with a partial list is not logged; the disks that were found are still
  // searched.
  if (disks.empty() && !err.empty()) {
    logutil::Println("KX851", " Usage Error path=", path, ",Error=", err);
    return 0;
  }
  for (const auto& d : disks) {
    // The text must be identical: "/data/" does not find a disk mounted at "/data".
    if (d.MountPoint == path) return d.UsedPercent;
  }
  return 0;
}

ProcessFigures GetProcessInfo(const std::string& name, const osinfo::Host& host,
                              const osinfo::Host& proc_host, int32_t self_pid) {
  ProcessFigures out;
  if (name.empty()) return out;
  std::vector<int32_t> pids;
  for (const auto& p : osinfo::GetProcessPerfList(host)) {
    if (Trim(p.Cmd1) == name) {
      pids.push_back(p.Pid);
      out.Figures["cpu_proc"] += p.Cpu;
      out.Figures["heap_proc"] += static_cast<double>(p.MemoryBytes);
    }
    // Tested apart from the name, so a process that matches both is counted under both sets of
    // keys.
    if (p.Pid == self_pid) {
      out.Figures["self_cpu_proc"] += p.Cpu;
      out.Figures["self_heap_proc"] += static_cast<double>(p.MemoryBytes);
    }
  }
  // Created before the loop, so a name without matching processes gives an empty map, while an
  // empty name gives no map.
  auto& millis = out.CpuMillis.emplace();
  const double ticks = static_cast<double>(proc_host.Ticks() > 0 ? proc_host.Ticks() : 100);
  for (const int32_t pid : pids) {
    const auto text = osinfo::ReadFile(proc_host.Proc + "/" + std::to_string(pid) + "/stat");
    // A process may have ended since the list was made; it then has no entry here, though its
    // rates are already in the sums.
    if (!text) continue;
    const size_t close = text->rfind(')');
    if (close == std::string::npos) continue;
    // utime and stime are fields 14 and 15; the text after ')' begins with field 3.
    std::string_view rest = std::string_view(*text).substr(close + 1);
    uint64_t f[13] = {};
    size_t n = 0;
    size_t i = 0;
    while (n < 13 && i < rest.size()) {
      while (i < rest.size() && rest[i] == ' ') i++;
      const size_t start = i;
      while (i < rest.size() && rest[i] != ' ') i++;
      if (i > start) f[n++] = ToUint64(rest.substr(start, i - start));
    }
    if (n < 13) continue;
    // Index 11 is field 14 and index 12 is field 15. With 250 and 50 ticks at 100 a second, the
    // result is 3000 milliseconds.
    millis[pid] = static_cast<double>(f[11] + f[12]) / ticks * 1000;
  }
  return out;
}

ProcessFigures GetProcessInfo(const std::string& name) {
  return GetProcessInfo(name, osinfo::Host{}, ProcHost(), static_cast<int32_t>(::getpid()));
}

std::string GetProcessInfoByPid(const osinfo::Host& host, int32_t pid) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(host.Proc) / std::to_string(pid);
  std::error_code ec;
  // The error_code overload returns false instead of throwing when the directory cannot be
  // examined.
  if (pid <= 0 || !fs::is_directory(dir, ec)) {
    logutil::Println("GetProcessInfoByPid001:", "process ", pid, " not found");
    return "";
  }
  const auto name = osinfo::ReadFile((dir / "comm").string());
  if (!name || Trim(*name).empty()) {
    logutil::Println("GetProcessInfoByPid002:", "name of process ", pid, " not readable");
    return "";
  }
  // The kernel ends comm with a newline, which Trim removes.
  return std::string(Trim(*name));
}

std::string GetProcessInfoByPid(int32_t pid) { return GetProcessInfoByPid(ProcHost(), pid); }

int32_t NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's processor mask is larger than cpu_set_t; the count of online
  // processors then stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int32_t>(::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace korvex::util::sys
