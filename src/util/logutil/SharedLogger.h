#pragma once

#include <cstdint>
#include <string_view>

#include "baselib/logger/Logger.h"
#include "util/logutil/Logger.h"

namespace korvex::util::logutil {

/// The agent log behind the logging interface handed to the extensions. The error, warning and
/// info calls share one cool-down per word ("ERROR", "WARN", "INFO"); the debug calls are always
/// written under "DEBUG". The "f" calls take C printf formats.
class SharedLogger final : public korvex::baselib::logger::Logger {
 public:
  explicit SharedLogger(logutil::Logger& log) : log_(log) {}

  void Debug(std::string_view text) override;
  void Debugf(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Error(std::string_view text) override;
  void Errorf(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Info(std::string_view text) override;
  void Infof(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Infoln(std::string_view text) override;
  void Printf(std::string_view id, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void Println(std::string_view id, std::string_view text) override;
  // Stored only; no line looks at it.
  void SetLevel(int64_t level) override;
  void Warn(std::string_view text) override;
  void Warnf(const char* format, ...) override __attribute__((format(printf, 2, 3)));

 private:
  logutil::Logger& log_;
};

}  // namespace korvex::util::logutil
