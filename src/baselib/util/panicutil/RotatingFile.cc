/*
 * Appends text to a log file and, when the next write would pass the size limit, renames the file
 * with a time stamp and starts a new one. Write holds the mutex for the whole sequence of open,
 * rotate and append; the methods ending in Locked rely on that. The descriptor and the byte count
 * are kept between writes, so the size is read from disk only on opening. Pruning finds old files
 * by parsing the stamps in their names.
 */
#include "baselib/util/panicutil/RotatingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "baselib/util/fileutil/fileutil.h"

namespace korvex::baselib::util::panicutil {

namespace fs = std::filesystem;
namespace fileutil = korvex::baselib::util::fileutil;

namespace {

std::timespec RealNow() {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// "2026-12-13T19-20-05.123": sorts as text in time order.
std::string Stamp(const std::timespec& ts) {
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ts.tv_nsec / 1000000));
  return buf;
}

// Seconds since the epoch of a stamp, or -1 when the text is not one.
int64_t ParseStamp(const std::string& s) {
  std::tm tm{};
  int ms = 0;
  char tail = 0;
  // The trailing %c converts only if something follows the milliseconds, so exactly 7 conversions
  // means the text ended there.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, matching the gmtime_r used by Stamp.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

RotatingFile::RotatingFile(std::string path, Options options)
    : path_(std::move(path)), options_(options), now_(&RealNow) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Does nothing when already open. Otherwise `size_` starts at the file's present length, so text
// from an earlier run counts toward the limit.
bool RotatingFile::OpenLocked() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  fs::path dir = fs::path(path_).parent_path();
  // An error here is not examined, since the open below fails if the directory is still absent.
  if (!dir.empty()) fs::create_directories(dir, ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st;
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

bool RotatingFile::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  // If the rename fails, the cleared descriptor makes the next Write reopen the same file and try
  // the rotation again.
  fd_ = -1;
  fs::path p(path_);
  std::string backup =
      (p.parent_path() / (p.stem().string() + "-" + Stamp(now_()) + p.extension().string()))
          .string();
  // ENOENT is accepted: the log was already moved or deleted, so there is nothing to keep.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) return false;
  // Runs after the rename so that the newest backup is counted too.
  RemoveOldLocked();
  return OpenLocked();
}

void RotatingFile::RemoveOldLocked() {
  fs::path p(path_);
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  const std::string prefix = p.stem().string() + "-";
  const std::string ext = p.extension().string();
  std::vector<std::pair<int64_t, fs::path>> backups;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // The name must be longer than prefix and extension together, which leaves a middle part to
    // parse. The live log lacks the dash and is skipped.
    if (name.size() <= prefix.size() + ext.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    int64_t t = ParseStamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
    if (t >= 0) backups.emplace_back(t, e.path());
  }
  // Newest first, so with MaxBackups at 2 the entries from index 2 on are surplus.
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // Widened to 64 bits before multiplying, as a large day count would overflow int. 37 days are
  // 3196800 seconds. A limit of 0 or less turns that check off below.
  const int64_t cutoff = static_cast<int64_t>(now_().tv_sec) - int64_t{options_.MaxAgeDays} * 86400;
  for (size_t i = 0; i < backups.size(); ++i) {
    bool too_many = options_.MaxBackups > 0 && i >= static_cast<size_t>(options_.MaxBackups);
    bool too_old = options_.MaxAgeDays > 0 && backups[i].first < cutoff;
    if (too_many || too_old) fs::remove(backups[i].second, ec);
  }
}

bool RotatingFile::Write(const std::string& text) {
  std::lock_guard lock(mu_);
  if (!OpenLocked()) return false;
  // An empty file takes text of any length, so an oversized text does not cause endless rotation.
  // With MaxSize 100 and 60 bytes present, another 60 would make 120 and rotates first.
  if (size_ > 0 && size_ + text.size() > options_.MaxSize && !RotateLocked()) return false;
  if (!fileutil::WriteAll(fd_, text)) return false;
  size_ += text.size();
  return true;
}

}  // namespace korvex::baselib::util::panicutil
