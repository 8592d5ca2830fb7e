/*
 * Builds a list of processes with CPU and I/O rates by comparing two snapshots of the proc tree.
 * MeasureProcesses takes one snapshot: it reads the host-wide values once, then walks the numeric
 * directories and lets the Read helpers each fill part of a ProcessInfo. ProcessRates joins two
 * snapshots by process id and turns the growth of their counters into rates. GetProcessPerfList
 * supplies the pair, with the older snapshot coming from a cache shared between calls, or from a
 * second measurement after a wait when the cache gives no usable list.
 */
#include <dirent.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "baselib/util/dateutil/dateutil.h"
#include "util/sys/osinfo/internal.h"
#include "util/sys/osinfo/osinfo.h"

namespace korvex::util::sys::osinfo {

namespace {

using internal::Fields;
using internal::ForEachLine;
using internal::ToInt64;

// Maps user id to login name from the passwd text, so "www:x:33:33:..." yields "33" to "www". The
// ids stay text because ReadStatus looks them up with the text of the Uid line. When two accounts
// share an id, emplace keeps the first one listed.
std::unordered_map<std::string, std::string> UserNames(const Host& host) {
  std::unordered_map<std::string, std::string> names;
  const auto text = ReadFile(host.Passwd);
  if (!text) return names;
  ForEachLine(*text, [&](std::string_view line) {
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) return;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    const size_t c3 = line.find(':', c2 + 1);
    if (c3 == std::string_view::npos) return;  // two ':'-separated fields or fewer
    names.emplace(line.substr(c2 + 1, c3 - c2 - 1), line.substr(0, c1));
  });
  return names;
}

// Sum of user, nice, system, idle, iowait, irq, softirq and steal of the "cpu" line.
std::optional<int64_t> TotalCpuTicks(const Host& host) {
  const auto text = ReadProcFile(host.Proc + "/stat");
  if (!text) return std::nullopt;
  std::optional<int64_t> total;
  ForEachLine(*text, [&](std::string_view line) {
    // The callback has no way to end the walk, so the lines after the match are passed over here.
    if (total) return;
    const auto f = Fields(line);
    if (f.empty() || f[0] != "cpu") return;
    int64_t sum = 0;
    // Stops at the eighth figure because the kernel already counts the guest times that follow
    // within user and nice. For "cpu 100 0 50 800 10 0 5 0 30 0" the sum is 965, and the 30 is not
    // added again.
    for (size_t i = 1; i < f.size() && i <= 8; i++) sum += ToInt64(f[i]);
    total = sum;
  });
  return total;
}

// Tab-separated second field of a status line.
std::string_view SecondField(std::string_view line) {
  const size_t t1 = line.find('\t');
  if (t1 == std::string_view::npos) return {};
  // Without a second tab the field runs to the end of the line: "Uid:\t33\t33" gives "33", and
  // "State:\tS (sleeping)" gives "S (sleeping)".
  const size_t t2 = line.find('\t', t1 + 1);
  return line.substr(t1 + 1, t2 == std::string_view::npos ? std::string_view::npos : t2 - t1 - 1);
}

// False when the process is one of the kernel's threads and is left out.
bool ReadStatus(const std::string& dir, const std::unordered_map<std::string, std::string>& users,
                ProcessInfo& p) {
  const auto text = ReadFile(dir + "/status");
  // An unreadable status file does not exclude the process; its entry stays in the sample without
  // these fields.
  if (!text) return true;
  ForEachLine(*text, [&](std::string_view line) {
    if (line.starts_with("Uid:")) {
      const auto it = users.find(std::string(SecondField(line)));
      p.User = it == users.end() ? std::string() : it->second;
    } else if (line.starts_with("Name:")) {
      p.Cmd1 = std::string(SecondField(line));
    } else if (line.starts_with("State:")) {
      p.State = std::string(SecondField(line));
    } else if (line.starts_with("PPid")) {
      p.PPid = static_cast<int>(ToInt64(SecondField(line)));
    }
  });
  // Process 2 is kthreadd, the parent of the kernel's other threads, so the two tests drop it and
  // its children. The caller must have set p.Pid before this call.
  return p.PPid != 2 && p.Pid != 2;
}

// Fields after the command name, which sits in parentheses and may hold blanks or parentheses
// itself: the text after the last ')' starts with field 3.
void ReadStat(const std::string& dir, int64_t uptime_seconds, int64_t ticks, ProcessInfo& p) {
  const auto text = ReadFile(dir + "/stat");
  if (!text) return;
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return;
  const auto f = Fields(std::string_view(*text).substr(close + 1));
  const auto field = [&](size_t n) { return f[n - 3]; };  // kernel's numbering from 1
  // Field 15 sits at index 12, hence at least 13 entries. The sum of user and system time stays in
  // ticks, the unit of TotalCpuTime, so that ProcessRates can divide one by the other.
  if (f.size() >= 15 - 2) p.Cpu = static_cast<double>(ToInt64(field(14)) + ToInt64(field(15)));
  if (f.size() >= 22 - 2 && ticks > 0) {
    const uint64_t start = static_cast<uint64_t>(ToInt64(field(22)));
    // Field 22 counts ticks from boot to the start of the process, and now minus uptime is the
    // boot time. With now 1000000, uptime 5000, start 120000 and 100 ticks a second, the result is
    // 996200. p.Timestamp must already be set.
    p.CreateTime =
        p.Timestamp - uptime_seconds + static_cast<int64_t>(start / static_cast<uint64_t>(ticks));
  }
}

void ReadMemory(const std::string& dir, int64_t page, int64_t phys, ProcessInfo& p) {
  const auto text = ReadFile(dir + "/statm");
  if (!text) return;
  const auto f = Fields(*text);
  if (f.size() < 3) return;
  // The figures in statm are pages, the second being the resident set and the third its shared
  // part: 2560 pages of 4096 bytes are 10485760 bytes.
  p.MemoryBytes = ToInt64(f[1]) * page;
  p.MemoryPercent =
      static_cast<float>(static_cast<double>(p.MemoryBytes) * 100.0 / static_cast<double>(phys));
  p.SharedMemory = ToInt64(f[2]) * page;
}

void ReadIo(const std::string& dir, ProcessInfo& p) {
  const auto text = ReadFile(dir + "/io");
  if (!text) return;
  ForEachLine(*text, [&](std::string_view line) {
    // Matching at the start of the line keeps "cancelled_write_bytes" from overwriting the write
    // count.
    int64_t* target = line.starts_with("read_bytes")    ? &p.ReadBytes
                      : line.starts_with("write_bytes") ? &p.WriteBytes
                                                        : nullptr;
    if (target == nullptr) return;
    const auto f = Fields(line);
    if (f.size() >= 2) *target = ToInt64(f[1]);
  });
}

}  // namespace

ProcessSample MeasureProcesses(const Host& host) {
  ProcessSample sample;
  const int64_t ticks = host.Ticks();
  const int64_t page = host.Page();
  const int64_t phys = host.PhysicalMemory();
  int64_t uptime_seconds = 0;
  if (const auto text = ReadProcFile(host.Proc + "/uptime")) {
    const auto f = Fields(*text);
    if (!f.empty())
      uptime_seconds = static_cast<int64_t>(std::strtod(std::string(f[0]).c_str(), nullptr));
  }
  const auto users = UserNames(host);
  const auto total = TotalCpuTicks(host);
  if (!total) return sample;

  DIR* d = ::opendir(host.Proc.c_str());
  if (d == nullptr) return sample;
  // Whole seconds, to match uptime_seconds in the start time computed by ReadStat.
  const int64_t now = korvex::baselib::util::dateutil::SystemNow() / 1000;
  while (const dirent* e = ::readdir(d)) {
    // Some file systems do not report an entry type, so unknown entries go on to the name test.
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    const std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    ProcessInfo p;
    p.Pid = static_cast<int>(ToInt64(name));
    p.Timestamp = now;
    p.TotalCpuTime = *total;
    const std::string dir = host.Proc + "/" + std::string(name);
    if (!ReadStatus(dir, users, p)) continue;
    ReadStat(dir, uptime_seconds, ticks, p);
    if (auto cmd = ReadFile(dir + "/cmdline"); cmd && !cmd->empty()) {
      for (char& c : *cmd) {
        // The kernel separates the arguments with NUL bytes; blanks make them one readable line.
        if (c == '\0') c = ' ';
      }
      p.Cmd2 = std::move(*cmd);
    }
    ReadMemory(dir, page, phys, p);
    ReadIo(dir, p);
    sample.emplace(std::string(name), std::move(p));
  }
  ::closedir(d);
  return sample;
}

std::vector<ProcessPerfInfo> ProcessRates(const ProcessSample& prev, const ProcessSample& cur) {
  std::vector<ProcessPerfInfo> out;
  if (prev.empty()) return out;
  out.reserve(cur.size());
  for (const auto& [pid, c] : cur) {
    const auto it = prev.find(pid);
    // A process that started after the older snapshot has no base for a rate and is left out.
    if (it == prev.end()) continue;
    const ProcessInfo& o = it->second;
    if (o.Cmd1 != c.Cmd1 || o.Cmd2 != c.Cmd2) continue;  // the id was reused by another program
    // Samples within one second give infinite or not-a-number rates, as the figures say.
    const double dt = static_cast<double>(c.Timestamp - o.Timestamp);
    ProcessPerfInfo r;
    r.PPid = c.PPid;
    r.Pid = c.Pid;
    // The share is of the time of all processors together: 50 ticks used while the total grew by
    // 400 give 12.5, and 100 would mean the whole machine.
    r.Cpu = static_cast<float>((c.Cpu - o.Cpu) /
                               static_cast<double>(c.TotalCpuTime - o.TotalCpuTime) * 100.0);
    r.MemoryBytes = c.MemoryBytes;
    r.MemoryPercent = c.MemoryPercent;
    r.ReadBps = static_cast<float>(static_cast<double>(c.ReadBytes - o.ReadBytes) / dt);
    r.WriteBps = static_cast<float>(static_cast<double>(c.WriteBytes - o.WriteBytes) / dt);
    r.Cmd1 = c.Cmd1;
    r.Cmd2 = c.Cmd2;
    r.User = c.User;
    r.State = c.State;
    r.CreateTime = c.CreateTime;
    r.MemoryShared = c.SharedMemory;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ProcessPerfInfo> GetProcessPerfList(const Host& host) {
  std::shared_ptr<const ProcessSample> prev;
  if (auto cached = LoadCache(kProcessCacheKey); cached.has_value()) {
    prev = std::any_cast<std::shared_ptr<const ProcessSample>>(cached);
  }
  // The pointer type, const included, must match the any_cast above, or the next call throws
  // bad_any_cast.
  auto cur = std::make_shared<const ProcessSample>(MeasureProcesses(host));
  SaveCache(kProcessCacheKey, cur);
  auto list = prev ? ProcessRates(*prev, *cur) : std::vector<ProcessPerfInfo>{};
  if (!list.empty()) return list;
  // Reached on the first call, or when the two snapshots have no process in common. The cache
  // keeps cur, not the second measurement, so the next call measures its rates from cur.
  host.Wait(1000);
  return ProcessRates(*cur, MeasureProcesses(host));
}

}  // namespace korvex::util::sys::osinfo
