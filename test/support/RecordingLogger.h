#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/logger/Logger.h"

namespace korvex::test::support {

/// A Logger that keeps every line as "<id> <text>" (id "DEBUG", "INFO", "WARN" or "ERROR" for
/// the calls without one), for tests of what a component logs. Thread-safe.
class RecordingLogger final : public korvex::baselib::logger::Logger {
 public:
  void Debug(std::string_view text) override { Add("DEBUG", text); }
  void Debugf(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    Add("DEBUG", Format(format, ap));
    va_end(ap);
  }
  void Error(std::string_view text) override { Add("ERROR", text); }
  void Errorf(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    Add("ERROR", Format(format, ap));
    va_end(ap);
  }
  void Info(std::string_view text) override { Add("INFO", text); }
  void Infof(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    Add("INFO", Format(format, ap));
    va_end(ap);
  }
  void Infoln(std::string_view text) override { Add("INFO", text); }
  void Printf(std::string_view id, const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    Add(id, Format(format, ap));
    va_end(ap);
  }
  void Println(std::string_view id, std::string_view text) override {
    Add(id, text);
    if (!fail_on_.empty() && id == fail_on_) throw std::runtime_error("failed at " + fail_on_);
  }
  void SetLevel(int64_t) override {}
  void Warn(std::string_view text) override { Add("WARN", text); }
  void Warnf(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    Add("WARN", Format(format, ap));
    va_end(ap);
  }

  /// From now on a coded line with this id is kept, then throws (a failure of the caller at
  /// that point); set before the logger is shared.
  void FailOn(std::string id) { fail_on_ = std::move(id); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  /// Whether a line begins with the id (and a blank).
  bool Has(std::string_view id) const {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.size() > id.size() && l.compare(0, id.size(), id) == 0 && l[id.size()] == ' ') {
        return true;
      }
    }
    return false;
  }

 private:
  static std::string Format(const char* format, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, ap);
    return buf;
  }
  void Add(std::string_view id, std::string_view text) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(id) + " " + std::string(text));
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string fail_on_;
};

}  // namespace korvex::test::support
