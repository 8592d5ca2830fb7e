#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "baselib/lang/pack/Pack.h"
#include "baselib/util/hmap/StringKeyLinkedMap.h"
#include "baselib/util/sync/LoopThread.h"
#include "lang/conf/Runnable.h"
#include "logsink/watch/Descriptor.h"
#include "logsink/watch/FolderEvents.h"
#include "logsink/watch/WatchLog.h"
#include "logsink/watch/watch.h"

namespace korvex::logsink::watch {

/// A strftime-style entry of logsink.files and the file names it gave before and gives now.
struct DateFormatFile {
  std::string fileName;
  std::string prevFileName;
  std::string curFileName;
};

/// Keeps one watcher per watched file, built from the configuration (logsink.files with its
/// date patterns, else the watchlog.<id>.* keys), and visits them all from one thread, a pass
/// every watchlog_check_interval ms. A pass and a rebuild of the table never overlap. A pass
/// waits for room on the road once, for all its files (ROOM_WAIT_MILLIS), and the stop ends that
/// wait at once, whatever started it. Between passes the thread waits on the events of the
/// watched files' folders, so that a file that comes to a watched name is opened as soon as the
/// kernel tells of it. The watchers hold their files only while passes run: they let them go when
/// watching is switched off and when the thread ends.
class WatchLogManager final : public korvex::lang::conf::Runnable {
 public:
  explicit WatchLogManager(Road road = DefaultRoad());
  /// Stops and joins the thread.
  ~WatchLogManager() override;

  /// Starts the thread: a rebuild, then a pass every watchlog_check_interval ms while watching
  /// is on, until shutdown or Stop.
  void Start() { (void)thread_.Start(); }
  void Stop() { thread_.Stop(); }
  /// At the agent's stop, whose deadline is `by` (ms of SystemNow()): ends the thread's pass and
  /// joins it; the lines its watchers leave unread, counted as the thread ended
  /// (WatchLog::CountUnread) within STOP_COUNT_BYTES and STOP_COUNT_MILLIS for all of them, and
  /// by `by` at the latest.
  korvex::baselib::lang::pack::Contents Finish(int64_t by = INT64_MAX);

  /// Observer "WatchLogManager": rebuilds the table (resetting positions when the watching
  /// switch changed) and takes over the app-log settings.
  void Run() override;
  void resetDogList(bool reset);
  /// One pass over the watchers; none while watching is off.
  void process();
  void processDateFormatFiles();
  std::shared_ptr<WatchLog> Add(const std::string& id, const std::string& file,
                                const std::string& category, int32_t interval,
                                const std::vector<std::string>& words);

  /// The watchers in table order.
  std::vector<std::shared_ptr<WatchLog>> Watchers() const;
  std::shared_ptr<WatchLog> Get(const std::string& id) const;

  std::atomic<bool> watchEnabled{false};

 private:
  // One turn of the thread: the first makes the table, every one waits and then passes.
  void step(korvex::baselib::util::sync::LoopThread& t);
  // Sleeps up to ms, following the watched names meanwhile; false, early, once the thread stops.
  bool wait(korvex::baselib::util::sync::LoopThread& t, int64_t ms);
  // Reads the folders' events and hands each to the watchers of its folder, then lets them open
  // and confirm the files that came to their names.
  void followLocked();
  // Rebuilds the table, resetting every position when asked or when the switch changes, and
  // takes the switch over: with watching off no pass runs, and no watcher keeps a file open.
  void rebuild(bool on, bool reset);
  void letGoLocked();
  void resetDogListLocked(bool reset);
  void processDateFormatFilesLocked();
  std::shared_ptr<WatchLog> AddLocked(const std::string& id, const std::string& file,
                                      const std::string& category, int32_t interval,
                                      const std::vector<std::string>& words);

  Road road_;
  const std::shared_ptr<FolderEvents> folder_;  // the watchers'
  Descriptor wake_;                             // written by the thread's wake (eventfd)
  mutable std::mutex mu_;                       // one pass or one rebuild at a time
  korvex::baselib::util::hmap::StringKeyLinkedMap<WatchLog> table_;
  korvex::baselib::util::hmap::StringKeyLinkedMap<DateFormatFile> dateFormatFiles_;
  bool started_ = false;                           // the thread's own
  std::chrono::steady_clock::time_point pass_at_;  // the thread's own: the last pass's start
  std::atomic<int64_t> stop_by_{INT64_MAX};        // the stop's deadline, once Finish has it
  std::atomic<int32_t> unread_{0};                 // the lines left unread as the thread ended
  // Last: stopped and joined before the members it uses go.
  korvex::baselib::util::sync::LoopThread thread_;
};

/// The file name a strftime-style pattern gives at `millis` (epoch ms) in local time; nothing
/// when the formatting fails.
std::optional<std::string> FormatDate(const std::string& pattern, int64_t millis);

/// Takes over the app-log keys of the configuration: those that are set replace the defaults; a
/// pattern that does not compile keeps the one in force (and is logged).
void ApplyAppLogSettings(const korvex::agent::config::Config& conf);

/// The watcher singleton: the first call creates it, registers it as the configuration observer
/// "WatchLogManager" and starts its thread.
WatchLogManager& GetInstance();
/// The watcher singleton once GetInstance has made it; else null, and none is made.
WatchLogManager* GetInstanceIfMade();

}  // namespace korvex::logsink::watch
