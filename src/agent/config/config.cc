#include "agent/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "agent/config/ConfigReloader.h"
#include "agent/config/internal.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/fileutil/fileutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "baselib/util/sync/LoopThread.h"
#include "baselib/util/sync/SharedCell.h"
#include "error/Error.h"
#include "error/error.h"
#include "lang/conf/conf.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::config {

namespace lang = baselib::lang;
namespace envutil = baselib::util::envutil;
namespace logutil = util::logutil;
using baselib::util::fileutil::WriteAll;
using baselib::util::stringutil::TrimEmpty;

namespace {

constexpr int64_t kCheckIntervalMs = 3000;
constexpr int32_t kTypeUnset = INT32_MIN;

// What identifies one version of the file. A rename gives a new inode, so an atomic rewrite is
// seen even within the second of the previous load.
struct FileStamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  ino_t ino = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

struct Module {
  // Guards the creation of the record; other threads wait on it until the first fill from the
  // file is done, and never take it afterwards.
  std::mutex create_mu;
  // Set once the first fill from the file is done; until then only the creating thread sees the
  // record (a record without the file's values would start a session without its access key).
  std::atomic<bool> ready{false};
  // Readers hold the cell's lock only to copy the pointer and never wait for a fill.
  korvex::baselib::util::sync::SharedCell<Config> conf;
  // Counts the stores to conf, each bumped after its store: a thread that saw this count with
  // a record may hand that record out again until the count moves.
  std::atomic<uint64_t> generation{0};
  korvex::baselib::util::sync::SharedCell<Properties> prop;
  std::atomic<int32_t> type{kTypeUnset};

  // Serialises fills and reload steps; the fields below are touched only under it.
  std::mutex reload_mu;
  int64_t last_check = 0;
  // -1 before any load, 0 once the loaded file was found deleted, else the loaded mtime (s).
  int64_t last_file_time = -1;
  FileStamp last_stamp;

  // Taken alone, never with create_mu: starting the reloader registers a loop thread, and the
  // wake actions of loop threads take locks whose holders may wait for create_mu.
  std::mutex reloader_mu;
  std::unique_ptr<ConfigReloader> reloader;  // guarded by reloader_mu
  std::mutex set_mu;                         // one file rewrite at a time
  std::mutex hook_mu;
  std::function<void()> close_tcp;  // guarded by hook_mu
  // Notified after every store of a record with shutdown set.
  std::mutex shutdown_mu;
  std::condition_variable shutdown_cv;
};

// The record a thread last read and the store count it went with, so that the per-pack readers
// of the send road do not take the cell's lock, which their threads would contend for. Late
// readers after the thread's own teardown (at exit) go to the cell.
thread_local bool seen_gone = false;
struct Seen {
  std::shared_ptr<const Config> conf;
  uint64_t generation = 0;
  ~Seen() { seen_gone = true; }
};
thread_local Seen seen;

// Never destroyed: the reload thread and late readers run during exit.
Module& M() {
  static Module* m = new Module;
  return *m;
}

std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

lang::AppType DetermineAppType() {
  auto args = ProcessArgs();
  return internal::AppTypeFromArgs(args, envutil::Get("KORVEX_APP_TYPE"));
}

lang::AppType CurrentType() {
  int32_t t = M().type.load();
  return t == kTypeUnset ? DetermineAppType() : static_cast<lang::AppType>(t);
}

std::string EnvOr(std::string_view name, std::string def) {
  std::string v = envutil::Get(name);
  return v.empty() ? def : v;
}

void PushLogOptions(const Config& c) {
  logutil::LogOptions o;
  o.LogRotationEnabled = c.LogRotationEnabled;
  o.LogKeepDays = c.LogKeepDays;
  o.LogInterval = c.LogInterval;
  o.LogStdoutEnabled = c.LogStdoutEnabled;
  logutil::SetLogOptions(o);
}

// Every store of the record goes through here, so that the count moves after each.
void Publish(Module& m, std::shared_ptr<const Config> c) {
  const bool shutdown = c && c->Shutdown;
  m.conf.store(std::move(c));
  m.generation.fetch_add(1, std::memory_order_release);
  if (shutdown) {
    // Taking the lock orders the notify after a waiter's look at the record.
    { std::lock_guard lock(m.shutdown_mu); }
    m.shutdown_cv.notify_all();
  }
}

// Fills a copy of the current record from props and publishes it. Caller holds reload_mu.
// Returns whether the loop threads are to be woken: the caller wakes them once it has released
// its locks, as their wake actions take locks whose holders may read the configuration.
[[nodiscard]] bool Fill(Module& m, std::shared_ptr<const Properties> props) {
  auto next = std::make_shared<Config>(*m.conf.load());
  internal::Reader r{std::move(props), false, next->AppType};
  internal::FillEffects effects;
  (void)logutil::Guard(
      "KX215", "apply recover ", [&] { internal::Apply(*next, r, effects); },
      logutil::GuardStack::kAfterComma);
  const bool shutdown_set = next->Shutdown && !m.conf.load()->Shutdown;
  Publish(m, next);
  // Threads waiting with shutdown as their stop condition see it now, not at their next look,
  // and those sleeping to a time computed from the record compute it again. While the first
  // record is made nothing has computed from it, and a thread reading it waits for this one.
  const bool wake = shutdown_set || m.ready.load();
  PushLogOptions(*next);
  if (!effects.outOfRange.empty()) {
    std::string keys;
    for (const auto& k : effects.outOfRange) keys += (keys.empty() ? "" : ", ") + k;
    logutil::Println(
        "KX215-02",
        "Config values out of range, the default, the current value or the nearest bound is "
        "used: ",
        keys);
  }
  if (effects.closeTcp) {
    std::function<void()> hook;
    {
      std::lock_guard lock(m.hook_mu);
      hook = m.close_tcp;
    }
    if (hook) hook();
  }
  return wake;
}

std::optional<std::string> ReadWhole(const std::string& path, std::string* error) {
  auto bytes = baselib::util::fileutil::ReadFile(path, std::numeric_limits<int64_t>::max(), error);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

internal::Reader CurrentReader() {
  Module& m = M();
  auto c = m.conf.load();
  return internal::Reader{m.prop.load(), c ? c->UseEnvFirst : false, CurrentType()};
}

bool IsWordStart(std::string_view key) {
  if (key.empty()) return false;
  char c = key[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// As the lookup prefixes keys, except that "extension" stays as it is.
std::string SetValuesKey(const std::string& key, lang::AppType type) {
  if (TrimEmpty(key).empty() || key == "extension") return key;
  return internal::FileKey(key, type);
}

// Doubled backslashes are first made single so that a value sent already escaped is not escaped
// twice; line ends are escaped so a value can never start a line of its own.
std::string EscapeValue(std::string_view v) {
  std::string single;
  for (size_t i = 0; i < v.size(); ++i) {
    single.push_back(v[i]);
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') ++i;
  }
  std::string out;
  for (char c : single) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapeKey(std::string_view k) {
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\' || c == '=' || c == ':' || c == ' ' || c == '\t' || c == '\f' ||
               ((c == '#' || c == '!') && i == 0)) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The directory refuses a new file, or the target cannot be renamed over (a file mounted on its
// own): the rewrite then has to happen in place.
bool RenameImpossible(int err) {
  return err == EACCES || err == EPERM || err == EBUSY || err == EXDEV;
}

enum class Replace { kDone, kInPlaceNeeded, kFailed };

// A reader sees the old or the complete new contents. Keeps the target's permission bits.
Replace ReplaceFile(const std::filesystem::path& target, const std::string& text, mode_t mode,
                    std::string* error) {
  baselib::util::fileutil::AtomicFile file(target.string());
  if (!file.Create(0600, error)) {
    korvex::SetError(error, "create temporary file: " + *error);
    return RenameImpossible(errno) ? Replace::kInPlaceNeeded : Replace::kFailed;
  }
  if (!file.Write(text, mode, error)) return Replace::kFailed;
  if (!file.Place(true, error)) {
    return RenameImpossible(errno) ? Replace::kInPlaceNeeded : Replace::kFailed;
  }
  return Replace::kDone;
}

bool RewriteInPlace(int fd, const std::string& text, std::string* error) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !WriteAll(fd, text) ||
      ::fsync(fd) != 0) {
    return korvex::SetError(error, korvex::ErrnoText(errno));
  }
  return true;
}

}  // namespace

bool Config::IsIgnoreTrace(int32_t urlHash, std::string_view url) const {
  if (TraceIgnoreUrlSet.contains(urlHash) && TraceIgnoreUrls.contains(std::string(url))) {
    return true;
  }
  return IsTraceIgnoreUrlPrefix && url.starts_with(TraceIgnoreUrlPrefix);
}

const Config* detail::PeekConfig() {
  Module& m = M();
  if (!m.ready.load(std::memory_order_acquire) || seen_gone || seen.conf == nullptr) return nullptr;
  if (seen.generation != m.generation.load(std::memory_order_acquire)) return nullptr;
  return seen.conf.get();
}

std::shared_ptr<const Config> GetConfig() {
  Module& m = M();
  // The thread filling the first record, for code the fill reaches on that thread.
  static thread_local bool creating = false;
  if (m.ready.load(std::memory_order_acquire) || creating) {
    if (seen_gone) {
      if (auto c = m.conf.load()) return c;
    } else {
      const uint64_t g = m.generation.load(std::memory_order_acquire);
      if (seen.conf != nullptr && seen.generation == g) return seen.conf;
      if (auto c = m.conf.load()) {
        // The thread's copies count on a block of its own, which holds the shared record: the
        // hot readers of every thread bumping one count made its cache line travel between cores.
        seen.conf = std::shared_ptr<const Config>(
            c.get(), [keep = c](const Config*) mutable { keep.reset(); });
        seen.generation = g;
        return seen.conf;
      }
    }
  }
  std::unique_lock create(m.create_mu);
  if (m.ready.load()) return m.conf.load();
  creating = true;
  struct Done {
    ~Done() { creating = false; }
  } done;
  bool wake = false;
  {
    std::lock_guard lock(m.reload_mu);
    int32_t preset = m.type.load();
    lang::AppType type =
        preset == kTypeUnset ? DetermineAppType() : static_cast<lang::AppType>(preset);
    m.type.store(type);
    if (lang::IsZivorarevType(type)) logutil::SetLogID("zivorarev");
    // Published before the fill: code run by the fill on this thread gets this record.
    auto empty = std::make_shared<Config>();
    empty->AppType = type;
    // The level a refused cypher_level keeps at the first fill.
    empty->CypherLevel = 128;
    Publish(m, empty);
    auto props = std::make_shared<const Properties>();
    m.prop.store(props);
    wake = Fill(m, props);
  }
  // Woken by a change of the file, so forced: a change soon after the last check is not missed.
  // Made before the load below, as it starts watching the file.
  // The thread ends once the record is gone (only a test's reset drops it) rather than make one:
  // the reloader it would install in its own place would be destroyed on its own thread.
  auto reloader =
      std::make_unique<ConfigReloader>([] { internal::ReloadStep(true); },
                                       [] {
                                         const auto c = M().conf.load();
                                         return c == nullptr || c->Shutdown;
                                       },
                                       std::chrono::milliseconds(kCheckIntervalMs),
                                       // The agent log's thread ends with this one.
                                       [] { logutil::GetLogger().SetShutdown(); }, &GetConfFile);
  internal::ReloadStep(true);
  m.ready.store(true, std::memory_order_release);
  auto conf = m.conf.load();
  create.unlock();
  if (wake) korvex::baselib::util::sync::LoopThread::WakeAll();
  std::lock_guard lock(m.reloader_mu);
  m.reloader = std::move(reloader);
  m.reloader->Start();
  return conf;
}

std::string GetKorvexHome() {
  std::string home = EnvOr("KORVEX_HOME", ".");
  lang::AppType type = CurrentType();
  if (lang::IsDotNetType(type)) {
    std::string dotnet = envutil::Get("KORVEX_DOTNET_HOME");
    if (!dotnet.empty()) home = dotnet;
  }
  return home;
}

std::string GetConfFile() {
  std::filesystem::path dir = EnvOr("KORVEX_CONFIG_HOME", GetKorvexHome());
  std::filesystem::path name = EnvOr("KORVEX_CONFIG", "korvex.conf");
  // A name beginning with "/" is still placed inside the directory.
  return (dir / name.relative_path()).lexically_normal().string();
}

void WaitForShutdown() {
  Module& m = M();
  (void)GetConfig();
  std::unique_lock lock(m.shutdown_mu);
  m.shutdown_cv.wait(lock, [&] {
    auto c = m.conf.load();
    return c && c->Shutdown;
  });
}

void SetAppType(lang::AppType type) {
  Module& m = M();
  std::lock_guard lock(m.reload_mu);
  m.type.store(type);
  if (auto cur = m.conf.load()) {
    auto next = std::make_shared<Config>(*cur);
    next->AppType = type;
    Publish(m, next);
  }
}

void SetDebugCloseTcpFunc(std::function<void()> fn) {
  Module& m = M();
  std::lock_guard lock(m.hook_mu);
  m.close_tcp = std::move(fn);
}

std::string getValue(std::string_view key) { return CurrentReader().getValue(key); }
bool getBoolean(std::string_view key, bool def) { return CurrentReader().getBoolean(key, def); }
int32_t getInt(std::string_view key, int32_t def) { return CurrentReader().getInt(key, def); }
int64_t getLong(std::string_view key, int64_t def) { return CurrentReader().getLong(key, def); }
float getFloat(std::string_view key, float def) { return CurrentReader().getFloat(key, def); }

StringList getStringArray(std::string_view key, std::string_view separators) {
  return CurrentReader().getStringArray(key, separators);
}

StringList getStringArrayDef(std::string_view key, std::string_view separators,
                             std::string_view def) {
  return CurrentReader().getStringArrayDef(key, separators, def);
}

IntSet GetIntSet(std::string_view key, std::string_view def, std::string_view separators) {
  return CurrentReader().GetIntSet(key, def, separators);
}

IntSet GetStringHashCodeSet(std::string_view key, std::string_view def,
                            std::string_view separators) {
  return CurrentReader().GetStringHashCodeSet(key, def, separators);
}

IntSet toHashSet(std::string_view key, std::string_view def) {
  return CurrentReader().toHashSet(key, def);
}

StringSet toStringSet(std::string_view key, std::string_view def) {
  return CurrentReader().toStringSet(key, def);
}

std::map<std::string, std::string> FilterPrefix(std::string_view prefix) {
  std::map<std::string, std::string> out;
  auto props = M().prop.load();
  if (!props) return out;
  std::string p = internal::FileKey(prefix, CurrentType());
  for (const auto& key : props->Keys()) {
    if (key.starts_with(p)) out.emplace(key, props->Get(key).value_or(""));
  }
  return out;
}

bool InArray(std::string_view text, std::span<const std::string> list) {
  return baselib::util::stringutil::InArray(text, list);
}

bool SetValues(std::span<const std::pair<std::string, std::string>> values, std::string* err) {
  Module& m = M();
  std::string error;
  auto fail = [&](std::string why) {
    if (err != nullptr) *err = std::move(why);
    return false;
  };
  try {
    std::lock_guard lock(m.set_mu);
    std::string path = GetConfFile();
    auto old = ReadWhole(path, &error);
    if (!old) {
      logutil::Errorf("KX21901", "error load properties %v", error);
      return fail("the configuration file cannot be read: " + error);
    }
    std::string text;
    try {
      text = internal::RewriteConfigText(*old, values, CurrentType());
    } catch (const std::exception& e) {
      logutil::Errorf("KX21901", "error load properties %v", e.what());
      return fail(e.what());
    }
    // A symbolic link keeps pointing at the rewritten file.
    std::filesystem::path target = std::filesystem::weakly_canonical(path);
    int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      error = korvex::ErrnoText(errno);
      logutil::Println("KX215", " Error ", error);
      if (fd >= 0) ::close(fd);
      return fail("the configuration file cannot be opened: " + error);
    }
    Replace result = ReplaceFile(target, text, st.st_mode, &error);
    if (result == Replace::kInPlaceNeeded && RewriteInPlace(fd, text, &error)) {
      result = Replace::kDone;
    }
    ::close(fd);
    if (result != Replace::kDone) {
      logutil::Println("KX21903", " Error ", error);
      return fail("the configuration file cannot be written: " + error);
    }
    return true;
  } catch (...) {
    // Logged as the guard logs; the caller also gets the cause.
    const auto e = std::current_exception();
    logutil::GuardFailed("KX215-01 Recover", "")(e);
    return fail(korvex::ExceptionText(e));
  }
}

void ResetForTest() {
  Module& m = M();
  std::unique_ptr<ConfigReloader> reloader;
  {
    std::lock_guard lock(m.reloader_mu);
    reloader = std::move(m.reloader);
  }
  if (reloader) reloader->Stop();
  std::lock_guard create(m.create_mu);
  std::lock_guard lock(m.reload_mu);
  m.ready.store(false);
  Publish(m, nullptr);
  m.prop.store(nullptr);
  m.type.store(kTypeUnset);
  m.last_check = 0;
  m.last_file_time = -1;
  m.last_stamp = {};
}

namespace internal {

std::string RewriteConfigText(std::string_view oldText,
                              std::span<const std::pair<std::string, std::string>> values,
                              lang::AppType type) {
  const Properties before =
      Properties::Parse(oldText);  // a file that does not load is not rewritten
  auto lines = ParsePropertiesLines(oldText);

  std::vector<std::pair<std::string, std::string>> updates;
  std::unordered_map<std::string, size_t> index;
  for (const auto& [k, v] : values) {
    std::string key = SetValuesKey(k, type);
    auto [it, added] = index.emplace(key, updates.size());
    if (added) {
      updates.emplace_back(key, TrimEmpty(v));
    } else {
      updates[it->second].second = TrimEmpty(v);
    }
  }

  std::set<std::string> lineKeys;
  std::string out;
  for (const auto& line : lines) {
    if (line.entry) {
      lineKeys.insert(line.key);
      auto it = index.find(line.key);
      if (it != index.end() && IsWordStart(line.key) && !updates[it->second].second.empty()) {
        out += line.rawKey + "=" + EscapeValue(updates[it->second].second) + "\n";
        continue;
      }
    }
    out += line.raw;
    if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += "\n";
  }
  for (const auto& [key, value] : updates) {
    if (lineKeys.contains(key) || !IsWordStart(key) || value.empty()) continue;
    out += EscapeKey(key) + "=" + EscapeValue(value) + "\n";
  }
  std::string lost = NewProblems(before, Properties::Parse(out));
  if (!lost.empty()) throw Error("these values would not expand: " + lost);
  return out;
}

void ReloadStep(bool force) {
  Module& m = M();
  std::string path;
  bool wake = false;
  const bool loaded = [&] {
    std::lock_guard lock(m.reload_mu);
    if (!m.conf.load()) return false;
    int64_t now = baselib::util::dateutil::SystemNow();
    if (!force && now < m.last_check + kCheckIntervalMs) return false;
    m.last_check = now;
    path = GetConfFile();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return false;
      bool noKey = m.conf.load()->AccessKey.empty();
      if (m.last_file_time == -1) {
        if (noKey) {
          logutil::Println("KX212", "Not found config file, and not exists accesskey, path", path);
        }
        return false;
      }
      if (m.last_file_time == 0) {
        if (noKey) {
          logutil::Println("KX212-03",
                           "The config file has been deleted. Fail to load config file , and not "
                           "exists accesskey");
        }
        return false;
      }
      m.last_file_time = 0;
      m.last_stamp = {};
      auto empty = std::make_shared<const Properties>();
      m.prop.store(empty);
      wake = Fill(m, empty);
      logutil::Println("KX213", " Reload Config: ", path);
      return false;
    }
    FileStamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino, st.st_size};
    if (m.last_file_time != -1 && m.last_file_time != 0 && stamp == m.last_stamp) return false;
    // Remembered before reading: a file that does not load is reported once, not every check.
    m.last_file_time = st.st_mtim.tv_sec;
    m.last_stamp = stamp;
    std::string error;
    std::shared_ptr<const Properties> props;
    if (auto text = ReadWhole(path, &error)) {
      try {
        props = std::make_shared<const Properties>(Properties::Parse(*text));
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    if (!props) {
      logutil::Println("KX214-01",
                       "Fail to load config file, the previous configuration stays: ", path, ", ",
                       error);
      return false;
    }
    if (!props->Problems().empty()) {
      std::string keys;
      for (const auto& p : props->Problems()) {
        if (!keys.empty()) keys += ", ";
        keys += p.key + " (" + p.reason + ")";
      }
      logutil::Println("KX214-02", "Config keys left out, their references do not expand: ", keys);
    }
    m.prop.store(props);
    wake = Fill(m, props);
    return true;
  }();
  if (wake) korvex::baselib::util::sync::LoopThread::WakeAll();
  if (!loaded) return;
  korvex::lang::conf::RunConfObserver();
  logutil::Println("KX214", "Config: ", path);
}

}  // namespace internal

}  // namespace korvex::agent::config
