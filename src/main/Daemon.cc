#include "main/Daemon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "baselib/util/envutil/envutil.h"
#include "error/error.h"

namespace korvex::main {

namespace envutil = korvex::baselib::util::envutil;

namespace {

std::string Errno(const std::string& what, int err) { return what + ": " + korvex::ErrnoText(err); }

// Between fork and exec only async-signal-safe calls: no allocation, no locks.
[[noreturn]] void ChildFail(int pipe_fd, int err) {
  (void)!::write(pipe_fd, &err, sizeof err);
  ::_exit(127);
}

void WriteDecimal(int fd, pid_t pid) {
  char buf[24];
  char* p = buf + sizeof buf;
  auto v = static_cast<unsigned long>(pid);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const size_t n = static_cast<size_t>(buf + sizeof buf - p);
  (void)!::pwrite(fd, p, n, 0);
}

}  // namespace

DaemonContext::Outcome DaemonContext::Reborn(const DaemonSettings& settings, std::string* err) {
  if (auto marker = envutil::Lookup(kMarker)) return Child(*marker, err);
  return Start(settings, err);
}

DaemonContext::Outcome DaemonContext::Child(const std::string& marker, std::string* err) {
  // Children of the daemon (nvidia-smi, netstat, ...) must not take themselves for the daemon.
  envutil::Unset(kMarker);
  // Marker: "<descriptor>:<absolute PID file>", or "-1:" without a PID file.
  const size_t colon = marker.find(':');
  int fd = -1;
  if (colon == std::string::npos ||
      std::from_chars(marker.data(), marker.data() + colon, fd).ptr != marker.data() + colon) {
    *err = "daemon: malformed " + std::string(kMarker);
    return Outcome::kFailed;
  }
  if (fd < 0) return Outcome::kChild;
  const std::string path = marker.substr(colon + 1);
  struct stat held {
  }, named{};
  if (fd < 3 || ::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
      !S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    *err = "daemon: the PID file " + path + " was not handed over";
    return Outcome::kFailed;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  pid_fd_ = fd;
  pid_file_ = path;
  return Outcome::kChild;
}

DaemonContext::Outcome DaemonContext::Start(const DaemonSettings& s, std::string* err) {
  int pid_fd = -1;
  std::string pid_file;
  if (!s.PidFileName.empty()) {
    pid_file = std::filesystem::absolute(s.PidFileName).lexically_normal().string();
    // Never through a symbolic link, never anything but a regular file: the file is truncated
    // and written, so a link would let the daemon overwrite whatever it names.
    const int fd = ::open(pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          s.PidFilePerm);
    if (fd < 0) {
      *err = Errno("open " + pid_file, errno);
      return Outcome::kFailed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      *err = "daemon: " + pid_file + " is not a regular file";
      return Outcome::kFailed;
    }
    // Above 0-2, which the child points at /dev/null.
    pid_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (pid_fd < 0) {
      *err = Errno("dup " + pid_file, errno);
      return Outcome::kFailed;
    }
    // The file is truncated only once locked, so a running daemon's id is never lost.
    if (::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(pid_fd);
      *err = e == EWOULDBLOCK ? "daemon: " + pid_file + " is locked by a running daemon"
                              : Errno("lock " + pid_file, e);
      return Outcome::kFailed;
    }
    if (::ftruncate(pid_fd, 0) != 0) {
      const int e = errno;
      ::close(pid_fd);
      *err = Errno("truncate " + pid_file, e);
      return Outcome::kFailed;
    }
  }
  auto fail_after_lock = [&](std::string text) {
    if (pid_fd >= 0) {
      ::unlink(pid_file.c_str());
      ::close(pid_fd);
    }
    *err = std::move(text);
    return Outcome::kFailed;
  };

  // Everything the child needs is built before fork: the starter has threads running.
  std::vector<std::string> env = s.Env;
  env.push_back(std::string(kMarker) + "=" + std::to_string(pid_fd) + ":" + pid_file);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = s.Args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string work_dir = s.WorkDir.empty() ? "." : s.WorkDir;
  // The resolved name, so the child shows under the program's own name.
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || exe.empty()) exe = "/proc/self/exe";

  // Reports the child's exec failure; closes on a successful exec.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail_after_lock(Errno("pipe", errno));

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return fail_after_lock(Errno("fork", e));
  }
  if (pid == 0) {
    ::close(status_pipe[0]);
    if (::setsid() < 0) ChildFail(status_pipe[1], errno);
    if (::chdir(work_dir.c_str()) != 0) ChildFail(status_pipe[1], errno);
    ::umask(s.Umask);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ChildFail(status_pipe[1], errno);
    for (int std_fd = 0; std_fd < 3; ++std_fd) {
      if (::dup2(null_fd, std_fd) < 0) ChildFail(status_pipe[1], errno);
    }
    if (null_fd > 2) ::close(null_fd);
    if (pid_fd >= 0) {
      WriteDecimal(pid_fd, ::getpid());
      if (::fcntl(pid_fd, F_SETFD, 0) != 0) ChildFail(status_pipe[1], errno);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ChildFail(status_pipe[1], errno);
  }

  ::close(status_pipe[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return fail_after_lock(Errno("daemon: cannot start the child", child_err));
  }
  // The child holds the lock through its inherited descriptor.
  if (pid_fd >= 0) ::close(pid_fd);
  return Outcome::kParent;
}

void DaemonContext::Release() {
  if (pid_fd_ < 0) return;
  // Removed while still locked, so no new daemon can lock the name and then lose its file.
  ::unlink(pid_file_.c_str());
  ::close(pid_fd_);
  pid_fd_ = -1;
}

}  // namespace korvex::main
