// Lines per second from a file through one watcher pass to log-sink packs on the log-sink road's
// queue (its type and default capacity, emptied a batch at a time by a thread that gives the packs
// back to the pool as the zip thread does; a full queue makes the watcher wait for room), beside
// reading the same file with plain read and splitting it with memchr. The file holds 200000 lines
// of about 100 bytes, written before either runs, so both read it from the page cache. Each
// iteration of the pass also reads the file the plain way, in turns of which goes first, so both
// see the same load; the last line printed is the goal's figure: the median over the repetitions
// of the watcher's lines per second over the plain read's in the same iterations.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/Config.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/util/queue/RequestQueue.h"
#include "bench/RatioReporter.h"
#include "logsink/watch/WatchLog.h"
#include "logsink/zip/PackPool.h"
#include "logsink/zip/ZipSendProxyThread.h"
#include "test/support/TempDir.h"

namespace {

namespace watch = korvex::logsink::watch;
constexpr int kLines = 200000;

struct File {
  korvex::test::support::TempDir dir;
  std::string path = (dir.Path() / "app.log").string();
  File() {
    std::ofstream out(path);
    for (int i = 0; i < kLines; ++i) {
      out << "2026-12-14 10:00:00.123 INFO  [worker-7] request " << i
          << " served in 12 ms for /api/v1/items?page=3 user=kim\n";
    }
  }
};

File& TheFile() {
  static File f;
  return f;
}

// A watcher at the start of the file, checking at every pass.
watch::WatchLog FromStart(const std::string& path) {
  watch::WatchLog w("app.log");
  w.Config("app.log", path);
  w.FilePos = 0;
  w.Activated = true;
  w.CheckInterval = 0;
  return w;
}

// A pass reads the whole file.
korvex::agent::config::Config OnePass() {
  korvex::agent::config::Config conf;
  conf.ConfLogSink.WatchLogReadCount = kLines;
  conf.ConfLogSink.WatchLogLineSize = 1;
  return conf;
}

// The baseline: the file read with plain read and split into lines with memchr; how many lines.
int64_t PlainReadMemchr(const std::string& path, std::vector<char>& buf) {
  int64_t lines = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t carry = 0;
  for (ssize_t n; (n = ::read(fd, buf.data() + carry, buf.size() - carry)) > 0;) {
    const char* p = buf.data();
    const char* end = p + carry + n;
    for (const char* nl; (nl = static_cast<const char*>(std::memchr(p, '\n', end - p)));) {
      benchmark::DoNotOptimize(p);
      ++lines;
      p = nl + 1;
    }
    carry = static_cast<size_t>(end - p);
    std::memmove(buf.data(), p, carry);
  }
  ::close(fd);
  return lines;
}

template <typename F>
double Seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The time of a pass ends when the watcher has handed over its last batch; the taker's last
// takes are waited for outside it, before the plain read runs.
void BM_WatcherPass(benchmark::State& state) {
  using PackPtr = std::shared_ptr<korvex::baselib::lang::pack::LogSinkPack>;
  const std::string& path = TheFile().path;
  const korvex::agent::config::Config conf = OnePass();
  korvex::baselib::util::queue::RequestQueue<PackPtr> queue(1000);  // logsink_queue_size's default
  queue.SetTakeSpin(korvex::logsink::zip::ZipSendProxyThread::TAKE_SPIN_MICROS);
  std::atomic<int64_t> taken{0};
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    std::vector<PackPtr> packs;
    while (!done.load()) {
      taken += static_cast<int64_t>(
          queue.TakeBatchTimeout(packs, korvex::logsink::zip::ZipSendProxyThread::TAKE_BATCH, 100,
                                 [&] { return done.load(); }));
      korvex::logsink::zip::GetPackPool().Give(packs);
    }
  });
  const watch::PackSink sink = [&](std::span<PackPtr> packs) {
    return watch::PutPassBatch(queue, packs, 1000, [] { return false; });
  };
  std::vector<char> buf(256 * 1024);
  double ours_s = 0;
  double plain_s = 0;
  int64_t plain_lines = 0;
  bool plain_first = true;
  for (auto _ : state) {
    watch::WatchLog w = FromStart(path);
    if (plain_first) plain_s += Seconds([&] { plain_lines += PlainReadMemchr(path, buf); });
    const double pass_s = Seconds([&] { w.Process(1, conf, sink); });
    while (queue.Size() > 0) std::this_thread::yield();
    if (!plain_first) plain_s += Seconds([&] { plain_lines += PlainReadMemchr(path, buf); });
    plain_first = !plain_first;
    ours_s += pass_s;
    state.SetIterationTime(pass_s);
  }
  done.store(true);
  queue.Notify();
  consumer.join();
  const int64_t lines = taken.load();
  if (lines != state.iterations() * kLines || plain_lines != lines) {
    state.SkipWithError("lines were lost");
  }
  state.SetItemsProcessed(lines);
  state.counters["plain_per_s"] = static_cast<double>(plain_lines) / plain_s;
  state.counters["ratio"] = plain_s / ours_s;
}

// The same pass with its packs given back to the pool on the watcher's own thread: what the
// watcher costs without the hand-off to a second thread.
void BM_WatcherAlone(benchmark::State& state) {
  using PackPtr = std::shared_ptr<korvex::baselib::lang::pack::LogSinkPack>;
  const std::string& path = TheFile().path;
  const korvex::agent::config::Config conf = OnePass();
  std::vector<PackPtr> back;
  const watch::PackSink sink = [&](std::span<PackPtr> packs) {
    for (auto& p : packs) back.push_back(std::move(p));
    korvex::logsink::zip::GetPackPool().Give(back);
    return packs.size();
  };
  for (auto _ : state) {
    watch::WatchLog w = FromStart(path);
    w.Process(1, conf, sink);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_PlainReadMemchr(benchmark::State& state) {
  const std::string& path = TheFile().path;
  std::vector<char> buf(256 * 1024);
  int64_t lines = 0;
  for (auto _ : state) lines += PlainReadMemchr(path, buf);
  state.SetItemsProcessed(lines);
}

BENCHMARK(BM_PlainReadMemchr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatcherPass)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WatcherAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Seven repetitions by default; flags given on the command line come later and win.
  std::vector<char*> args{argv[0]};
  char reps[] = "--benchmark_repetitions=7";
  args.push_back(reps);
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  return korvex::bench::RunWithRatio(static_cast<int>(args.size()), args.data(),
                                     {.ours = "BM_WatcherPass",
                                      .baseline = "BM_PlainReadMemchr",
                                      .counter = "items_per_second",
                                      .label = "watcher / plain read and memchr",
                                      .scale = 1e6,
                                      .unit = "M lines/s",
                                      .goal = 0.5,
                                      .paired = "ratio",
                                      .paired_base = "plain_per_s"});
}
