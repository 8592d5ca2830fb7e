/*
 * Lists the mounted disk file systems and turns the kernel's running I/O counters into rates.
 * GetDiskOnce builds a record for each accepted mount from mountinfo and statfs and hands them to
 * ParseDiskIO, which joins them with diskstats by device number, compares the counters with the
 * sample in the rate cache and stores the new sample there. A rate needs an earlier sample, so
 * GetDisk waits and tries again when the first pass returns nothing. The cache is shared by the
 * whole process: a pass by one caller becomes the baseline of the next.
 */
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/error.h"
#include "util/sys/osinfo/internal.h"
#include "util/sys/osinfo/osinfo.h"

namespace korvex::util::sys::osinfo {

namespace {

using internal::Fields;
using internal::ForEachLine;
using internal::ToInt64;

constexpr std::array<std::string_view, 22> kDiskFileSystems = {
    "btrfs", "ext2", "ext3",  "ext4", "reiser", "xfs", "ffs",  "ufs",  "jfs",  "jfs2", "vxfs",
    "hfs",   "ntfs", "fat32", "zfs",  "refs",   "nfs", "nfs2", "nfs3", "nfs4", "cifs", "ocfs2"};

constexpr size_t kMaxMountLine = 64 * 1024;

// Compares the whole name, so "nfs" does not cover "nfs4" and each variant needs its own entry.
bool IsDiskFileSystem(std::string_view type) {
  return std::find(kDiskFileSystems.begin(), kDiskFileSystems.end(), type) !=
         kDiskFileSystems.end();
}

// The target text of a symbolic link as stored (often relative); the source itself otherwise.
std::string DeviceOf(const std::string& source) {
  std::array<char, 4096> buf;
  const ssize_t n = ::readlink(source.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without saying so, so a full buffer counts as a failure. A source
  // that is no link, such as "server:/export", fails here too and is returned as it is.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return source;
  return std::string(buf.data(), static_cast<size_t>(n));
}

void FillSpace(DiskPerf& d) {
  struct statfs st {};
  // On failure the figures stay 0 and the mount is still reported.
  if (::statfs(d.MountPoint.c_str(), &st) != 0) return;
  const uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
  // free includes blocks reserved for the superuser and avail does not. The percentages are taken
  // over used plus avail: with total 100, free 20 and avail 10, used is 80 and FreePercent is 10 *
  // 100 / 90, about 11.1.
  const uint64_t total = st.f_blocks, free = st.f_bfree, avail = st.f_bavail;
  d.Blksize = static_cast<int32_t>(st.f_bsize);
  d.TotalSpace = bsize * total;
  d.FreeSpace = bsize * avail;
  d.UsedSpace = (total - free) * bsize;
  // Divisions by zero give infinity or not-a-number, as the figures of an empty file system.
  d.FreePercent = static_cast<float>(static_cast<double>(avail) * 100.0 /
                                     static_cast<double>(total - free + avail));
  d.UsedPercent = 100.0f - d.FreePercent;
  d.InodeTotal = static_cast<int64_t>(st.f_files);
  d.InodeUsed = static_cast<int64_t>(st.f_files - st.f_ffree);
  d.InodeUsedPercent = static_cast<float>(static_cast<double>(d.InodeUsed) * 100.0 /
                                          static_cast<double>(d.InodeTotal));
}

// Uptime in hundredths of a second: "12345.67 ..." gives 1234567.
int64_t UptimeHundredths(const Host& host) {
  const auto text = ReadProcFile(host.Proc + "/uptime");
  if (!text) return 0;
  const auto f = Fields(*text);
  if (f.empty()) return 0;
  const std::string_view v = f[0];
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos) return ToInt64(v) * 100;
  std::string_view frac = v.substr(dot + 1, 2);
  int64_t hundredths = ToInt64(frac);
  // A single digit counts tenths: "12.5" gives 1200 + 50 = 1250.
  if (frac.size() == 1) hundredths *= 10;
  return ToInt64(v.substr(0, dot)) * 100 + hundredths;
}

}  // namespace

std::optional<std::vector<DiskPerf>> GetDiskOnce(const Host& host, std::string* err) {
  const std::string path = host.Proc + "/self/mountinfo";
  const auto text = ReadProcFile(path);
  if (!text) {
    if (err != nullptr) *err = "open " + path + ": " + korvex::ErrnoText(errno);
    return std::nullopt;
  }
  std::vector<DiskPerf> disks;
  // The views point into text, so nothing may read the same path again while they are in use; the
  // DiskPerf records hold copies.
  std::map<std::string_view, std::string_view> mount_points;  // mount id -> mount point
  ForEachLine(*text, [&](std::string_view line) {
    // Past the limit the remaining lines are skipped one by one, as ForEachLine has no early end.
    if (disks.size() >= MaxDisks || line.size() > kMaxMountLine) return;
    const auto f = Fields(line);
    if (f.size() < 6) return;
    // Six fixed fields come first, then any number of optional ones up to a lone "-", then the
    // type and the source. With "shared:5 master:3" the "-" is field 8, the type 9 and the source
    // 10.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") sep++;
    if (sep + 2 >= f.size()) return;
    const std::string_view type = f[sep + 1];
    if (!IsDiskFileSystem(type)) return;
    // Recorded before the check below, so a third mount stacked on a skipped second one still
    // finds its parent. The parent has to appear earlier in the table and be a disk file system
    // itself.
    mount_points[f[0]] = f[4];
    if (const auto parent = mount_points.find(f[1]);
        parent != mount_points.end() && parent->first != f[0] && parent->second == f[4]) {
      return;  // stacked on the same point as its parent: reported once
    }
    DiskPerf d;
    d.DeviceID = DeviceOf(std::string(f[sep + 2]));
    // The table writes a blank as \040. statfs needs the real path, so this has to come before
    // FillSpace.
    d.MountPoint = korvex::baselib::util::stringutil::EscapeSpace(f[4]);
    d.FileSystem = std::string(type);
    d.MajorMinor = std::string(f[2]);
    d.MountOption = std::string(f[5]);
    FillSpace(d);
    disks.push_back(std::move(d));
  });
  return ParseDiskIO(disks, host, err);
}

std::optional<std::vector<DiskPerf>> ParseDiskIO(const std::vector<DiskPerf>& disks,
                                                 const Host& host, std::string* err) {
  // Records by device number, in the order of their first mount.
  std::vector<std::string> order;
  // One device can be mounted at several points, and all of them get its rates. The pointers refer
  // into disks.
  std::map<std::string, std::vector<const DiskPerf*>> groups;
  for (const DiskPerf& d : disks) {
    auto& g = groups[d.MajorMinor];
    if (g.empty()) order.push_back(d.MajorMinor);
    g.push_back(&d);
  }
  const std::string path = host.Proc + "/diskstats";
  const auto text = ReadProcFile(path);
  if (!text) {
    if (err != nullptr) *err = "open " + path + ": " + korvex::ErrnoText(errno);
    return std::nullopt;
  }
  std::shared_ptr<const DiskSample> prev;
  if (auto cached = LoadCache(kDiskCacheKey); cached.has_value()) {
    // any_cast throws when the slot holds another type, so this key may store nothing but this
    // exact pointer type.
    prev = std::any_cast<std::shared_ptr<const DiskSample>>(cached);
  }
  const int64_t uptime = UptimeHundredths(host);
  const int64_t now = korvex::baselib::util::dateutil::SystemNow() * 1000000;

  auto sample = std::make_shared<DiskSample>();
  std::vector<DiskPerf> out;
  ForEachLine(*text, [&](std::string_view line) {
    const auto f = Fields(line);
    // Field 13 is the last one used below.
    if (f.size() < 14) return;
    std::string key;
    key.reserve(f[0].size() + f[1].size() + 1);
    key.append(f[0]).append(":").append(f[1]);
    const auto g = groups.find(key);
    if (g == groups.end()) return;
    DiskIORaw raw;
    raw.DeviceID = std::string(f[2]);
    raw.ReadIoCount = ToInt64(f[3]);
    raw.ReadIoByteCount = ToInt64(f[5]) * kDiskStatSectorBytes;
    raw.WriteIoCount = ToInt64(f[7]);
    raw.WriteIoByteCount = ToInt64(f[9]) * kDiskStatSectorBytes;
    raw.IoMillis = ToInt64(f[12]);
    raw.AvgQSize = ToInt64(f[13]);
    raw.Timestamp = now;
    raw.Guestjiff = uptime;
    if (prev != nullptr) {
      // Mounts are matched by device number, but the previous sample is looked up by device name.
      if (const auto p = prev->find(raw.DeviceID); p != prev->end()) {
        const DiskIORaw& o = p->second;
        // Nanoseconds between the samples. Floating point makes a difference of zero give an
        // infinite or not-a-number rate instead of a crash.
        const double dt = static_cast<double>(raw.Timestamp - o.Timestamp);
        const auto per_second = [&](int64_t cur, int64_t old) {
          return static_cast<double>(cur - old) / dt * 1e9;
        };
        for (const DiskPerf* d : g->second) {
          DiskPerf r = *d;
          r.ReadIops = per_second(raw.ReadIoCount, o.ReadIoCount);
          r.WriteIops = per_second(raw.WriteIoCount, o.WriteIoCount);
          r.ReadBps = per_second(raw.ReadIoByteCount, o.ReadIoByteCount);
          r.WriteBps = per_second(raw.WriteIoByteCount, o.WriteIoByteCount);
          // Milliseconds over nanoseconds, times 1e6, is the busy share of the interval: 500 ms in
          // 2e9 ns gives 0.25, or 25 percent.
          r.IOPercent =
              static_cast<float>(static_cast<double>(raw.IoMillis - o.IoMillis) / dt * 1e6 * 100);
          // Divides by the uptime, not by the timestamps. The factor 100 turns hundredths of a
          // second into seconds, and 1000 turns the weighted milliseconds into seconds.
          r.QueueLength =
              static_cast<float>(static_cast<double>(raw.AvgQSize - o.AvgQSize) /
                                 static_cast<double>(raw.Guestjiff - o.Guestjiff) * 100 / 1000);
          out.push_back(std::move(r));
        }
      }
    }
    (*sample)[raw.DeviceID] = std::move(raw);
    groups.erase(g);  // consumed, with or without rates
  });
  // Saved even when no rates came out, which is what gives the next pass its baseline. The
  // conversion to a pointer to const matters, because any_cast above asks for that type. The
  // sample replaces the old one whole, so a device missing from one pass starts afresh.
  SaveCache(kDiskCacheKey, std::shared_ptr<const DiskSample>(std::move(sample)));
  // Mounts without kernel statistics (network file systems) come back as they were.
  for (const std::string& key : order) {
    const auto g = groups.find(key);
    if (g == groups.end()) continue;
    for (const DiskPerf* d : g->second) out.push_back(*d);
  }
  return out;
}

std::vector<DiskPerf> GetDisk(const Host& host, std::string* err) {
  auto first = GetDiskOnce(host, err);
  // One network mount is enough for a non-empty first result. Local disks seen for the first time
  // are then missing until the next call.
  if (first && !first->empty()) return std::move(*first);
  host.Wait(1000);
  return GetDiskOnce(host, err).value_or(std::vector<DiskPerf>{});
}

int DiskSectorSizeBytes(const std::string& device, const Host& host) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  // With the error_code overloads a missing directory leaves the list empty instead of throwing.
  for (fs::directory_iterator it(host.Sys + "/block", ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // A partition is found by its disk's name as a prefix: "sda1" matches "sda". The first match
    // in sorted order decides, even if its file cannot be read.
    if (device.compare(0, name.size(), name) != 0) continue;
    const auto text = ReadFile(host.Sys + "/block/" + name + "/queue/hw_sector_size");
    if (!text) return 512;
    const auto f = Fields(*text);
    const int64_t v = f.size() == 1 ? ToInt64(f[0]) : 0;
    // ToInt64 gives 0 for text such as "big", so that falls back to 512 as well. The upper limit
    // keeps the cast to int in range.
    return v > 0 && v <= (1 << 20) ? static_cast<int>(v) : 512;
  }
  return 512;
}

}  // namespace korvex::util::sys::osinfo
