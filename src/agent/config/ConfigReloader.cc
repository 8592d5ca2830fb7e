#include "agent/config/ConfigReloader.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "util/logutil/logutil.h"

namespace korvex::agent::config {

namespace logutil = util::logutil;
using korvex::baselib::util::sync::LoopThread;

namespace {

// The directory reports its entries: the file created, deleted or renamed over; the file itself
// its contents and times. Other files of the directory being written wake nothing.
constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileEvents =
    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// A change is read once this long has passed without another one.
constexpr int kSettleMs = 200;
// A file written without a pause for longer than this is read as it is then.
constexpr int kMaxSettleMs = 2000;

// File systems whose changes made on another machine the kernel does not report.
bool IsRemote(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return false;
  switch (static_cast<uint64_t>(st.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
      return true;
    default:
      return false;
  }
}

std::string DirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

ConfigReloader::ConfigReloader(std::function<void()> step, std::function<bool()> stop,
                               std::chrono::milliseconds interval, std::function<void()> onShutdown,
                               std::function<std::string()> path)
    : step_(std::move(step)),
      stop_(std::move(stop)),
      interval_(interval),
      on_shutdown_(std::move(onShutdown)),
      path_(std::move(path)),
      notify_(path_ ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this](LoopThread& self) { Step(self); },
              {.Stop = {}, .Failed = logutil::GuardFailed("KX211"), .OnExit = [this] {
                 logutil::Infoln("KX211-01", "Shutdown config");
                 if (shutdown_ && on_shutdown_)
                   (void)logutil::Guard("KX211", " Recover", on_shutdown_);
               }}) {
  // Placed before the owner's first load, so no change after it goes unseen.
  if (path_) (void)Watch();
  // Every reload wakes every loop thread: the file's place may have moved with it.
  thread_.OnWake([this] {
    const uint64_t one = 1;
    if (wake_.fd >= 0) (void)!::write(wake_.fd, &one, sizeof one);
  });
}

ConfigReloader::~ConfigReloader() { Stop(); }

ConfigReloader::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

void ConfigReloader::Start() { thread_.Start(); }

void ConfigReloader::Stop() {
  thread_.Stop();
  thread_.Join();
}

bool ConfigReloader::Watch() {
  rewatch_ = false;
  std::vector<int> now;
  // A directory watched before keeps its watch, and the changes it has queued since.
  const auto place = [&]() {
    if (notify_.fd < 0 || wake_.fd < 0) return false;
    watched_path_ = path_();
    std::vector<std::string> dirs{DirOf(watched_path_)};
    name_ = std::filesystem::path(watched_path_).filename().string();
    // Through a link, the target may be replaced where the link's own entry does not change.
    struct stat st {};
    if (::lstat(watched_path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      name_.clear();
      std::unique_ptr<char, decltype(&std::free)> target(::realpath(watched_path_.c_str(), nullptr),
                                                         &std::free);
      if (target != nullptr) dirs.push_back(DirOf(target.get()));
    }
    for (const std::string& dir : dirs) {
      if (IsRemote(dir)) return false;
      const int wd = ::inotify_add_watch(notify_.fd, dir.c_str(), kDirEvents);
      if (wd < 0) return false;
      now.push_back(wd);
    }
    // Through a link, the target's own contents; none when the file does not exist yet (its
    // creation is reported by the directory).
    if (const int wd = ::inotify_add_watch(notify_.fd, watched_path_.c_str(), kFileEvents);
        wd >= 0) {
      now.push_back(wd);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return false;
    }
    return true;
  };
  const bool placed = place();
  for (const int wd : watches_) {
    if (std::find(now.begin(), now.end(), wd) == now.end()) {
      (void)::inotify_rm_watch(notify_.fd, wd);
    }
  }
  if (!placed) {
    for (const int wd : now) (void)::inotify_rm_watch(notify_.fd, wd);
    now.clear();
  }
  const bool changed = now != watches_;
  watches_ = std::move(now);
  watching_ = placed;
  return changed;
}

bool ConfigReloader::Drain() {
  alignas(inotify_event) std::array<char, 4096> buf;
  bool relevant = false;
  for (;;) {
    const ssize_t n = ::read(notify_.fd, buf.data(), buf.size());
    if (n <= 0) break;
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
      at += sizeof(inotify_event) + e->len;
      // Left over from watches taken down since.
      if (e->wd != -1 && std::find(watches_.begin(), watches_.end(), e->wd) == watches_.end()) {
        continue;
      }
      // A directory gone or moved, or events lost: place the watches again and look.
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) {
        rewatch_ = true;
        relevant = true;
        continue;
      }
      const bool fileDir = !watches_.empty() && e->wd == watches_.front();
      if (fileDir && !name_.empty() && (e->len == 0 || name_ != e->name)) continue;
      relevant = true;
    }
  }
  return relevant;
}

void ConfigReloader::Settle(LoopThread& self) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxSettleMs);
  while (!self.Stopping() && std::chrono::steady_clock::now() < until) {
    std::array<pollfd, 2> fds{pollfd{.fd = wake_.fd, .events = POLLIN, .revents = 0},
                              pollfd{.fd = notify_.fd, .events = POLLIN, .revents = 0}};
    const int r = ::poll(fds.data(), fds.size(), kSettleMs);
    if (r == 0) return;
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t n = 0;
      (void)!::read(wake_.fd, &n, sizeof n);
    }
    if (fds[1].revents & POLLIN) (void)Drain();
  }
}

void ConfigReloader::Step(LoopThread& self) {
  bool due = false;
  // What changed in a directory not watched before is looked at once it is.
  if (rewatch_ && path_) due = Watch() && watching_;
  if (!due && !watching_) {
    if (!self.Wait(interval_)) return;
    due = true;
    rewatch_ = true;
  } else if (!due) {
    std::array<pollfd, 2> fds{pollfd{.fd = wake_.fd, .events = POLLIN, .revents = 0},
                              pollfd{.fd = notify_.fd, .events = POLLIN, .revents = 0}};
    const int r = ::poll(fds.data(), fds.size(), -1);
    if (self.Stopping()) return;
    if (r > 0 && (fds[0].revents & POLLIN)) {
      uint64_t n = 0;
      (void)!::read(wake_.fd, &n, sizeof n);
      // The file's place follows the application type, which may have been set since.
      if (path_() != watched_path_) rewatch_ = due = true;
    }
    if (r > 0 && (fds[1].revents & POLLIN) && Drain()) {
      Settle(self);
      if (self.Stopping()) return;
      // The entry may now be a link, or a link to elsewhere.
      rewatch_ = due = true;
    }
  }
  if (due) (void)logutil::Guard("KX211", " Recover", [this] { step_(); });
  // Looked at after the step, so the reload that sets shutdown ends the thread.
  (void)logutil::Guard("KX211", " Recover", [this] { shutdown_ = stop_(); });
  if (shutdown_) self.Stop();
}

}  // namespace korvex::agent::config
