#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace re2 {
class RE2;
}  // namespace re2

namespace korvex::baselib::lang::pack {
class LogSinkPack;
}  // namespace korvex::baselib::lang::pack

namespace korvex::logsink::watch {

/// The app-log settings the watchers share; the configuration observer replaces them whole.
struct AppLogSettings {
  std::string TxIdTag = "@txid";
  std::string AppLogCategory = "AppLog";
  std::shared_ptr<const re2::RE2> AppLogPattern;  // never null
  int32_t LogSendThreshold = 500;
  bool DebugAppLogParser = false;
};

inline constexpr const char* DEFAULT_APPLOG_PATTERN = R"(-- (\{.*\}) --)";
/// The longest line: a longer one is sent in pieces of this size.
inline constexpr size_t MAX_LINE_SIZE = 65536;

std::shared_ptr<const AppLogSettings> GetSettings();
void SetSettings(std::shared_ptr<const AppLogSettings> settings);
/// The defaults, with the default pattern compiled.
std::shared_ptr<const AppLogSettings> DefaultSettings();

/// How long a pack waits for room in the log-sink zip thread's queue before the pass ends.
inline constexpr int64_t ROOM_WAIT_MILLIS = 1000;

/// Where the packs of the watchers go: false when the queue stays full, so the watcher keeps its
/// place in the file and offers the line again at its next pass.
using PackSink = std::function<bool(std::shared_ptr<korvex::baselib::lang::pack::LogSinkPack>)>;
/// The log-sink zip thread's queue with logsink_zip_enabled, else the send pipeline.
PackSink DefaultSink();

}  // namespace korvex::logsink::watch
