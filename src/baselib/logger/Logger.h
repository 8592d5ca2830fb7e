#pragma once

#include <cstdint>
#include <string_view>

namespace korvex::baselib::logger {

inline constexpr int64_t LOG_LEVEL_DEBUG = 0;
inline constexpr int64_t LOG_LEVEL_INFO = 1;
inline constexpr int64_t LOG_LEVEL_WARN = 2;
inline constexpr int64_t LOG_LEVEL_ERROR = 3;

/// The logging interface handed between components. The plain calls take the message already
/// joined; the "f" calls take a printf format and its values. `id` is the line's code.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debug(std::string_view text) = 0;
  virtual void Debugf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Error(std::string_view text) = 0;
  virtual void Errorf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Info(std::string_view text) = 0;
  virtual void Infof(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Infoln(std::string_view text) = 0;
  virtual void Printf(std::string_view id, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void Println(std::string_view id, std::string_view text) = 0;
  virtual void SetLevel(int64_t level) = 0;
  virtual void Warn(std::string_view text) = 0;
  virtual void Warnf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

}  // namespace korvex::baselib::logger
