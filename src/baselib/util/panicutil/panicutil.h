#pragma once

#include <atomic>
#include <sstream>
#include <string>

namespace korvex::baselib::util::panicutil {

/// The debug switch. Nothing in the agent turns it on.
inline std::atomic<bool> IsDebug{false};

inline constexpr const char* DEFAULT_DEBUG_LOG_PATH = "/var/log/korvex_tervad.log";

/// Where Debug writes; takes effect for the next line.
void SetDebugLogPath(const std::string& path);

/// Writes one formatted record to the debug log; errors are ignored.
void WriteDebugLine(const std::string& values);

/// Appends "yyyy/mm/dd hh:mm:ss [DEBUG]  [v1 v2 ...]" (local time) to the debug log while IsDebug
/// is on; does nothing, and makes no file, otherwise.
template <typename... Values>
void Debug(const Values&... values) {
  if (!IsDebug.load(std::memory_order_relaxed)) return;
  std::ostringstream out;
  out << std::boolalpha;
  [[maybe_unused]] const char* sep = "";
  ((out << sep << values, sep = " "), ...);
  WriteDebugLine(out.str());
}

}  // namespace korvex::baselib::util::panicutil
