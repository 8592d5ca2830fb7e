#include "baselib/util/cmdutil/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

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

std::optional<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                           const Stdio& stdio, std::string* err) {
  std::optional<std::string> path = FindProgram(program, err);
  if (!path) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int wanted[3] = {stdio.In, stdio.Out, stdio.Err};
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, wanted[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = envutil::Environ();
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetErr(err, "fork/exec " + *path + ": " + korvex::ErrnoText(rc));
    return std::nullopt;
  }
  return pid;
}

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

void KillAndReap(pid_t pid) {
  (void)::kill(pid, SIGKILL);  // it may have ended already
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void Drain(const std::vector<std::pair<int, std::vector<uint8_t>*>>& sources) {
  std::vector<pollfd> fds;
  for (const auto& s : sources) fds.push_back({s.first, POLLIN, 0});
  size_t open = fds.size();
  uint8_t buf[65536];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      sources[i].second->insert(sources[i].second->end(), buf, buf + n);
    }
  }
  for (const auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
}

}  // namespace korvex::baselib::util::cmdutil::process
