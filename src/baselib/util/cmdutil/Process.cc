#include "baselib/util/cmdutil/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "baselib/util/envutil/envutil.h"
#include "error/error.h"

namespace korvex::baselib::util::cmdutil::process {

namespace envutil = korvex::baselib::util::envutil;

namespace {

bool SetErr(std::string* err, std::string text) {
  if (err != nullptr) *err = std::move(text);
  return false;
}

// Moves a descriptor that landed on 0, 1 or 2 (the agent may run with them closed) upwards, so
// that the child's dup2 onto the standard descriptors never clobbers another.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What the child of a fork needs to become the program.
struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdio[3];  // -1: /dev/null
  int report;    // close-on-exec: a failed start writes its errno here
  pid_t parent;  // the agent, taken before the fork
};

// Closes every descriptor from 3 on but `keep` (above 2).
void CloseAllBut(int keep) {
  if (keep > 3 && ::syscall(SYS_close_range, 3, keep - 1, 0) != 0) {
    for (int fd = 3; fd < keep; ++fd) ::close(fd);
  }
  if (::syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) {
    // Kernels before 5.9: up to the limit of descriptors.
    rlimit most{};
    const int end = ::getrlimit(RLIMIT_NOFILE, &most) == 0 && most.rlim_cur < 1 << 20
                        ? static_cast<int>(most.rlim_cur)
                        : 1 << 20;
    for (int fd = keep + 1; fd < end; ++fd) ::close(fd);
  }
}

// Tells the agent why the start failed.
[[noreturn]] void FailChild(int report) {
  const int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// In the child of the fork, a copy of one thread of the agent: only calls that are safe there
// until the exec, which does not return unless it failed.
[[noreturn]] void ExecChild(const ChildStart& s, pid_t pgid) {
  // The child ends with the agent, however the agent ends. The signal comes when the thread that
  // forked ends: a group's children are started and reaped on the thread that holds the group.
  // An agent gone before the signal was set has left this child to another parent already.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailChild(s.report);
  if (::getppid() != s.parent) ::_exit(127);
  if (::setpgid(0, pgid) != 0) FailChild(s.report);
  for (int target = 0; target < 3; ++target) {
    int fd = s.stdio[target];
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) != 0) FailChild(s.report);  // kept across the exec
      continue;
    }
    const bool null = fd < 0;
    if (null) fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0 || (fd != target && ::dup2(fd, target) < 0)) FailChild(s.report);
    if (null && fd != target) ::close(fd);
  }
  CloseAllBut(s.report);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s.path, s.argv, s.envp);
  FailChild(s.report);
}

// Reaps the child. The empty text for exit status 0, else "exit status N" or "signal: NAME".
std::string Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("wait: ") + korvex::ErrnoText(errno);
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    const char* name = sigdescr_np(WTERMSIG(status));
    return std::string("signal: ") + (name != nullptr ? name : std::to_string(WTERMSIG(status)));
  }
  return "wait: unexpected status " + std::to_string(status);
}

}  // namespace

std::optional<std::string> FindProgram(const std::string& name, std::string* err) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = envutil::Lookup("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string_view dir = std::string_view(path).substr(start, colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    candidate.append("/").append(name);
    if (IsExecutable(candidate)) return candidate;
    start = colon + 1;
  }
  SetErr(err, "exec: \"" + name + "\": executable file not found in $PATH");
  return std::nullopt;
}

bool MakePipe(int fds[2], std::string* err) {
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return SetErr(err, std::string("pipe: ") + korvex::ErrnoText(errno));
  fds[0] = AboveStdio(fds[0]);
  fds[1] = AboveStdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    int code = errno;
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return SetErr(err, std::string("pipe: ") + korvex::ErrnoText(code));
  }
  return true;
}

Group::Group(const Limits& limits)
    : deadline_(limits.Deadline == Limits::kNoDeadline
                    ? std::chrono::steady_clock::time_point::max()
                    : std::chrono::steady_clock::now() + limits.Deadline),
      cap_(limits.OutputCap) {}

Group::~Group() {
  Kill();
  (void)Reap();
}

std::optional<pid_t> Group::Spawn(const std::string& program, const std::vector<std::string>& args,
                                  const Stdio& stdio, std::string* err) {
  std::optional<std::string> path = FindProgram(program, err);
  if (!path) return std::nullopt;

  // Everything the child uses is made before the fork: between fork and exec it calls only
  // functions that are safe in a copy of a threaded process.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = envutil::Environ();
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Closed by a successful exec; a failed one writes its errno first.
  int report[2];
  if (!MakePipe(report, err)) return std::nullopt;
  const ChildStart start{.path = path->c_str(),
                         .argv = argv.data(),
                         .envp = envp.data(),
                         .stdio = {stdio.In, stdio.Out, stdio.Err},
                         .report = report[1],
                         .parent = ::getpid()};

  std::unique_lock lock(mu_);
  // No handler of the agent's runs in the child: its signals wait, blocked, until it has put
  // every disposition back to the default.
  sigset_t all, mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &mask);
  // The first child leads a new group; the others join it while the leader is unreaped.
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(start, pgid_);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::close(report[1]);
  int exec_errno = 0;
  ssize_t n = -1;
  if (pid > 0) {
    do {
      n = ::read(report[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
  }
  ::close(report[0]);
  if (pid < 0 || n != 0) {
    if (pid > 0) {
      (void)::kill(pid, SIGKILL);  // one whose report could not be read
      (void)Wait(pid);
    }
    const int code = pid < 0 ? fork_errno : n == sizeof exec_errno ? exec_errno : EIO;
    SetErr(err, "fork/exec " + *path + ": " + korvex::ErrnoText(code));
    return std::nullopt;
  }
  if (pgid_ == 0) pgid_ = pid;
  lock.unlock();
  // Without a pidfd the child's end is seen only when its output ends or by the deadline.
  children_.push_back({pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), false});
  return pid;
}

void Group::Kill() {
  std::lock_guard lock(mu_);
  if (pgid_ > 0) (void)::kill(-pgid_, SIGKILL);  // its members may all have ended
}

bool Group::AllEnded() {
  for (Child& c : children_) {
    if (c.ended) continue;
    siginfo_t info{};
    // WNOWAIT: an ended leader stays unreaped, so its group id cannot be reused under Kill.
    if (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return false;
    }
    c.ended = true;
  }
  return true;
}

int Group::PollMillis(std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 60000));
}

std::string Group::Read(const std::vector<int>& fds, std::chrono::milliseconds silence,
                        const std::function<bool(size_t, std::span<const uint8_t>)>& sink) {
  using Clock = std::chrono::steady_clock;
  // The descriptors, then the pidfds of the children still running.
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  for (const Child& c : children_) p.push_back({c.ended ? -1 : c.pidfd, POLLIN, 0});
  size_t open = fds.size();
  bool leftovers_killed = false;
  std::string ended;
  Clock::time_point quiet_until =
      silence == Limits::kNoDeadline ? Clock::time_point::max() : Clock::now() + silence;
  uint8_t buf[65536];
  while (open > 0 && ended.empty()) {
    if (!leftovers_killed && AllEnded()) {
      Kill();
      leftovers_killed = true;
    }
    const auto now = Clock::now();
    if (now >= deadline_) {
      ended = "timed out";
      break;
    }
    if (now >= quiet_until) {
      ended = "no output for " + std::to_string(silence.count()) + " ms";
      break;
    }
    // Without pidfds the children's end is looked at now and then.
    const bool watch = !leftovers_killed && std::any_of(children_.begin(), children_.end(),
                                                        [](const Child& c) { return c.pidfd < 0; });
    int wait = PollMillis(std::min(deadline_, quiet_until));
    if (watch) wait = std::min(wait, 100);
    const int rc = ::poll(p.data(), p.size(), wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ended = std::string("poll: ") + korvex::ErrnoText(errno);
      break;
    }
    for (size_t i = fds.size(); i < p.size(); ++i) {
      if (p[i].fd >= 0 && p[i].revents != 0) p[i].fd = -1;  // that child has ended
    }
    for (size_t i = 0; i < fds.size() && ended.empty(); ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open;
        continue;
      }
      if (silence != Limits::kNoDeadline) quiet_until = Clock::now() + silence;
      if (!sink(i, std::span<const uint8_t>(buf, static_cast<size_t>(n)))) ended = "stopped";
    }
  }
  if (!ended.empty()) Kill();
  for (size_t i = 0; i < fds.size(); ++i) {
    if (p[i].fd >= 0) ::close(p[i].fd);
  }
  return ended;
}

std::string Group::Drain(const std::vector<std::pair<int, std::vector<uint8_t>*>>& sources) {
  std::vector<int> fds;
  for (const auto& s : sources) fds.push_back(s.first);
  size_t kept = 0;
  bool over = false;
  std::string ended = Read(fds, Limits::kNoDeadline, [&](size_t i, std::span<const uint8_t> b) {
    const size_t room = cap_ - kept;
    const size_t take = std::min(room, b.size());
    sources[i].second->insert(sources[i].second->end(), b.begin(), b.begin() + take);
    kept += take;
    over = take < b.size();
    return !over;
  });
  if (over) return "output over " + std::to_string(cap_) + " bytes";
  return ended;
}

std::string Group::Reap() {
  bool ended = AllEnded();
  while (!ended) {
    std::vector<pollfd> p;
    bool watch = false;
    for (const Child& c : children_) {
      if (c.ended) continue;
      p.push_back({c.pidfd, POLLIN, 0});
      watch = watch || c.pidfd < 0;
    }
    int wait = PollMillis(deadline_);
    if (wait == 0) break;
    if (watch) wait = std::min(wait, 100);
    if (::poll(p.data(), p.size(), wait) < 0 && errno != EINTR) break;
    ended = AllEnded();
  }
  {
    // The group goes before its leader is reaped, so that its id cannot be reused meanwhile.
    std::lock_guard lock(mu_);
    if (pgid_ > 0) (void)::kill(-pgid_, SIGKILL);
    pgid_ = 0;
  }
  std::string failed = ended ? "" : "timed out";
  for (Child& c : children_) {
    (void)::kill(c.pid, SIGKILL);  // one that left the group
    const std::string status = Wait(c.pid);
    if (failed.empty()) failed = status;
    if (c.pidfd >= 0) ::close(c.pidfd);
  }
  children_.clear();
  return failed;
}

}  // namespace korvex::baselib::util::cmdutil::process
