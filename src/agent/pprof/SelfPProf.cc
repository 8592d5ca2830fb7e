#include "agent/pprof/SelfPProf.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/config/config.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/sync/LoopThread.h"
#include "baselib/util/sync/OnceThread.h"
#include "error/Error.h"
#include "error/error.h"
#include "lang/conf/conf.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::pprof {
namespace {

namespace logutil = korvex::util::logutil;
using korvex::baselib::util::sync::LoopThread;
using korvex::baselib::util::sync::OnceThread;

// One CPU profiler per process: the recording and the endpoint's profile route take turns.
std::atomic<bool> profiler_busy{false};

constexpr int kMaxProfileSeconds = 60;
constexpr size_t kMaxRequestBody = 64 * 1024;

// "host:port" split at the last colon; the port is 0 when it does not parse.
std::pair<std::string, int> SplitAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {address, 0};
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    // The start line names the address as written; 0 lets the system choose the port.
    port = 0;
  }
  return {host, port};
}

// Every address the host resolves to is a loopback address; an empty host (all interfaces) is not.
bool LoopbackOnly(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool loopback = res != nullptr;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    } else {
      loopback = false;
    }
  }
  ::freeaddrinfo(res);
  return loopback;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t StatusField(const std::string& status, const char* key) {
  const size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoll(status.c_str() + at + std::strlen(key), nullptr, 10);
}

// A CPU profile of `seconds` into an anonymous file; its bytes, or nothing when the profiler is
// in use.
std::optional<std::string> ProfileFor(int seconds) {
  if (profiler_busy.exchange(true)) return std::nullopt;
  std::string out;
  const int fd = ::memfd_create("korvex-cpu-profile", MFD_CLOEXEC);
  if (fd >= 0) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (ProfilerStart(path.c_str())) {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      ProfilerStop();
      char buf[64 * 1024];
      for (ssize_t n, off = 0; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) {
        out.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
  }
  profiler_busy.store(false);
  return out;
}

// The allocator's statistics, as malloc_info writes them (XML).
std::string HeapReport() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return "";
  (void)::malloc_info(0, out);
  std::fclose(out);
  std::string report(text, size);
  std::free(text);
  return report;
}

// The process's threads, one line each: id, name, state and CPU seconds (user + system).
std::string ThreadReport() {
  const double ticks = static_cast<double>(std::max(::sysconf(_SC_CLK_TCK), 1L));
  std::string out;
  size_t count = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string dir = e.path().string();
    std::string name = ReadFile((dir + "/comm").c_str());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The name in the stat line may hold blanks and parentheses: the fields follow the last ')'.
    const std::string stat = ReadFile((dir + "/stat").c_str());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // the thread has ended
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    std::string skip;
    for (int field = 4; field < 14; field++) fields >> skip;
    uint64_t utime = 0, stime = 0;
    fields >> utime >> stime;
    char line[160];
    std::snprintf(line, sizeof line, "%s %s %s cpu=%.2fs\n", e.path().filename().c_str(),
                  name.c_str(), state.c_str(), static_cast<double>(utime + stime) / ticks);
    out += line;
    count++;
  }
  return "threads: " + std::to_string(count) + "\n" + out;
}

void AddRoutes(httplib::Server& srv) {
  // A symbol request is a few KiB; a larger body is refused before it is held.
  srv.set_payload_max_length(kMaxRequestBody);
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "/debug/pprof/\n\nprofile: CPU profile (gperftools format), ?seconds=N\n"
        "cmdline: the command line\nsymbol: symbol lookup for program addresses\n"
        "heap: the allocator's statistics (malloc_info XML)\n"
        "goroutine: the agent's threads with their state and CPU time\n"
        "threadcreate: the same list of threads\n",
        "text/plain");
  });
  srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(HeapReport(), "text/xml");
  });
  const auto threads = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ThreadReport(), "text/plain");
  };
  srv.Get("/debug/pprof/goroutine", threads);
  srv.Get("/debug/pprof/threadcreate", threads);
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string cmdline = ReadFile("/proc/self/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');
    res.set_content(cmdline, "text/plain");
  });
  srv.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    int seconds = 30;
    if (req.has_param("seconds")) {
      seconds = std::atoi(req.get_param_value("seconds").c_str());
    }
    seconds = std::clamp(seconds, 1, kMaxProfileSeconds);
    const auto profile = ProfileFor(seconds);
    if (!profile) {
      res.status = 500;
      res.set_content("the CPU profiler is in use\n", "text/plain");
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(*profile, "application/octet-stream");
  });
  auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    if (req.body.empty()) {
      res.set_content("num_symbols: 1\n", "text/plain");
      return;
    }
    // The body lists addresses joined by '+'; each answer line is the address and its name.
    std::string out;
    std::istringstream in(req.body);
    for (std::string item; std::getline(in, item, '+');) {
      const uintptr_t addr = std::strtoull(item.c_str(), nullptr, 16);
      Dl_info info{};
      if (addr != 0 && ::dladdr(reinterpret_cast<void*>(addr), &info) != 0 &&
          info.dli_sname != nullptr) {
        char head[32];
        std::snprintf(head, sizeof head, "%#llx ", static_cast<unsigned long long>(addr));
        out += head + std::string(info.dli_sname) + "\n";
      }
    }
    res.set_content(out, "text/plain");
  };
  srv.Get("/debug/pprof/symbol", symbol);
  srv.Post("/debug/pprof/symbol", symbol);
  srv.Get(R"(/debug/pprof/(.+))", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Unknown profile\n", "text/plain");
  });
}

}  // namespace

SelfPProf::SelfPProf() = default;

SelfPProf::~SelfPProf() {
  std::unique_ptr<LoopThread> loop;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    loop = std::move(loop_);
  }
  loop.reset();  // its exit takes mu_
  StopCpuPProf();
  StopHttpPProf();
}

void SelfPProf::Run() {
  if (!korvex::agent::config::GetConfig()->PProfEnabled) return;
  std::lock_guard lock(mu_);
  if (is_start_.load() || stopping_) return;
  loop_.reset();  // a loop that has left; it no longer takes mu_
  is_start_.store(true);
  LoopThread::Options o = LoopThread::Options::Guarded(logutil::GuardFailed("KXPPROF004"));
  o.Stop = [] { return korvex::agent::config::GetConfig()->Shutdown; };
  // Switched off, the loop has closed everything itself.
  auto disabled = std::make_shared<bool>(false);
  o.OnExit = [this, disabled] {
    if (!*disabled) {
      logutil::Infoln("KX211-07", "Shutdown SelfPProf");
      StopCpuPProf();
      StopHttpPProf();
    }
    logutil::Println("KXPPROF001-1", "Stop SelfPProf");
    std::lock_guard exit_lock(mu_);
    is_start_.store(false);
  };
  loop_ = std::make_unique<LoopThread>(
      [this, disabled](LoopThread& self) {
        const auto conf = korvex::agent::config::GetConfig();
        if (!conf->PProfEnabled) {
          logutil::Println("KXPPROF002", "Stop SelfPProf");
          StopCpuPProf();
          StopHttpPProf();
          *disabled = true;
          self.Stop();
          return;
        }
        Pass();
        self.WaitMillis(std::max(conf->PProfInterval, 10));
      },
      std::move(o));
  logutil::Println("KXPPROF001", "Start SelfPProf");
  loop_->Start();
}

void SelfPProf::Pass() {
  const auto conf = korvex::agent::config::GetConfig();
  // Threads stand for the runtime's tasks; there are no calls into a native layer to count.
  logutil::Println("KXPPROF003",
                   "NumGoroutine=", StatusField(ReadFile("/proc/self/status"), "Threads:"),
                   ", NumCgoCall=", 0);
  PrintMemUsage();
  if (conf->PProfCpuEnabled && !is_start_cpu_.load()) {
    StartCpuPProf();
  } else if (!conf->PProfCpuEnabled && is_start_cpu_.load()) {
    StopCpuPProf();
  }
  if (conf->PProfHttpEnabled && !is_start_http_.load()) {
    StartHttpPProf();
  } else if (!conf->PProfHttpEnabled && is_start_http_.load()) {
    StopHttpPProf();
  }
}

void SelfPProf::PrintMemUsage() {
  // The allocator's figures: bytes in use, bytes it holds from the system, and the resident set;
  // nothing is garbage-collected.
  const struct mallinfo2 m = ::mallinfo2();
  const uint64_t in_use = m.uordblks + m.hblkhd;
  const uint64_t held = m.arena + m.hblkhd;
  const uint64_t rss = static_cast<uint64_t>(StatusField(ReadFile("/proc/self/status"), "VmRSS:"))
                       << 10;
  logutil::Printf("KXPPROF005", "Alloc = %v MiB\tTotalAlloc = %v MiB\tSys = %v MiB\tNumGC = %v\n",
                  in_use >> 20, held >> 20, rss >> 20, 0);
}

std::string SelfPProf::CpuPProfFile() const {
  std::lock_guard lock(mu_);
  return pprof_name_;
}

void SelfPProf::StartCpuPProf() {
  const std::string dir = korvex::agent::config::GetKorvexHome() + "/logs";
  (void)::mkdir(dir.c_str(), 0750);  // a failure shows as the open's
  const std::string name =
      dir + "/cpupprof" +
      korvex::baselib::util::dateutil::Ymdhms(korvex::baselib::util::dateutil::SystemNow()) +
      ".pprof";
  logutil::Println("KXPROF10001", "Start CpuPProf file=", name);
  // Never through a link planted at the name, and never readable by others.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    logutil::Println("KXPPROF100", "Error Start open file ", korvex::ErrnoText(errno));
    return;
  }
  (void)::fchmod(fd, 0640);
  if (profiler_busy.exchange(true)) {
    logutil::Println("KXPPROF102", "Error Start cpu pprof ", "the CPU profiler is in use");
    ::close(fd);
    return;
  }
  // The profiler opens a path; the descriptor's own path is the file checked above.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!ProfilerStart(path.c_str())) {
    logutil::Println("KXPPROF102", "Error Start cpu pprof ", "the profiler did not start");
    profiler_busy.store(false);
    ::close(fd);
    return;
  }
  logutil::Println("KXPPROF101", "Start cpu pprof");
  std::lock_guard lock(mu_);
  pprof_fd_ = fd;
  pprof_name_ = name;
  is_start_cpu_.store(true);
}

void SelfPProf::StopCpuPProf() {
  (void)logutil::Guard("KXPPROF002", "Stop cpu pprof recover ", [this] {
    logutil::Println("KXPPROF104", "Stop cpu pprof");
    std::lock_guard lock(mu_);
    if (is_start_cpu_.load()) {
      ProfilerStop();  // completes the file
      profiler_busy.store(false);
    }
    if (pprof_fd_ >= 0) ::close(pprof_fd_);
    pprof_fd_ = -1;
    // Cleared last: whoever sees the recording off finds its file complete.
    is_start_cpu_.store(false);
  });
}

void SelfPProf::StartHttpPProf() {
  const std::string address = korvex::agent::config::GetConfig()->PProfHttpAddress;
  const bool remote = korvex::agent::config::GetConfig()->PProfHttpRemoteEnabled;
  logutil::Println("KXPPROF105", "Start http pprof ", address);
  CloseServer();  // a server still held is closed first
  const auto [host, port] = SplitAddress(address);
  if (!remote && !LoopbackOnly(host)) {
    logutil::Println("KXPPROF105-3", "Refuse http pprof on a non-loopback address ", address,
                     " (pprof_http_remote_enabled is off)");
    return;
  }
  auto srv = std::make_shared<httplib::Server>();
  AddRoutes(*srv);
  const std::string bind_host = host.empty() ? "0.0.0.0" : host;
  if (!srv->bind_to_port(bind_host, port)) {
    logutil::Println("KXPPROF105-1", "Error ", "listen tcp ", address, ": bind failed");
    logutil::Println("KXPPROF105-2", "Close http pprof");
    return;
  }
  LoopThread::Options o =
      LoopThread::Options::Guarded(logutil::GuardFailed("KXPPROF105-1", "Error "));
  o.OnExit = [this] {
    is_start_http_.store(false);
    http_port_.store(0);
    logutil::Println("KXPPROF105-1", "Error ", "http: Server closed");
    logutil::Println("KXPPROF105-2", "Close http pprof");
  };
  // The server's own accept loop runs until it is stopped.
  auto serve =
      std::make_unique<OnceThread>([srv](LoopThread&) { srv->listen_after_bind(); }, std::move(o));
  std::lock_guard lock(mu_);
  http_srv_ = srv;
  is_start_http_.store(true);
  http_port_.store(port);
  http_thread_ = std::move(serve);
  http_thread_->Start();
}

void SelfPProf::StopHttpPProf() {
  (void)logutil::Guard("KXPPROF107", "Stop http pprof recover ", [this] {
    logutil::Println("KXPPROF106", "Stop http pprof");
    CloseServer();
  });
}

void SelfPProf::CloseServer() {
  {
    std::shared_ptr<httplib::Server> srv;
    std::unique_ptr<OnceThread> thread;
    {
      std::lock_guard lock(mu_);
      srv = std::move(http_srv_);
      thread = std::move(http_thread_);
    }
    if (srv) {
      // A stop before the thread entered its accept loop would be lost.
      while (!srv->is_running() && is_start_http_.load()) std::this_thread::yield();
      srv->stop();
    }
    thread.reset();
  }
}

SelfPProf& GetSlefPProf() {
  static std::mutex mu;
  static SelfPProf* instance = nullptr;
  std::lock_guard lock(mu);
  if (instance == nullptr) {
    // Never destroyed: the observer registry keeps it and may run it during exit.
    auto created = std::make_shared<SelfPProf>();
    instance = created.get();
    instance->Run();
    korvex::lang::conf::AddConfObserver("SelfPProf", std::move(created));
  }
  return *instance;
}

}  // namespace korvex::agent::pprof
