#include "baselib/util/panicutil/panicutil.h"

#include <ctime>
#include <memory>
#include <mutex>

#include "baselib/util/panicutil/RotatingFile.h"

namespace korvex::baselib::util::panicutil {

namespace {

struct DebugLog {
  std::mutex mu;
  std::string path = DEFAULT_DEBUG_LOG_PATH;
  std::unique_ptr<RotatingFile> writer;  // made on the first line
};

// Never destroyed: late debug lines may come during exit.
DebugLog& Log() {
  static DebugLog* log = new DebugLog;
  return *log;
}

}  // namespace

void SetDebugLogPath(const std::string& path) {
  DebugLog& log = Log();
  std::lock_guard lock(log.mu);
  log.path = path;
  log.writer.reset();
}

void WriteDebugLine(const std::string& values) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " [DEBUG]  [" + values + "]\n";

  DebugLog& log = Log();
  std::lock_guard lock(log.mu);
  if (!log.writer) log.writer = std::make_unique<RotatingFile>(log.path, RotatingFile::Options{});
  (void)log.writer->Write(line);  // the debug log never reports
}

}  // namespace korvex::baselib::util::panicutil
