/*
 * Writes stamped, coded lines to a log file, to standard output or to both, and lists, reads and
 * expires the files. A caller's line passes the cool-down if its kind has one, is built by Emit
 * and leaves through WriteLine; the logger's own reports skip the cool-down through WriteOwn. A
 * background thread runs Process, which sweeps old files and closes and opens the current one.
 * Lines written while no file is open wait in a bounded buffer that OpenFile puts into the next
 * file. A pass holds lock_ and takes out_mu_ inside it for short stretches, so lock_ must never be
 * taken while holding out_mu_.
 */
#include "util/logutil/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/fileutil/fileutil.h"
#include "baselib/util/hmap/StringLongLinkedMap.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"
#include "error/error.h"
#include "util/logutil/internal.h"
#include "util/logutil/logutil.h"

namespace korvex::util::logutil {

namespace fs = std::filesystem;
namespace envutil = korvex::baselib::util::envutil;
namespace dateutil = korvex::baselib::util::dateutil;
using korvex::baselib::util::fileutil::WriteAll;
using korvex::baselib::util::stringutil::ParseBool;

namespace detail {

// Per code, the agent-clock time of the last line written under the cool-down; a code not
// present reads as 0. At most 1000 codes: a new one beyond that drops the earliest-added.
class CoolDownMap {
 public:
  CoolDownMap() { last_.SetMax(1000); }

  // The test and the update are one step under mu_, so two threads never both pass.
  bool Admit(std::string_view code, int64_t now, int64_t interval_ms) {
    std::lock_guard<std::mutex> l(mu_);
    // With an interval of 10000 and a last line at 50000, 59999 is refused and 60000 passes. A
    // refusal leaves the stored time alone, so a steady stream still gets one line per interval.
    // If the clock steps back, the code stays quiet until it catches up.
    if (now < last_.Get(code) + interval_ms) return false;
    (void)last_.Put(std::string(code), now);
    return true;
  }

 private:
  std::mutex mu_;
  korvex::baselib::util::hmap::StringLongLinkedMap last_;
};

}  // namespace detail

namespace {

constexpr char kHookLog[] = "korvex-hook.log";
constexpr char kDotnetLog[] = "dotnet-profiler.log";
// Bounds the entries taken from the log directory; the dotnet file is added afterwards, so a
// listing can hold 101.
constexpr size_t kMaxListed = 100;
constexpr int64_t kSweepEveryMs = 60000;
// 65536 bytes. A line that would cross the bound is counted instead of kept, though a shorter one
// after it may still fit.
constexpr size_t kPendingMax = 64 << 10;

// The whole string must be one number in range: "20x" stops before the end and gives none, as do
// an empty string, a leading blank and an overflow.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool AppTypeIs(std::initializer_list<int64_t> types) {
  auto t = ParseDecimal(envutil::Get("KORVEX_APP_TYPE"));
  return t && std::find(types.begin(), types.end(), *t) != types.end();
}

// Creates the missing directories of path, each with mode 0750.
bool MakeDirs(const fs::path& path) {
  std::error_code ec;
  // An existing directory ends the recursion. The root is its own parent, so the parent != path
  // test below stops the climb there.
  if (fs::is_directory(path, ec)) return true;
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path && !MakeDirs(parent)) return false;
  // EEXIST counts as success because another thread or process may create the directory between
  // the test above and this call.
  return ::mkdir(path.c_str(), 0750) == 0 || errno == EEXIST;
}

// Lies outside the log home, which is why listing and reading both treat this file apart from the
// dated ones.
std::string DotnetLogPath() {
  return (fs::path(envutil::Get("ProgramData")) / "KorVex" / kDotnetLog).string();
}

}  // namespace

Logger::Hooks Logger::DefaultHooks() {
  Hooks h;
  h.SystemNow = [] { return dateutil::SystemNow(); };
  h.Now = [] { return dateutil::Now(); };
  // Fills a tm of its own instead of the C library's shared buffer, since several threads stamp
  // lines at once.
  h.LocalTime = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
  };
  h.Stdout = [](std::string_view s) { (void)WriteAll(STDOUT_FILENO, s); };
  h.Stderr = [](std::string_view s) { (void)WriteAll(STDERR_FILENO, s); };
  return h;
}

// The thread's callbacks capture this and use the other members, so thread_ must stay the last
// member declared: it is then constructed after them and destroyed before them.
Logger::Logger(Hooks hooks)
    : hooks_(std::move(hooks)),
      last_log_(std::make_unique<detail::CoolDownMap>()),
      thread_(
          [this](korvex::baselib::util::sync::LoopThread& self) {
            // The pass comes before the wait, so the first file opens without an interval's delay.
            Process();
            (void)self.Wait(hooks_.PassInterval);
          },
          {.Stop = {},
           .Failed = [this](std::exception_ptr e) { LineFailed(std::move(e)); },
           .OnExit = [this] { Infoln("KX211-19", "Shutdown logutil"); }}) {
  // A hook left empty takes the process's own.
  Hooks d = DefaultHooks();
  // Calling an empty std::function throws, so the five functions are filled in here. Home, LogID
  // and PassInterval keep the caller's values.
  if (!hooks_.SystemNow) hooks_.SystemNow = std::move(d.SystemNow);
  if (!hooks_.Now) hooks_.Now = std::move(d.Now);
  if (!hooks_.LocalTime) hooks_.LocalTime = std::move(d.LocalTime);
  if (!hooks_.Stdout) hooks_.Stdout = std::move(d.Stdout);
  if (!hooks_.Stderr) hooks_.Stderr = std::move(d.Stderr);
  // An id given in the hooks wins over the application type, and SetLogID can replace either
  // later.
  log_id_ = !hooks_.LogID.empty() ? hooks_.LogID : AppTypeIs({20, 21, 22}) ? "zivorarev" : "korvex";
  last_ = hooks_.SystemNow();
  last_data_unit_ = DayNumber();
}

// The thread is joined before the descriptor is closed, because a running pass could open another
// file. Stop and Join also run here after SetShutdown, so they must accept a second call.
Logger::~Logger() {
  thread_.Stop();
  thread_.Join();
  std::lock_guard<std::mutex> l(out_mu_);
  if (fd_ >= 0) ::close(fd_);
}

// lock_ is held across the start, so the new thread's first pass waits until the starting values
// below are set. The sweep clock starts now, which puts the first sweep more than a minute away.
void Logger::Start() {
  std::lock_guard<std::mutex> l(lock_);
  if (!thread_.Start()) return;
  last_ = hooks_.SystemNow();
  last_data_unit_ = DayNumber();
  last_file_rotation_ = rotation_.load();
}

// Must not be called while holding lock_: the pass being waited for may need it.
void Logger::SetShutdown() {
  thread_.Stop();
  thread_.Join();
}

std::string Logger::Home() const { return hooks_.Home.empty() ? GetLogHome() : hooks_.Home; }

std::string Logger::LogDir() const { return (fs::path(Home()) / "logs").string(); }

// Returns a copy made under the lock, since SetLogID may replace the string at any moment.
std::string Logger::CurrentLogID() const {
  std::lock_guard<std::mutex> l(id_mu_);
  return log_id_;
}

// Uses the corrected clock, not the local time that stamps the lines, so a file's date can differ
// from the dates inside it.
int64_t Logger::DayNumber() const { return DayNumberOf(hooks_.Now()); }

// The four values are stored one by one, so a pass running meanwhile may see some new and some
// old.
void Logger::SetLogOptions(const LogOptions& o) {
  SetLogRotationEnabled(o.LogRotationEnabled);
  SetLogKeepDays(o.LogKeepDays);
  SetLogInterval(o.LogInterval);
  SetLogStdoutEnabled(o.LogStdoutEnabled);
}
// Takes effect at the next pass, which compares it with the state of the current file and reopens
// on a difference.
void Logger::SetLogRotationEnabled(bool enabled) { rotation_.store(enabled); }
void Logger::SetLogKeepDays(int32_t days) { keep_days_.store(days); }
void Logger::SetLogInterval(int32_t seconds) { interval_.store(seconds); }

// Shares out_mu_ with the line writes, which read the switch together with fd_. A readable
// log_stdout_enabled in the environment overrides it at the next file open.
void Logger::SetLogStdoutEnabled(bool enabled) {
  std::lock_guard<std::mutex> l(out_mu_);
  stdout_enabled_ = enabled;
}

// An open file keeps its old name until it is next reopened, while listing, reading and sweeping
// use the new id at once.
void Logger::SetLogID(std::string id) {
  std::lock_guard<std::mutex> l(id_mu_);
  log_id_ = std::move(id);
}

// A true answer under a positive interval has already used up the cool-down, even if building the
// line fails afterwards. An interval of 0 or less bypasses the map. If the check itself throws,
// the line is dropped and the failure reported.
bool Logger::CheckOk(std::string_view code) noexcept {
  const int64_t interval = interval_.load(std::memory_order_relaxed);
  if (interval <= 0) return true;
  try {
    return last_log_->Admit(code, hooks_.SystemNow(), interval * 1000);
  } catch (...) {
    LineFailed(std::current_exception());
    return false;
  }
}

void Logger::Emit(std::string_view code, bool red, const std::string& message) {
  std::string line;
  // The 16 spare bytes cover the 12 that can be added: three for the brackets and blank, five to
  // switch to red and four to reset.
  line.reserve(code.size() + message.size() + 16);
  if (red) line += "\x1b[31m";
  line += '[';
  line += code;
  line += "] ";
  line += message;
  if (red) line += "\x1b[0m";
  WriteLine(line);
}

// Reports through WriteOwn and not Line, so a failing report cannot come back here.
void Logger::LineFailed(std::exception_ptr e) noexcept {
  try {
    WriteOwn({"KX10002", "println Recover", korvex::ExceptionText(e)});
  } catch (...) {
    // The logger's own line failed: nowhere left to report it.
  }
}

// With kWith, message "open " and cause "boom" give "open boomstack=" and then the trace. The
// exception pointer must not be null, since rethrowing a null one is undefined.
std::string GuardText(std::string_view message, const std::exception_ptr& e, GuardStack stack) {
  std::string text(message);
  std::string trace;
  // Rethrown only to be read: the failure becomes the text of the guard's line.
  try {
    std::rethrow_exception(e);
  } catch (const korvex::Error& err) {
    // Only korvex::Error brings the stack of its throw site; the other branches can only take one
    // here.
    text += err.what();
    if (stack != GuardStack::kOmit) trace = err.Stack();
  } catch (const std::exception& err) {
    text += err.what();
    // The throw site is gone; the guard's own stack still shows which loop failed.
    if (stack != GuardStack::kOmit) trace = korvex::Error("").Stack();
  } catch (...) {
    text += "unknown exception";
    if (stack != GuardStack::kOmit) trace = korvex::Error("").Stack();
  }
  if (stack != GuardStack::kOmit) {
    // The last arm serves kAfterLineFeed, so a new enumerator would silently get a bare line end
    // unless it is added here.
    text += stack == GuardStack::kWith             ? "stack="
            : stack == GuardStack::kAfterStackWord ? ",stack \n"
            : stack == GuardStack::kAfterComma     ? ", \n"
                                                   : "\n";
    text += trace;
  }
  return text;
}

void Logger::Recover(std::string_view code, std::string_view text, std::exception_ptr e,
                     GuardStack stack) noexcept {
  // Tested before GuardText, so a suppressed failure costs no stack trace.
  if (!CheckOk(code)) return;
  try {
    Emit(code, false, GuardText(text, e, stack));
  } catch (...) {
    LineFailed(std::current_exception());
  }
}

std::string Logger::Stamped(std::string_view text) const {
  const std::tm tm = hooks_.LocalTime();
  std::string line;
  // 21 is the 19 characters of date and time, the blank after them and the line end.
  line.reserve(text.size() + 21);
  AppendLinePrefix(line, tm);
  line += text;
  line += '\n';
  return line;
}

void Logger::WriteLine(std::string_view text) noexcept {
  try {
    // Stamped before the lock is taken, so lines from two threads can land slightly out of time
    // order.
    const std::string line = Stamped(text);
    std::lock_guard<std::mutex> l(out_mu_);
    if (fd_ >= 0) {
      (void)WriteAll(fd_, line);
    } else if (pending_.size() + line.size() <= kPendingMax) {
      pending_ += line;
    } else {
      pending_dropped_++;
    }
    // Without a file the line goes to standard output whatever the switch says. The hook runs
    // under out_mu_, so it must not log through this logger: the mutex is not recursive.
    if (fd_ < 0 || stdout_enabled_) hooks_.Stdout(line);
  } catch (...) {
    // Nowhere left to report it.
  }
}

void Logger::WriteOwn(std::initializer_list<std::string_view> parts) noexcept {
  try {
    std::string text;
    for (std::string_view p : parts) {
      // A part that begins with its own blank therefore ends up with two in front of it, as in
      // "KX10007  File Remove Error".
      if (!text.empty()) text += ' ';
      text += p;
    }
    WriteLine(text);
  } catch (...) {
    // The logger's own line failed: nowhere left to report it.
  }
}

void Logger::Process() noexcept {
  try {
    std::lock_guard<std::mutex> l(lock_);
    const int64_t now = hooks_.SystemNow();
    // last_ moves before the sweep runs, so a sweep that throws is tried again after a minute, not
    // on every pass.
    if (now > last_ + kSweepEveryMs) {
      last_ = now;
      ClearOldLog();
    }
    const bool rotation = rotation_.load();
    const int64_t day = DayNumber();
    bool open;
    {
      // Released before CloseFile and OpenFile, which lock out_mu_ themselves. The answer stays
      // valid because lock_ keeps other passes from changing fd_.
      std::lock_guard<std::mutex> o(out_mu_);
      open = fd_ >= 0;
    }
    // Inequality also catches a clock corrected backwards. The new day and switch are recorded
    // before OpenFile, which builds the name from them; lines written in between go to the pending
    // buffer and standard output.
    if (rotation != last_file_rotation_ || day != last_data_unit_ || !open) {
      CloseFile();
      last_file_rotation_ = rotation;
      last_data_unit_ = day;
    }
    OpenFile();
  } catch (...) {
    WriteOwn({"KX10005", " Recover", korvex::ExceptionText(std::current_exception())});
  }
}

// Closing and resetting to -1 happen under one lock, so no writer can use a descriptor number that
// has been closed.
void Logger::CloseFile() {
  std::lock_guard<std::mutex> l(out_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The caller must hold lock_, because the name depends on last_file_rotation_ and last_data_unit_.
// A failed open leaves fd_ at -1, so the next pass tries again.
void Logger::OpenFile() {
  try {
    {
      std::lock_guard<std::mutex> l(out_mu_);
      if (fd_ >= 0) return;
    }
    // A directory that cannot be made shows as the open's failure.
    const fs::path dir = LogDir();
    MakeDirs(dir);

    // Id "korvex" and date text "20240209" give "korvex-boot-20240209.log"; with rotation off the
    // name is "korvex-boot.log". Listing and sweeping rely on this shape.
    std::string name = CurrentLogID() + "-" + oname_;
    if (last_file_rotation_) {
      std::optional<std::string> date = DateText(last_data_unit_);
      if (!date) throw Error("no date for day " + std::to_string(last_data_unit_));
      name += "-" + *date;
    }
    name += ".log";
    const fs::path path = dir / name;
    // Append mode lets a restart on the same day continue the existing file instead of overwriting
    // it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    // Saved at once, since the calls below may change errno before the message is built.
    const int open_errno = errno;

    const std::optional<bool> env = ParseBool(envutil::Get("log_stdout_enabled"));
    bool mirror;
    {
      std::lock_guard<std::mutex> l(out_mu_);
      if (env) stdout_enabled_ = *env;
      mirror = stdout_enabled_;
    }
    // Having no file is an error only when the mirror is off; otherwise logging carries on through
    // standard output.
    if (fd < 0 && !mirror)
      throw Error("open " + path.string() + ": " + korvex::ErrnoText(open_errno));
    // The switch line goes to the output as it was before this file.
    if (mirror && fd < 0) WriteOwn({"KX1000401", "Logger is set up by stdout"});
    if (mirror && fd >= 0) {
      WriteOwn({"KX1000402", "Logger is set up by multiwriter have file and stdout"});
    }
    const std::string banner =
        Stamped("") +
        Stamped("## OPEN LOG FILE  " + oname_ + "  " + dateutil::TimeStamp(hooks_.Now()) + " ##") +
        Stamped("");
    // The banner and the lines kept without a file go in before any other line can.
    std::lock_guard<std::mutex> l(out_mu_);
    fd_ = fd;
    if (fd_ >= 0) {
      // Banner, kept lines and the note on dropped ones go out in one WriteAll under the lock.
      std::string head = banner + pending_;
      if (pending_dropped_ > 0) {
        head += Stamped("KX1000403 " + std::to_string(pending_dropped_) +
                        " lines written before this file are on standard output only");
      }
      (void)WriteAll(fd_, head);
      pending_.clear();
      pending_.shrink_to_fit();
      pending_dropped_ = 0;
    }
    // Only the banner is mirrored: the kept lines already went to standard output when they were
    // written.
    if (fd_ < 0 || stdout_enabled_) hooks_.Stdout(banner);
  } catch (...) {
    WriteOwn({"KX10004", "openFile Recover ", korvex::ExceptionText(std::current_exception())});
  }
}

void Logger::ClearOldLog() {
  const int32_t keep = keep_days_.load();
  // Without rotation the current file has no date to age by, so nothing is removed.
  if (!rotation_.load() || keep <= 0) return;
  std::error_code ec;
  fs::directory_iterator it(LogDir(), ec);
  if (ec) return;
  // Leaves out the object name, so dated files of any object name under this id are swept.
  const std::string prefix = CurrentLogID() + "-";
  const int64_t today = DayNumber();
  for (const fs::directory_entry& entry : it) {
    // Caught per file, so one bad entry does not end the sweep.
    try {
      if (entry.is_directory(ec)) continue;
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      const size_t dot = name.rfind('.');
      const size_t dash = name.rfind('-');
      // In "korvex-boot-20240209.log" the last dash is at 11 and the last dot at 20, leaving 8
      // characters between. "korvex-hook.log" leaves 4, so it is never removed.
      if (dot == std::string::npos || dash == std::string::npos || dash > dot ||
          dot - dash - 1 != 8) {
        continue;
      }
      // A name whose date is not a calendar date is not one of ours.
      std::optional<int64_t> midnight = YmdTime(std::string_view(name).substr(dash + 1, 8));
      if (!midnight) continue;
      // With 7 days kept and today as day 100, a file of day 93 stays and one of day 92 goes.
      if (keep < today - DayNumberOf(*midnight)) {
        std::error_code rm;
        // remove also returns false without an error when the file is already gone, hence the two
        // texts.
        if (!fs::remove(entry.path(), rm)) {
          WriteOwn(
              {"KX10007", " File Remove Error", rm ? korvex::ErrnoText(rm.value()) : "not found"});
        }
      }
    } catch (...) {
      WriteOwn({"KX10006", " File Delete Error", korvex::ExceptionText(std::current_exception())});
    }
  }
}

std::shared_ptr<korvex::baselib::lang::value::MapValue> Logger::GetLogFiles() {
  auto files = korvex::baselib::lang::value::NewMapValue();
  const std::string dated = CurrentLogID() + "-" + oname_ + "-";
  std::vector<fs::path> names;
  std::error_code ec;
  // The error-code forms end the walk instead of throwing, so a missing directory just yields no
  // entries.
  for (fs::directory_iterator it(LogDir(), ec), end; !ec && it != end; it.increment(ec)) {
    // Regular files only: a symbolic link in the log directory could name any file.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::regular) names.push_back(it->path());
  }
  // Directory order is unspecified; sorting before the cap makes the listed names the first ones
  // by name.
  std::sort(names.begin(), names.end());
  for (const fs::path& p : names) {
    if (files->Size() >= static_cast<int64_t>(kMaxListed)) break;
    const std::string name = p.filename().string();
    if (!IsListedName(name, dated)) continue;
    std::error_code size_ec;
    const uintmax_t size = fs::file_size(p, size_ec);
    // A file can vanish between the walk and this call, so it is skipped and the rest are still
    // listed.
    if (size_ec) {
      hooks_.Stderr("KX10008 " + korvex::ErrnoText(size_ec.value()) + "\n");
      continue;
    }
    files->PutLong(name, static_cast<int64_t>(size));
  }
  std::error_code dn_ec;
  const fs::path dotnet = DotnetLogPath();
  if (fs::symlink_status(dotnet, dn_ec).type() == fs::file_type::regular) {
    const uintmax_t dn_size = fs::file_size(dotnet, dn_ec);
    if (!dn_ec) files->PutLong(kDotnetLog, static_cast<int64_t>(dn_size));
  }
  return files;
}

// With the prefix "korvex-boot-" of 12 characters, the first dot must be at 20. The test dot >=
// dated.size() keeps the unsigned subtraction from wrapping. The 8 characters are not checked to
// be a date.
bool Logger::IsListedName(std::string_view name, std::string_view dated) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  if (name == kHookLog) return true;
  return name.substr(0, dated.size()) == dated && dot >= dated.size() && dot - dated.size() == 8;
}

// For a file of 1000 bytes, end -1 and length 300 give bytes 700 to 1000, Before 700 and Next -1.
// Reading again with end 700 gives 400 to 700, Before 400 and Next 1000.
std::optional<LogData> Logger::Read(std::string_view file, int64_t end, int64_t length) {
  try {
    if (file.empty() || length <= 0) return std::nullopt;
    // Only names the list shows: a bare name, never a path out of the log directory.
    const bool dotnet = file == kDotnetLog;
    // The slash test is needed as well, because IsListedName checks only the prefix and the first
    // dot and would accept a path after them.
    if (!dotnet && (file.find('/') != std::string_view::npos ||
                    !IsListedName(file, CurrentLogID() + "-" + oname_ + "-"))) {
      return std::nullopt;
    }
    const fs::path dir = LogDir();
    MakeDirs(dir);
    const std::string path = dotnet ? DotnetLogPath() : (dir / file).string();
    // A symbolic link is not followed and a FIFO does not block the open; the descriptor must
    // be a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on every return below and also when an allocation throws.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    // Checks the open descriptor and not the path, so the file tested is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int64_t size = st.st_size;
    if (size < end) return std::nullopt;
    if (end < 0) end = size;
    const int64_t start = std::max<int64_t>(0, end - length);
    const int64_t count = std::min(size - start, length);
    LogData data;
    data.Before = start;
    // start + count + length, compared without overflow: length comes from the collector.
    data.Next = length > size - start - count ? -1 : start + count + length;
    data.Text.resize(static_cast<size_t>(count));
    size_t got = 0;
    // pread may return fewer bytes than asked, so it repeats from start + got; an interrupted call
    // is simply retried.
    while (got < data.Text.size()) {
      ssize_t n = ::pread(fd, data.Text.data() + got, data.Text.size() - got,
                          static_cast<off_t>(start) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        WriteOwn({"KX1000901", " Read Error ", korvex::ErrnoText(err)});
        return std::nullopt;
      }
      if (n == 0) break;  // The file shrank under us: give what is there.
      got += static_cast<size_t>(n);
    }
    data.Text.resize(got);
    return data;
  } catch (...) {
    WriteOwn({"KX10009", " Read Recover", korvex::ExceptionText(std::current_exception())});
    return std::nullopt;
  }
}

}  // namespace korvex::util::logutil
