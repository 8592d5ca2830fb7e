#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "logsink/watch/Descriptor.h"

namespace korvex::logsink::watch {

/// What the kernel tells of the entries of the watched files' folders (inotify): a file made at a
/// name, renamed from or to one, or removed. Files written change nothing here. One instance
/// serves the watchers of a manager; a folder several of them watch is watched once, until the
/// last lets it go. Thread-safe.
class FolderEvents {
 public:
  struct Event {
    int wd;           // the folder's watch; -1 when the kernel lost events (IN_Q_OVERFLOW)
    uint32_t mask;    // IN_CREATE, IN_MOVED_FROM, IN_MOVED_TO, IN_DELETE, or the folder's own end
    uint32_t cookie;  // pairs an IN_MOVED_FROM with its IN_MOVED_TO
    std::string_view name;  // the entry's name in the folder; empty for the folder itself
  };

  FolderEvents();
  FolderEvents(const FolderEvents&) = delete;
  FolderEvents& operator=(const FolderEvents&) = delete;

  /// What to wait on for events; -1 when the kernel gave no instance.
  int Fd() const { return fd_.Get(); }
  /// Watches the folder: its watch, shared by its watchers, or -1 with the errno in err.
  int Watch(const std::string& folder, int* err);
  /// One watcher of the watch less; the last takes it down.
  void Unwatch(int wd);
  /// Each event queued, in the order the kernel queued them.
  void Drain(const std::function<void(const Event&)>& fn);

 private:
  std::mutex mu_;
  Descriptor fd_;
  std::map<int, int> users_;  // watch → watchers; guarded by mu_
};

}  // namespace korvex::logsink::watch
