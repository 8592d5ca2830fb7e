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

// One transaction (start, SQL, HTTP call, method, message, end) in one datagram; every frame's
// body begins with the transaction id, patched per send.
struct Template {
  std::vector<uint8_t> bytes;
  std::vector<size_t> txid_at;
};
std::vector<Template> MakeTemplates() {
  std::vector<Template> all(kServices);
  for (int k = 0; k < kServices; k++) {
    ProbeSimulator::Options o;
    o.Uri = "/svc/" + std::to_string(k) + "/checkout";
    Template& t = all[static_cast<size_t>(k)];
    t.bytes = ProbeSimulator(o).Transaction(1).at(0);
    for (size_t off = 0; off + 9 <= t.bytes.size();) {
      t.txid_at.push_back(off + 9);
      const size_t len = (size_t{t.bytes[off + 5]} << 24) | (size_t{t.bytes[off + 6]} << 16) |
                         (size_t{t.bytes[off + 7]} << 8) | t.bytes[off + 8];
      off += 9 + len;
    }
  }
  return all;
}

// Senders blasting distinct transactions at the port for SendTime(), while the window of the
// count is taken: from the end of the warm-up to the end of the sends.
struct Window {
  Clock::time_point begin;  // of the sends
  int64_t sent = 0;
  int64_t counted = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(counted) / seconds : 0; }
};
Window Send(uint16_t port, const std::function<int64_t()>& count) {
  static const std::vector<Template> templates = MakeTemplates();
  std::atomic<int64_t> next_txid{1};
  const auto begin = Clock::now();
  const auto end = begin + SendTime();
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
        Template& t = mine[static_cast<size_t>(txid % kServices)];
        for (size_t at : t.txid_at) {
          for (int i = 0; i < 8; i++) t.bytes[at + i] = static_cast<uint8_t>(txid >> (56 - 8 * i));
        }
        (void)::send(fd, t.bytes.data(), t.bytes.size(), 0);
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
  w.sent = next_txid.load() - 1;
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
  const Window w = Send(ntohs(a.sin_port), [&] { return got.load(); });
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
  double total = 0;
  double busiest = 0;
  // Each thread's user and system seconds, in the order the threads were started.
  std::vector<std::pair<double, double>> threads;
};
CpuUse ReadCpu(pid_t pid) {
  CpuUse u;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  std::vector<std::pair<int, std::pair<double, double>>> by_tid;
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
    by_tid.emplace_back(std::atoi(e.path().filename().c_str()),
                        std::pair(utime / tick, stime / tick));
  }
  std::sort(by_tid.begin(), by_tid.end());
  for (const auto& [tid, us] : by_tid) u.threads.push_back(us);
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
  CpuUse cpu;
  Resident before, during, after;
  std::vector<double> anon_by_5s;
};

AgentRun RunAgentProgram() {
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
  run.w = Send(udp_port, [&] { return profiles.load(); });
  run.profiles = Drained([&] { return profiles.load(); }, 2s);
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

void BM_AgentToCollector(benchmark::State& state) {
  Rounds rounds(state);
  std::vector<double> sent, profiles, unzipped, delivered, cpu_us, busiest_us, socket_drops;
  Resident before, during, after;
  std::vector<double> anon_by_5s;
  try {
    for (auto _ : state) {
      rounds.Round([&] {
        AgentRun run = RunAgentProgram();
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
          std::string line;
          for (size_t i = 0; i < run.cpu.threads.size(); i++) {
            const auto [user, sys] = run.cpu.threads[i];
            if ((user + sys) * 1e6 / n < 0.1) continue;
            char one[48];
            std::snprintf(one, sizeof one, " #%zu %.1f+%.1f", i, user * 1e6 / n, sys * 1e6 / n);
            line += one;
          }
          std::fprintf(stderr, "agent threads, us a profile:%s\n", line.c_str());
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
      const Window w = Send(session.Port(), count);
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
