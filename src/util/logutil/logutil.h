#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "baselib/logger/Logger.h"
#include "util/logutil/LogArg.h"
#include "util/logutil/LogOptions.h"
#include "util/logutil/Logger.h"

// The agent log's package calls. Every call reaches the process's logger through GetLogger, so
// the first log call of the process creates it and starts its thread. None of them throws.
namespace korvex::util::logutil {

/// The process's logger, created on first use and never destroyed.
Logger& GetLogger();

/// Written at most once per _log_interval seconds per code.
template <typename... A>
void Println(std::string_view code, const A&... values) noexcept {
  GetLogger().Println(code, values...);
}
template <typename... A>
void Printf(std::string_view code, std::string_view format, const A&... values) noexcept {
  GetLogger().Printf(code, format, values...);
}
template <typename E>
void PrintlnError(std::string_view code, std::string_view message, const E& error) noexcept {
  GetLogger().PrintlnError(code, message, error);
}

/// Always written.
template <typename... A>
void Infoln(std::string_view code, const A&... values) noexcept {
  GetLogger().Infoln(code, values...);
}
template <typename... A>
void Infof(std::string_view code, std::string_view format, const A&... values) noexcept {
  GetLogger().Infof(code, format, values...);
}
template <typename... A>
void Errorf(std::string_view code, std::string_view format, const A&... values) noexcept {
  GetLogger().Errorf(code, format, values...);
}

/// The guard. Wraps a thread loop body, a handler of outside input, an observer, the entry or the
/// boot: runs fn; a failure is logged as an ordinary line under the code, the message directly
/// followed by the cause (and "stack=" and the throw-site stack when asked), and the caller goes
/// on. Returns false when fn failed.
template <typename Fn>
bool Guard(std::string_view code, std::string_view message, Fn&& fn,
           GuardStack stack = GuardStack::kOmit) noexcept {
  try {
    std::forward<Fn>(fn)();
    return true;
  } catch (...) {
    // The logger is reached only on failure, so guarding alone never creates it.
    GetLogger().Recover(code, message, std::current_exception(), stack);
    return false;
  }
}

namespace detail {
// The guard's line on a logging interface handed in.
void Report(korvex::baselib::logger::Logger& log, std::string_view code, std::string_view message,
            const std::exception_ptr& e, GuardStack stack, bool error_call) noexcept;
}  // namespace detail

/// The guard on a logging interface handed in (the extensions', a test's): the line goes to its
/// coded call, or with `error_call` to its error call as the code, a blank and the text.
template <typename Fn>
bool Guard(korvex::baselib::logger::Logger& log, std::string_view code, std::string_view message,
           Fn&& fn, GuardStack stack = GuardStack::kOmit, bool error_call = false) noexcept {
  try {
    std::forward<Fn>(fn)();
    return true;
  } catch (...) {
    detail::Report(log, code, message, std::current_exception(), stack, error_call);
    return false;
  }
}

/// The guard of a handler that answers its own failure, on the extensions' logging interface:
/// runs fn; a failure writes the message alone under the code and gives back its cause for the
/// answer. None when fn returned.
template <typename Fn>
std::optional<std::string> GuardAnswer(korvex::baselib::logger::Logger& log, std::string_view code,
                                       std::string_view message, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
    return std::nullopt;
  } catch (...) {
    detail::Report(log, code, message, nullptr, GuardStack::kOmit, false);
    try {
      return GuardText("", std::current_exception(), GuardStack::kOmit);
    } catch (...) {
      // Building the cause failed: the line above is written, the answer carries no text.
      return std::string();
    }
  }
}

/// The guard's logging alone, for a LoopThread's Failed: logs a caught failure as Guard does.
std::function<void(std::exception_ptr)> GuardFailed(std::string code,
                                                    std::string message = " Recover",
                                                    GuardStack stack = GuardStack::kOmit);

/// As GuardFailed, on the logging interface handed to the extensions.
std::function<void(std::exception_ptr)> GuardFailed(korvex::baselib::logger::Logger& log,
                                                    std::string code, std::string message,
                                                    GuardStack stack = GuardStack::kOmit);

/// The process's logger behind the logging interface handed to the extensions.
korvex::baselib::logger::Logger& GetSharedLogger();

/// Settings of the process's logger; the configuration calls these after every load.
void SetLogOptions(const LogOptions& options);
void SetLogRotationEnabled(bool enabled);
void SetLogKeepDays(int32_t days);
void SetLogInterval(int32_t seconds);
void SetLogStdoutEnabled(bool enabled);
/// Called by the first configuration load only ("zivorarev" for the partner edition).
void SetLogID(std::string id);

/// KORVEX_HOME, or "." when empty; KORVEX_DOTNET_HOME instead when KORVEX_APP_TYPE is 7 or 22
/// and it is not empty.
std::string GetLogHome();

}  // namespace korvex::util::logutil
