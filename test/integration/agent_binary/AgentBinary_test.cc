// Runs the korvex program under a temporary home, on loopback only.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "baselib/lang/pack/CounterPack1.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/StatTransactionPack1.h"
#include "baselib/lang/pack/TextPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxHttpcPack.h"
#include "baselib/lang/pack/udp/UdpTxResultSetPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "baselib/lang/step/step_testing.h"
#include "baselib/lang/value/MapValue.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "test/support/Loopback.h"
#include "test/support/ProbeSimulator.h"
#include "test/support/Processes.h"
#include "test/support/StandInCollector.h"
#include "test/support/TempDir.h"

namespace korvex::test::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvex::test::support::TempDir;

constexpr const char* kVersionLine = "ver 0.2.7.20250902, buildno f68b445\n";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How many times `what` occurs in the text.
size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A loopback port that nothing listens on.
// One run of the program with its own environment, working directory and output files.
class Agent {
 public:
  /// binary: the program's path; another name (a link) gives the process another name.
  Agent(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> env,
        const fs::path& cwd, const std::string& binary = KX_KORVEX_BINARY)
      : out_(dir.Path() / ("out-" + std::to_string(++runs_))),
        err_(dir.Path() / ("err-" + std::to_string(runs_))) {
    args.insert(args.begin(), binary);
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.starts_with("PATH="); })) {
      env.push_back("PATH=/usr/bin:/bin");
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = out_.string(), err = err_.string(), dir_s = cwd.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(dir_s.c_str()) != 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // A copy would end the run when it goes.
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  /// The exit status once the program ended within the time-out; -1 for a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    PollUntil(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return true;
        },
        timeout);
    return status_;
  }
  std::string Out() const { return ReadFile(out_); }
  pid_t Pid() const { return pid_; }
  std::string Err() const { return ReadFile(err_); }

 private:
  static inline int runs_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Path() / "home";
    fs::create_directories(home_);
    // Daemon children are handed to this process when their starter ends, so they can be waited
    // for.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override {
    for (pid_t p : daemons_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  // The stand-in collector's project code and key, which the tests' agents are given.
  static support::StandInOptions CollectorOptions() {
    support::StandInOptions o;
    o.pcode = 4711;
    o.master_key = std::vector<uint8_t>(16, 0x5a);
    return o;
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    extra.push_back("KORVEX_HOME=" + home_.string());
    // Each agent its own application port: tests run side by side.
    extra.push_back("net_udp_port=" + std::to_string(udp_port_));
    return extra;
  }
  Agent Run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    return Agent(dir_, std::move(args), Env(std::move(extra_env)), home_);
  }

  // Collector and metadata service both on loopback ports nothing answers.
  void WriteConf(const std::string& more = "", uint16_t collector_port = 0) {
    std::ofstream(home_ / "korvex.conf")
        << "korvex.server.host=127.0.0.1\n"
        << "korvex.server.port=" << (collector_port ? collector_port : support::ClosedPort())
        << "\n"
        << "cloud_metadata_address=127.0.0.1:" << support::ClosedPort() << "\n"
        << more;
  }
  std::string Log() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ / "logs", ec)) all += ReadFile(e.path());
    return all;
  }
  // Until the agent takes datagrams on its UDP port and the collector has answered its handshake,
  // so that what is sent next has a session to reach.
  void WaitUntilServing(const Agent& a, support::StandInCollector& collector,
                        const std::string& listener = "Net UDP: Listener") {
    ASSERT_TRUE(PollUntil([&] { return Log().find(listener) != std::string::npos; }, 20s))
        << a.Out() << Log();
    ASSERT_TRUE(collector.WaitForConnections(
        [](const std::vector<support::ConnectionInfo>& cs) {
          return !cs.empty() && cs.back().answered;
        },
        20s));
  }

  // Waits for the daemon's PID file to name a live process and adopts that process.
  pid_t DaemonPid(const fs::path& pid_file) {
    pid_t pid = 0;
    PollUntil(
        [&] {
          pid = static_cast<pid_t>(std::atoi(ReadFile(pid_file).c_str()));
          return pid > 0;
        },
        5s);
    if (pid > 0) daemons_.push_back(pid);
    return pid;
  }
  // The agent started as a daemon (adopted, by its PID file, once its starter has ended) or in the
  // foreground (into `foreground`), with the extra environment: its pid, 0 when it did not start.
  pid_t Start(bool daemon, std::optional<Agent>& foreground,
              const std::vector<std::string>& extra_env = {}) {
    if (!daemon) {
      foreground.emplace(dir_, std::vector<std::string>{}, Env(extra_env), home_);
      return foreground->Pid();
    }
    std::vector<std::string> env = extra_env;
    env.push_back("KORVEX_PID_FILE=korvex.pid");
    Agent starter = Run({"-d", "1"}, std::move(env));
    EXPECT_EQ(starter.Wait(5s), 0) << starter.Err();
    return DaemonPid(home_ / "korvex.pid");
  }
  // pid -1: any child.
  std::optional<int> WaitDaemon(pid_t pid, std::chrono::milliseconds timeout) {
    std::optional<int> status;
    PollUntil(
        [&] {
          int st = 0;
          if (::waitpid(pid, &st, WNOHANG) <= 0) return false;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return true;
        },
        timeout);
    if (status) std::erase(daemons_, pid);
    return status;
  }

  // Commands whose answers, 32 KB each, wait behind a collector that stops reading: far more than
  // the connection holds (a socket takes 4 MiB at most). Returns once every answer has been
  // queued (the last command writes a key to the file), with the commands' request ids in asked.
  void QueueAnswersBehindAStall(support::StandInCollector& collector, std::set<int64_t>& asked) {
    namespace pack = baselib::lang::pack;
    collector.SetReading(false);
    for (int i = 0; i < 300; i++) {
      pack::ParamPack echo;
      echo.Id = 9999;  // no such command: answered unchanged
      echo.PutString("body", std::string(32000, 'e'));
      const int64_t id = collector.SendCommand(echo, 2);
      ASSERT_NE(id, 0);
      asked.insert(id);
    }
    pack::ParamPack mark;
    mark.Id = 14;  // SET_CONFIG
    auto values = baselib::lang::value::NewMapValue();
    values->PutString("backlog_marker", "1");
    mark.Put("config", values);
    asked.insert(collector.SendCommand(mark, 2));
    ASSERT_TRUE(PollUntil(
        [&] { return ReadFile(home_ / "korvex.conf").find("backlog_marker") != std::string::npos; },
        20s));
  }
  // How many times each of the asked commands was answered in the frames.
  static std::map<int64_t, int> Answers(const std::vector<support::ReceivedFrame>& frames,
                                        const std::set<int64_t>& asked) {
    std::map<int64_t, int> answered;
    for (const auto& f : frames) {
      auto p = std::dynamic_pointer_cast<baselib::lang::pack::ParamPack>(f.pack);
      if (p != nullptr && asked.count(p->Response) > 0) answered[p->Response]++;
    }
    return answered;
  }
  // The packs the stop's line says it left unsent (the answers and any other pack the agent had
  // queued); none without the line.
  std::optional<size_t> LeftUnsent() const {
    std::smatch m;
    const std::string log = Log();
    if (!std::regex_search(log, m, std::regex(R"(\[KX10904\] Stop, packs left unsent=(\d+),)"))) {
      return std::nullopt;
    }
    return std::stoul(m[1]);
  }

  // Profiles the zip thread has put into envelopes so far, by the lines that
  // debug_profile_zip_enabled=true with debug_profile_zip_interval=0 writes for each.
  int64_t ZippedProfiles() const {
    int64_t n = 0;
    const std::string log = Log();
    const std::regex records(R"(records= (\d+))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), records);
         it != std::sregex_iterator(); ++it) {
      n += std::stoll((*it)[1]);
    }
    return n;
  }

  // n empty files app<i>.log in the home (into files), and an agent's configuration that watches
  // them while the collector stalls or goes away: on the log-sink zip road (logsink.files) or on
  // the direct one (watchlog.<i>.*, a pack a line); a pass every 500 ms; only the watcher's packs;
  // a send queue of 1 MiB, and envelopes not compressed, so that a backlog is soon more than the
  // queue and the sockets hold.
  std::string WatchedFiles(int n, bool zip, std::vector<fs::path>& files) const {
    std::string keys = zip ? "logsink_enabled=true\nlogsink.files=" : "watchlog_enabled=true\n";
    for (int i = 0; i < n; ++i) {
      files.push_back(home_ / ("app" + std::to_string(i) + ".log"));
      std::ofstream(files.back()).close();
      keys += zip ? (i > 0 ? "," : "") + files.back().string()
                  : "watchlog." + std::to_string(i) + ".enabled=true\nwatchlog." +
                        std::to_string(i) + ".file=" + files.back().string() + "\n";
    }
    return keys +
           "\nkorvex.oname=watcher\ncounter_enabled=false\ntag_counter_enabled=false\n"
           "stat_enabled=false\nnet_send_queue_max_bytes=1048576\n"
           "logsink_zip_min_size=2147483647\nwatchlog_check_interval=500\n";
  }

  TempDir dir_;
  fs::path home_;
  uint16_t udp_port_ = support::FreeUdpPort();
  std::vector<pid_t> daemons_;
};

TEST_F(AgentBinaryTest, VersionHelpAndBadFlags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_has;
  };
  const Case cases[] = {
      {{"version"}, 0, kVersionLine, ""},
      {{"VERSION"}, 0, kVersionLine, ""},
      {{"Version", "-x"}, 0, kVersionLine, ""},
      {{"-v"}, 0, kVersionLine, ""},
      {{"-v", "-c", "abc"}, 0, kVersionLine, ""},
      {{"-x"}, 2, "", "flag provided but not defined: -x"},
      {{"-t", "abc"}, 2, "", "invalid value \"abc\" for flag -t"},
      {{"-h"}, 0, "", "  -t int\n    \tan int ,Python 3 , PHP 4  (default 3)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Agent a = Run(c.args);
    EXPECT_EQ(a.Wait(5s), c.status);
    EXPECT_EQ(a.Out(), c.out);
    EXPECT_THAT(a.Err(), ::testing::HasSubstr(c.err_has));
    if (c.status == 2) {
      EXPECT_THAT(a.Err(), ::testing::HasSubstr("Usage of "));
    }
  }
  EXPECT_FALSE(fs::exists(home_ / "container.conf")) << "-v comes before -c";
}

// -c writes the id for the agent to read back. An id the agent would refuse (6 to 128 letters,
// digits, '-', '_' and '.') and a file that cannot be written are reported with status 1, and
// the file written before stays.
TEST_F(AgentBinaryTest, ContainerFileWrittenOrItsFailureReported) {
  const std::string longest(128, 'f');
  Agent ok = Run({"-c", longest, "-d", "1"});
  EXPECT_EQ(ok.Wait(5s), 0);
  EXPECT_EQ(ReadFile(home_ / "container.conf"), "container_id=" + longest + "\n");
  // The agent log's first pass may open its file before the line is written.
  EXPECT_THAT(ok.Out() + Log(), ::testing::HasSubstr("[KX633] Successfully created container.conf "
                                                     "with containerid=" +
                                                     longest));
  Agent again = Run({"-c", "3f2a9c"});
  EXPECT_EQ(again.Wait(5s), 0);
  EXPECT_EQ(ReadFile(home_ / "container.conf"), "container_id=3f2a9c\n");

  std::ofstream(dir_.Path() / "plain") << "a file, not a directory";
  struct Case {
    std::string id;
    std::vector<std::string> env;
    std::string why;
  };
  const std::string not_an_id = "not a container id";
  const Case cases[] = {
      {"3f2a9c", {"KORVEX_CONTAINER_CONF_PATH=" + (dir_.Path() / "plain").string()}, "failed to "},
      {"ab", {}, not_an_id},
      {"3f2a9", {}, not_an_id},
      {longest + "f", {}, not_an_id},
      {"3f2a 9c", {}, not_an_id},
      {"3f2a9c\ncontainer_id=other", {}, not_an_id},
      {"../3f2a9c", {}, not_an_id},
  };
  // The line goes to the agent log once its file is open, to the output before.
  const auto lines = [](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string line = "[KX632] Failed to create container.conf: " + c.why;
    const size_t before = lines(Log(), line);
    Agent bad = Run({"-c", c.id}, c.env);
    EXPECT_EQ(bad.Wait(5s), 1);
    EXPECT_GT(lines(Log(), line) + lines(bad.Out(), line), before) << bad.Out() << Log();
    EXPECT_EQ(ReadFile(home_ / "container.conf"), "container_id=3f2a9c\n");
  }
}

std::string Connections(const support::StandInCollector& collector) {
  std::string s;
  for (const auto& c : collector.ConnectionInfos()) {
    s += "connection " + std::to_string(c.number) + " key reset " +
         (c.key_reset_requested ? "asked" : "not asked") + (c.answered ? ", answered" : "") +
         (c.error.empty() ? "" : ", " + c.error) + "\n";
  }
  return s;
}

TEST_F(AgentBinaryTest, ForegroundSendsBootInfoThenEndsOnShutdown) {
  support::StandInOptions o = CollectorOptions();
  support::StandInCollector collector(o);
  ASSERT_TRUE(collector.Start());
  WriteConf("accesskey=" + collector.AccessKey() + "\n", collector.Port());

  Agent a = Run({}, {"KORVEX_VERSION=probe-2.0"});
  std::shared_ptr<baselib::lang::pack::ParamPack> info;
  ASSERT_TRUE(collector.WaitFor(
      [&](const std::vector<support::ReceivedFrame>& frames) {
        for (const auto& f : frames) {
          if (f.pack && f.pack->GetPackType() == baselib::lang::pack::PACK_PARAMETER &&
              static_cast<baselib::lang::pack::ParamPack&>(*f.pack).Id == 2) {
            info = std::static_pointer_cast<baselib::lang::pack::ParamPack>(f.pack);
            return true;
          }
        }
        return false;
      },
      // The collector session's start can queue behind the senders' lock for several seconds.
      20s))
      << a.Out() << Log() << Connections(collector);
  std::vector<std::string> keys;
  for (auto e = info->Keys(); e.HasMoreElements();) keys.push_back(e.NextString());
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "korvex.version", "korvex.agent_version", "korvex.agent_buildno",
                        "korvex.home", "korvex.starttime", "korvex.oname", "korvex.name",
                        "korvex.ip", "korvex.port", "korvex.hostname", "korvex.type",
                        "korvex.process", "korvex.pid", "os.arch", "os.name", "os.productname",
                        "os.buildnumber", "os.cpucore", "os.cpuvendor", "os.memory"));
  EXPECT_EQ(info->GetString("korvex.version"), "probe-2.0");
  EXPECT_EQ(info->GetString("korvex.agent_version"), "0.2.7.20250902");
  EXPECT_EQ(info->GetString("korvex.agent_buildno"), "f68b445");
  EXPECT_EQ(info->GetString("korvex.home"), home_.string());
  EXPECT_EQ(info->GetPCODE(), 4711);

  // The reload picks the key up within 3 s and the watch looks every 5 s.
  std::ofstream(home_ / "korvex.conf", std::ios::app) << "shutdown=true\n";
  EXPECT_EQ(a.Wait(15s), 0);
  EXPECT_THAT(a.Out() + Log(), ::testing::HasSubstr("[KX631] Agent Shutdown"));
}

// In forwarder mode the agent relays an application's collector session: the application asks
// for the collector, gets its key material from the forwarder and talks to the collector through
// it; every one of its packs arrives, on a session the collector sees as the application's own.
TEST_F(AgentBinaryTest, ForwarderRelaysAnApplicationsSessionToTheCollector) {
  namespace pack = baselib::lang::pack;
  support::StandInOptions o = CollectorOptions();
  support::StandInCollector collector(o);
  ASSERT_TRUE(collector.Start());
  const uint16_t port = support::FreeTcpPort();
  WriteConf("net_ipc_host=127.0.0.1\nnet_ipc_port=" + std::to_string(port) + "\n",
            collector.Port());
  Agent a = Run({"-t", "8"});
  ASSERT_TRUE(
      PollUntil([&] { return Log().find("Fowarder open TCP Listener") != std::string::npos; }, 20s))
      << a.Out() << Log();

  support::ProbeSimulator sim;
  std::string err;
  ASSERT_TRUE(sim.ConnectForwarder(port, "127.0.0.1:" + std::to_string(collector.Port()),
                                   collector.AccessKey(), &err))
      << err << Log();
  constexpr int64_t kCount = 20;
  EXPECT_EQ(sim.Run(kCount, 0, 1, &err), kCount) << err;
  std::set<int64_t> txids;
  ASSERT_TRUE(collector.WaitFor(
      [&](const std::vector<support::ReceivedFrame>& frames) {
        txids.clear();
        for (const auto& f : frames) {
          if (f.pack_type == pack::PACK_PROFILE && f.pack != nullptr && f.error.empty()) {
            txids.insert(static_cast<const pack::ProfilePack&>(*f.pack).Transaction.Txid);
          }
        }
        return txids.size() == kCount;
      },
      20s))
      << txids.size() << " of " << kCount << " profiles" << Connections(collector);
  EXPECT_EQ(*txids.begin(), 1);
  EXPECT_EQ(*txids.rbegin(), kCount);
  for (const auto& f : collector.Received()) EXPECT_EQ(f.error, "");
  const std::vector<support::ConnectionInfo> infos = collector.ConnectionInfos();
  ASSERT_EQ(infos.size(), 1u) << "the forwarder itself opens no session";
  EXPECT_TRUE(infos[0].answered);
  EXPECT_EQ(infos[0].pcode, 4711);
  EXPECT_EQ(infos[0].oname, "kx_probe_sim");
}

// What this host's files said when a counter pack arrived.
struct HostReading {
  std::shared_ptr<baselib::lang::pack::CounterPack1> pack;
  std::chrono::steady_clock::time_point at;
  std::vector<double> cpu;  // the ten times of the "cpu" line of /proc/stat
  double mem_used_percent = 0;
  int64_t agent_rss = 0;
};

std::vector<double> CpuLine() {
  std::istringstream in(ReadFile("/proc/stat"));
  std::string name;
  in >> name;
  std::vector<double> v(10);
  for (double& x : v) in >> x;
  return v;
}

// The busy share of the time between two readings of the "cpu" line.
double BusyShare(const std::vector<double>& from, const std::vector<double>& to) {
  const auto busy = [](const std::vector<double>& c) {
    return c[0] + c[1] + c[2] + c[4] + c[5] + c[6] + c[7];
  };
  const double total = busy(to) + to[3] - busy(from) - from[3];
  return total <= 0 ? 0 : (busy(to) - busy(from)) * 100 / total;
}

// /proc/stat's "cpu" line read every few milliseconds while a test runs: the agent reads the file
// at a moment the test cannot see, somewhat before its pack arrives, and on a busy machine the busy
// share moves within that delay.
class CpuSampler {
 public:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::vector<double> cpu;
  };

  CpuSampler() : thread_([this] { Loop(); }) {}
  ~CpuSampler() {
    stop_ = true;
    thread_.join();
  }

  // The least and the most busy share of any window that starts in [from.at - lag, from.at] and
  // ends in [to.at - lag, to.at], the two given readings' own window among them.
  std::pair<double, double> BusyShareRange(const Sample& from, const Sample& to,
                                           std::chrono::milliseconds lag) const {
    double lo = BusyShare(from.cpu, to.cpu), hi = lo;
    std::lock_guard lock(mu_);
    for (const Sample& a : samples_) {
      if (a.at < from.at - lag || a.at > from.at) continue;
      for (const Sample& b : samples_) {
        if (b.at < to.at - lag || b.at > to.at) continue;
        const double share = BusyShare(a.cpu, b.cpu);
        lo = std::min(lo, share);
        hi = std::max(hi, share);
      }
    }
    return {lo, hi};
  }

 private:
  void Loop() {
    while (!stop_) {
      Sample s{std::chrono::steady_clock::now(), CpuLine()};
      {
        std::lock_guard lock(mu_);
        samples_.push_back(std::move(s));
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  mutable std::mutex mu_;
  std::vector<Sample> samples_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double MemUsedPercent() {
  std::istringstream in(ReadFile("/proc/meminfo"));
  std::map<std::string, double> kb;
  for (std::string key, unit; in >> key;) {
    double v = 0;
    in >> v;
    std::getline(in, unit);
    kb[key.substr(0, key.size() - 1)] = v;
  }
  const double used =
      kb["MemTotal"] - kb["MemFree"] - kb["Buffers"] - kb["Cached"] - kb["SReclaimable"];
  return used * 100 / kb["MemTotal"];
}

TEST_F(AgentBinaryTest, ForegroundSendsACounterPackEveryIntervalWithTheHostsFigures) {
  std::mutex mu;
  std::vector<HostReading> readings;  // guarded by mu
  // Set before the agent connects, which ThreadSanitizer cannot see through the socket.
  std::atomic<pid_t> agent_pid{0};
  const CpuSampler sampler;
  support::StandInOptions o = CollectorOptions();
  o.on_received = [&](const support::ReceivedFrame& f) {
    if (!f.pack || f.pack->GetPackType() != baselib::lang::pack::PACK_COUNTER_1) return;
    HostReading r;
    r.pack = std::static_pointer_cast<baselib::lang::pack::CounterPack1>(f.pack);
    r.at = std::chrono::steady_clock::now();
    r.cpu = CpuLine();
    r.mem_used_percent = MemUsedPercent();
    std::istringstream statm(ReadFile("/proc/" + std::to_string(agent_pid.load()) + "/statm"));
    int64_t size = 0, rss = 0;
    statm >> size >> rss;
    r.agent_rss = rss * ::sysconf(_SC_PAGESIZE);
    std::lock_guard lock(mu);
    readings.push_back(std::move(r));
  };
  support::StandInCollector collector(o);
  ASSERT_TRUE(collector.Start());
  // The agent measures itself as the application process, under a name no other process here has.
  const std::string name = "kxcnt" + std::to_string(::getpid());
  fs::create_symlink(KX_KORVEX_BINARY, dir_.Path() / name);
  WriteConf("accesskey=" + collector.AccessKey() + "\napp_process_name=" + name + "\n",
            collector.Port());
  Agent a(dir_, {}, Env(), home_, (dir_.Path() / name).string());
  agent_pid.store(a.Pid());
  ASSERT_TRUE(PollUntil(
      [&] {
        std::lock_guard lock(mu);
        return readings.size() >= 2;
      },
      30s))
      << a.Out() << Log() << Connections(collector);
  std::lock_guard lock(mu);
  for (size_t i = 1; i < readings.size(); i++) {
    SCOPED_TRACE(i);
    const HostReading& prev = readings[i - 1];
    const HostReading& r = readings[i];
    const auto& p = *r.pack;
    EXPECT_EQ(p.Pcode, 4711);
    EXPECT_EQ(p.Time % 5000, 0);
    EXPECT_EQ(p.Time - prev.pack->Time, 5000);
    EXPECT_EQ(p.Duration, 5);
    // Shares of the times since boot, as the host's own file gives them.
    double all = 0;
    for (double t : r.cpu) all += t;
    EXPECT_NEAR(p.CpuUsr, r.cpu[0] * 100 / all, 1);
    EXPECT_NEAR(p.CpuSys, r.cpu[2] * 100 / all, 1);
    // The busy share of the interval between the agent's two readings, each taken at most two
    // seconds before its pack arrived.
    const auto [lo, hi] = sampler.BusyShareRange({prev.at, prev.cpu}, {r.at, r.cpu}, 2s);
    EXPECT_GE(p.Cpu, lo - 1);
    EXPECT_LE(p.Cpu, hi + 1);
    EXPECT_NEAR(p.Mem, r.mem_used_percent, 3);  // whole percents, on a machine that moves
    EXPECT_GT(p.HeapTot, 0);
    EXPECT_NEAR(static_cast<double>(p.HeapUse), static_cast<double>(r.agent_rss),
                0.25 * static_cast<double>(r.agent_rss));
    EXPECT_GE(p.CpuCores, 1);
  }
}

// The key stays in the file: every later start ends too, and its log says which key ends it.
TEST_F(AgentBinaryTest, ShutdownAlreadySetEndsAtTheFirstCheckNamingTheKey) {
  WriteConf("shutdown=true\n");
  Agent a = Run({});
  EXPECT_EQ(a.Wait(5s), 0);
  const std::string log = Log();
  EXPECT_THAT(log, ::testing::HasSubstr("[KX631-01] The configuration sets shutdown=true (" +
                                        (home_ / "korvex.conf").string() + " or the environment)"))
      << a.Out();
  EXPECT_THAT(log, ::testing::HasSubstr("[KX631] Agent Shutdown"));
}

// What the start says before the log file opens (a missing configuration file, values out of
// range) is in that file too: a supervisor may drop the agent's output.
TEST_F(AgentBinaryTest, StartUpLinesReachTheLogFile) {
  struct Case {
    const char* name;
    std::string conf;  // empty: no file
    std::string line;
  } cases[] = {
      {"no file", "", "[KX212] Not found config file, and not exists accesskey, path"},
      {"values out of range", "counter_timeout=99999\n",
       "[KX215-02] Config values out of range, the default, the current value or the nearest "
       "bound is used: counter_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (!c.conf.empty()) WriteConf(c.conf);
    // shutdown=true ends the run once the services have started.
    Agent a = Run({}, {"shutdown=true", "cloud_metadata_address=127.0.0.1:" +
                                            std::to_string(support::ClosedPort())});
    EXPECT_EQ(a.Wait(10s), 0);
    EXPECT_THAT(Log(), ::testing::HasSubstr(c.line)) << a.Out();
  }
}

TEST_F(AgentBinaryTest, VanishedParentEndsTheAgentWithStatusOne) {
  WriteConf("exit_with_parent_process_enabled=true\n");
  // Beyond any pid_max: the parent is gone at the first check.
  Agent a = Run({"-t", "3"}, {"PYTHON_PARENT_APP_PID=2147483647"});
  EXPECT_EQ(a.Wait(5s), 1);
  const std::string out = a.Out() + Log();
  EXPECT_THAT(out, ::testing::HasSubstr("[Boot055] ExitWithParentProcessEnabled=true"));
  EXPECT_THAT(out, ::testing::HasSubstr("[BootWithPythonNodeJS003] END PROCESS"));
}

TEST_F(AgentBinaryTest, DaemonHoldsItsPidFileRefusesASecondStartAndEndsOnSigterm) {
  WriteConf("pidlock_enabled=true\n");
  // The usual set-up: a relative PID file, started from the home.
  Agent starter = Run({"-d", "1"}, {"KORVEX_PID_FILE=korvex.pid"});
  ASSERT_EQ(starter.Wait(5s), 0) << starter.Err();
  const pid_t pid = DaemonPid(home_ / "korvex.pid");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ReadFile(home_ / "korvex.pid"), std::to_string(pid));
  EXPECT_TRUE(
      PollUntil([&] { return Log().find("[KX001-01] Start agent") != std::string::npos; }, 5s));
  EXPECT_EQ(Log().find("[KX108]"), std::string::npos) << "its own lock is not refused";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), home_);

  Agent second = Run({"-d", "1"}, {"KORVEX_PID_FILE=korvex.pid"});
  EXPECT_EQ(second.Wait(5s), 1);
  EXPECT_THAT(second.Err(), ::testing::HasSubstr("locked"));
  EXPECT_EQ(ReadFile(home_ / "korvex.pid"), std::to_string(pid)) << "the running id is kept";

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitDaemon(pid, 5s), 0);
  EXPECT_FALSE(fs::exists(home_ / "korvex.pid"));
}

// The GPU poller's nvidia-smi runs in a process group of its own, which no signal to the agent
// reaches: it ends with the agent all the same, however the agent ends, and at the agent's stop
// so does every process of its group, what a wrapper around the real tool started among them.
// After SIGKILL only the tool itself ends.
TEST_F(AgentBinaryTest, NvidiaSmiEndsWithTheAgent) {
  // A stand-in that tells its process id, starts a child that tells its own, and reports nothing
  // until it is killed.
  const fs::path tool_pid = dir_.Path() / "nvidia-smi.pid";
  const fs::path child_pid = dir_.Path() / "child.pid";
  const fs::path bin = dir_.Path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "nvidia-smi")
      << "#!/bin/sh\necho $$ > '" << tool_pid.string() << "'\nsleep 1000 &\necho $! > '"
      << child_pid.string() << "'\nexec sleep 1000\n";
  fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
  const std::string path = "PATH=" + bin.string() + ":/usr/bin:/bin";
  // The boot waits for the collector's session before it starts the poller.
  support::StandInOptions o = CollectorOptions();
  o.keep_received = false;
  support::StandInCollector collector(o);
  ASSERT_TRUE(collector.Start());
  struct Case {
    const char* name;
    bool daemon;
    int signal;
    int status;  // -1: ended by the signal
  };
  const Case cases[] = {
      {"foreground, SIGTERM", false, SIGTERM, 0},
      {"foreground, SIGKILL", false, SIGKILL, -1},
      {"daemon, SIGTERM", true, SIGTERM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tool_pid);
    fs::remove(child_pid);
    fs::remove(home_ / "korvex.pid");
    WriteConf("accesskey=" + collector.AccessKey() + "\nnvidiasmi_enabled=true\n",
              collector.Port());
    std::optional<Agent> foreground;
    const pid_t agent = Start(c.daemon, foreground, {path});
    ASSERT_GT(agent, 0);
    pid_t tool = 0, child = 0;
    ASSERT_TRUE(PollUntil(
        [&] {
          tool = support::PidFromFile(tool_pid);
          return (child = support::PidFromFile(child_pid)) > 0;
        },
        20s))
        << Log();
    ASSERT_EQ(::kill(agent, c.signal), 0);
    if (c.daemon) {
      EXPECT_EQ(WaitDaemon(agent, 10s), c.status);
    } else {
      EXPECT_EQ(foreground->Wait(10s), c.status);
    }
    EXPECT_TRUE(PollUntil([&] { return support::ProcessEnded(tool); }, 10s));
    const bool stopped = c.signal != SIGKILL;
    if (stopped) {
      EXPECT_TRUE(PollUntil([&] { return support::ProcessEnded(child); }, 10s));
    }
    // This process adopts what the agent leaves: ended here if need be, and reaped.
    for (const pid_t p : {tool, child}) {
      if (!support::ProcessEnded(p)) (void)::kill(p, SIGKILL);
      (void)::waitpid(p, nullptr, 0);
    }
    if (stopped) {
      // The tool led its group: none of it is left.
      EXPECT_EQ(::kill(-tool, 0), -1);
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

// As the first process of a container (pid 1 of a PID namespace), whose default SIGTERM the kernel
// drops, the agent stops on SIGTERM as anywhere else.
TEST_F(AgentBinaryTest, AsTheFirstProcessOfAContainerTheAgentStopsOnSigterm) {
  const std::string unshare = "/usr/bin/unshare";
  // The agent is unshare's child; unshare ends it if the test ends first, and ends with its status.
  const std::vector<std::string> in_namespace = {"--pid", "--fork", "--mount-proc", "--kill-child"};
  {
    std::vector<std::string> args = in_namespace;
    args.push_back("/bin/true");
    Agent probe(dir_, args, Env(), home_, unshare);
    if (::geteuid() != 0 || probe.Wait(10s) != 0) {
      GTEST_SKIP() << "no PID namespace here (it needs root and unshare): " << probe.Err();
    }
  }
  support::StandInOptions o = CollectorOptions();
  support::StandInCollector collector(o);
  ASSERT_TRUE(collector.Start());
  WriteConf("accesskey=" + collector.AccessKey() + "\n", collector.Port());
  std::vector<std::string> args = in_namespace;
  args.push_back(KX_KORVEX_BINARY);
  Agent a(dir_, args, Env(), home_, unshare);
  pid_t agent = 0;
  const std::string children =
      "/proc/" + std::to_string(a.Pid()) + "/task/" + std::to_string(a.Pid()) + "/children";
  ASSERT_TRUE(PollUntil(
      [&] {
        std::ifstream(children) >> agent;
        return agent > 0;
      },
      10s));
  // NSpid: its id here, then in its own namespace.
  EXPECT_THAT(ReadFile("/proc/" + std::to_string(agent) + "/status"),
              ::testing::ContainsRegex("NSpid:\t[0-9]+\t1\n"));
  ASSERT_NO_FATAL_FAILURE(WaitUntilServing(a, collector));
  ASSERT_EQ(::kill(agent, SIGTERM), 0);
  EXPECT_EQ(a.Wait(30s), 0);
  const std::string log = Log();
  EXPECT_THAT(log, ::testing::HasSubstr("[KX631-02] Stop on SIGTERM"));
  EXPECT_EQ(LeftUnsent(), 0u) << log;
  EXPECT_THAT(a.Out() + log, ::testing::HasSubstr("[KX631] Agent Shutdown"));
}

TEST_F(AgentBinaryTest, DaemonEndsWhenThePidLockIsHeldElsewhere) {
  WriteConf("pidlock_enabled=true\n");
  // An absolute PID file name: the lock file is that name placed below the home.
  const fs::path pid_file = dir_.Path() / "run" / "korvex.pid";
  fs::create_directories(pid_file.parent_path());
  const fs::path lock_file = home_ / pid_file.relative_path();
  fs::create_directories(lock_file.parent_path());
  const int held = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  Agent starter = Run({"-d", "1"}, {"KORVEX_PID_FILE=" + pid_file.string()});
  ASSERT_EQ(starter.Wait(5s), 0) << starter.Err();
  // The child may be gone before its id could be read; it is this process's only child now.
  EXPECT_EQ(WaitDaemon(-1, 5s), 0);
  EXPECT_THAT(Log(), ::testing::HasSubstr("[KX108] Error:cannot lock ")) << home_;
  EXPECT_FALSE(fs::exists(pid_file)) << "released on the way out";
  ::close(held);
}

// The PID file and the PID lock file are opened only as regular files, never through a link:
// the daemon would otherwise truncate and write whatever the link names.
TEST_F(AgentBinaryTest, PidFilesThatAreNotRegularFilesAreRefused) {
  WriteConf("pidlock_enabled=true\n");
  const fs::path target = dir_.Path() / "precious";
  const fs::path absent = dir_.Path() / "created-through-link";
  const fs::path lock_link = home_ / dir_.Path().relative_path() / "lock" / "korvex.pid";
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the KORVEX_PID_FILE value
    int status;                      // of the starter
    const char* said;                // on its standard error, or in the child's log
  } cases[] = {
      {"link to a file",
       [&] {
         fs::create_symlink(target, home_ / "link.pid");
         return fs::path("link.pid");
       },
       1, "link.pid"},
      {"FIFO",
       [&] {
         EXPECT_EQ(::mkfifo((home_ / "fifo.pid").c_str(), 0600), 0);
         return fs::path("fifo.pid");
       },
       1, "fifo.pid is not a regular file"},
      {"lock file a link to a missing file",
       [&] {
         fs::create_directories(lock_link.parent_path());
         fs::create_symlink(absent, lock_link);
         return dir_.Path() / "lock" / "korvex.pid";
       },
       0, "[KX108] Error:open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target) << "keep me";
    const fs::path pid_file = c.make();
    fs::create_directories(dir_.Path() / "lock");
    Agent starter = Run({"-d", "1"}, {"KORVEX_PID_FILE=" + pid_file.string()});
    ASSERT_EQ(starter.Wait(5s), c.status) << starter.Err();
    if (c.status == 0) {
      EXPECT_EQ(WaitDaemon(-1, 5s), 0);
      EXPECT_THAT(Log(), ::testing::HasSubstr(c.said));
    } else {
      EXPECT_THAT(starter.Err(), ::testing::HasSubstr(c.said));
    }
    EXPECT_EQ(ReadFile(target), "keep me");
    EXPECT_FALSE(fs::exists(absent));
  }
}

// A configuration file that does not load as a whole still starts the agent: a value whose
// references do not expand costs only its key (here shutdown=true still ends the run), a FIFO is
// refused with a line instead of blocking the boot.
TEST_F(AgentBinaryTest, BadConfigurationFileNeverStopsTheStart) {
  std::string doubling = "zz0=ab\n";
  for (int i = 1; i < 48; ++i) {
    doubling += "zz" + std::to_string(i) + "=${zz" + std::to_string(i - 1) + "}${zz" +
                std::to_string(i - 1) + "}\n";
  }
  struct Case {
    const char* name;
    std::string conf;  // empty: korvex.conf is a FIFO
    const char* said;
  } cases[] = {
      {"unterminated reference", "zz=${\nshutdown=true\n", "zz (malformed expression)"},
      {"self reference", "zz=${zz}\nshutdown=true\n", "zz (circular reference)"},
      {"doubling chain", doubling + "shutdown=true\n", "zz16 (expanded value too large)"},
      {"FIFO", "", "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    std::vector<std::string> env;
    if (c.conf.empty()) {
      ASSERT_EQ(::mkfifo((home_ / "korvex.conf").c_str(), 0600), 0);
      env.push_back("shutdown=true");  // the environment alone then ends the run
    } else {
      WriteConf(c.conf);
    }
    Agent a = Run({}, env);
    EXPECT_EQ(a.Wait(10s), 0);
    const std::string out = a.Out() + Log();
    EXPECT_THAT(out, ::testing::HasSubstr(c.said));
    EXPECT_THAT(out, ::testing::HasSubstr("[KX631] Agent Shutdown"));
  }
}

// A kill during a configuration write leaves a temporary copy of the whole file; the next start
// removes the agent's own leftovers of processes that no longer run, and nothing else.
TEST_F(AgentBinaryTest, StartRemovesStaleTemporaryFiles) {
  WriteConf("shutdown=true\n");
  const std::string self = std::to_string(::getpid());
  // 2147483647 is beyond any pid_max: that writer is gone.
  const std::vector<std::pair<std::string, bool>> files = {
      {".korvex.conf.korvex-tmp-2147483647-17", false},
      {".korvex.conf.korvex-tmp-" + self + "-5", true},
      {"temp-12.tmp", true},
  };
  for (const auto& [name, kept] : files) std::ofstream(home_ / name) << "accesskey=x\n";
  Agent a = Run({});
  EXPECT_EQ(a.Wait(5s), 0);
  for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(home_ / name), kept) << name;
}

// A realistic request as a probe sends it: start, SQL on a connection whose text carries a
// password, its result set, an HTTP call and the end.
std::vector<uint8_t> Request(int64_t txid, int64_t time, const std::string& uri) {
  namespace udp = baselib::lang::pack::udp;
  const auto head = [&](udp::AbstractPack& p, int64_t at, int32_t elapsed) {
    p.Txid = txid;
    p.Time = time + at;
    p.Elapsed = elapsed;
    p.Pid = 4242;
    p.ThreadId = 17;
  };
  udp::UdpTxStartPack start;
  head(start, 0, 0);
  start.Host = "shop.example";
  start.Uri = uri;
  start.HttpMethod = "POST";
  start.Ipaddr = "10.0.0.7";
  udp::UdpTxSqlPack sql;
  head(sql, 10, 30);
  sql.Dbc = "mysql://app:s3cr3tpw@db:3306/shop";
  sql.Sql = "select id, price from item where cart = 42";
  udp::UdpTxResultSetPack rs;
  head(rs, 45, 5);
  rs.Dbc = sql.Dbc;
  rs.Sql = sql.Sql;
  rs.Fetch = 3;
  udp::UdpTxHttpcPack httpc;
  head(httpc, 60, 40);
  httpc.Url = "http://pay.internal:8080/authorize";
  udp::UdpTxEndPack end;
  head(end, 250, 250);
  end.Host = start.Host;
  end.Uri = start.Uri;
  end.Status = 200;
  baselib::io::DataOutputX out;
  for (udp::UdpPack* p : std::initializer_list<udp::UdpPack*>{&start, &sql, &rs, &httpc, &end}) {
    udp::WriteFrame(out, *p);
  }
  return out.TakeByteArray();
}

// The frames of a request, each its own datagram.
std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& d) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 0; off + 9 <= d.size();) {
    const size_t len = (size_t{d[off + 5]} << 24) | (size_t{d[off + 6]} << 16) |
                       (size_t{d[off + 7]} << 8) | d[off + 8];
    out.emplace_back(d.begin() + static_cast<ptrdiff_t>(off),
                     d.begin() + static_cast<ptrdiff_t>(off + 9 + len));
    off += 9 + len;
  }
  return out;
}

class AgentIntakeTest : public AgentBinaryTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Unix() const { return GetParam(); }
};

TEST_P(AgentIntakeTest, RequestsBecomeProfilesAndAnyBytesLeaveTheAgentServing) {
  namespace pack = baselib::lang::pack;
  namespace step = baselib::lang::step;
  // The collector's clock, which the agent follows, starts a minute before the end of a statistics
  // period (5 minutes of the epoch) and jumps past it once the requests are in. It starts within
  // the hour of the agent's own clock: at a new hour the agent sends every text once more, which
  // the check of texts below would take for a text sent twice. Near an hour's end the test waits
  // for the next one.
  const auto wall = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  constexpr int64_t kHour = 3600000;
  ASSERT_TRUE(PollUntil([&] { return wall() % kHour < kHour - 120000; }, 150s));
  // The first period end a minute or more ahead, an hour's end at the latest.
  const int64_t period_end = (wall() + 60000 + 299999) / 300000 * 300000;
  std::atomic<int64_t> shift{period_end - 60000 - wall()};
  support::StandInOptions o = CollectorOptions();
  o.clock = [&] { return wall() + shift.load(); };
  support::StandInCollector collector(o);
  ASSERT_TRUE(collector.Start());
  WriteConf("accesskey=" + collector.AccessKey() + "\ntime_sync_interval_ms=100\n" +
                (Unix() ? "unix_socket_enabled=true\nunix_socket=app.sock\n" : ""),
            collector.Port());
  Agent a = Run({});
  ASSERT_TRUE(PollUntil(
      [&] {
        return Log().find(Unix() ? "Net UNIX: Listener" : "Net UDP: Listener") != std::string::npos;
      },
      20s))
      << a.Out() << Log();
  support::ProbeSimulator sim;
  ASSERT_TRUE(Unix() ? sim.ConnectUnix((home_ / "app.sock").string()) : sim.ConnectUdp(udp_port_));

  // Malformed datagrams of every kind first.
  const std::vector<uint8_t> good = Request(1, 1765584000000, "/malformed");
  std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(good.begin(), good.begin() + 16),
      std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2)),
  };
  for (const uint32_t len : {0x7fffffffu, 0xffffffffu, 5000u}) {
    std::vector<uint8_t> d = good;
    for (int i = 0; i < 4; i++) d[5 + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    bad.push_back(d);
  }
  for (const uint8_t type : {0, 3, 30, 39, 40, 41, 42, 99, 230, 244}) {
    std::vector<uint8_t> d = good;
    d[0] = type;
    bad.push_back(d);
  }
  std::mt19937_64 rng(24);
  for (int i = 0; i < 200; i++) {
    std::vector<uint8_t> d(rng() % 600);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    if (i % 2 == 0 && d.size() > 9) d[0] = static_cast<uint8_t>(rng() % 20);
    bad.push_back(d);
  }
  for (const auto& d : bad) ASSERT_TRUE(sim.Send(d));

  // Then good requests: one whole, the same again (fast and alike: counted, not profiled), and
  // one whose steps and end overtake its start.
  ASSERT_TRUE(sim.Send(Request(1001, 1765584001000, "/cart/checkout")));
  ASSERT_TRUE(sim.Send(Request(1003, 1765584001500, "/cart/checkout")));
  auto late = Frames(Request(1002, 1765584002000, "/cart/late"));
  std::rotate(late.begin(), late.begin() + 1, late.end());
  for (const auto& d : late) ASSERT_TRUE(sim.Send(d));

  // The profiles, and the texts they name, which the text dictionary sends on its own time.
  std::map<int64_t, std::shared_ptr<pack::ProfilePack>> profiles;
  std::map<std::pair<uint8_t, int32_t>, std::vector<std::string>> texts;
  const auto has_text = [&](uint8_t div, int32_t hash) { return texts.count({div, hash}) > 0; };
  ASSERT_TRUE(collector.WaitFor(
      [&](const std::vector<support::ReceivedFrame>& frames) {
        profiles.clear();
        texts.clear();
        for (const auto& f : frames) {
          if (f.in_zip && f.pack && f.pack->GetPackType() == pack::PACK_PROFILE) {
            auto p = std::static_pointer_cast<pack::ProfilePack>(f.pack);
            profiles[p->Transaction.Txid] = p;
          } else if (auto t = std::dynamic_pointer_cast<pack::TextPack>(f.pack)) {
            for (const auto& r : t->records) texts[{r.Div, r.Hash}].push_back(r.Text);
          }
        }
        for (const int64_t txid : {1001, 1002}) {
          if (!profiles.count(txid) ||
              !has_text(pack::TEXT_SERVICE, profiles[txid]->Transaction.Service)) {
            return false;
          }
        }
        return std::any_of(texts.begin(), texts.end(),
                           [](const auto& t) { return t.first.first == pack::TEXT_DB_URL; });
      },
      20s))
      << profiles.size() << " profiles, " << texts.size() << " texts";
  EXPECT_EQ(profiles.count(1003), 0u);
  EXPECT_EQ(a.Wait(0ms), std::nullopt);  // still running

  for (const auto& [txid, uri] : {std::pair{1001, "/cart/checkout"}, {1002, "/cart/late"}}) {
    SCOPED_TRACE(txid);
    const auto& tx = profiles[txid]->Transaction;
    const std::vector<std::string> service = texts[{pack::TEXT_SERVICE, tx.Service}];
    EXPECT_EQ(service, std::vector<std::string>{uri});
    EXPECT_EQ(tx.Elapsed, 250);
    EXPECT_EQ(tx.SqlCount, 1);
    EXPECT_EQ(tx.SqlTime, 30);
    EXPECT_EQ(tx.HttpcCount, 1);
    EXPECT_EQ(tx.HttpcTime, 40);
    baselib::io::DataInputX in(profiles[txid]->Steps);
    std::vector<int> kinds;
    while (in.Available() > 0) {
      auto st = step::steptest::ForCode(in.ReadByte());
      ASSERT_NE(st, nullptr);
      st->Read(in);
      kinds.push_back(st->GetStepType());
    }
    EXPECT_EQ(kinds,
              (std::vector<int>{step::STEP_SQL_X, step::STEP_RESULTSET, step::STEP_HTTPCALL_X}));
  }
  // Each text once; the connection text without its password.
  std::vector<std::string> db_urls;
  for (const auto& [key, values] : texts) {
    EXPECT_EQ(values.size(), 1u) << int{key.first} << " " << values.front();
    if (key.first == pack::TEXT_DB_URL) db_urls.push_back(values.front());
  }
  ASSERT_FALSE(db_urls.empty());
  for (const std::string& u : db_urls) EXPECT_EQ(u.find("s3cr3tpw"), std::string::npos) << u;
  EXPECT_TRUE(std::any_of(db_urls.begin(), db_urls.end(), [](const std::string& u) {
    return u.find("db:3306/shop") != std::string::npos;
  }));

  // Every request must be processed before the period ends, or it falls into the next period's
  // statistics while the meters have counted it: the profiles do not show the unprofiled one or
  // what the malformed datagrams completed. Once the meters hold the three known requests, one
  // more counter pack (every 5 s) is waited for, by when the rest is counted too.
  ASSERT_TRUE(collector.WaitFor(
      [&](const std::vector<support::ReceivedFrame>& frames) {
        int64_t counted = 0;
        for (const auto& f : frames) {
          if (auto c = std::dynamic_pointer_cast<pack::CounterPack1>(f.pack)) {
            if (counted >= 3) return true;
            counted += c->ServiceCount;
          }
        }
        return false;
      },
      20s));

  // Past the period's end the statistics arrive: the checkout service counted twice though
  // profiled once. The counter packs, every 5 s, carry the meters' figures of the same
  // transactions (those of the checkout and late services, and one the malformed datagrams
  // happened to complete).
  // The timer rests 30 s after each send, and the first time sync may have moved the agent's
  // clock into a new period and so started one such rest: the wait covers it. When that sync came
  // after some requests were counted, they arrive in an earlier statistics pack than the rest, so
  // the wait lasts until the late service has its row too.
  shift += 61000;
  const int32_t checkout = profiles[1001]->Transaction.Service;
  const int32_t late_service = profiles[1002]->Transaction.Service;
  bool late_counted = false;
  pack::TransactionRec stat, all;
  pack::CounterPack1 sum;
  ASSERT_TRUE(collector.WaitFor(
      [&](const std::vector<support::ReceivedFrame>& frames) {
        stat = pack::TransactionRec();
        all = pack::TransactionRec();
        sum = {};
        late_counted = false;
        for (const auto& f : frames) {
          if (auto st = std::dynamic_pointer_cast<pack::StatTransactionPack1>(f.pack)) {
            for (const auto& r : st->GetRecords()) {
              all.MergeForStat(*r);
              if (r->Hash == checkout) stat.MergeForStat(*r);
              late_counted = late_counted || r->Hash == late_service;
            }
          } else if (auto c = std::dynamic_pointer_cast<pack::CounterPack1>(f.pack)) {
            sum.ServiceCount += c->ServiceCount;
            sum.ServiceTime += c->ServiceTime;
            sum.ApdexSatisfied += c->ApdexSatisfied;
            sum.SqlCount += c->SqlCount;
            sum.SqlTime += c->SqlTime;
            sum.HttpcCount += c->HttpcCount;
            sum.HttpcTime += c->HttpcTime;
          }
        }
        return stat.Count >= 2 && late_counted && all.Count >= 3 && sum.ServiceCount >= all.Count &&
               sum.SqlCount >= all.SqlCount && sum.HttpcCount >= all.HttpcCount;
      },
      45s))
      << "statistics count " << stat.Count << " of " << all.Count << ", counter count "
      << sum.ServiceCount;
  EXPECT_EQ(stat.Count, 2);
  EXPECT_EQ(stat.Error, 0);
  EXPECT_EQ(stat.TimeSum, 500);
  EXPECT_EQ(stat.TimeMax, 250);
  EXPECT_EQ(stat.SqlCount, 2);
  EXPECT_EQ(stat.SqlTime, 60);
  EXPECT_EQ(stat.HttpcCount, 2);
  EXPECT_EQ(stat.HttpcTime, 80);
  EXPECT_EQ(sum.ServiceCount, all.Count);
  EXPECT_EQ(sum.ServiceTime, all.TimeSum);
  EXPECT_EQ(sum.ApdexSatisfied, all.Count);  // 250 ms each
  EXPECT_EQ(sum.SqlCount, all.SqlCount);
  EXPECT_EQ(sum.SqlTime, all.SqlTime);
  EXPECT_EQ(sum.HttpcCount, all.HttpcCount);
  EXPECT_EQ(sum.HttpcTime, all.HttpcTime);
}

INSTANTIATE_TEST_SUITE_P(Sockets, AgentIntakeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unix" : "Udp"; });

// The statistics answer (command 35), or null when none came.
std::shared_ptr<baselib::lang::value::MapValue> AgentStat(support::StandInCollector& collector) {
  baselib::lang::pack::ParamPack ask;
  ask.Id = 35;  // AGENT_STAT
  const auto answer = collector.Ask(ask, 2, 5s);
  return answer == nullptr
             ? nullptr
             : std::dynamic_pointer_cast<baselib::lang::value::MapValue>(answer->Get("stat"));
}

// The profiles a stand-in collector receives, counted by transaction id as they arrive; the
// collector keeps no frame.
class Profiles {
 public:
  void CountOn(support::StandInOptions& o) {
    o.keep_received = false;
    o.on_received = [this](const support::ReceivedFrame& f) {
      namespace pack = baselib::lang::pack;
      if (f.pack_type != pack::PACK_PROFILE || f.pack == nullptr) return;
      std::lock_guard lock(mu_);
      times_[static_cast<const pack::ProfilePack&>(*f.pack).Transaction.Txid]++;
      last_ = std::chrono::steady_clock::now();
    };
  }
  /// The transactions that arrived.
  int64_t Size() const {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(times_.size());
  }
  /// How often each arrived.
  std::map<int64_t, int> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  /// Whether none has arrived for `d`, counted from the last or from now, if later.
  bool QuietFor(std::chrono::steady_clock::duration d) const {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::now() - last_ > d;
  }
  void RestartQuiet() {
    std::lock_guard lock(mu_);
    last_ = std::chrono::steady_clock::now();
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, int> times_;                                                   // guarded by mu_
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();  // mu_
};

// A burst into a small application socket and a profile queue of one: the datagrams the kernel
// dropped and the transactions the queue dropped show in the statistics answer (command 35) and,
// summed with the other drops, in the counter pack's PackDropped.
TEST_F(AgentBinaryTest, DropsOfAFloodShowInTheStatisticsAnswerAndTheCounterPack) {
  namespace pack = baselib::lang::pack;
  support::StandInOptions o = CollectorOptions();
  support::StandInCollector collector(o);
  ASSERT_TRUE(collector.Start());
  WriteConf(
      "accesskey=" + collector.AccessKey() + "\nnet_udp_read_bytes=4096\nqueue_profile_size=1\n",
      collector.Port());
  Agent a = Run({});
  ASSERT_NO_FATAL_FAILURE(WaitUntilServing(a, collector));
  support::ProbeSimulator sim;
  ASSERT_TRUE(sim.ConnectUdp(udp_port_));
  for (int64_t i = 1; i <= 20000; i++)
    ASSERT_TRUE(sim.Send(Request(i, 1765584000000 + i, "/flood")));

  std::shared_ptr<baselib::lang::value::MapValue> stat;
  ASSERT_TRUE(PollUntil(
      [&] {
        stat = AgentStat(collector);
        return stat != nullptr && stat->GetLong("datagramDropped") > 0 &&
               stat->GetLong("profileDropped") > 0;
      },
      30s))
      << (stat ? "" : "no statistics answer");
  const int64_t seen = stat->GetLong("datagramDropped") + stat->GetLong("profileDropped");
  ASSERT_TRUE(collector.WaitFor(
      [&](const std::vector<support::ReceivedFrame>& frames) {
        for (const auto& f : frames) {
          auto c = std::dynamic_pointer_cast<pack::CounterPack1>(f.pack);
          if (c != nullptr && c->PackDropped >= seen) return true;
        }
        return false;
      },
      20s));
  EXPECT_THAT(Log(), ::testing::HasSubstr("[KX624] Datagrams dropped by the kernel"));
  EXPECT_THAT(Log(), ::testing::HasSubstr("[KX550-01] Profile Queue overflowed, dropped="));
}

// Transactions sent all at once, then nothing more: the kernel drops most at the full socket
// buffer, and they are counted once the socket goes quiet, with no later datagram to carry the
// kernel's count. Within the cool-down of their line (KX624), the statistics answer's
// datagramDropped and the profiles delivered make up every transaction sent, exactly, and the stop
// finds nothing more to count.
TEST_F(AgentBinaryTest, ABurstThatOverflowsTheSocketIsCountedOnceItGoesQuiet) {
  constexpr int64_t kSent = 20000;
  constexpr auto kCoolDown = 10s;
  constexpr auto kSlack = 10s;  // a busy machine's
  support::StandInOptions o = CollectorOptions();
  Profiles delivered;
  delivered.CountOn(o);
  support::StandInCollector collector(o);
  ASSERT_TRUE(collector.Start());
  // A socket buffer the burst overflows; every transaction profiled, and room for all of them
  // on the way.
  WriteConf("accesskey=" + collector.AccessKey() +
                "\nnet_udp_read_bytes=4096\nprofile_basetime=0\nqueue_profile_size=1048576\n"
                "net_send_queue2_size=1048576\nprofile_zip_enabled=false\n",
            collector.Port());
  Agent a = Run({});
  ASSERT_NO_FATAL_FAILURE(WaitUntilServing(a, collector));
  support::ProbeSimulator sim;
  ASSERT_TRUE(sim.ConnectUdp(udp_port_));
  for (int64_t i = 1; i <= kSent; i++) {
    ASSERT_TRUE(sim.Send(Request(i, 1765584000000 + i, "/burst")));
  }

  std::shared_ptr<baselib::lang::value::MapValue> stat;
  const auto whole = [&] {
    stat = AgentStat(collector);
    return stat != nullptr && delivered.Size() + stat->GetLong("datagramDropped") >= kSent;
  };
  ASSERT_TRUE(PollUntil(whole, kCoolDown + kSlack))
      << (stat ? stat->GetLong("datagramDropped") : -1) << " dropped, " << delivered.Size()
      << " delivered";
  const int64_t dropped = stat->GetLong("datagramDropped");
  EXPECT_EQ(delivered.Size() + dropped, kSent);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(stat->GetLong("profileDropped"), 0);
  EXPECT_EQ(stat->GetLong("sendRefused"), 0);
  EXPECT_THAT(Log(), ::testing::HasSubstr("[KX624] Datagrams dropped by the kernel, socket "
                                          "buffer full: "));

  ASSERT_EQ(::kill(a.Pid(), SIGTERM), 0);
  EXPECT_EQ(a.Wait(20s), 0);
  const std::string log = Log();
  EXPECT_THAT(log, ::testing::HasSubstr(",datagrams=0\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("[KX10904-02] Stop, dropped since the start: "
                                        "transactions=0,datagrams=" +
                                        std::to_string(dropped) + ","));
}

// A stop (SIGTERM) while OTLP clients send requests faster than the workers convert them: the
// receiver answers what comes UNAVAILABLE, the workers hand on what they hold within the stop's
// bound, and what is left is counted in the stop's line. Every record answered OK reaches the
// collector or is counted, exactly once: a log record as itself, each of whose bodies names the
// request it came in, which was answered OK; a span (each a trace's root) as the profile of its
// transaction, all of which are profiled and kept until the stop.
TEST_F(AgentBinaryTest, AStopThroughAnOtlpFloodDeliversOrCountsEveryRecordAnsweredOk) {
  namespace logs = opentelemetry::proto::collector::logs::v1;
  namespace traces = opentelemetry::proto::collector::trace::v1;
  struct Case {
    const char* name;
    const char* conf;     // beside the receiver's own keys
    const char* counted;  // the stop line's count of what it carried
    int records;          // a request's
  };
  const Case cases[] = {
      {"log records", "otel_log_server_enabled=true\n", "otlp records", 8000},
      {"spans", "profile_basetime=0\nqueue_profile_size=1048576\n", "transactions", 2000},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool spans = std::string_view(c.counted) == "transactions";
    std::mutex mu;
    std::map<std::string, int> received;           // guarded by mu: each record, how often
    auto last = std::chrono::steady_clock::now();  // guarded by mu: the last arrival
    support::StandInOptions o = CollectorOptions();
    o.keep_received = false;
    o.on_received = [&](const support::ReceivedFrame& f) {
      std::string key;
      if (auto l = std::dynamic_pointer_cast<baselib::lang::pack::LogSinkPack>(f.pack);
          l != nullptr && l->Category == "otel_log") {
        key = l->Content;
      } else if (auto p = std::dynamic_pointer_cast<baselib::lang::pack::ProfilePack>(f.pack)) {
        key = std::to_string(p->Transaction.Txid);
      } else {
        return;
      }
      std::lock_guard lock(mu);
      received[key]++;
      last = std::chrono::steady_clock::now();
    };
    support::StandInCollector collector(o);
    ASSERT_TRUE(collector.Start());
    const uint16_t port = support::FreeTcpPort();
    // Room in the send queues for all the flood makes, should the session lag behind.
    WriteConf("accesskey=" + collector.AccessKey() + "\notel_grpc_server_enabled=true\n" + c.conf +
                  "otel_grpc_server_port=" + std::to_string(port) +
                  "\nnet_send_queue1_size=65536\nnet_send_queue2_size=65536\n",
              collector.Port());
    Agent a = Run({"-t", "10"});
    ASSERT_TRUE(collector.WaitForConnections(
        [](const std::vector<support::ConnectionInfo>& cs) {
          return !cs.empty() && cs.back().answered;
        },
        20s));
    // Requests of many short records, which the receiver takes faster than the workers convert
    // them; each record names its client and request.
    constexpr int kClients = 8;
    std::atomic<bool> done{false};
    std::atomic<int64_t> answeredOk{0};
    std::set<std::string> okRequests;  // guarded by mu
    const auto export_request = [&](int client, int seq,
                                    const std::shared_ptr<grpc::Channel>& channel) {
      const std::string id = std::to_string(client) + "-" + std::to_string(seq);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 30s);
      if (spans) {
        traces::ExportTraceServiceRequest r;
        auto* ss = r.add_resource_spans()->add_scope_spans();
        for (int i = 0; i < c.records; i++) {
          auto* sp = ss->add_spans();
          // 16 bytes, each trace its own.
          const uint32_t words[4] = {static_cast<uint32_t>(client), static_cast<uint32_t>(seq),
                                     static_cast<uint32_t>(i), 1};
          std::string trace_id(sizeof words, '\0');
          std::memcpy(trace_id.data(), words, sizeof words);
          sp->set_trace_id(trace_id);
          sp->set_span_id("12345678");
          sp->set_name("GET /flood");
          sp->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
          sp->set_start_time_unix_nano(1'700'000'000'000'000'000);
          sp->set_end_time_unix_nano(1'700'000'000'005'000'000);  // 5 ms: worth a profile
        }
        traces::ExportTraceServiceResponse resp;
        return traces::TraceService::NewStub(channel)->Export(&ctx, r, &resp).ok();
      }
      logs::ExportLogsServiceRequest r;
      auto* sl = r.add_resource_logs()->add_scope_logs();
      for (int i = 0; i < c.records; i++) {
        sl->add_log_records()->mutable_body()->set_string_value(id + "-" + std::to_string(i));
      }
      logs::ExportLogsServiceResponse resp;
      return logs::LogsService::NewStub(channel)->Export(&ctx, r, &resp).ok();
    };
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; k++) {
      clients.emplace_back([&, k] {
        const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                 grpc::InsecureChannelCredentials());
        for (int seq = 0; !done.load(); seq++) {
          if (export_request(k, seq, channel)) {
            answeredOk.fetch_add(c.records);
            std::lock_guard lock(mu);
            okRequests.insert(std::to_string(k) + "-" + std::to_string(seq));
          } else {
            std::this_thread::sleep_for(10ms);
          }
        }
      });
    }
    // The stop comes in the midst of the flood.
    ASSERT_TRUE(PollUntil([&] { return answeredOk.load() >= 40 * c.records; }, 30s)) << Log();
    ASSERT_EQ(::kill(a.Pid(), SIGTERM), 0);
    EXPECT_EQ(a.Wait(60s), 0);
    done.store(true);
    for (auto& t : clients) t.join();
    // Until nothing more arrives.
    EXPECT_TRUE(PollUntil(
        [&] {
          std::lock_guard lock(mu);
          return std::chrono::steady_clock::now() - last > 2s;
        },
        60s));
    std::smatch m;
    const std::string log = Log();
    ASSERT_TRUE(std::regex_search(
        log, m, std::regex(std::string(R"(\[KX10904\] Stop, [^\n]*)") + c.counted + R"(=(\d+))")))
        << log;
    const int64_t counted = std::stoll(m[1]);
    std::lock_guard lock(mu);
    int64_t arrived = 0;
    for (const auto& [record, times] : received) {
      arrived += times;
      EXPECT_EQ(times, 1) << record;
      if (!spans) {
        EXPECT_EQ(okRequests.count(record.substr(0, record.rfind('-'))), 1u) << record;
      }
    }
    EXPECT_EQ(answeredOk.load(), arrived + counted)
        << arrived << " arrived, " << counted << " counted";
    EXPECT_THAT(log, ::testing::HasSubstr("[KXOTLP0101]"));
    fs::remove_all(home_ / "logs");
  }
}

// The README's first step of an OTLP receiver: -t 10 fed the two traces of traces.js, then
// stopped. The second trace's children come in a request after their server span's, whose
// profile has left: they wait for a transaction that never comes, and the stop says so, but they
// are no transaction lost. Both profiles arrive and the stop counts nothing.
TEST_F(AgentBinaryTest, TheReadmesOtlpFirstStepEndsWithNoCountedLoss) {
  support::StandInOptions o = CollectorOptions();
  Profiles delivered;
  delivered.CountOn(o);
  support::StandInCollector collector(o);
  ASSERT_TRUE(collector.Start());
  const uint16_t port = support::FreeTcpPort();
  WriteConf("accesskey=" + collector.AccessKey() +
                "\notel_grpc_server_port=" + std::to_string(port) + "\n",
            collector.Port());
  Agent a = Run({"-t", "10"});
  ASSERT_TRUE(collector.WaitForConnections(
      [](const std::vector<support::ConnectionInfo>& cs) {
        return !cs.empty() && cs.back().answered;
      },
      20s));
  ASSERT_TRUE(PollUntil(
      [&] { return Log().find("KXOTLP0103 Open grpc server") != std::string::npos; }, 20s))
      << Log();
  const std::string node = "cd '" KX_SOURCE_DIR "/test/integration/otlp/js' && node traces.js " +
                           std::to_string(port) + " >/dev/null";
  ASSERT_EQ(std::system(node.c_str()), 0) << "node traces.js failed: run scripts/install-deps";

  ASSERT_EQ(::kill(a.Pid(), SIGTERM), 0);
  EXPECT_EQ(a.Wait(20s), 0);
  EXPECT_TRUE(PollUntil([&] { return delivered.Size() == 2; }, 20s)) << delivered.Size();
  const std::string log = Log();
  EXPECT_THAT(log, ::testing::HasSubstr("[KX10904-02] Stop, dropped since the start: "
                                        "transactions=0,datagrams=0,otlp records=0,"));
  EXPECT_THAT(log, ::testing::HasSubstr("[KXOTLP0213] Stop, spans not sent that waited for their "
                                        "transaction's span: spans=2, traces=1"));
}

// Transactions sent on while the collector stops reading for longer than the send time-out: each
// arrives as a profile, once, or is counted as a transaction among the drops of the statistics
// answer (command 35), whether profiles go out one pack each or in zip envelopes that the
// worker's written profiles fill (left plain, so that they weigh as much). None is too fast to be
// profiled, the lost connections' unacknowledged bytes are given up after a second, and the send
// queue's byte bound is small enough that the backlog is refused too, so that some are lost for
// certain on both ways.
TEST_F(AgentBinaryTest, EveryTransactionThroughAStalledCollectorArrivesOrIsCounted) {
  namespace pack = baselib::lang::pack;
  for (const bool zipped : {false, true}) {
    SCOPED_TRACE(zipped ? "profiles in zip envelopes" : "profiles one pack each");
    support::StandInOptions o = CollectorOptions();
    o.receive_buffer = 64 << 10;
    Profiles seen;
    seen.CountOn(o);
    support::StandInCollector collector(o);
    ASSERT_TRUE(collector.Start());
    WriteConf("accesskey=" + collector.AccessKey() + "\nprofile_basetime=0\nprofile_zip_enabled=" +
                  (zipped ? "true\nprofile_zip_min_size=100000000" : "false") +
                  "\ntcp_so_send_timeout=1000\ntcp_so_timeout=1000\ntime_sync_interval_ms=200\n"
                  "net_write_buffer_size=65536\nnet_send_queue_max_bytes=1048576\n",
              collector.Port());
    Agent a = Run({});
    ASSERT_NO_FATAL_FAILURE(WaitUntilServing(a, collector));
    support::ProbeSimulator sim;
    ASSERT_TRUE(sim.ConnectUdp(udp_port_));
    int64_t sent = 0;  // one datagram a transaction, ids from 1
    const auto send = [&](int64_t n) { sent += sim.Run(n, 5000, sent + 1); };

    send(2000);
    collector.SetReading(false);
    // Sent on until the agent's writes have timed out twice and it has reconnected.
    ASSERT_TRUE(PollUntil(
        [&] {
          send(500);
          return collector.Connections() >= 3;
        },
        60s))
        << sent << " sent, " << collector.Connections() << " connections";
    collector.SetReading(true);
    send(2000);

    std::shared_ptr<baselib::lang::value::MapValue> stat;
    int64_t counted = 0;
    // The last profiles leave the writer with the next counter pack's flush, every 5 s.
    ASSERT_TRUE(PollUntil(
        [&] {
          stat = AgentStat(collector);
          if (stat == nullptr) return false;
          counted = stat->GetLong("datagramDropped") + stat->GetLong("profileDropped");
          return seen.Size() + counted >= sent;
        },
        60s))
        << sent << " sent, " << seen.Size() << " received, " << counted << " counted";
    for (const auto& [txid, times] : seen.Times()) {
      EXPECT_EQ(times, 1) << txid;
      EXPECT_TRUE(txid >= 1 && txid <= sent) << txid;
    }
    // Exactly: a lost envelope counts its transactions, not itself.
    EXPECT_EQ(seen.Size() + counted, sent) << seen.Size() << " received, " << counted << " counted";
    EXPECT_GT(stat->GetLong("sendDroppedBytes") + stat->GetLong("sendRefusedBytes"), 0);
    fs::remove_all(home_ / "logs");
  }
}

// A collector gone (its connections closed, no new one accepted) while profiles wait in zip
// envelopes: the stop counts each envelope left unsent as the transactions its written profiles
// carry, every one of them, none as a pack. Each envelope is logged as it leaves the zip thread,
// so the stop comes once every transaction sent is in one.
TEST_F(AgentBinaryTest, EnvelopesLeftAtTheStopCountTheirTransactions) {
  support::StandInOptions o = CollectorOptions();
  support::StandInCollector collector(o);
  ASSERT_TRUE(collector.Start());
  WriteConf("accesskey=" + collector.AccessKey() +
                "\nprofile_basetime=0\ncounter_enabled=false\ntag_counter_enabled=false\n"
                "stat_enabled=false\ndebug_profile_zip_enabled=true\n"
                "debug_profile_zip_interval=0\n",
            collector.Port());
  Agent a = Run({});
  ASSERT_NO_FATAL_FAILURE(WaitUntilServing(a, collector));
  collector.StopAccepting();
  collector.CloseConnections();
  const size_t before = collector.Received().size();
  support::ProbeSimulator sim;
  ASSERT_TRUE(sim.ConnectUdp(udp_port_));
  constexpr int64_t kSent = 50;
  ASSERT_EQ(sim.Run(kSent, 1000, 1), kSent);
  ASSERT_TRUE(PollUntil([&] { return ZippedProfiles() == kSent; }, 20s)) << ZippedProfiles() << "\n"
                                                                         << Log();
  ASSERT_EQ(::kill(a.Pid(), SIGTERM), 0);
  EXPECT_EQ(a.Wait(10s), 0);
  std::smatch m;
  const std::string log = Log();
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex(R"(\[KX10904\] Stop, [^\n]*transactions=(\d+))")))
      << log;
  EXPECT_EQ(std::stoll(m[1]), kSent) << m[0];
  for (size_t i = before; i < collector.Received().size(); i++) {
    EXPECT_NE(collector.Received()[i].pack_type, baselib::lang::pack::PACK_PROFILE);
  }
}

// Every signal that stops the agent runs its one counted stop, in the foreground and as a daemon:
// the transactions sent just before reach the collector, the stop's line says what it left, and
// the agent ends with status 0 (a daemon's PID file goes with it). In the foreground SIGINT and
// SIGHUP that were ignored at start stay ignored (a script's background job, nohup): the agent
// runs on, and sends what comes next.
TEST_F(AgentBinaryTest, EverySignalThatStopsTheAgentSendsWhatItHolds) {
  namespace pack = baselib::lang::pack;
  struct Case {
    const char* name;
    bool daemon;
    int signal;
    bool ignored_at_start;
  };
  const Case cases[] = {
      {"foreground, SIGTERM", false, SIGTERM, false},
      {"foreground, SIGINT", false, SIGINT, false},
      {"foreground, SIGHUP", false, SIGHUP, false},
      {"daemon, SIGTERM", true, SIGTERM, false},
      {"daemon, SIGINT", true, SIGINT, false},
      {"daemon, SIGHUP", true, SIGHUP, false},
      {"foreground, SIGINT ignored at start", false, SIGINT, true},
      {"foreground, SIGHUP ignored at start", false, SIGHUP, true},
  };
  constexpr int64_t kSent = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::StandInCollector collector(CollectorOptions());
    ASSERT_TRUE(collector.Start());
    WriteConf("accesskey=" + collector.AccessKey() +
                  "\nprofile_basetime=0\ndebug_profile_zip_enabled=true\n"
                  "debug_profile_zip_interval=0\n",
              collector.Port());
    std::optional<Agent> foreground;
    pid_t pid = 0;
    {
      // What the starter's disposition was is what the agent inherits.
      struct sigaction ignore {
      }, before{};
      ignore.sa_handler = SIG_IGN;
      if (c.ignored_at_start) {
        ASSERT_EQ(::sigaction(c.signal, &ignore, &before), 0);
      }
      pid = Start(c.daemon, foreground);
      if (c.ignored_at_start) {
        ASSERT_EQ(::sigaction(c.signal, &before, nullptr), 0);
      }
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        PollUntil([&] { return Log().find("Net UDP: Listener") != std::string::npos; }, 20s))
        << Log();
    support::ProbeSimulator sim;
    ASSERT_TRUE(sim.ConnectUdp(udp_port_));
    ASSERT_EQ(sim.Run(kSent, 1000, 1), kSent);
    ASSERT_TRUE(PollUntil([&] { return ZippedProfiles() == kSent; }, 20s)) << Log();
    ASSERT_EQ(::kill(pid, c.signal), 0);
    const auto profiles = [&](int64_t want) {
      return collector.WaitFor(
          [&](const std::vector<support::ReceivedFrame>& frames) {
            std::set<int64_t> txids;
            for (const auto& f : frames) {
              if (f.pack_type != pack::PACK_PROFILE || f.pack == nullptr) continue;
              txids.insert(static_cast<const pack::ProfilePack&>(*f.pack).Transaction.Txid);
            }
            return static_cast<int64_t>(txids.size()) == want;
          },
          20s);
    };
    if (c.ignored_at_start) {
      EXPECT_TRUE(profiles(kSent));
      ASSERT_EQ(sim.Run(kSent, 1000, kSent + 1), kSent);
      EXPECT_TRUE(profiles(2 * kSent)) << "the agent sends on after the signal";
      EXPECT_FALSE(foreground->Wait(0ms).has_value());
      EXPECT_EQ(Log().find("[KX631-02]"), std::string::npos);
    } else {
      const std::optional<int> status = c.daemon ? WaitDaemon(pid, 10s) : foreground->Wait(10s);
      EXPECT_EQ(status, 0) << Log();
      EXPECT_TRUE(profiles(kSent));
      const std::string log = Log();
      EXPECT_THAT(log, ::testing::HasSubstr("[KX631-02] Stop on " +
                                            std::string(c.signal == SIGTERM  ? "SIGTERM"
                                                        : c.signal == SIGINT ? "SIGINT"
                                                                             : "SIGHUP")));
      EXPECT_THAT(log, ::testing::HasSubstr("[KX10904] Stop, packs left unsent=0,"));
      if (c.daemon) {
        EXPECT_FALSE(fs::exists(home_ / "korvex.pid"));
      }
    }
    foreground.reset();
    fs::remove_all(home_ / "logs");
    fs::remove(home_ / "korvex.pid");
  }
}

// A stop is a waiting state: what the agent holds goes to the collector for up to 5 s, and what is
// left then is counted. Each row is an event that can come during it, held against the README's
// promise.
//
// The stop comes by shutdown=true, or by a signal to the foreground agent (SIGTERM: a supervisor's
// or a container's stop; SIGINT: Ctrl-C). What the agent holds is either answers to commands, which
// wait behind a collector that stopped reading, or the transactions of an application that sends
// on through the stop at a steady rate (one datagram each, each profiled). The collector reads at
// the stop; stalls, reading again only once the agent has ended; is away (gone and not back); or
// never answers the handshake, so that the stop comes while the boot still waits for its first
// connection.
//
// What a collector that reads gets before the agent ends; what one that reads only after has not
// taken when the stop gives up is counted, and the log says how much either way: the collector
// reads its receive buffer to the end once the agent is gone, so what the agent did not count
// arrives. Answered and counted make what was asked, exactly, the agent having no other pack to
// send (no counters, statistics or texts). The application's port refuses new datagrams from the
// stop's start, and every transaction it took before (sent, but not refused) is delivered or
// counted, exactly; a socket buffer that overflowed counts what the kernel dropped. The agent ends
// within the stop's bound (the README's 7 s) of its beginning. A stop during the boot's wait opens
// no application port. A second signal during the stop ends the agent at once, before the stop's
// bound: the stop's line never comes.
TEST_F(AgentBinaryTest, AStopSendsTheBacklogOrCountsIt) {
  namespace pack = baselib::lang::pack;
  constexpr auto kBound = 7s;
  constexpr auto kSlack = 3s;  // the process's exit on a busy machine
  enum class Load { kAnswers, kUdp, kUnix };
  enum class Collector { kReads, kStalls, kAway, kSilent };
  struct Case {
    const char* name;
    int signal;  // 0: shutdown=true
    Load load;
    Collector collector;
    int second = 0;         // a signal sent once the stop has begun, or 0
    const char* conf = "";  // beside the test's own keys
    double rate = 5000;     // transactions a second; 0: as fast as the socket takes them
  };
  const Case cases[] = {
      {"shutdown=true, the collector reads at the stop", 0, Load::kAnswers, Collector::kReads},
      {"shutdown=true, it reads only after", 0, Load::kAnswers, Collector::kStalls},
      {"SIGTERM", SIGTERM, Load::kAnswers, Collector::kReads},
      {"SIGINT", SIGINT, Load::kAnswers, Collector::kReads},
      {"SIGTERM, then SIGINT", SIGTERM, Load::kAnswers, Collector::kStalls, SIGINT},
      {"UDP datagrams, the collector reads", SIGTERM, Load::kUdp, Collector::kReads},
      {"UDP datagrams, the collector stalls", SIGTERM, Load::kUdp, Collector::kStalls},
      {"UDP datagrams, the collector away", SIGTERM, Load::kUdp, Collector::kAway},
      {"UDP datagrams in zip envelopes, the collector away", SIGTERM, Load::kUdp, Collector::kAway,
       0, "profile_zip_enabled=true\n"},
      {"UDP datagrams, shutdown=true", 0, Load::kUdp, Collector::kReads},
      {"UDP datagrams, shutdown=true, the collector stalls", 0, Load::kUdp, Collector::kStalls},
      {"UDP datagrams into a full socket buffer", SIGTERM, Load::kUdp, Collector::kReads, 0,
       "net_udp_read_bytes=4096\n", 0},
      {"unix datagrams, the collector reads", SIGTERM, Load::kUnix, Collector::kReads},
      {"unix datagrams, the collector stalls", SIGTERM, Load::kUnix, Collector::kStalls},
      {"UDP datagrams, then a second SIGTERM", SIGTERM, Load::kUdp, Collector::kStalls, SIGTERM},
      {"the boot still waits for its first connection", SIGTERM, Load::kUdp, Collector::kSilent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool datagrams = c.load != Load::kAnswers;
    support::StandInOptions o = CollectorOptions();
    o.receive_buffer = 64 << 10;
    if (c.collector == Collector::kSilent) o.misbehave = support::Misbehaviour::kNoKeyReply;
    Profiles delivered;
    if (datagrams) delivered.CountOn(o);
    support::StandInCollector collector(o);
    ASSERT_TRUE(collector.Start());
    // Every transaction profiled, one pack each unless the row says otherwise; the queues as
    // they are by default, so that what the stop meets is what an agent meets.
    WriteConf(
        "accesskey=" + collector.AccessKey() +
            "\ncounter_enabled=false\ntag_counter_enabled=false\nstat_enabled=false\n" +
            (datagrams ? "profile_basetime=0\nprofile_zip_enabled=false\n" : "") +
            (c.load == Load::kUnix ? "unix_socket_enabled=true\nunix_socket=app.sock\n" : "") +
            c.conf,
        collector.Port());
    Agent a = Run({});
    if (c.collector == Collector::kSilent) {
      ASSERT_TRUE(PollUntil(
          [&] {
            const auto cs = collector.ConnectionInfos();
            return !cs.empty() && cs.back().key_reset_requested;
          },
          20s))
          << Log();
    } else {
      ASSERT_NO_FATAL_FAILURE(WaitUntilServing(
          a, collector, c.load == Load::kUnix ? "Net UNIX: Listener" : "Net UDP: Listener"));
    }
    std::set<int64_t> asked;
    if (!datagrams) {
      ASSERT_NO_FATAL_FAILURE(QueueAnswersBehindAStall(collector, asked));
    }

    // The application sends on at a steady rate.
    support::ProbeSimulator sim({.Version = 50100, .Steps = 2});
    std::atomic<int64_t> sent{0};
    std::atomic<bool> refused_once{false};
    std::string refusal;  // the application's thread's until it has ended
    std::jthread app;
    if (datagrams) {
      ASSERT_TRUE(c.load == Load::kUnix ? sim.ConnectUnix((home_ / "app.sock").string())
                                        : sim.ConnectUdp(udp_port_));
      // Until the port refuses, or the test ends early.
      app = std::jthread([&](const std::stop_token& done) {
        while (!done.stop_requested()) {
          const int64_t n = sim.Run(500, c.rate, sent.load() + 1, &refusal);
          sent += n;
          if (n < 500) {
            refused_once = true;
            return;
          }
        }
      });
      const auto sending = [&](int64_t n) {
        return PollUntil([&] { return sent.load() >= n || refused_once.load(); }, 20s) &&
               !refused_once.load();
      };
      if (c.collector != Collector::kSilent) {
        ASSERT_TRUE(sending(1000));
        if (c.collector == Collector::kStalls) collector.SetReading(false);
        if (c.collector == Collector::kAway) {
          collector.StopAccepting();
          (void)collector.CutConnections(support::Cut::kCloseAfterReading, 10s);
        }
        ASSERT_TRUE(sending(c.rate > 0 ? 5000 : 20000));
      }
    }

    // The agent has begun its stop once its line says so (the connection keeper's for the key),
    // or once it ended.
    std::string begun = "[KX631-02] Stop on SIG";
    if (c.signal == 0) {
      std::ofstream(home_ / "korvex.conf", std::ios::app) << "shutdown=true\n";
      begun = "[KX211-17-02]";
    } else {
      ASSERT_EQ(::kill(a.Pid(), c.signal), 0);
    }
    ASSERT_TRUE(PollUntil(
        [&] { return Log().find(begun) != std::string::npos || a.Wait(0ms).has_value(); }, 20s))
        << Log();
    if (c.second != 0) {
      ASSERT_EQ(::kill(a.Pid(), c.second), 0);
      EXPECT_EQ(a.Wait(kSlack), 128 + c.second);
      const std::string log = Log();
      EXPECT_THAT(log, ::testing::HasSubstr(std::string("[KX631-03] ") +
                                            (c.second == SIGINT ? "SIGINT" : "SIGTERM") +
                                            " during the stop: the agent ends at once"));
      EXPECT_EQ(LeftUnsent(), std::nullopt) << log;
      EXPECT_THAT(a.Out() + log, ::testing::Not(::testing::HasSubstr("[KX631] ")));
      fs::remove_all(home_ / "logs");
      continue;
    }
    if (c.collector == Collector::kReads) collector.SetReading(true);
    EXPECT_EQ(a.Wait(kBound + kSlack), 0);
    collector.SetReading(true);
    const std::optional<size_t> unsent = LeftUnsent();
    ASSERT_TRUE(unsent.has_value()) << Log();
    const size_t left = *unsent;
    EXPECT_THAT(a.Out() + Log(), ::testing::HasSubstr("[KX631] Agent Shutdown"));

    if (datagrams) {
      app.join();
      const std::string log = Log();
      if (c.collector == Collector::kSilent) {
        // Nothing after the collector connection started: no port, no boot information.
        EXPECT_EQ(log.find("[KX632]"), std::string::npos) << log;
        EXPECT_EQ(log.find("[KX002]"), std::string::npos) << log;
      }
      // The sends the port refused, by their transactions: all but those that went before the
      // refusal, and the last one for sure (the send after it failed).
      std::set<int64_t> refused;
      if (c.load == Load::kUdp) {
        EXPECT_TRUE(PollUntil(
            [&] {
              refused = sim.Refused();
              return sent.load() == 0 || refused.count(sent.load()) > 0;
            },
            10s))
            << refusal << ", " << sent.load() << " sent, " << refused.size() << " refused";
      }
      const int64_t took = sent.load() - static_cast<int64_t>(refused.size());
      // What the agent dropped since its start, as the stop's last line sums it: the
      // transactions the stop left, a full queue dropped or the send queue refused, and the
      // datagrams the stop left or the kernel dropped.
      const auto number = [&](const std::string& pattern) {
        std::smatch m;
        return std::regex_search(log, m, std::regex(pattern)) ? std::stoll(m[1]) : int64_t{-1};
      };
      const int64_t transactions =
          number(R"(\[KX10904-02\] Stop, dropped since the start: transactions=(\d+))");
      const int64_t datagrams_dropped = number(R"(\[KX10904-02\] [^\n]*datagrams=(\d+))");
      ASSERT_GE(transactions, 0) << log;
      const int64_t counted = transactions + datagrams_dropped;
      // Until every transaction has arrived, or nothing more has for a while since the agent
      // ended (what a stalled collector's side took arrives only now).
      delivered.RestartQuiet();
      (void)PollUntil([&] { return delivered.Size() + counted >= took || delivered.QuietFor(3s); },
                      60s);
      for (const auto& [txid, times] : delivered.Times()) {
        EXPECT_EQ(times, 1) << txid;
        EXPECT_TRUE(txid >= 1 && txid <= sent.load() && refused.count(txid) == 0) << txid;
      }
      EXPECT_EQ(took, delivered.Size() + counted)
          << sent.load() << " sent, " << refused.size() << " refused (" << refusal << "), "
          << delivered.Size() << " delivered, " << counted << " counted";
      if (c.collector == Collector::kStalls) {
        EXPECT_GT(left, 0u);
      }
      fs::remove_all(home_ / "logs");
      continue;
    }

    std::map<int64_t, int> answered;
    const auto count = [&](const std::vector<support::ReceivedFrame>& frames) {
      answered = Answers(frames, asked);
      return answered.size() == asked.size();
    };
    if (c.collector == Collector::kReads) {
      EXPECT_TRUE(collector.WaitWhileArriving(count, 5s, 60s))
          << answered.size() << " of " << asked.size() << " answers";
    } else {
      // Until the collector has read what its side took.
      (void)collector.WaitWhileArriving(
          [&](const std::vector<support::ReceivedFrame>& frames) { return count(frames) && false; },
          2s, 60s);
      EXPECT_GT(left, 0u);
    }
    EXPECT_EQ(answered.size() + left, asked.size()) << left << " left";
    for (const auto& [id, times] : answered) EXPECT_EQ(times, 1) << id;
    fs::remove_all(home_ / "logs");
  }
}

// A daemon after shutdown=true: its senders have ended and it waits for a signal, so it takes no
// datagram it could no longer send. Its application socket is sealed as at the stop: a UDP
// sender's sends are refused as at a closed port, the unix socket's file goes and its senders'
// sends fail. What comes while the daemon waits is never taken: nothing is delivered or dropped,
// and the stop a signal begins counts nothing. The ordinary events while it waits: datagrams from
// a sender that sent before (one, a hundred, a thousand), new senders (one, a hundred), the key
// removed again (the file is no longer read: nothing opens again).
TEST_F(AgentBinaryTest, ADaemonAfterShutdownTakesNoDatagram) {
  enum class Event { kDatagrams, kNewSenders, kKeyRemoved };
  struct Row {
    const char* name;
    Event event;
    int n = 0;
  };
  const Row rows[] = {
      {"a datagram", Event::kDatagrams, 1},         {"100 datagrams", Event::kDatagrams, 100},
      {"1000 datagrams", Event::kDatagrams, 1000},  {"a new sender", Event::kNewSenders, 1},
      {"100 new senders", Event::kNewSenders, 100}, {"the key removed", Event::kKeyRemoved},
  };
  constexpr int64_t kBefore = 50;  // transactions sent before the key
  for (const bool unix : {false, true}) {
    SCOPED_TRACE(unix ? "unix" : "UDP");
    support::StandInOptions o = CollectorOptions();
    Profiles delivered;
    delivered.CountOn(o);
    support::StandInCollector collector(o);
    ASSERT_TRUE(collector.Start());
    const std::string conf = "accesskey=" + collector.AccessKey() +
                             "\nprofile_basetime=0\nprofile_zip_enabled=false\n" +
                             (unix ? "unix_socket_enabled=true\nunix_socket=app.sock\n" : "");
    WriteConf(conf, collector.Port());
    std::optional<Agent> none;
    const pid_t pid = Start(true, none);
    ASSERT_GT(pid, 0);
    const std::string listener = unix ? "Net UNIX: Listener" : "Net UDP: Listener";
    ASSERT_TRUE(PollUntil([&] { return Log().find(listener) != std::string::npos; }, 20s)) << Log();
    const std::string path = (home_ / "app.sock").string();
    const auto connect = [&](support::ProbeSimulator& sim) {
      return unix ? sim.ConnectUnix(path) : sim.ConnectUdp(udp_port_);
    };
    support::ProbeSimulator app;
    ASSERT_TRUE(connect(app));
    for (int64_t i = 1; i <= kBefore; i++) {
      ASSERT_TRUE(app.Send(Request(i, 1765584000000 + i, "/before")));
    }
    ASSERT_TRUE(PollUntil([&] { return delivered.Size() == kBefore; }, 20s)) << delivered.Size();

    std::ofstream(home_ / "korvex.conf", std::ios::app) << "shutdown=true\n";
    // Sealed once a send fails: what went before is a byte no pack begins with, which the agent
    // reads and drops uncounted.
    std::string refusal;
    ASSERT_TRUE(PollUntil([&] { return !app.Send({'x'}, &refusal); }, 20s)) << Log();
    EXPECT_TRUE(refusal == "Connection refused" || (unix && refusal == "Broken pipe")) << refusal;
    if (unix) {
      EXPECT_FALSE(fs::exists(path));
    }

    int64_t txid = kBefore;
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      int failed = 0;  // sends refused
      switch (r.event) {
        case Event::kDatagrams:
          for (int i = 0; i < r.n; i++) {
            ++txid;
            failed += app.Send(Request(txid, 1765584000000 + txid, "/after")) ? 0 : 1;
          }
          // A UDP send fails for the datagram before it, which the port refused.
          EXPECT_GE(failed, unix ? r.n : r.n / 2);
          break;
        case Event::kNewSenders:
          for (int i = 0; i < r.n; i++) {
            support::ProbeSimulator sender;
            if (!connect(sender)) {
              failed++;  // no unix socket to connect to
              continue;
            }
            for (int k = 0; k < 2; k++) {
              ++txid;
              failed += sender.Send(Request(txid, 1765584000000 + txid, "/new")) ? 0 : 1;
            }
          }
          EXPECT_GE(failed, r.n);
          break;
        case Event::kKeyRemoved: {
          // Read no more once the reload's thread has ended at the key.
          ASSERT_TRUE(PollUntil(
              [&] { return Log().find("[KX211-01] Shutdown config") != std::string::npos; }, 20s));
          WriteConf(conf, collector.Port());
          for (int i = 0; i < 10; i++) {
            ++txid;
            failed += app.Send(Request(txid, 1765584000000 + txid, "/removed")) ? 0 : 1;
          }
          EXPECT_GE(failed, 5);
          if (unix) {
            EXPECT_FALSE(fs::exists(path));
          }
          break;
        }
      }
    }

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitDaemon(pid, 20s), 0);
    const std::string log = Log();
    EXPECT_THAT(log, ::testing::HasSubstr("[KX10904-02] Stop, dropped since the start: "
                                          "transactions=0,datagrams=0,"));
    EXPECT_EQ(log.find("[KX10902]"), std::string::npos) << log;
    const std::map<int64_t, int> times = delivered.Times();
    EXPECT_EQ(static_cast<int64_t>(times.size()), kBefore);
    for (const auto& [id, n] : times) {
      EXPECT_TRUE(id >= 1 && id <= kBefore && n == 1) << id << " arrived " << n << " times";
    }
    fs::remove_all(home_ / "logs");
  }
}

// Whether a connection from this host to the loopback port is in its connect (SYN_SENT).
bool ConnectingTo(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    if (fields >> slot >> local >> rem >> state && rem == remote && state == "02") return true;
  }
  return false;
}

// A stop ends the agent within the README's bound, 7 s, whatever its collector connection is
// doing: in a connect to a collector whose full accept queue drops it, in a handshake the
// collector never answers, or between the attempts at a collector that refuses. Without the
// stop's cut, the first two wait for their time-outs (10 minutes here, tcp_so_timeout's 120 s).
// The stop comes from shutdown=true in the foreground, which the agent sees within 3 s, or from
// SIGTERM to a daemon; either way it counts what it leaves (KX10904).
TEST_F(AgentBinaryTest, AStopEndsWithinItsBoundWhateverTheConnectionDoes) {
  enum class State { kConnecting, kInTheHandshake, kRefused };
  struct Case {
    const char* name;
    State state;
    bool daemon;
  } cases[] = {
      {"connecting, shutdown=true", State::kConnecting, false},
      {"in the handshake, shutdown=true", State::kInTheHandshake, false},
      {"in the handshake, SIGTERM to a daemon", State::kInTheHandshake, true},
      {"refused, SIGTERM to a daemon", State::kRefused, true},
  };
  constexpr auto kBound = 7s;
  constexpr auto kReload = 3s;
  constexpr auto kSlack = 3s;  // the process's start of the stop and its exit on a busy machine
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::StandInOptions o = CollectorOptions();
    o.misbehave = support::Misbehaviour::kNoKeyReply;
    support::StandInCollector silent(o);
    ASSERT_TRUE(silent.Start());
    // Its accept queue holds one connection, which this test makes.
    support::LoopbackListener full(0);
    ASSERT_TRUE(full.Ok());
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(full.Port());
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const uint16_t port = c.state == State::kConnecting       ? full.Port()
                          : c.state == State::kInTheHandshake ? silent.Port()
                                                              : support::ClosedPort();
    WriteConf("accesskey=" + silent.AccessKey() + "\ntcp_connection_timeout=600000\n", port);

    std::optional<Agent> foreground;
    const pid_t pid = Start(c.daemon, foreground);
    ASSERT_GT(pid, 0);
    const auto reached = [&] {
      switch (c.state) {
        case State::kConnecting:
          return ConnectingTo(port);
        case State::kInTheHandshake:
          return !silent.ConnectionInfos().empty() &&
                 silent.ConnectionInfos().back().key_reset_requested;
        case State::kRefused:
          // The line names the host and port tried and why, not a key as invalid.
          return Log().find(
                     "[KX173] Connection error, collector not reached: dial tcp "
                     "127.0.0.1:" +
                     std::to_string(port) + ": Connection refused") != std::string::npos;
      }
      return false;
    };
    ASSERT_TRUE(PollUntil(reached, 20s)) << Log();
    const auto stop = std::chrono::steady_clock::now();
    std::optional<int> status;
    if (c.daemon) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
      status = WaitDaemon(pid, kBound + kSlack);
    } else {
      std::ofstream(home_ / "korvex.conf", std::ios::app) << "shutdown=true\n";
      status = foreground->Wait(kReload + kBound + kSlack);
    }
    EXPECT_EQ(status, 0) << "not ended after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - stop)
                                .count()
                         << " ms\n"
                         << Log();
    EXPECT_THAT(Log(), ::testing::HasSubstr("[KX10904] Stop, packs left unsent="));
    EXPECT_EQ(Log().find("[KX10904-01]"), std::string::npos);
    ::close(filler);
    fs::remove_all(home_ / "logs");
    fs::remove(home_ / "korvex.pid");
  }
}

// Lines a watcher has read wait in the log-sink zip thread's batch, whose wait and size are far
// beyond the test's time, when the agent stops: by shutdown=true, when the zip thread sees the
// key before the process's stop does, and by SIGTERM to a daemon, whose configuration never says
// shutdown. Each line arrives at the collector, once and in the file's order, before the agent
// ends.
TEST_F(AgentBinaryTest, AStopSendsTheLinesAWatcherHasRead) {
  constexpr int kLines = 3000;
  const fs::path file = home_ / "app.log";
  std::vector<std::string> lines;
  std::string text;
  for (int i = 1; i <= kLines; i++) {
    lines.push_back("line " + std::to_string(i) + " " + std::string(80, 'w'));
    text += lines.back() + "\n";
  }
  for (const bool daemon : {false, true}) {
    SCOPED_TRACE(daemon ? "SIGTERM to a daemon" : "shutdown=true");
    support::StandInOptions o = CollectorOptions();
    support::StandInCollector collector(o);
    ASSERT_TRUE(collector.Start());
    // One pass takes every line, and the zip thread's queue takes them without a wait for room.
    // A named agent writes no identity into its configuration: the reload that follows would wake
    // the zip thread, and a wake sends the batch. The debug lines tell the passes.
    WriteConf("accesskey=" + collector.AccessKey() + "\nkorvex.oname=watcher\n" +
                  "logsink_enabled=true\nwatchlog.app.enabled=true\nwatchlog.app.file=" +
                  file.string() + "\nwatchlog_check_interval=100\nwatchlog_read_count=10\n" +
                  "logsink_queue_size=5000\nmax_wait_time=600000\nmax_buffer_size=10000000\n" +
                  "debug_logsink_enabled=true\n",
              collector.Port());
    std::optional<Agent> a;
    pid_t pid = 0;
    if (daemon) {
      Agent starter = Run({"-d", "1"}, {"KORVEX_PID_FILE=korvex.pid"});
      ASSERT_EQ(starter.Wait(5s), 0) << starter.Err();
      pid = DaemonPid(home_ / "korvex.pid");
      ASSERT_GT(pid, 0);
      ASSERT_NO_FATAL_FAILURE(WaitUntilServing(starter, collector));
    } else {
      a.emplace(dir_, std::vector<std::string>{}, Env(), home_);
      ASSERT_NO_FATAL_FAILURE(WaitUntilServing(*a, collector));
    }
    const auto passes = [&] { return Occurrences(Log(), "[KX-LOGS-202]"); };
    // Passes run once the watcher is activated: with no file, it reads the file from its start
    // once it appears.
    ASSERT_TRUE(PollUntil([&] { return passes() > 0; }, 20s)) << Log();
    std::ofstream(file.string() + ".tmp") << text;
    fs::rename(file.string() + ".tmp", file);
    // Each pass logs its start: the second after the file appeared starts once the first, which
    // saw the whole file, has read it.
    const size_t before = passes();
    ASSERT_TRUE(PollUntil([&] { return passes() >= before + 2; }, 20s)) << Log();

    if (daemon) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
      EXPECT_EQ(WaitDaemon(pid, 30s), 0);
    } else {
      std::ofstream(home_ / "korvex.conf", std::ios::app) << "shutdown=true\n";
      EXPECT_EQ(a->Wait(30s), 0);
    }
    std::vector<std::string> got;
    const auto all = [&](const std::vector<support::ReceivedFrame>& frames) {
      got.clear();
      for (const auto& f : frames) {
        if (auto l = std::dynamic_pointer_cast<baselib::lang::pack::LogSinkPack>(f.pack)) {
          got.push_back(l->Content);
        }
      }
      return got.size() >= lines.size();
    };
    EXPECT_TRUE(collector.WaitWhileArriving(all, 5s, 60s))
        << got.size() << " of " << lines.size() << " lines\n"
        << Log();
    EXPECT_TRUE(got == lines) << got.size() << " lines, not the file's";
    fs::remove_all(home_ / "logs");
    fs::remove(file);
  }
}

// A collector away for longer than a small send queue holds, and many more lines written to a
// watched file meanwhile: while the queue has no room the watcher stops reading, and once the
// collector is back it reads on from its place. Every line arrives once and none is counted
// dropped (command 35), with the log-sink zip thread and without it (a pack a line). A
// copytruncate rotation during the outage, once the watcher has looked at the file, throws away
// what the file held that the watcher had not read: every line arrives once or is counted, and
// the file's new content, written past the old end before the watcher looks again, arrives
// whole. The collector has read all that came before it goes, and answered a command since, so
// that the agent has its acknowledgement of those frames and sends none of them again.
TEST_F(AgentBinaryTest, ACollectorOutageLeavesTheWatchedLinesInTheFile) {
  constexpr size_t kBefore = 500;
  constexpr size_t kDuring = 20000;  // some 2 MB: far beyond 16 packs or envelopes, or 1 MiB
  constexpr size_t kAfter = 25000;   // past the old end
  struct Case {
    bool zip;
    bool copytruncate;
  };
  for (const Case c :
       {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
    const bool zip = c.zip;
    SCOPED_TRACE(std::string(zip ? "log-sink zip thread" : "a pack a line") +
                 (c.copytruncate ? ", copytruncate" : ""));
    const fs::path file = home_ / "app.log";
    std::ofstream(file).close();
    std::mutex mu;
    std::map<std::string, int> times;  // guarded by mu
    support::StandInOptions o = CollectorOptions();
    o.keep_received = false;
    o.on_received = [&](const support::ReceivedFrame& f) {
      std::lock_guard lock(mu);
      if (auto l = std::dynamic_pointer_cast<baselib::lang::pack::LogSinkPack>(f.pack)) {
        times[l->Content]++;
      }
    };
    const auto lines = [&] {
      std::lock_guard lock(mu);
      return times.size();
    };
    support::StandInCollector first(o);
    ASSERT_TRUE(first.Start());
    o.port = first.Port();
    // Passes every 100 ms (the watcher reads once a second), each logged, and each refusal of the
    // send queue.
    WriteConf("accesskey=" + first.AccessKey() + "\nkorvex.oname=watcher\n" +
                  (zip ? "logsink_enabled=true\n" : "watchlog_enabled=true\n") +
                  "watchlog.app.enabled=true\nwatchlog.app.file=" + file.string() +
                  "\nwatchlog_check_interval=100\nwatchlog_read_count=100\n"
                  "net_send_queue1_size=16\nnet_send_queue_max_bytes=1048576\n"
                  "logsink_queue_size=100\nmax_wait_time=200\ndebug_logsink_enabled=true\n"
                  "_log_interval=0\n",
              o.port);
    Agent a = Run({});
    ASSERT_NO_FATAL_FAILURE(WaitUntilServing(a, first));
    ASSERT_TRUE(PollUntil([&] { return Occurrences(Log(), "[KX-LOGS-202]") > 0; }, 20s)) << Log();

    std::vector<std::string> written;
    std::ofstream out(file, std::ios::app);
    const auto write = [&](size_t n) {
      for (size_t i = 0; i < n; i++) {
        written.push_back("line " + std::to_string(written.size()) + " " + std::string(90, 'w'));
        out << written.back() << '\n';
      }
      out.flush();
    };
    const auto ask_stat = [](support::StandInCollector& c) {
      baselib::lang::pack::ParamPack ask;
      ask.Id = 35;  // AGENT_STAT
      auto answer = c.Ask(ask, 2, 10s);
      return answer ? std::dynamic_pointer_cast<baselib::lang::value::MapValue>(answer->Get("stat"))
                    : nullptr;
    };
    write(kBefore);
    ASSERT_TRUE(PollUntil([&] { return lines() >= kBefore; }, 20s)) << lines();
    ASSERT_NE(ask_stat(first), nullptr);
    first.Stop();

    // Away until the send queue, full of lines, has refused a pack of the agent's own (a counter
    // pack, every 5 s).
    const size_t refused = Occurrences(Log(), "[KX10902]");
    write(kDuring);
    ASSERT_TRUE(PollUntil([&] { return Occurrences(Log(), "[KX10902]") > refused; }, 30s)) << Log();
    if (c.copytruncate) {
      // Of 11 passes begun and ended since the last line was written, 100 ms apart at least, one
      // has read (once a second), and so seen the file's end.
      const size_t passes = Occurrences(Log(), "[KX-LOGS-202]");
      ASSERT_TRUE(
          PollUntil([&] { return Occurrences(Log(), "[KX-LOGS-202]") >= passes + 12; }, 30s));
      fs::copy_file(file, file.string() + ".1", fs::copy_options::overwrite_existing);
      fs::resize_file(file, 0);
      write(kAfter);  // appended: from the file's start
    }

    support::StandInCollector second(o);
    ASSERT_TRUE(second.Start());
    // Every line arrives but those of the outage the truncation threw away, which are counted.
    const auto missing = [&] {
      std::lock_guard lock(mu);
      std::vector<size_t> gone;
      for (size_t i = 0; i < written.size(); ++i) {
        if (times.count(written[i]) == 0) gone.push_back(i);
      }
      return gone;
    };
    int64_t counted = -1;
    EXPECT_TRUE(PollUntil(
        [&] {
          const auto gone = missing();
          if (std::any_of(gone.begin(), gone.end(),
                          [&](size_t i) { return i < kBefore || i >= kBefore + kDuring; })) {
            return false;
          }
          const auto stat = ask_stat(second);
          counted = stat ? stat->GetLong("watchlogDropped") : -1;
          return counted == static_cast<int64_t>(gone.size());
        },
        60s))
        << lines() << " of " << written.size() << " lines, " << counted << " counted";
    {
      std::lock_guard lock(mu);
      size_t twice = 0;
      for (const auto& [line, n] : times) twice += n > 1;
      EXPECT_EQ(twice, 0u);
      EXPECT_EQ(times.size() + static_cast<size_t>(std::max<int64_t>(counted, 0)), written.size());
    }
    if (c.copytruncate) {
      EXPECT_GT(counted, 0) << "the file held no backlog when it was truncated";
    } else {
      EXPECT_EQ(counted, 0);
    }
    fs::remove_all(home_ / "logs");
    fs::remove(file);
    fs::remove(file.string() + ".1");
  }
}

// A stop while the collector is away or stalled and fifty watched files hold lines the send queue
// has no room for, on the log-sink zip road and on the direct one (a pack a line): a pass waits for
// room once for all its files, and the stop ends that wait at once, so the agent ends within the
// README's 7 s. Every line written arrives at the collector or is counted in the stop's whole
// account (KX10904-02), exactly: none in bytes, none in a sender the stop gave up on.
TEST_F(AgentBinaryTest, AStopWithFiftyWatchedFilesDuringAnOutageEndsInTimeAndCountsEveryLine) {
  constexpr auto kBound = 7s;
  constexpr auto kSlack = 3s;  // the process's exit on a busy machine
  constexpr int kFiles = 50;
  enum class Collector { kAway, kStalled };
  struct Case {
    const char* name;
    bool zip;
    Collector collector;
  };
  const Case cases[] = {
      {"log-sink zip road, the collector away", true, Collector::kAway},
      {"log-sink zip road, the collector stalled", true, Collector::kStalled},
      {"direct road, the collector away", false, Collector::kAway},
      {"direct road, the collector stalled", false, Collector::kStalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::set<std::string> delivered;  // guarded by mu
    support::StandInOptions o = CollectorOptions();
    o.keep_received = false;
    o.receive_buffer = 64 << 10;
    o.on_received = [&](const support::ReceivedFrame& f) {
      if (auto l = std::dynamic_pointer_cast<baselib::lang::pack::LogSinkPack>(f.pack)) {
        std::lock_guard lock(mu);
        delivered.insert(l->Content);
      }
    };
    const auto arrived = [&] {
      std::lock_guard lock(mu);
      return delivered.size();
    };
    support::StandInCollector collector(o);
    ASSERT_TRUE(collector.Start());
    std::vector<fs::path> files;
    // Each pass logged.
    WriteConf("accesskey=" + collector.AccessKey() + "\n" + WatchedFiles(kFiles, c.zip, files) +
                  "debug_logsink_enabled=true\n",
              collector.Port());
    Agent a = Run({});
    ASSERT_NO_FATAL_FAILURE(WaitUntilServing(a, collector));
    const auto passes = [&] { return Occurrences(Log(), "[KX-LOGS-201]"); };
    ASSERT_TRUE(PollUntil([&] { return passes() > 0; }, 20s)) << Log();
    size_t written = 0;
    const auto write = [&](const std::string& what, int lines) {
      for (size_t f = 0; f < files.size(); ++f) {
        std::ofstream out(files[f], std::ios::app);
        for (int i = 0; i < lines; ++i) {
          out << "f" << f << " " << what << " " << i << " " << std::string(80, 'w') << '\n';
        }
        written += static_cast<size_t>(lines);
      }
    };
    write("before", 10);
    ASSERT_TRUE(PollUntil([&] { return arrived() == written; }, 30s)) << arrived();

    if (c.collector == Collector::kStalled) {
      collector.SetReading(false);
    } else {
      collector.StopAccepting();
      (void)collector.CutConnections(support::Cut::kCloseAfterReading, 10s);
    }
    write("backlog", 2000);  // 10 MB
    // Every file is due for a read at least twice (once a second), in passes held by the road.
    const size_t seen = passes();
    ASSERT_TRUE(PollUntil([&] { return passes() >= seen + 5; }, 30s)) << Log();

    ASSERT_EQ(::kill(a.Pid(), SIGTERM), 0);
    const auto stop = std::chrono::steady_clock::now();
    const std::optional<int> status = a.Wait(kBound + kSlack);
    const auto took = std::chrono::steady_clock::now() - stop;
    EXPECT_EQ(status, 0) << Log();
    EXPECT_LT(took, kBound + kSlack)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    collector.SetReading(true);
    // What the stalled collector's side took arrives now.
    (void)collector.WaitWhileArriving(
        [&](const std::vector<support::ReceivedFrame>&) { return arrived() == written; }, 3s, 60s);

    const std::string log = Log();
    EXPECT_EQ(log.find("[KX10904-01]"), std::string::npos) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        log, m, std::regex(R"(\[KX10904-02\] [^\n]*,log lines=(\d+),log bytes=(\d+),)")))
        << log;
    const int64_t counted = std::stoll(m[1]);
    EXPECT_EQ(std::stoll(m[2]), 0) << "every line was counted as a line";
    EXPECT_EQ(static_cast<int64_t>(written), static_cast<int64_t>(arrived()) + counted)
        << arrived() << " delivered, " << counted << " counted";
    EXPECT_GT(counted, 0) << "the outage left lines unsent";
    fs::remove_all(home_ / "logs");
  }
}

// Three watched files copytruncated at once, as logrotate does, while the collector has stalled
// for seconds and writers add 2,000 lines a second to each: every file is still looked at every
// pass, so each loses uncounted at most what was written since its last look, half a second's
// lines here (a bound of a second and a half for a busy machine); the rest arrives or is counted,
// in each file's own KX-LOGS-010 line (lines, and bytes of lines of one length).
TEST_F(AgentBinaryTest, ThreeFilesCopytruncatedAtOnceDuringAStallLoseAtMostALooksLines) {
  constexpr int kFiles = 3;
  constexpr int kRate = 2000;      // lines a second a file
  constexpr size_t kLine = 100;    // bytes a line, its line feed with it
  constexpr int64_t kLook = 1500;  // ms: a look every 500 ms, on a busy machine
  for (const bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "log-sink zip road" : "direct road");
    std::mutex mu;
    std::map<int, std::set<std::string>> delivered;  // guarded by mu: by file
    support::StandInOptions o = CollectorOptions();
    o.keep_received = false;
    o.receive_buffer = 64 << 10;
    o.on_received = [&](const support::ReceivedFrame& f) {
      if (auto l = std::dynamic_pointer_cast<baselib::lang::pack::LogSinkPack>(f.pack)) {
        if (l->Content.empty() || l->Content[0] != 'f') return;
        std::lock_guard lock(mu);
        delivered[std::atoi(l->Content.c_str() + 1)].insert(l->Content);
      }
    };
    const auto arrived = [&] {
      std::lock_guard lock(mu);
      size_t n = 0;
      for (const auto& [f, lines] : delivered) n += lines.size();
      return n;
    };
    support::StandInCollector collector(o);
    ASSERT_TRUE(collector.Start());
    std::vector<fs::path> files;
    WriteConf("accesskey=" + collector.AccessKey() + "\n" + WatchedFiles(kFiles, zip, files),
              collector.Port());
    Agent a = Run({});
    ASSERT_NO_FATAL_FAILURE(WaitUntilServing(a, collector));

    // Each writer appends numbered lines of one length on its own descriptor, at its rate; the
    // rotation holds them all while it copies and truncates.
    std::mutex writing;
    std::vector<int64_t> written(kFiles, 0);  // guarded by writing
    std::atomic<bool> done{false};
    std::vector<std::jthread> writers;
    for (int f = 0; f < kFiles; ++f) {
      writers.emplace_back([&, f] {
        const int fd = ::open(files[f].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const auto start = std::chrono::steady_clock::now();
        for (int64_t n = 0; !done.load(); ++n) {
          std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000 / kRate));
          std::string line = "f" + std::to_string(f) + " " + std::to_string(n) + " ";
          line.resize(kLine - 1, 'w');
          line += '\n';
          std::lock_guard lock(writing);
          if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            ++written[f];
          }
        }
        ::close(fd);
      });
    }
    // The watchers follow the files: a first line of each arrives.
    ASSERT_TRUE(PollUntil(
        [&] {
          std::lock_guard lock(mu);
          return delivered.size() == static_cast<size_t>(kFiles);
        },
        20s));
    collector.SetReading(false);
    // Well past what the queue and the sockets hold.
    ASSERT_TRUE(PollUntil(
        [&] {
          std::lock_guard lock(writing);
          return written[0] >= 12 * kRate;
        },
        30s));
    {
      std::lock_guard lock(writing);
      for (const fs::path& f : files) {
        fs::copy_file(f, f.string() + ".1", fs::copy_options::overwrite_existing);
        fs::resize_file(f, 0);
      }
    }
    ASSERT_TRUE(PollUntil(
        [&] {
          std::lock_guard lock(writing);
          return written[0] >= 14 * kRate;
        },
        30s));
    collector.SetReading(true);
    done = true;
    writers.clear();
    int64_t total = 0;
    for (const int64_t n : written) total += n;
    // Until nothing more arrives: the watchers read on from their places.
    (void)collector.WaitWhileArriving(
        [&](const std::vector<support::ReceivedFrame>&) {
          return static_cast<int64_t>(arrived()) >= total;
        },
        5s, 90s);
    ASSERT_EQ(::kill(a.Pid(), SIGTERM), 0);
    EXPECT_EQ(a.Wait(10s), 0);

    const std::string log = Log();
    for (int f = 0; f < kFiles; ++f) {
      SCOPED_TRACE(files[f].string());
      // This file's own lines: what its truncation and the stop counted.
      int64_t counted = 0;
      int truncations = 0;
      const std::string name =
          std::regex_replace(files[f].string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
      const std::regex truncated(
          R"(\[KX-LOGS-010\] )" + name +
          R"( was truncated and is read again from its start; of what lay unread in it, (\d+) lines are counted dropped and (\d+) bytes more)");
      for (auto it = std::sregex_iterator(log.begin(), log.end(), truncated);
           it != std::sregex_iterator(); ++it) {
        counted += std::stoll((*it)[1]) + std::stoll((*it)[2]) / static_cast<int64_t>(kLine);
        ++truncations;
      }
      const std::regex left(R"(\[KX-LOGS-011\] Left (\d+) unread lines of )" + name +
                            R"( at the stop, and (\d+) bytes more)");
      for (auto it = std::sregex_iterator(log.begin(), log.end(), left);
           it != std::sregex_iterator(); ++it) {
        counted += std::stoll((*it)[1]) + std::stoll((*it)[2]) / static_cast<int64_t>(kLine);
      }
      EXPECT_EQ(truncations, 1) << log;
      int64_t got = 0;
      {
        std::lock_guard lock(mu);
        got = static_cast<int64_t>(delivered[f].size());
      }
      const int64_t lost = written[f] - got - counted;
      EXPECT_GE(lost, 0) << got << " delivered, " << counted << " counted of " << written[f];
      EXPECT_LE(lost, kRate * kLook / 1000)
          << got << " delivered, " << counted << " counted of " << written[f];
    }
    fs::remove_all(home_ / "logs");
    for (const fs::path& f : files) {
      fs::remove(f);
      fs::remove(f.string() + ".1");
    }
  }
}

}  // namespace
}  // namespace korvex::test::integration
