/*
 * Forwards the extensions' logging calls to the agent's Logger under a fixed word or the caller's
 * id. The choice of target decides the cool-down: Println and Printf are subject to it, while
 * Infoln and Infof, used for debug, are not. Formatted calls are first turned into text here.
 */
#include "util/logutil/SharedLogger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace korvex::util::logutil {

namespace {

std::string VFormat(const char* format, va_list args) noexcept try {
  if (format == nullptr) return {};
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it works on a copy and leaves args fresh
  // for the second pass.
  va_copy(copy, args);
  char buf[512];
  const int n = std::vsnprintf(buf, sizeof(buf), format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n excludes the closing zero: 511 characters still fit into buf, while 512 need a string of
  // 513, whose last byte is then removed.
  if (static_cast<size_t>(n) < sizeof(buf)) return std::string(buf, static_cast<size_t>(n));
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), format, args);
  s.pop_back();
  return s;
} catch (...) {
  // No memory for the text: the line goes out empty under its code rather than not at all.
  return {};
}

}  // namespace

// Each "f" call formats with C printf and writes the text as the message.
#define KX_SHARED_LOGGER_FORMAT(call, code)       \
  va_list args;                                   \
  va_start(args, format);                         \
  const std::string text = VFormat(format, args); \
  va_end(args);                                   \
  log_.call(code, "%s", text)

void SharedLogger::Debug(std::string_view text) { log_.Infoln("DEBUG", text); }
// The finished text is passed as an argument to "%s", so a percent sign in it is not read as a
// format again.
void SharedLogger::Debugf(const char* format, ...) { KX_SHARED_LOGGER_FORMAT(Infof, "DEBUG"); }
void SharedLogger::Error(std::string_view text) { log_.Println("ERROR", text); }
void SharedLogger::Errorf(const char* format, ...) { KX_SHARED_LOGGER_FORMAT(Printf, "ERROR"); }
void SharedLogger::Info(std::string_view text) { log_.Println("INFO", text); }
void SharedLogger::Infof(const char* format, ...) { KX_SHARED_LOGGER_FORMAT(Printf, "INFO"); }
// Unlike the Logger method of the same name, this one is under the cool-down, which it shares with
// Info and Infof.
void SharedLogger::Infoln(std::string_view text) { log_.Println("INFO", text); }
void SharedLogger::Printf(std::string_view id, const char* format, ...) {
  KX_SHARED_LOGGER_FORMAT(Printf, id);
}
void SharedLogger::Println(std::string_view id, std::string_view text) { log_.Println(id, text); }
void SharedLogger::SetLevel(int64_t level) { log_.SetLevel(level); }
void SharedLogger::Warn(std::string_view text) { log_.Println("WARN", text); }
void SharedLogger::Warnf(const char* format, ...) { KX_SHARED_LOGGER_FORMAT(Printf, "WARN"); }

#undef KX_SHARED_LOGGER_FORMAT

}  // namespace korvex::util::logutil
