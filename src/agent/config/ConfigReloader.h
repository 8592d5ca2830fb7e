#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::config {

/// The configuration reload thread. It sleeps until the directory of the file (and, for a file
/// reached through a symbolic link, the directory of its target) reports a change to the file:
/// rewritten in place, replaced by a rename, deleted or created. Once the changes have settled it
/// runs one guarded reload step, then leaves when the stop condition holds (the key `shutdown`;
/// onShutdown runs then) or Stop() was called, writing its own shutdown line. Where the directory
/// cannot be watched (it does not exist, it lies on a network file system whose remote changes
/// the kernel does not report, or the watch limit is reached) it runs the step every interval
/// and tries to watch again.
class ConfigReloader {
 public:
  ConfigReloader(std::function<void()> step, std::function<bool()> stop,
                 std::chrono::milliseconds interval, std::function<void()> onShutdown = {},
                 std::function<std::string()> path = {});
  ~ConfigReloader();
  ConfigReloader(const ConfigReloader&) = delete;
  ConfigReloader& operator=(const ConfigReloader&) = delete;

  void Start();
  /// Ends the thread after its current step and joins it.
  void Stop();

 private:
  void Step(baselib::util::sync::LoopThread& self);
  // Points the watches at the file's directories (watching_ false when they cannot all be
  // watched); true when the set of watched directories changed.
  bool Watch();
  // Reads the pending changes; true when one may concern the file.
  bool Drain();
  // Waits until no change came for a short while, so a file being written is read once whole.
  void Settle(baselib::util::sync::LoopThread& self);

  std::function<void()> step_;
  std::function<bool()> stop_;
  std::chrono::milliseconds interval_;
  std::function<void()> on_shutdown_;
  std::function<std::string()> path_;
  bool shutdown_ = false;  // on the thread: the stop condition ended the loop

  // On the thread: the change notifications and what they watch.
  int notify_fd_ = -1;
  std::string watched_path_;
  std::string name_;          // the file's own entry, or empty when any entry may concern it
  std::vector<int> watches_;  // the file's directory first
  bool watching_ = false;     // every directory is watched; else timed checks
  bool rewatch_ = true;       // the watches must be placed again
  int wake_fd_ = -1;          // signalled by Stop() and by every wake of the thread
  baselib::util::sync::LoopThread thread_;
};

}  // namespace korvex::agent::config
