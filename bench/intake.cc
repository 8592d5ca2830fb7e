// Transactions a second from probe-simulator senders through a real loopback UDP socket, beside a
// plain receiver that only drains the same datagrams with recvmmsg:
// - AgentToCollector: the agent program itself, its profile packs counted at the stand-in
//   collector, and the program's resident size (peak and at the end) from /proc;
// - AgentIntake: the agent's readers, hand-off, processing threads and dispatch in this process,
//   up to the ended transactions on the profile queue.
// Rates are taken over the senders' window after a warm-up, so that the pipeline's fill and
// drain (a profile batch waits up to a second for more) do not count. Each benchmark runs in
// rounds of one run of ours and one of the plain receiver, in turns of which goes first, so that
// load that changes during the program falls on both alike; `ratio` is the median of the rounds'
// ratios (ours over the plain receiver's of the same round), printed last with its range.
// - AgentSteadyRate: the agent program at a steady rate, as an application's traffic comes on a
//   customer's host: transactions of five datagrams each (start, three steps, end), sent at
//   KX_INTAKE_STEADY_RATE transactions a second (default 5000) for KX_INTAKE_STEADY_SECONDS
//   (default 60). It prints the agent's CPU over that time as a share of one core, its CPU a
//   transaction beside that of AgentToCollector (the burst figure; the median of its rounds when
//   it ran before in this program, else one run of it), and last their ratio, steady over burst.
// KX_INTAKE_ROUNDS sets the rounds (default 3), KX_INTAKE_SECONDS the senders' time (default 3;
// 60 for the resident-size figures) and KX_INTAKE_SERVICES the number of services the
// transactions are spread over (default 1000, within the text dictionary's memory of service
// names; 20000 fills every statistics and meter table). KX_INTAKE_WRAP, a shell command, starts
// the agent program instead, with the program's path as $1 (e.g. 'exec valgrind
// --tool=callgrind "$1"'); the program is then ended with SIGTERM, so that the tool writes its
// figures.
#include "extension/udp/Intake.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/Pack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/envutil/envutil.h"
#include "extension/UdpSession.h"
#include "test/support/Loopback.h"
#include "test/support/ProbeSimulator.h"
#include "test/support/StandInCollector.h"
#include "test/support/TempDir.h"

namespace {

using korvex::test::support::ProbeSimulator;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSenders = 2;
constexpr auto kWarmUp = 500ms;

int EnvOr(const char* name, int fallback) {
  const char* s = std::getenv(name);
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : fallback;
}
std::chrono::seconds SendTime() { return std::chrono::seconds(EnvOr("KX_INTAKE_SECONDS", 3)); }
const int kServices = EnvOr("KX_INTAKE_SERVICES", 1000);

// How the senders load the agent: the transactions' packs spread over datagrams, and their pace.
struct Load {
  ProbeSimulator::Mode spread = ProbeSimulator::Mode::kOneDatagram;
  double rate = 0;  // transactions a second; 0: as fast as the socket takes them
  std::chrono::seconds time{3};
};
// Transactions of six packs (start, SQL, HTTP call, method, message, end) in one datagram, as
// fast as the socket takes them.
Load Burst() { return {ProbeSimulator::Mode::kOneDatagram, 0, SendTime()}; }
// Transactions of five datagrams (start, SQL, HTTP call, method, end), at a steady pace.
Load Steady() {
  return {ProbeSimulator::Mode::kSplit, static_cast<double>(EnvOr("KX_INTAKE_STEADY_RATE", 5000)),
          std::chrono::seconds(EnvOr("KX_INTAKE_STEADY_SECONDS", 60))};
}

// The datagrams of one transaction; every frame's body begins with the transaction id, patched
// per send.
struct Template {
  struct Datagram {
    std::vector<uint8_t> bytes;
    std::vector<size_t> txid_at;
  };
  std::vector<Datagram> datagrams;
};
std::vector<Template> MakeTemplates(ProbeSimulator::Mode spread) {
  std::vector<Template> all(kServices);
  for (int k = 0; k < kServices; k++) {
    ProbeSimulator::Options o;
    o.Uri = "/svc/" + std::to_string(k) + "/checkout";
    o.Spread = spread;
    if (spread == ProbeSimulator::Mode::kSplit) o.Steps = 3;
    for (std::vector<uint8_t>& bytes : ProbeSimulator(o).Transaction(1)) {
      Template::Datagram& d = all[static_cast<size_t>(k)].datagrams.emplace_back();
      d.bytes = std::move(bytes);
      for (size_t off = 0; off + 9 <= d.bytes.size();) {
        d.txid_at.push_back(off + 9);
        const size_t len = (size_t{d.bytes[off + 5]} << 24) | (size_t{d.bytes[off + 6]} << 16) |
                           (size_t{d.bytes[off + 7]} << 8) | d.bytes[off + 8];
        off += 9 + len;
      }
    }
  }
  return all;
}
const std::vector<Template>& Templates(ProbeSimulator::Mode spread) {
  static const std::vector<Template> one = MakeTemplates(ProbeSimulator::Mode::kOneDatagram);
  static const std::vector<Template> split = MakeTemplates(ProbeSimulator::Mode::kSplit);
  return spread == ProbeSimulator::Mode::kSplit ? split : one;
}

// Senders sending distinct transactions at the port for the load's time, while the window of the
// count is taken: from the end of the warm-up to the end of the sends. count() is called at the
// window's start and at its end.
struct Window {
  Clock::time_point begin;  // of the sends
  int64_t sent = 0;
  int64_t counted = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(counted) / seconds : 0; }
};
Window Send(uint16_t port, const Load& load, const std::function<int64_t()>& count) {
  const std::vector<Template>& templates = Templates(load.spread);
  std::atomic<int64_t> next_txid{1};
  std::atomic<int64_t> sent{0};
  const auto begin = Clock::now();
  const auto end = begin + load.time;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; s++) {
    threads.emplace_back([&] {
      std::vector<Template> mine = templates;
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      while (Clock::now() < end) {
        const int64_t txid = next_txid.fetch_add(1);
        if (load.rate > 0) {
          // Paced against the start, so a late send does not slow the ones after it.
          const auto due = begin + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>((txid - 1) / load.rate));
          if (due >= end) break;
          std::this_thread::sleep_until(due);
        }
        Template& t = mine[static_cast<size_t>(txid % kServices)];
        for (Template::Datagram& d : t.datagrams) {
          for (size_t at : d.txid_at) {
            for (int i = 0; i < 8; i++)
              d.bytes[at + i] = static_cast<uint8_t>(txid >> (56 - 8 * i));
          }
          (void)::send(fd, d.bytes.data(), d.bytes.size(), 0);
        }
        sent.fetch_add(1);
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_until(begin + kWarmUp);
  const int64_t c0 = count();
  const auto t0 = Clock::now();
  for (auto& th : threads) th.join();
  Window w;
  w.begin = begin;
  w.counted = count() - c0;
  w.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  w.sent = sent.load();
  return w;
}

int RoundCount() { return EnvOr("KX_INTAKE_ROUNDS", 3); }

// Waits until count() has stood still for `quiet`; its last value.
int64_t Drained(const std::function<int64_t()>& count, std::chrono::milliseconds quiet) {
  int64_t last = count();
  for (auto still = Clock::now(); Clock::now() - still < quiet;) {
    std::this_thread::sleep_for(50ms);
    if (const int64_t n = count(); n != last) {
      last = n;
      still = Clock::now();
    }
  }
  return last;
}

// The plain receiver's rate: datagrams a second over the senders' window.
double PlainRun() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = 2097152;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<int64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(16 * 65536);
    std::vector<mmsghdr> msgs(16);
    std::vector<iovec> iovs(16);
    while (!stop.load()) {
      for (size_t i = 0; i < 16; i++) {
        iovs[i] = {buf.data() + i * 65536, 65536};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd, msgs.data(), 16, MSG_WAITFORONE, nullptr);
      if (n > 0) got.fetch_add(n);
    }
  });
  const Window w = Send(ntohs(a.sin_port), Burst(), [&] { return got.load(); });
  stop = true;
  reader.join();
  ::close(fd);
  return w.Rate();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of one run of ours (ours() gives its rate) and one of the plain receiver, in turns of
// which goes first; counters tx_per_s, plain_per_s and ratio are the rounds' medians.
class Rounds {
 public:
  explicit Rounds(benchmark::State& state) : state_(state) {}

  void Round(const std::function<double()>& ours) {
    double mine = 0;
    double plain = 0;
    if (ours_.size() % 2 == 0) {
      plain = PlainRun();
      mine = ours();
    } else {
      mine = ours();
      plain = PlainRun();
    }
    ours_.push_back(mine);
    plain_.push_back(plain);
    ratio_.push_back(plain > 0 ? mine / plain : 0);
  }

  // The medians as counters and a line with the ratio's range; goal is the ratio's.
  void Report(const char* what, double goal) {
    state_.counters["tx_per_s"] = Median(ours_);
    state_.counters["plain_per_s"] = Median(plain_);
    state_.counters["ratio"] = Median(ratio_);
    if (ratio_.empty()) return;
    std::string each;
    for (size_t i = 0; i < ratio_.size(); i++) {
      char one[64];
      std::snprintf(one, sizeof one, "%s%.0fk/%.0fk", i == 0 ? "" : " ", ours_[i] / 1e3,
                    plain_[i] / 1e3);
      each += one;
    }
    const auto [lo, hi] = std::minmax_element(ratio_.begin(), ratio_.end());
    std::fprintf(stderr, "%s: ratio %.2f (%.2f-%.2f, %zu rounds: %s); goal %.2g\n", what,
                 Median(ratio_), *lo, *hi, ratio_.size(), each.c_str(), goal);
  }

 private:
  benchmark::State& state_;
  std::vector<double> ours_;
  std::vector<double> plain_;
  std::vector<double> ratio_;
};

// Resident figures of a process from /proc/<pid>/status, in MiB.
struct Resident {
  double peak = 0;  // VmHWM
  double anon = 0;  // RssAnon
};
Resident ReadResident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Resident r;
  std::string key;
  double kb = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    s >> key >> kb;
    if (key == "VmHWM:") r.peak = kb / 1024;
    if (key == "RssAnon:") r.anon = kb / 1024;
  }
  return r;
}

// CPU seconds (user and system) the process spent, and the most of them one thread spent.
struct CpuUse {
  struct Thread {
    int tid = 0;
    double user = 0;
    double sys = 0;
    double sleeps = 0;  // voluntary context switches: each sleep ends in a wake-up
  };
  double total = 0;
  double busiest = 0;
  std::vector<Thread> threads;  // in the order they were started

  // What was spent since `before`, a reading of the same process.
  CpuUse Since(const CpuUse& before) const {
    CpuUse d;
    for (const Thread& t : threads) {
      Thread dt = t;
      for (const Thread& b : before.threads) {
        if (b.tid == t.tid) {
          dt.user -= b.user;
          dt.sys -= b.sys;
          dt.sleeps -= b.sleeps;
        }
      }
      d.threads.push_back(dt);
      d.total += dt.user + dt.sys;
      d.busiest = std::max(d.busiest, dt.user + dt.sys);
    }
    return d;
  }
  // Each thread that took at least 0.1 of a unit, as " #<index> <user>+<system>" in units, and
  // with sleeps_unit its sleeps in those units as "/<sleeps>".
  std::string ByThread(double unit, double sleeps_unit = 0) const {
    std::string line;
    for (size_t i = 0; i < threads.size(); i++) {
      const Thread& t = threads[i];
      if ((t.user + t.sys) / unit < 0.1) continue;
      char one[64];
      int n = std::snprintf(one, sizeof one, " #%zu %.1f+%.1f", i, t.user / unit, t.sys / unit);
      if (sleeps_unit > 0) std::snprintf(one + n, sizeof one - n, "/%.0f", t.sleeps / sleeps_unit);
      line += one;
    }
    return line;
  }
};
CpuUse ReadCpu(pid_t pid) {
  CpuUse u;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream s(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 0; i < 13 && (s >> field); i++) {
      if (i == 11) utime = std::atof(field.c_str());
      if (i == 12) stime = std::atof(field.c_str());
    }
    const double secs = (utime + stime) / tick;
    u.total += secs;
    u.busiest = std::max(u.busiest, secs);
    std::ifstream status(e.path() / "status");
    double sleeps = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) sleeps = std::atof(line.c_str() + 24);
    }
    u.threads.push_back(
        {std::atoi(e.path().filename().c_str()), utime / tick, stime / tick, sleeps});
  }
  std::sort(u.threads.begin(), u.threads.end(),
            [](const CpuUse::Thread& a, const CpuUse::Thread& b) { return a.tid < b.tid; });
  return u;
}

// Datagrams the kernel dropped at the UDP socket bound to port on 127.0.0.1, as /proc/net/udp
// counts them: a full receive buffer.
int64_t SocketDrops(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    if (line.find(local) == std::string::npos) continue;
    std::istringstream s(line);
    std::string field;
    for (int i = 0; i < 12 && (s >> field); i++) {
    }
    return (s >> field) ? std::atoll(field.c_str()) : 0;
  }
  return 0;
}

bool LogHas(const std::filesystem::path& home, const std::string& text) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home / "logs", ec)) {
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(text) != std::string::npos) return true;
  }
  return false;
}

// One run of the agent program against the stand-in collector.
struct AgentRun {
  Window w;
  int64_t profiles = 0;  // every profile delivered, the drain after the window included
  int64_t unzipped = 0;
  int64_t socket_drops = 0;
  double delivered_per_s = 0;
  CpuUse cpu;         // the program's whole life
  CpuUse window_cpu;  // the senders' window
  Resident before, during, after;
  std::vector<double> anon_by_5s;
};

AgentRun RunAgentProgram(const Load& load) {
  namespace support = korvex::test::support;
  namespace pack = korvex::baselib::lang::pack;
  AgentRun run;
  // Profiles arrive in zip packs, or one by one while the zip thread's queue is full.
  std::atomic<int64_t> profiles{0};
  std::atomic<int64_t> unzipped{0};
  std::atomic<Clock::rep> last{0};  // arrival of the latest profile
  support::StandInOptions o;
  o.pcode = 4711;
  o.master_key = std::vector<uint8_t>(16, 0x5a);
  o.keep_received = false;
  // The collector shares the cores with the agent: it frames each profile and counts it, and
  // decodes nothing it does not need for that.
  o.frame_zipped_profiles = true;
  o.on_received = [&](const support::ReceivedFrame& f) {
    if (f.pack_type == pack::PACK_PROFILE) {
      profiles.fetch_add(1, std::memory_order_relaxed);
      if (!f.in_zip) unzipped.fetch_add(1, std::memory_order_relaxed);
      last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
  };
  support::StandInCollector collector(o);
  if (!collector.Start()) throw std::runtime_error("the stand-in collector did not start");
  support::TempDir dir;
  const auto home = dir.Path();
  const uint16_t udp_port = support::FreeUdpPort();
  // Every transaction becomes a profile: none is too fast to be sampled. Zip envelopes are
  // sent unflushed: behind the default 8 MiB writer they reach the socket only when the next
  // counter pack flushes (every 5 s) or 8 MiB have gathered, so the window would measure that
  // wait rather than the road; a writer of 64 KiB passes each envelope on as the next comes.
  std::ofstream(home / "korvex.conf")
      << "accesskey=" << collector.AccessKey() << "\nkorvex.server.host=127.0.0.1\n"
      << "korvex.server.port=" << collector.Port() << "\n"
      << "cloud_metadata_address=127.0.0.1:" << support::ClosedPort() << "\n"
      << "net_udp_port=" << udp_port << "\nprofile_basetime=0\n"
      << "net_write_buffer_size=65536\n";
  const std::string home_env = "KORVEX_HOME=" + home.string();
  const std::string out = (home / "out").string();
  const char* wrap = std::getenv("KX_INTAKE_WRAP");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    char* argv[] = {const_cast<char*>(KX_KORVEX_BINARY), nullptr};
    char* envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                    nullptr};
    if (wrap != nullptr) {
      char* wargv[] = {const_cast<char*>("/bin/sh"),
                       const_cast<char*>("-c"),
                       const_cast<char*>(wrap),
                       const_cast<char*>("wrap"),
                       const_cast<char*>(KX_KORVEX_BINARY),
                       nullptr};
      ::execve(wargv[0], wargv, envp);
    }
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  const auto ready = Clock::now() + 30s;
  while (Clock::now() < ready &&
         !(LogHas(home, "Net UDP: Listener") &&
           collector.WaitForConnections(
               [](const auto& c) { return !c.empty() && c.back().answered; }, 0ms))) {
    std::this_thread::sleep_for(100ms);
  }
  // The resident size, sampled while the senders run and after they stop.
  std::atomic<bool> sampling{true};
  run.before = ReadResident(pid);
  std::thread sampler([&] {
    auto next_mark = Clock::now() + 5s;
    while (sampling.load()) {
      const Resident r = ReadResident(pid);
      run.during.peak = std::max(run.during.peak, r.peak);
      run.during.anon = std::max(run.during.anon, r.anon);
      if (Clock::now() >= next_mark) {
        run.anon_by_5s.push_back(r.anon);
        next_mark += 5s;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  CpuUse window_start;
  bool window_started = false;
  run.w = Send(udp_port, load, [&] {
    const CpuUse now = ReadCpu(pid);
    if (window_started) run.window_cpu = now.Since(window_start);
    window_start = now;
    window_started = true;
    return profiles.load();
  });
  // A steady stream's last envelopes may wait in the agent's writer for the next counter pack's
  // flush, every 5 s.
  run.profiles = Drained([&] { return profiles.load(); }, load.rate > 0 ? 6s : 2s);
  run.socket_drops = SocketDrops(udp_port);
  sampling = false;
  sampler.join();
  run.after = ReadResident(pid);
  run.cpu = ReadCpu(pid);
  // A tool that wraps the program writes its figures when the program ends by a signal it can
  // see; a program that does not end in time is killed all the same.
  if (wrap != nullptr) {
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  collector.Stop();
  run.unzipped = unzipped.load();
  // Every profile over the time from the first send to the last arrival: profiles reach the
  // collector in bursts, zip packs of up to 1 MiB, so the window alone can miss them.
  const double span =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(last.load())) - run.w.begin)
          .count();
  run.delivered_per_s = span > 0 ? static_cast<double>(run.profiles) / span : 0;
  return run;
}

// The agent's CPU a profile in AgentToCollector, the median of its rounds; 0 until it ran.
double burst_cpu_us = 0;

void BM_AgentToCollector(benchmark::State& state) {
  Rounds rounds(state);
  std::vector<double> sent, profiles, unzipped, delivered, cpu_us, busiest_us, socket_drops;
  Resident before, during, after;
  std::vector<double> anon_by_5s;
  try {
    for (auto _ : state) {
      rounds.Round([&] {
        AgentRun run = RunAgentProgram(Burst());
        sent.push_back(static_cast<double>(run.w.sent));
        profiles.push_back(static_cast<double>(run.profiles));
        unzipped.push_back(static_cast<double>(run.unzipped));
        socket_drops.push_back(static_cast<double>(run.socket_drops));
        delivered.push_back(run.delivered_per_s);
        // The agent's CPU for each profile delivered, all threads and its busiest thread: less
        // noisy than the rates on a loaded machine, where the threads wait for a core.
        if (run.profiles > 0) {
          const auto n = static_cast<double>(run.profiles);
          cpu_us.push_back(run.cpu.total * 1e6 / n);
          busiest_us.push_back(run.cpu.busiest * 1e6 / n);
          // Threads that took at least 0.1 us a profile, as user+system: which one sets the pace.
          std::fprintf(stderr, "agent threads, us a profile:%s\n",
                       run.cpu.ByThread(n / 1e6).c_str());
        }
        before.anon = std::max(before.anon, run.before.anon);
        during.anon = std::max(during.anon, run.during.anon);
        after.peak = std::max(after.peak, run.after.peak);
        after.anon = std::max(after.anon, run.after.anon);
        if (run.anon_by_5s.size() > anon_by_5s.size()) anon_by_5s = run.anon_by_5s;
        return run.w.Rate();
      });
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  rounds.Report("agent program to the collector", 0.4);
  burst_cpu_us = Median(cpu_us);
  state.counters["delivered_per_s"] = Median(delivered);
  state.counters["sent"] = Median(sent);
  state.counters["profiles"] = Median(profiles);
  state.counters["unzipped"] = Median(unzipped);
  // What was sent and neither delivered nor dropped by the kernel was lost inside the agent.
  state.counters["socket_drops"] = Median(socket_drops);
  state.counters["cpu_us_per_profile"] = Median(cpu_us);
  state.counters["busiest_us_per_profile"] = Median(busiest_us);
  // Memory: the most of any round.
  state.counters["rss_start_MiB"] = before.anon;
  state.counters["rss_peak_MiB"] = after.peak;
  state.counters["rss_anon_max_MiB"] = during.anon;
  state.counters["rss_anon_after_MiB"] = after.anon;
  std::string series;
  for (double a : anon_by_5s) series += " " + std::to_string(static_cast<int>(a));
  if (!series.empty()) std::fprintf(stderr, "RssAnon MiB every 5 s:%s\n", series.c_str());
}
BENCHMARK(BM_AgentToCollector)
    ->Iterations(RoundCount())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_AgentSteadyRate(benchmark::State& state) {
  const Load load = Steady();
  try {
    if (burst_cpu_us <= 0) {
      const AgentRun burst = RunAgentProgram(Burst());
      if (burst.profiles > 0) {
        burst_cpu_us = burst.cpu.total * 1e6 / static_cast<double>(burst.profiles);
      }
    }
    for (auto _ : state) {
      const AgentRun run = RunAgentProgram(load);
      const double secs = run.w.seconds;
      const auto n = static_cast<double>(run.w.counted);
      if (secs <= 0 || n <= 0) throw std::runtime_error("no profile reached the collector");
      const double share = run.window_cpu.total / secs * 100;
      const double us = run.window_cpu.total * 1e6 / n;
      const double ratio = burst_cpu_us > 0 ? us / burst_cpu_us : 0;
      std::fprintf(stderr,
                   "agent threads over the window, %% of a core as user+system/wake-ups a "
                   "second:%s\n",
                   run.window_cpu.ByThread(secs / 100, secs).c_str());
      // Transactions sent and delivered as profiles, and datagrams the kernel dropped.
      std::fprintf(stderr,
                   "agent program at a steady %.0f tx/s (%lld sent, %lld delivered, %lld dropped "
                   "at the socket) for %.0f s: %.1f %% of a core, %.1f us a transaction; burst "
                   "%.1f us a transaction; ratio %.2f\n",
                   load.rate, static_cast<long long>(run.w.sent),
                   static_cast<long long>(run.profiles), static_cast<long long>(run.socket_drops),
                   secs, share, us, burst_cpu_us, ratio);
      state.counters["cpu_pct"] = share;
      state.counters["steady_us_per_tx"] = us;
      state.counters["burst_us_per_tx"] = burst_cpu_us;
      state.counters["ratio"] = ratio;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_AgentSteadyRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AgentIntake(benchmark::State& state) {
  namespace trace = korvex::agent::trace;
  korvex::test::support::TempDir home;
  korvex::baselib::util::envutil::Set("KORVEX_HOME", home.Path().string());
  (void)korvex::agent::config::GetConfig();
  Rounds rounds(state);
  std::vector<double> sent, received, handed_off;
  for (auto _ : state) {
    rounds.Round([&] {
      korvex::extension::UdpSession::Options so;
      so.Port = 0;
      korvex::extension::UdpSession session(so);
      session.Open();
      korvex::extension::udp::Intake::Options o;
      o.QueueSize = 2048;
      korvex::extension::udp::Intake intake(o, session);
      intake.Start();
      std::atomic<int64_t> ended{0};
      std::atomic<bool> stop{false};
      std::thread drain([&] {
        auto& q = trace::GetProfileQueue();
        while (!stop.load()) {
          if (q.GetWait(50) != nullptr) ended.fetch_add(1, std::memory_order_relaxed);
        }
      });
      const auto count = [&] { return ended.load() + trace::ProfileQueueDropped(); };
      const int64_t before = count();  // the queue's drops count from the program's start
      const Window w = Send(session.Port(), Burst(), count);
      received.push_back(static_cast<double>(Drained(count, 300ms) - before));
      stop = true;
      drain.join();
      sent.push_back(static_cast<double>(w.sent));
      handed_off.push_back(static_cast<double>(intake.HandedOff()));
      return w.Rate();
    });
  }
  rounds.Report("agent intake in process", 0.4);
  state.counters["sent"] = Median(sent);
  state.counters["received"] = Median(received);
  state.counters["handed_off"] = Median(handed_off);
}
BENCHMARK(BM_AgentIntake)->Iterations(RoundCount())->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
