/*
 * Makes the unix datagram socket of the application channel as a file in the agent home and keeps
 * track of whether that file is still its own. OpenSocket checks the name and path, clears a
 * leftover socket, binds, sets group and mode, and last records the file's device and inode.
 * StillBoundLocked and RefuseNewLocked compare the path with that recorded pair, so a file someone
 * else put there is neither taken for ours nor deleted.
 */
#include "extension/UnixSession.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "baselib/util/fileutil/fileutil.h"
#include "error/error.h"
#include "util/logutil/logutil.h"

namespace korvex::extension {

namespace {
namespace logutil = korvex::util::logutil;
namespace fileutil = korvex::baselib::util::fileutil;

// One datagram a read, into the 8 MiB buffer.
constexpr size_t kUnixSlotBytes = 8388608;
constexpr size_t kUnixMaxClients = 1024;

// A plain name in the home: no directory part and nothing that climbs out of it.
bool PlainName(const std::string& name) {
  // "korvex.sock" passes and "run/korvex.sock" does not; "a..b" is refused too, although it would
  // stay in the home.
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos;
}
}  // namespace

// The order matters: the base reads options.Check before options is moved from, and path_ is built
// from options_, which is declared ahead of it.
UnixSession::UnixSession(Options options)
    : DatagramSession(1, kUnixSlotBytes, kUnixMaxClients,
                      {"KX881", "KX887", "unixSession.ClientAddrMap len: 0", "KX822"},
                      options.Check),
      options_(std::move(options)),
      path_(options_.Home + "/" + options_.Name) {}

UnixSession::~UnixSession() { Stop(); }

bool UnixSession::StillBoundLocked() const {
  struct stat st {};
  // lstat judges a symbolic link itself, not its target, so a link to the old socket counts as
  // replaced. A failing lstat counts as removed.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return true;
  logutil::Println("KX883",
                   "Unix socket file removed or replaced, the socket is made again: ", path_);
  return false;
}

bool UnixSession::RefuseNewLocked(int) {
  // A socket shut for reading refuses every sender already (EPIPE); without its file, no new one
  // finds it. A file made there since is someone else's.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
      ::unlink(path_.c_str()) != 0) {
    logutil::Println("KX883", "Unix socket file not removed: ", path_, " ",
                     korvex::ErrnoText(errno));
  }
  // A file that could not be removed is only logged; the answer is the same.
  return true;
}

int UnixSession::OpenSocket() {
  int fd = -1;
  const bool ok = logutil::Guard("KX883", "Unix open Recover: ", [&] {
    if (!PlainName(options_.Name)) {
      logutil::Println("KX883",
                       "Unix socket name refused, it must be a plain file name: ", options_.Name);
      return;
    }
    sockaddr_un addr{};
    // One byte stays free for the closing zero: with the 108 bytes of Linux, a path of 107
    // characters fits and one of 108 is refused.
    if (path_.size() >= sizeof addr.sun_path) {
      logutil::Println("KX883", "Unix socket path too long: ", path_);
      return;
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      // Only a socket of ours left by an earlier run is replaced.
      if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        logutil::Println("KX883", "Unix socket path holds another file, left in place: ", path_);
        return;
      }
      // bind never takes over an existing file but fails with EADDRINUSE, so the leftover must go
      // first.
      if (::unlink(path_.c_str()) != 0) {
        logutil::Println("KX883", "Unix socket file not removed: ", path_, " ",
                         korvex::ErrnoText(errno));
        return;
      }
    }
    logutil::Println("KX882", "Net UDP: Try to.... localhost:", path_);
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      logutil::Println("KX883", "Unix socket Error: ", korvex::ErrnoText(errno));
      return;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // Saved before close can change errno.
      const int err = errno;
      ::close(fd);
      fd = -1;
      logutil::Println(err == EADDRINUSE ? "KX884" : "KX883",
                       err == EADDRINUSE ? "Unix Bind Listener Error: " : "Unix Bind Error: ",
                       korvex::ErrnoText(err));
      return;
    }
    // Applications of the group they share with the agent may send; nobody else.
    if (!options_.Group.empty()) {
      // A group that is missing or cannot be set does not stop the open; the file then keeps the
      // group it was created with. The uid of -1 leaves the owner unchanged.
      const std::optional<gid_t> group = fileutil::GroupId(options_.Group);
      if (!group) {
        logutil::Println("KX883",
                         "Unix socket group not found, the agent's is kept: ", options_.Group);
      } else if (::lchown(path_.c_str(), static_cast<uid_t>(-1), *group) != 0) {
        logutil::Println("KX883",
                         "Unix socket group not set, the agent's is kept: ", options_.Group, " ",
                         korvex::ErrnoText(errno));
      }
    }
    // bind creates the file with a mode cut by the umask, so it is set explicitly. The second
    // lstat refills st, which until now described the leftover file or nothing.
    if (::chmod(path_.c_str(), 0660) != 0 || ::lstat(path_.c_str(), &st) != 0) {
      logutil::Println("KX883", "Unix socket mode not set: ", korvex::ErrnoText(errno));
      ::close(fd);
      fd = -1;
      (void)::unlink(path_.c_str());
      return;
    }
    // Recorded only once every step that can refuse the file has passed.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    const int size = options_.ReadBytes;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    logutil::Println("KX885", "Net UNIX: Listener localhost:", path_, ",ReadBuffer=", size);
  });
  // Reached with an open descriptor only when the guarded part was left by a throw.
  if (!ok && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace korvex::extension
