/*
 * Holds the process's single logger and routes the package's settings and guard reports to it.
 * GetLogger creates and starts it on first use, and GetSharedLogger wraps that same instance for
 * callers that take the logging interface. Failures caught elsewhere come in through the
 * GuardFailed callbacks, which end in Recover or, for a logger handed in, in detail::Report.
 * GetLogHome stands apart and reads the environment on every call.
 */
#include "util/logutil/logutil.h"

#include <charconv>

#include "baselib/util/envutil/envutil.h"
#include "util/logutil/SharedLogger.h"

namespace korvex::util::logutil {

namespace envutil = korvex::baselib::util::envutil;

Logger& GetLogger() {
  // Created once under the initialisation guard of the static, so the log calls pay one load
  // afterwards. Never destroyed: threads and late log calls run during exit.
  static Logger* const logger = [] {
    auto* created = new Logger();
    // Other threads wait in the static's initialisation until this returns, so none gets a logger
    // before Start has run. Start must not call GetLogger on this thread, as re-entering the
    // initialisation is undefined.
    created->Start();
    return created;
  }();
  return *logger;
}

korvex::baselib::logger::Logger& GetSharedLogger() {
  static SharedLogger* shared = new SharedLogger(GetLogger());
  return *shared;
}

std::function<void(std::exception_ptr)> GuardFailed(std::string code, std::string message,
                                                    GuardStack stack) {
  return [code = std::move(code), message = std::move(message), stack](std::exception_ptr e) {
    // Looked up when the callback runs, so building a callback does not create the logger.
    GetLogger().Recover(code, message, std::move(e), stack);
  };
}

std::function<void(std::exception_ptr)> GuardFailed(korvex::baselib::logger::Logger& log,
                                                    std::string code, std::string message,
                                                    GuardStack stack) {
  // The logger is captured by reference and must outlive the callback; code and message are owned
  // by it.
  return [&log, code = std::move(code), message = std::move(message), stack](std::exception_ptr e) {
    detail::Report(log, code, message, e, stack, false);
  };
}

namespace detail {
void Report(korvex::baselib::logger::Logger& log, std::string_view code, std::string_view message,
            const std::exception_ptr& e, GuardStack stack, bool error_call) noexcept {
  // Building the text can throw as well as the log call, and an exception leaving a noexcept
  // function would end the process.
  try {
    // No failure: the message alone.
    const std::string text = e ? GuardText(message, e, stack) : std::string(message);
    if (error_call) {
      log.Error(std::string(code) + " " + text);
    } else {
      log.Println(code, text);
    }
  } catch (...) {
    // Nowhere left to report it.
  }
}
}  // namespace detail

void SetLogOptions(const LogOptions& options) { GetLogger().SetLogOptions(options); }
void SetLogRotationEnabled(bool enabled) { GetLogger().SetLogRotationEnabled(enabled); }
void SetLogKeepDays(int32_t days) { GetLogger().SetLogKeepDays(days); }
void SetLogInterval(int32_t seconds) { GetLogger().SetLogInterval(seconds); }
void SetLogStdoutEnabled(bool enabled) { GetLogger().SetLogStdoutEnabled(enabled); }
void SetLogID(std::string id) { GetLogger().SetLogID(std::move(id)); }

std::string GetLogHome() {
  const std::string type = envutil::Get("KORVEX_APP_TYPE");
  int t = 0;
  auto r = std::from_chars(type.data(), type.data() + type.size(), t);
  // The whole text must be the number: from_chars skips no blanks and stops at the first
  // non-digit, so " 7" and "7x" both fall through to KORVEX_HOME, as does an empty text.
  if (r.ec == std::errc() && r.ptr == type.data() + type.size() && (t == 7 || t == 22)) {
    std::string dotnet = envutil::Get("KORVEX_DOTNET_HOME");
    if (!dotnet.empty()) return dotnet;
  }
  std::string home = envutil::Get("KORVEX_HOME");
  return home.empty() ? "." : home;
}

}  // namespace korvex::util::logutil
