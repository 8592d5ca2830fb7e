#include "logsink/watch/FolderEvents.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace korvex::logsink::watch {
namespace {

// Entries made, renamed and removed; the folder's own removal or move ends its watch.
constexpr uint32_t kEvents = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                             IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FolderEvents::FolderEvents() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

int FolderEvents::Watch(const std::string& folder, int* err) {
  std::lock_guard lock(mu_);
  if (!fd_) {
    if (err != nullptr) *err = EBADF;
    return -1;
  }
  // The same folder gives the same watch, whoever asks.
  const int wd = ::inotify_add_watch(fd_.Get(), folder.c_str(), kEvents);
  if (wd < 0) {
    if (err != nullptr) *err = errno;
    return -1;
  }
  users_[wd]++;
  return wd;
}

void FolderEvents::Unwatch(int wd) {
  std::lock_guard lock(mu_);
  const auto it = users_.find(wd);
  if (it == users_.end() || --it->second > 0) return;
  users_.erase(it);
  (void)::inotify_rm_watch(fd_.Get(), wd);
}

void FolderEvents::Drain(const std::function<void(const Event&)>& fn) {
  struct Read {
    int wd;
    uint32_t mask, cookie;
    std::string name;
  };
  std::vector<Read> read;
  {
    std::lock_guard lock(mu_);
    if (!fd_) return;
    // An event is its header and a name of up to NAME_MAX bytes with its NUL: the kernel writes
    // whole events only.
    std::array<char, 16 * 1024> buf;
    // At most the kernel's default queue of events a call (16384, a name of 16 bytes each): a
    // folder written without pause leaves the rest to the next call, not to an ever longer one.
    for (int reads = 0; reads < 32; reads++) {
      const ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto end = static_cast<size_t>(n);
      for (size_t at = 0; at + sizeof(inotify_event) <= end;) {
        inotify_event head;
        std::memcpy(&head, buf.data() + at, sizeof head);
        at += sizeof head;
        const size_t len = std::min<size_t>(head.len, end - at);
        Read r{head.wd, head.mask, head.cookie,
               std::string(buf.data() + at, ::strnlen(buf.data() + at, len))};
        at += len;
        // Taken down by the kernel: the folder is gone, or the watch was let go.
        if (r.mask & IN_IGNORED) users_.erase(r.wd);
        read.push_back(std::move(r));
      }
    }
  }
  for (const Read& r : read) fn(Event{r.wd, r.mask, r.cookie, r.name});
}

}  // namespace korvex::logsink::watch
