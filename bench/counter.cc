// One full counter pass (every task of the list for a plain application, the host, disk and
// process probes included) over this machine's /proc and /sys, beside reading the same files
// with plain open and read calls: /proc/stat, meminfo, uptime, self/mountinfo, diskstats,
// /etc/passwd, and status, stat, cmdline, statm and io of every process.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/counter/CounterCycle.h"
#include "agent/counter/TaskContext.h"
#include "agent/counter/TaskList.h"
#include "baselib/lang/pack/CounterPack1.h"
#include "baselib/util/envutil/envutil.h"
#include "test/support/RecordingSink.h"
#include "test/support/TempDir.h"

namespace {

namespace counter = korvex::agent::counter;

// A home whose configuration names this program as the application process.
struct Home {
  korvex::test::support::TempDir dir;
  Home() {
    std::ofstream(dir.Path() / "korvex.conf") << "app_process_name=kx_bench_counte\n";
    korvex::baselib::util::envutil::Set("KORVEX_HOME", dir.Path().string());
  }
};

void CounterPass(benchmark::State& state) {
  static Home home;
  korvex::test::support::RecordingSink sink;
  counter::TaskContext ctx = counter::DefaultTaskContext();
  ctx.Sink = &sink;
  const auto tasks = counter::BuildTaskList(1, false, counter::DefaultTaskFactory(ctx, 1));
  const auto pass = [&] {
    auto p = korvex::baselib::lang::pack::NewCounterPack1();
    p->CollectIntervalMs = 5000;
    counter::ExecuteTasks(*p, tasks, 1);
    benchmark::DoNotOptimize(p->Cpu);
    (void)sink.Take();
  };
  pass();  // the probes keep their first samples; later passes compare with the previous one
  for (auto _ : state) pass();
}
BENCHMARK(CounterPass)->Unit(benchmark::kMillisecond);

size_t ReadAll(const std::string& path, std::vector<char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

void PlainReads(benchmark::State& state) {
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    size_t bytes = 0;
    for (const char* f : {"/proc/stat", "/proc/meminfo", "/proc/uptime", "/proc/self/mountinfo",
                          "/proc/diskstats", "/etc/passwd"}) {
      bytes += ReadAll(f, buf);
    }
    DIR* d = ::opendir("/proc");
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string dir = std::string("/proc/") + e->d_name + "/";
      for (const char* f : {"status", "stat", "cmdline", "statm", "io"})
        bytes += ReadAll(dir + f, buf);
    }
    ::closedir(d);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(PlainReads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
