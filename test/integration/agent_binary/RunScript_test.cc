// The README's first command, scripts/run, once it has built: scripts/run-built under a
// pseudo-terminal, as a terminal runs it, with this build's programs.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/Loopback.h"
#include "test/support/Processes.h"
#include "test/support/TempDir.h"

namespace korvex::test::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One process of the /proc table: its parent, name and start time (which tells it from a later
// process of the same id).
struct Proc {
  pid_t parent = 0;
  std::string name;
  std::string started;
};

std::optional<Proc> ReadProc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Proc p;
  p.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields 3 on: state, parent, ...; the start time is field 22.
  for (int i = 3; i <= 22 && rest >> field; i++) {
    if (i == 4) p.parent = std::atoi(field.c_str());
    if (i == 22) p.started = field;
  }
  return p;
}

// Every process below root, by id.
std::map<pid_t, Proc> Descendants(pid_t root) {
  std::map<pid_t, Proc> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (auto p = ReadProc(pid)) all[pid] = *p;
  }
  std::map<pid_t, Proc> below;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    for (const auto& [pid, p] : all) {
      if (p.parent == at && below.emplace(pid, p).second) todo.push_back(pid);
    }
  }
  return below;
}

// Whether the process is still the one recorded and has not ended.
bool StillRuns(pid_t pid, const Proc& p) {
  const auto now = ReadProc(pid);
  return now && now->started == p.started && !support::ProcessEnded(pid);
}

// A program on the slave side of a pseudo-terminal, as the session leader that the terminal
// belongs to; what it writes is read on until it ends.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
           std::optional<int> cpu) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Opened by a session leader without a terminal, the slave becomes its terminal.
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);
      if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(126);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (fd > 2) ::close(fd);
      // Every process the script starts shares that core: the schedule under which its stop
      // went wrong most often.
      if (cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
      }
      // As a terminal leaves them: the interrupt character is Ctrl-C, and it signals.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGHUP, SIG_DFL);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;  // EIO once no process holds the slave
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Terminal() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);  // ends the reader's read
    if (reader_.joinable()) reader_.join();
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // What the terminal sends for the key: the interrupt character.
  void Type(char c) { (void)::write(master_, &c, 1); }
  // The program's exit status once it ended within the time-out; -1 for a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string out_;  // guarded by mu_
  std::thread reader_;
};

template <typename Pred>
bool Until(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The processes the script starts, by the names the kernel gives them (15 characters at most).
const std::set<std::string> kStarted = {"kx_standin_coll", "tail", "sed", "korvex", "kx_probe_sim"};

// How the script is ended: one Ctrl-C, a second during its stop, or the agent ending on its own.
enum class End { kCtrlC, kTwice, kAgentEnds };

// The script as the terminal's session leader (xterm -e, ssh -t) and as a job of a shell with job
// control, on one core and on all: every process it started is gone when it ends, the collector
// among them, with 130 after Ctrl-C, once or twice; an agent that ends on its own ends the script
// with 1, after the log's lines from the one that tells why.
TEST(RunScriptTest, EndsWithEveryProcessItStartedWhateverStartsIt) {
  struct Case {
    const char* name;
    bool job;  // run by an interactive shell with job control, else the session leader itself
    bool one_core;
    End end;
  };
  const Case cases[] = {
      {"session leader, Ctrl-C", false, true, End::kCtrlC},
      {"session leader, all cores, Ctrl-C", false, false, End::kCtrlC},
      {"session leader, Ctrl-C twice", false, true, End::kTwice},
      {"job, Ctrl-C", true, true, End::kCtrlC},
      {"job, Ctrl-C twice", true, true, End::kTwice},
      {"session leader, the agent ends on its own", false, true, End::kAgentEnds},
  };
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) cpu++;
  const std::string script = KX_SOURCE_DIR "/scripts/run-built";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir tmp;
    const std::vector<std::string> env = {
        "PATH=/usr/bin:/bin", "HOME=" + tmp.Path().string(), "TMPDIR=" + tmp.Path().string(),
        "TERM=dumb", "KORVEX_RUN_PORT=" + std::to_string(support::FreeUdpPort())};
    std::vector<std::string> args = {script, KX_BUILD_DIR};
    if (c.job) {
      args = {"/bin/bash", "--norc", "--noprofile",
              "-i",        "-c",     "'" + script + "' '" KX_BUILD_DIR "'; echo run-status=$?"};
    }
    // What the script left running is ended here, by the ids it had, however the row ends.
    std::map<pid_t, Proc> started;
    struct EndLeftovers {
      std::map<pid_t, Proc>& started;
      ~EndLeftovers() {
        for (const auto& [pid, p] : started) {
          if (StillRuns(pid, p)) ::kill(pid, SIGKILL);
        }
      }
    } end_leftovers{started};
    Terminal term(args, env, c.one_core ? std::optional<int>(cpu) : std::nullopt);
    ASSERT_TRUE(term.Started());

    // Running: every process started, the agent taking datagrams.
    const auto all_started = [&] {
      started = Descendants(term.Pid());
      std::set<std::string> names;
      for (const auto& [pid, p] : started) names.insert(p.name);
      return std::includes(names.begin(), names.end(), kStarted.begin(), kStarted.end()) &&
             term.Out().find("Net UDP: Listener") != std::string::npos;
    };
    ASSERT_TRUE(Until(all_started, 60s)) << term.Out();

    if (c.end == End::kAgentEnds) {
      for (const auto& [pid, p] : started) {
        if (p.name == "korvex") {
          ASSERT_EQ(::kill(pid, SIGTERM), 0);
        }
      }
    } else {
      term.Type('\x03');
      if (c.end == End::kTwice) {
        // During the agent's stop, or just after it: either way the stop ends at once.
        (void)Until([&] { return term.Out().find("[KX631-02]") != std::string::npos; }, 10s);
        term.Type('\x03');
      }
    }
    const std::optional<int> status = term.Wait(30s);
    const std::string out = term.Out();
    for (const auto& [pid, p] : started) {
      EXPECT_FALSE(StillRuns(pid, p)) << p.name << " " << pid << " still runs\n" << out;
    }
    ASSERT_TRUE(status.has_value()) << "the script still runs\n" << out;
    const int want = c.end == End::kAgentEnds ? 1 : 130;
    if (c.job) {
      EXPECT_EQ(*status, 0) << out;
      EXPECT_THAT(out, ::testing::HasSubstr("run-status=" + std::to_string(want)));
    } else {
      EXPECT_EQ(*status, want) << out;
    }
    if (c.end == End::kAgentEnds) {
      // From the line that tells why: the signal that began the agent's stop.
      const size_t why = out.find("the coded lines of its log that tell why:");
      ASSERT_NE(why, std::string::npos) << out;
      EXPECT_THAT(out.substr(why), ::testing::HasSubstr("[KX631-02] Stop on SIGTERM")) << out;
    }
  }
}

}  // namespace
}  // namespace korvex::test::integration
