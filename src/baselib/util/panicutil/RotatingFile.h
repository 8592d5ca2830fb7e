#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace korvex::baselib::util::panicutil {

/// An append-only log file that starts a new file when the next write would pass `max_size`.
/// The full file is renamed "<name>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>" beside it; beyond
/// `max_backups` old files, and those older than `max_age_days`, are removed. Thread-safe.
class RotatingFile {
 public:
  struct Options {
    uint64_t MaxSize = 10u * 1024 * 1024;
    int MaxBackups = 2;
    int MaxAgeDays = 37;
  };

  RotatingFile(std::string path, Options options);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile();

  /// False when the directory or file cannot be made or written.
  bool Write(const std::string& text);

  /// The clock that names and ages old files; tests set it.
  void SetClock(std::function<std::timespec()> now) { now_ = std::move(now); }

 private:
  bool OpenLocked();
  bool RotateLocked();
  void RemoveOldLocked();

  const std::string path_;
  const Options options_;
  std::function<std::timespec()> now_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace korvex::baselib::util::panicutil
