/*
 * Takes a flock lock on a whole file and cleans joined path names. getLock opens the file, checks
 * that it is a regular one and locks either this new descriptor or the caller's held one, when
 * both lead to the same file. The Lock it returns records which case applies, so that Release
 * closes only a descriptor that getLock opened itself.
 */
#include "main/Lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "error/error.h"

namespace korvex::main {

namespace {

// Device and inode together identify a file, whatever name it was opened by; a failed fstat counts
// as different.
bool SameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string LockError(const std::string& path, int err) {
  if (err == EWOULDBLOCK) return "cannot lock " + path + ": the file is already locked";
  return "cannot lock " + path + ": " + korvex::ErrnoText(err);
}

}  // namespace

void Lock::Release() {
  // Makes a second call harmless, such as the destructor's after an explicit Release.
  if (fd_ < 0) return;
  if (owned_) ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<Lock> getLock(const std::string& path, std::string* err, int held_fd) {
  // As the PID file: no symbolic link, a regular file only.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    *err = "open " + path + ": " + korvex::ErrnoText(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *err = "cannot lock " + path + ": not a regular file";
    return nullptr;
  }
  if (held_fd >= 0 && SameFile(fd, held_fd)) {
    // Closing this second descriptor leaves the lock of the held one alone (flock, not fcntl).
    ::close(fd);
    if (::flock(held_fd, LOCK_EX | LOCK_NB) != 0) {
      *err = LockError(path, errno);
      return nullptr;
    }
    return std::unique_ptr<Lock>(new Lock(held_fd, false));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *err = LockError(path, errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Lock>(new Lock(fd, true));
}

std::string JoinPath(const std::string& first, const std::string& second) {
  std::string joined = first;
  // "/h/" and "/var/run/k.pid" first become "/h///var/run/k.pid", which the cleaning reduces to
  // "/h/var/run/k.pid".
  if (!joined.empty() && !second.empty()) joined += '/';
  joined += second;
  if (joined.empty()) return "";
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

}  // namespace korvex::main
