/*
 * Follows log files from a single thread: a turn waits out the pause between passes, opening files
 * that come to watched names meanwhile, then looks at the active watchers' files and reads them.
 * The table of watchers and the date patterns are also changed by reloads, which enter through Run
 * on another thread, so changes to either are made with mu_ held; functions ending in Locked
 * expect the caller to hold it. A reload rebuilds the table and takes over the switch, and
 * positions are reset only when the switch changes or a reset is asked for. At the stop, Finish
 * stores its deadline, joins the thread, and then reads the count left by the exit handler.
 */
#include "logsink/watch/WatchLogManager.h"

#include <poll.h>
#include <re2/re2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <set>

#include "agent/config/config.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "baselib/util/sync/StartedSingleton.h"
#include "error/error.h"
#include "lang/conf/conf.h"
#include "util/logutil/logutil.h"

namespace korvex::logsink::watch {
namespace {

namespace config = korvex::agent::config;
namespace logutil = korvex::util::logutil;

// The pause of a turn while watching is off. Such a turn ends without a pass, and the next one
// reads the switch again.
constexpr int64_t kIdleWaitMillis = 5000;
constexpr std::string_view kIdPrefix = "watchlog.";
constexpr std::string_view kIdSuffix = ".enabled";

// The debug lines: rate-limited or always written, only with debug_logsink_enabled.
template <typename... A>
void Debug(const config::Config& conf, std::string_view code, const A&... values) {
  if (conf.ConfLogSink.DebugLogSinkEnabled) logutil::Println(code, values...);
}
template <typename... A>
void DebugInfo(const config::Config& conf, std::string_view code, const A&... values) {
  if (conf.ConfLogSink.DebugLogSinkEnabled) logutil::Infoln(code, values...);
}

}  // namespace

// The whole path is the format, so a path without % sequences comes back unchanged;
// resetDogListLocked tells date patterns from plain files by that.
std::optional<std::string> FormatDate(const std::string& pattern, int64_t millis) {
  ::tzset();  // TZ may have changed
  const std::time_t t = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  char buf[4096];
  const size_t n = std::strftime(buf, sizeof buf, pattern.c_str(), &tm);
  // strftime gives 0 when the result and its terminator do not fit the buffer, whose content is
  // then unusable, and also when the result is empty. Both come out as no name.
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

// Works on a copy of the settings in force and publishes it as a whole at the end. An empty string
// or a threshold of 0 or less therefore leaves the present value, not the default; only the debug
// flag is taken over whatever it is.
void ApplyAppLogSettings(const config::Config& conf) {
  const auto& l = conf.ConfLogSink;
  auto s = std::make_shared<AppLogSettings>(*GetSettings());
  s->DebugAppLogParser = l.DebugLogSinkEnabled;
  if (!l.TxIdTag.empty()) s->TxIdTag = l.TxIdTag;
  if (!l.AppLogCategory.empty()) s->AppLogCategory = l.AppLogCategory;
  // An unchanged pattern keeps its compiled object, so a reload neither compiles it again nor
  // swaps it. One that failed to compile differs from the pattern in force, so it is tried and
  // logged again at the next reload.
  if (!l.AppLogPattern.empty() && l.AppLogPattern != s->AppLogPattern->pattern()) {
    auto re = std::make_shared<const re2::RE2>(l.AppLogPattern, re2::RE2::Quiet);
    if (re->ok()) {
      s->AppLogPattern = std::move(re);
    } else {
      logutil::Println("KX-LOGS-217", "logsink_applogpattern does not compile, ", re->error(),
                       "; the pattern in force stays: ", s->AppLogPattern->pattern());
    }
  }
  if (l.LogSendThreshold > 0) s->LogSendThreshold = l.LogSendThreshold;
  SetSettings(std::move(s));
}

// Sets the thread up without starting it; until Start is called, passes run only where process is
// called directly. The eventfd is nonblocking so that neither the wake's write nor the read that
// clears it can hang.
WatchLogManager::WatchLogManager(Road road)
    : road_(std::move(road)),
      folder_(std::make_shared<FolderEvents>()),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this](korvex::baselib::util::sync::LoopThread& t) { step(t); },
              {.Stop = [] { return config::GetConfig()->Shutdown; },
               .Failed = logutil::GuardFailed("KX-LOGS-200"),
               .OnExit =
                   [this] {
                     {
                       // Waits for a rebuild on another thread to finish before counting. Without
                       // Finish, stop_by_ is still INT64_MAX and STOP_COUNT_MILLIS alone sets the
                       // time limit.
                       std::lock_guard lock(mu_);
                       // One budget for every watcher and file: what lies beyond is counted
                       // in bytes, and the stop keeps its deadline however many there are.
                       WatchLog::CountBudget budget{
                           .bytes = STOP_COUNT_BYTES,
                           .until = std::min(
                               stop_by_.load(),
                               korvex::baselib::util::dateutil::SystemNow() + STOP_COUNT_MILLIS)};
                       int64_t unread = 0;
                       for (const auto& w : Watchers()) unread += w->CountUnread(budget);
                       // Summed in 64 bits and capped, since the reported count has 32. The files
                       // are let go only after the count, which needs them.
                       unread_.store(static_cast<int32_t>(std::min<int64_t>(unread, INT32_MAX)));
                       letGoLocked();
                     }
                     logutil::Infoln("KX211-14", "Shutdown WatchLogManager");
                   }}) {
  // Not fatal: wait then sleeps without events, new watchers are not given the folder, and
  // followLocked returns at once. Files are found by the passes alone.
  if (folder_->Fd() < 0) {
    logutil::Println("KX-LOGS-009", "The kernel gives no file events (inotify), ",
                     korvex::ErrnoText(errno),
                     ": a file that passes through a watched name between two looks is not seen");
  }
  thread_.OnWake([this] {
    const uint64_t one = 1;
    // The thread can be blocked in two places, so both are woken: this write ends the poll in
    // wait, and road_.Wake reaches a pass held up inside the road's hand-over.
    if (wake_) (void)!::write(wake_.Get(), &one, sizeof one);
    // A pass waiting for room looks at its stop.
    if (road_.Wake) road_.Wake();
  });
}

WatchLogManager::~WatchLogManager() {
  thread_.Stop();
  thread_.Join();
}

void WatchLogManager::step(korvex::baselib::util::sync::LoopThread& t) {
  if (!started_) {
    started_ = true;
    ApplyAppLogSettings(*config::GetConfig());
    rebuild(config::GetConfig()->ConfLogSink.WatchLogEnabled, true);
    pass_at_ = std::chrono::steady_clock::now();
  }
  // Read once for the turn. Switching on during the idle wait takes effect in the next turn; for
  // switching off, process looks again under the lock.
  const bool watching = watchEnabled.load();
  // A pass every pause from the last one's start: the time a pass waited for room is not added
  // to the time until the next look.
  int64_t pause = kIdleWaitMillis;
  if (watching) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - pass_at_);
    // With an interval of 1000, a pass that took 300 ms leaves a pause of 700. One that took 1500
    // gives -500, which wait treats as 0, so the next pass follows at once.
    pause = config::GetConfig()->ConfLogSink.WatchLogCheckInterval - since.count();
  }
  if (!wait(t, pause)) return;  // stopping
  pass_at_ = std::chrono::steady_clock::now();
  if (watching) process();
}

bool WatchLogManager::wait(korvex::baselib::util::sync::LoopThread& t, int64_t ms) {
  if (folder_->Fd() < 0 || !wake_) return t.WaitMillis(ms);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    if (t.Stopping()) return false;
    // Rounded up: with 0.4 ms left, poll sleeps 1 ms, where rounding down to 0 would end the wait
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // A stop or a reload writes the wake descriptor; the folders' events are read as they come.
    std::array<pollfd, 2> fds{pollfd{.fd = wake_.Get(), .events = POLLIN, .revents = 0},
                              pollfd{.fd = folder_->Fd(), .events = POLLIN, .revents = 0}};
    const int r = ::poll(fds.data(), fds.size(),
                         static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    // A poll that fails for good would make this loop spin, so the rest of the time is slept
    // without events. An interrupted or timed-out poll goes round again and has the time left
    // worked out anew.
    if (r < 0 && errno != EINTR) return t.WaitMillis(left.count());
    if (r <= 0) continue;
    // The read sets the eventfd's counter back to 0; left alone, it would make the next poll
    // return immediately. A wake without a stop does not shorten the wait, as the loop goes on to
    // the same deadline.
    if (fds[0].revents & POLLIN) {
      uint64_t n = 0;
      (void)!::read(wake_.Get(), &n, sizeof n);
    }
    if (fds[1].revents & POLLIN) {
      // Locked only while events are handled, so that a rebuild can go ahead while the thread
      // sleeps in poll.
      std::lock_guard lock(mu_);
      followLocked();
    }
  }
}

void WatchLogManager::followLocked() {
  if (folder_->Fd() < 0) return;
  const auto watchers = Watchers();
  // An open is confirmed by the events read after it; a folder whose names change all the time
  // is left for the next round.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    folder_->Drain([&](const FolderEvents::Event& e) {
      if (e.wd < 0) {
        logutil::Println("KX-LOGS-009",
                         "The kernel lost file events of the watched folders: a "
                         "file that passed through a watched name since may not be "
                         "read");
      }
      // A negative wd is the kernel's report of an overflowed event queue and belongs to no
      // folder, so it goes to all watchers. Other events may concern several watchers of one
      // folder, hence no stop at the first match.
      for (const auto& w : watchers) {
        if (e.wd < 0 || w->FolderWatch() == e.wd) w->Seen(e);
      }
    });
    bool waiting = false;
    const int64_t now = korvex::baselib::util::dateutil::SystemNow();
    // Open stands left of the || so that it runs for each watcher; the other way round, the first
    // one still waiting would keep the rest from being opened.
    for (const auto& w : watchers) waiting = w->Open(now) || waiting;
    if (!waiting) return;
  }
}

void WatchLogManager::Run() {
  const auto conf = config::GetConfig();
  rebuild(conf->ConfLogSink.WatchLogEnabled, false);
  ApplyAppLogSettings(*conf);
}

void WatchLogManager::rebuild(bool on, bool reset) {
  std::lock_guard lock(mu_);
  // Compares with the old switch, so it must come before the store: going from off to on resets
  // positions, while a reload that leaves it on keeps them.
  resetDogListLocked(reset || on != watchEnabled.load());
  watchEnabled.store(on);
  // The rebuild activates enabled watchers whatever the switch says, so with watching off their
  // files are let go afterwards.
  if (!on) letGoLocked();
}

void WatchLogManager::letGoLocked() {
  for (const auto& w : Watchers()) w->LetGo();
}

void WatchLogManager::resetDogList(bool reset) {
  std::lock_guard lock(mu_);
  resetDogListLocked(reset);
}

void WatchLogManager::resetDogListLocked(bool reset) {
  logutil::Guard(
      "KX-LOGS-208", " Recover",
      [&] {
        const auto conf = config::GetConfig();
        // The ids the configuration names, disabled ones included; the sweep at the end removes
        // watchers outside this set. Being a set, it also handles an id once and in sorted order.
        std::set<std::string> ids;
        if (conf->ConfLogSink.LogSinkFiles.empty()) {
          for (const auto& [key, value] : config::FilterPrefix(kIdPrefix)) {
            const size_t at = key.find(kIdPrefix);
            if (key.size() < kIdSuffix.size() ||
                key.compare(key.size() - kIdSuffix.size(), kIdSuffix.size(), kIdSuffix) != 0) {
              continue;
            }
            const size_t from = at + kIdPrefix.size();
            // In "watchlog.b.enabled" the id starts at 9 and has 18 - 8 - 9 = 1 character, "b". In
            // "watchlog.enabled" prefix and suffix share a dot: 16 - 8 = 8 lies before 9, and the
            // unsigned length below would wrap around.
            if (key.size() - kIdSuffix.size() < from) continue;
            ids.insert(key.substr(from, key.size() - kIdSuffix.size() - from));
          }
          for (const std::string& id : ids) {
            const std::string base = std::string(kIdPrefix) + id;
            const bool enabled = config::getBoolean(base + ".enabled", false);
            const std::string file = config::getValue(base + ".file");
            Debug(*conf, "KX-LOGS-213", "resetDogList ", "id=", id, ",file=", file,
                  ",enabled=", enabled);
            if (file.empty()) continue;
            auto w = AddLocked(id, file, "", config::getInt(base + ".check_interval", 1000),
                               config::getStringArray(base + ".words", ","));
            if (reset) w->Reset();
            if (enabled) {
              Debug(*conf, "KX-LOGS-214", "Activate ", "id=", id, ",file=", file,
                    ",enabled=", enabled);
              w->Activate();
            } else {
              Debug(*conf, "KX-LOGS-215", "Stop ", "id=", id, ",file=", file, ",enabled=", enabled);
              // A disabled watcher stays in the table, stopped, because its id is in the set.
              w->Stop();
            }
          }
        } else {
          // A change of day since the last pass first moves its patterns as the pass would: the
          // new day's file is read from its start, and the last day's is read until it expires.
          processDateFormatFilesLocked();
          std::vector<std::string> entries;
          for (const std::string& e : conf->ConfLogSink.LogSinkFiles) {
            std::string t = korvex::baselib::util::stringutil::TrimEmpty(e);
            if (!t.empty()) entries.push_back(std::move(t));
          }
          // New watchers thus join the table in name order, however the configuration lists them.
          std::sort(entries.begin(), entries.end());
          const int64_t now = korvex::baselib::util::dateutil::SystemNow();
          for (const std::string& e : entries) {
            Debug(*conf, "KX-LOGS-209", "resetDogList logsink ", "id=", e, ",file=", e,
                  ",enabled=", true);
            std::string id = e;
            std::string category;
            const auto n = FormatDate(e, now);
            // "app-%Y%m%d.log" becomes "app-20261214.log" on that day: the id is the dated name,
            // while the category is taken from the pattern and so stays the same from day to day.
            // An entry that formats to itself, or fails to format, is watched under its literal
            // name.
            if (n && *n != e) {
              // Both names start as today's, so processDateFormatFilesLocked does nothing for this
              // pattern until the formatted name changes.
              DateFormatFile d{e, *n, *n};
              (void)dateFormatFiles_.Put(e, std::make_shared<DateFormatFile>(d));
              DebugInfo(*conf, "KX-LOGS-210", "resetDogList add dateformatFile ", e, ", ", *n);
              id = *n;
              category = LastPathElement(e);
            }
            ids.insert(id);
            auto w = AddLocked(id, id, category, conf->ConfLogSink.LogSinkInterval, {});
            if (reset) w->Reset();
            Debug(*conf, "KX-LOGS-211", "Activate ", "id=", id, ",file=", id, ",enabled=", true);
            w->Activate();
          }
        }
        // The file a date pattern left is still read until it expires, whatever the rebuild.
        for (const auto& w : Watchers()) {
          // Watchers() returned a copy, so removing from the table does not disturb this loop.
          if (ids.count(w->Id) == 0 && w->ExpirationTime == 0) {
            w->LetGo();
            (void)table_.Remove(w->Id);
            Debug(*conf, "KX-LOGS-216", "clear. ", "remove ", w->Id);
          }
        }
      },
      logutil::GuardStack::kWith);
}

std::shared_ptr<WatchLog> WatchLogManager::Add(const std::string& id, const std::string& file,
                                               const std::string& category, int32_t interval,
                                               const std::vector<std::string>& words) {
  std::lock_guard lock(mu_);
  return AddLocked(id, file, category, interval, words);
}

std::shared_ptr<WatchLog> WatchLogManager::AddLocked(const std::string& id, const std::string& file,
                                                     const std::string& category, int32_t interval,
                                                     const std::vector<std::string>& words) {
  const auto conf = config::GetConfig();
  std::shared_ptr<WatchLog> w = table_.Get(id).Get();
  // A watcher of the same file keeps its place in it and its mode across a rebuild; another
  // file is new to the table.
  if (w && w->FileName == file) {
    DebugInfo(*conf, "KX-LOGS-206", "exists ", id);
    // The watcher may carry a category from an earlier call, so it first goes back to the one its
    // id gives; a category passed in replaces it below.
    w->Category = LastPathElement(id);
  } else {
    // Someone may still hold a pointer to the old watcher, so it gives up its file here rather
    // than at its destruction.
    if (w) w->LetGo();  // of another file: replaced
    w = std::make_shared<WatchLog>(id);
    (void)table_.Put(id, w);
    DebugInfo(*conf, "KX-LOGS-207", "add ", id);
    w->Config(id, file);
    if (folder_->Fd() >= 0) w->Follow(folder_);
  }
  w->Words = words;
  // A second is the shortest interval: a configured 200 becomes 1000.
  w->CheckInterval = std::max(interval, 1000);
  if (!category.empty()) w->Category = category;
  return w;
}

void WatchLogManager::process() {
  std::lock_guard lock(mu_);
  // Switched off since the thread looked: a pass would open the files again.
  if (!watchEnabled.load()) return;
  // Done before the events are followed and the watchers copied, so that a new day's file is
  // opened and read in this same pass.
  processDateFormatFilesLocked();
  followLocked();
  const auto conf = config::GetConfig();
  // One time for the whole pass: intervals, expiry and the deadline for room are measured from it.
  // With a check interval of 100 ms, the pass waits for room no longer than 100 ms after this
  // moment.
  const int64_t now = korvex::baselib::util::dateutil::SystemNow();
  const auto watchers = Watchers();
  // The pass's one wait for room, for all its files: at most until the next pass is due.
  PassRoad road(
      road_.Put,
      RoomWait{.until = now + std::min(ROOM_WAIT_MILLIS, conf->ConfLogSink.WatchLogCheckInterval),
               .stop = [this] { return thread_.Stopping(); }});
  DebugInfo(*conf, "KX-LOGS-201", " process ids size ", watchers.size());
  const auto guarded = [&](const std::shared_ptr<WatchLog>& w, const auto& fn) {
    // A failure stops only the watcher it came from, and the pass goes on with the others. A
    // rebuild activates it again if the configuration still enables it.
    if (!logutil::Guard("KX-LOGS-218", "Stop " + w->Id + " until the next rebuild, ", fn)) {
      w->Stop();
    }
  };
  // Every file is looked at first, whatever the reads then wait for.
  for (const auto& w : watchers) {
    // The stop counts what is left: the pass ends where it is.
    if (road.Stopping()) return;
    guarded(w, [&] {
      if (w->IsActive()) w->Look(now, *conf, road);
    });
  }
  for (const auto& w : watchers) {
    if (road.Stopping()) return;
    DebugInfo(*conf, "KX-LOGS-202", "process execute dog ", w->Id);
    guarded(w, [&] {
      // Asked again, since a watcher that failed in the first loop is stopped by now.
      if (w->IsActive()) w->Read(now, *conf, road);
      // Checked after the read, so an expiring file is read one last time. With a stop interval of
      // 60000 ms, a file left at time T is still kept by a pass at T + 60000 and goes in the first
      // pass after that.
      if (w->ExpirationTime != 0 && w->ExpirationTime < now) {
        w->Stop();
        (void)table_.Remove(w->Id);
        DebugInfo(*conf, "KX-LOGS-203", "expire dog id=", w->Id, ", ", w->ExpirationTime);
      }
    });
  }
}

void WatchLogManager::processDateFormatFiles() {
  std::lock_guard lock(mu_);
  processDateFormatFilesLocked();
}

void WatchLogManager::processDateFormatFilesLocked() {
  const auto conf = config::GetConfig();
  const int64_t now = korvex::baselib::util::dateutil::SystemNow();
  for (auto e = dateFormatFiles_.Values(); e.HasMoreElements();) {
    const std::shared_ptr<DateFormatFile> d = e.NextElement().Get();
    const auto n = FormatDate(d->fileName, now);
    // A failed format or an unchanged name leaves the pattern as it is. Only the present name gets
    // a watcher: if several days went by without a call, the names between are not added.
    if (!n || *n == d->curFileName) continue;
    d->prevFileName = d->curFileName;
    d->curFileName = *n;
    auto w = AddLocked(*n, *n, LastPathElement(d->fileName), conf->ConfLogSink.LogSinkInterval, {});
    // The new day's file is read from its start, also when it appears only later.
    if (!w->IsActive()) w->ActivateFirst();
    DebugInfo(*conf, "KX-LOGS-204", "add new dateformatfile to WatchLog ", d->fileName,
              ", id=", *n);
    // The previous watcher may already be out of the table. If it is there, it stays active beside
    // the new one until process finds it expired, so late lines are still read.
    if (auto prev = table_.Get(d->prevFileName).Get()) {
      prev->ExpirationTime = now + conf->ConfLogSink.LogSinkStopInterval;
      DebugInfo(*conf, "KX-LOGS-205", "set expiration time ", d->fileName, ",id=", d->prevFileName,
                ", interval=", conf->ConfLogSink.LogSinkStopInterval);
    }
  }
}

// The copied pointers keep watchers alive for the caller even after they leave the table. No lock
// is taken here: callers in this class already hold mu_, and locking a std::mutex twice on one
// thread is not allowed.
std::vector<std::shared_ptr<WatchLog>> WatchLogManager::Watchers() const {
  std::vector<std::shared_ptr<WatchLog>> out;
  for (auto e = table_.Values(); e.HasMoreElements();) out.push_back(e.NextElement().Get());
  return out;
}

std::shared_ptr<WatchLog> WatchLogManager::Get(const std::string& id) const {
  return table_.Get(id).Get();
}

korvex::baselib::lang::pack::Contents WatchLogManager::Finish(int64_t by) {
  // Stored before the stop, because the exit handler reads it as soon as the thread ends. The join
  // makes unread_ final. If the thread had already ended, the deadline comes too late and the
  // earlier count is returned.
  stop_by_.store(by);
  thread_.Stop();
  thread_.Join();
  return {.log_lines = unread_.load()};
}

WatchLogManager& GetInstance() {
  return *korvex::baselib::util::sync::StartedSingleton<WatchLogManager>::Get([] {
    // The constructor starts no thread, so the observer is registered first. A reload may thus
    // call Run before the thread's first turn; mu_ keeps the two rebuilds apart.
    auto made = std::make_shared<WatchLogManager>();
    korvex::lang::conf::AddConfObserver("WatchLogManager", made);
    return made;
  });
}

WatchLogManager* GetInstanceIfMade() {
  return korvex::baselib::util::sync::StartedSingleton<WatchLogManager>::IfMade();
}

}  // namespace korvex::logsink::watch
