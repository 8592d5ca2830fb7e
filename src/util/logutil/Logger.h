#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "baselib/lang/value/MapValue.h"
#include "baselib/util/sync/LoopThread.h"
#include "util/logutil/LogArg.h"
#include "util/logutil/LogData.h"
#include "util/logutil/LogOptions.h"

namespace korvex::util::logutil {

namespace detail {
class CoolDownMap;
}

/// Whether a guarded failure is logged with the stack of where it was thrown: after "stack=", or
/// on the lines after the cause.
// kWith: "stack=" then the stack; kAfterLineFeed: a line end then the stack; kAfterStackWord:
// ",stack " and a line end, then the stack; kAfterComma: ", " and a line end, then the stack.
enum class GuardStack : uint8_t { kOmit, kWith, kAfterLineFeed, kAfterStackWord, kAfterComma };

/// The text of a guarded failure: the message directly followed by the cause, then the stack as
/// `stack` asks.
std::string GuardText(std::string_view message, const std::exception_ptr& e, GuardStack stack);

/// The agent log: the one writer of the agent's diagnostic lines. Every line is
/// "yyyy/mm/dd hh:mm:ss [code] message" in local time; the ordinary calls (Println, Printf,
/// PrintlnError) write one code at most once per cool-down, the info calls and Errorf always.
/// Its thread switches to a new file under <home>/logs at each UTC day and removes old files.
/// All calls are safe from any thread and never throw.
class Logger {
 public:
  /// What the logger takes from the process; tests replace the clocks, the home and the streams.
  struct Hooks {
    // Agent clock in epoch milliseconds: the cool-down and the pass timing.
    std::function<int64_t()> SystemNow;
    // Agent clock with the collector's correction: the day that names the file.
    std::function<int64_t()> Now;
    // Local time in front of each line.
    std::function<std::tm()> LocalTime;
    std::function<void(std::string_view)> Stdout;
    std::function<void(std::string_view)> Stderr;
    // Log home; the directory "logs" below it holds the files. Empty: GetLogHome() at each use.
    std::string Home;
    // Log id; empty: by KORVEX_APP_TYPE.
    std::string LogID;
    std::chrono::milliseconds PassInterval{10000};
  };
  static Hooks DefaultHooks();

  explicit Logger(Hooks hooks = DefaultHooks());
  // Stops and joins the thread; the process's own logger is never destroyed.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Starts the logger thread: a pass at once, then one every PassInterval until SetShutdown.
  void Start();
  /// Ends the logger thread after its current pass and waits for it to leave, so that the process
  /// exits with no ended thread left unjoined; the open file stays open for later lines.
  void SetShutdown();

  /// Values joined: a blank only between two neighbours neither of which is a text.
  template <typename... A>
  void Println(std::string_view code, const A&... values) noexcept {
    Line(code, LineKind::kCoolDown, [&] { return Sprint(values...); });
  }
  template <typename... A>
  void Printf(std::string_view code, std::string_view format, const A&... values) noexcept {
    Line(code, LineKind::kCoolDown, [&] { return Sprintf(format, values...); });
  }
  /// The message directly followed by the error's text.
  template <typename E>
  void PrintlnError(std::string_view code, std::string_view message, const E& error) noexcept {
    Line(code, LineKind::kCoolDown, [&] { return Sprint(message, error); });
  }
  template <typename... A>
  void Infoln(std::string_view code, const A&... values) noexcept {
    Line(code, LineKind::kAlways, [&] { return Sprint(values...); });
  }
  template <typename... A>
  void Infof(std::string_view code, std::string_view format, const A&... values) noexcept {
    Line(code, LineKind::kAlways, [&] { return Sprintf(format, values...); });
  }
  /// As Infof, the coded line in red.
  template <typename... A>
  void Errorf(std::string_view code, std::string_view format, const A&... values) noexcept {
    Line(code, LineKind::kRed, [&] { return Sprintf(format, values...); });
  }

  /// Logs a caught failure as the guard does: under the code, the message directly followed by
  /// the cause (and "stack=" and the throw-site stack when asked), under the cool-down.
  void Recover(std::string_view code, std::string_view message, std::exception_ptr e,
               GuardStack stack) noexcept;

  void SetLogOptions(const LogOptions& options);
  void SetLogRotationEnabled(bool enabled);
  void SetLogKeepDays(int32_t days);
  void SetLogInterval(int32_t seconds);
  /// Switches the standard-output mirror; nothing happens when it is already so.
  void SetLogStdoutEnabled(bool enabled);
  void SetLogID(std::string id);
  // Stored only; no line looks at it.
  void SetLevel(int64_t level) { level_.store(level, std::memory_order_relaxed); }
  int64_t Level() const { return level_.load(std::memory_order_relaxed); }

  /// <home>/logs.
  std::string LogDir() const;
  /// The log files by name with their sizes: dated files of this log id and object name and
  /// korvex-hook.log (the first 100 by name), then dotnet-profiler.log when it exists.
  std::shared_ptr<korvex::baselib::lang::value::MapValue> GetLogFiles();
  /// A slice of a listed log file ending at `end` (-1: the end of the file), at most `length`
  /// bytes. Names that the list would not show (paths, other files) give none.
  std::optional<LogData> Read(std::string_view file, int64_t end, int64_t length);

  /// One pass of the logger thread: the sweep of old files once a minute, the switch to a new
  /// file at a new day or a change of the rotation switch, and the retry of a failed open.
  void Process() noexcept;

 private:
  enum class LineKind { kCoolDown, kAlways, kRed };

  // The cool-down is tested before the message is built, so a dropped line costs no formatting.
  template <typename Build>
  void Line(std::string_view code, LineKind kind, Build&& build) noexcept {
    if (kind == LineKind::kCoolDown && !CheckOk(code)) return;
    try {
      Emit(code, kind == LineKind::kRed, build());
    } catch (...) {
      LineFailed(std::current_exception());
    }
  }

  void Emit(std::string_view code, bool red, const std::string& message);
  // KX10002: a line could not be built or written.
  void LineFailed(std::exception_ptr e) noexcept;

  bool CheckOk(std::string_view code) noexcept;

  void OpenFile();
  void CloseFile();
  void ClearOldLog();
  // "<local time> <text>\n".
  std::string Stamped(std::string_view text) const;
  // Writes the stamped line to the current output as one write; with no file open, it is also
  // kept for the next file.
  void WriteLine(std::string_view text) noexcept;
  // The logger's own lines: code and values joined with one blank, no brackets, no cool-down.
  void WriteOwn(std::initializer_list<std::string_view> parts) noexcept;
  std::string Home() const;
  // Dated files "<id>-<oname>-<8 characters>.<ext>" and korvex-hook.log.
  static bool IsListedName(std::string_view name, std::string_view dated);
  std::string CurrentLogID() const;
  int64_t DayNumber() const;

  Hooks hooks_;
  std::unique_ptr<detail::CoolDownMap> last_log_;
  const std::string oname_ = "boot";

  mutable std::mutex id_mu_;
  std::string log_id_;  // guarded by id_mu_

  // Held for each pass of the thread.
  std::mutex lock_;
  int64_t last_ = 0;                // guarded by lock_: last sweep, agent clock
  int64_t last_data_unit_ = 0;      // guarded by lock_: day number of the current file
  bool last_file_rotation_ = true;  // guarded by lock_

  // Output switch, file close and line writes are serialised with each other, so no line
  // goes to a file that is being closed. With no file open, lines go to standard output.
  std::mutex out_mu_;
  int fd_ = -1;                  // guarded by out_mu_
  bool stdout_enabled_ = false;  // guarded by out_mu_
  // The lines written while no file was open, up to kPendingMax bytes, for the next file: what
  // the start said before the first file opened (a missing configuration file, values out of
  // range) reaches the file too, where a daemon's output or a supervisor's would not.
  std::string pending_;          // guarded by out_mu_
  int64_t pending_dropped_ = 0;  // guarded by out_mu_: lines beyond the bound

  std::atomic<int32_t> interval_{10};
  std::atomic<bool> rotation_{true};
  std::atomic<int32_t> keep_days_{7};
  std::atomic<int64_t> level_{0};

  korvex::baselib::util::sync::LoopThread thread_;
};

}  // namespace korvex::util::logutil
