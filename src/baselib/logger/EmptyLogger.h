#pragma once

#include "baselib/logger/Logger.h"

namespace korvex::baselib::logger {

/// A Logger that writes nothing: what components hold until the agent hands them its own.
class EmptyLogger final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Debugf(const char*, ...) override {}
  void Error(std::string_view) override {}
  void Errorf(const char*, ...) override {}
  void Info(std::string_view) override {}
  void Infof(const char*, ...) override {}
  void Infoln(std::string_view) override {}
  void Printf(std::string_view, const char*, ...) override {}
  void Println(std::string_view, std::string_view) override {}
  void SetLevel(int64_t) override {}
  void Warn(std::string_view) override {}
  void Warnf(const char*, ...) override {}
};

}  // namespace korvex::baselib::logger
