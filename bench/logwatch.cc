// Lines per second from a file through one watcher pass to log-sink packs on the log-sink road's
// queue (its type and default capacity, emptied a batch at a time by a thread that gives the packs
// back to the pool as the zip thread does; a full queue makes the watcher wait for room), beside
// reading the same file with plain read and splitting it with memchr. The file holds 200000 lines
// of about 100 bytes, written before either runs, so both read it from the page cache. Each
// iteration of the pass also reads the file the plain way, in turns of which goes first, so both
// see the same load; the last line printed is the goal's figure: the median over the repetitions
// of the watcher's lines per second over the plain read's in the same iterations.
//
// Then the log-sink zip thread: records of 1 KB (an OTLP log request's, from the pool as the
// receiver takes them) handed to the thread until it has offered every one in envelopes, beside
// one thread that writes and compresses the same records into the same envelopes itself, as the
// zip thread did before helpers compressed its envelopes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/config/Config.h"
#include "agent/data/ZipBatch.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/ZipPack.h"
#include "baselib/lang/value/TextValue.h"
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
  const watch::PackSink sink = [&](std::span<PackPtr> packs, const watch::RoomWait&) {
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
  const watch::PackSink sink = [&](std::span<PackPtr> packs, const watch::RoomWait&) {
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

using LogPackPtr = std::shared_ptr<korvex::baselib::lang::pack::LogSinkPack>;
constexpr int kRecords = 80 * 256;  // whole hand-offs
constexpr size_t kHandOff = 256;    // the receiver's batch

// Packs set as the receiver sets them: from the pool where it has some, a kilobyte of body, the
// same tag names each time.
void FillRecords(std::vector<LogPackPtr>& packs, size_t n, int64_t first) {
  namespace value = korvex::baselib::lang::value;
  static const std::vector<std::pair<std::string, std::shared_ptr<value::Value>>> tags = {
      {"file", value::NewTextValue("")},
      {"traceID", value::NewTextValue("")},
      {"spanID", value::NewTextValue("")},
      {"oname", value::NewTextValue("bench-1")}};
  (void)korvex::logsink::zip::GetPackPool().Take(packs, n - std::min(n, packs.size()));
  while (packs.size() < n)
    packs.push_back(std::make_shared<korvex::baselib::lang::pack::LogSinkPack>());
  for (size_t i = 0; i < n; i++) {
    auto& p = *packs[i];
    p.Time = 1700000000000;
    p.Category = "otel_log";
    p.Tags.Assign(tags);
    p.Content.assign("b" + std::to_string(first + static_cast<int64_t>(i)) + " ");
    p.Content.resize(1000, 'q');
  }
}

korvex::agent::config::Config ZipConfig() {
  korvex::agent::config::Config conf;
  auto& l = conf.ConfLogSink;
  l.LogSinkQueueSize = 1000;
  // The burst's last batch leaves once the thread's queue has been empty this long.
  l.MaxWaitTime = 5;
  l.MaxBufferSize = 65536;
  l.LogSinkZipMinSize = 100;
  conf.NetSendQueueMaxBytes = 64 << 20;
  return conf;
}

void BM_ZipThread(benchmark::State& state) {
  namespace zip = korvex::logsink::zip;
  auto conf = std::make_shared<const korvex::agent::config::Config>(ZipConfig());
  std::atomic<int64_t> offered{0};
  zip::ZipSendProxyThread::Hooks h;
  h.Config = [conf] { return conf; };
  h.Offer = [&](const std::shared_ptr<korvex::baselib::lang::pack::ZipPack>& env, int64_t,
                const std::function<bool()>&) {
    offered += env->RecordCount;
    return true;
  };
  h.Send = [&](std::shared_ptr<korvex::baselib::lang::pack::ZipPack> env) {
    offered += env->RecordCount;
  };
  h.Info = [](const std::string&) {};
  zip::ZipSendProxyThread thread(h);
  thread.Start();
  std::vector<LogPackPtr> packs;
  for (auto _ : state) {
    const int64_t until = offered.load() + kRecords;
    for (int64_t done = 0; done < kRecords; done += static_cast<int64_t>(kHandOff)) {
      FillRecords(packs, kHandOff, done);
      std::span<LogPackPtr> left(packs);
      while (!left.empty()) {
        left = left.subspan(thread.Queue.PutBatchTimeout(left, 200, [] { return false; }));
      }
      packs.clear();
    }
    while (offered.load() < until) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_ZipOneThread(benchmark::State& state) {
  const korvex::agent::config::Config conf = ZipConfig();
  const auto& l = conf.ConfLogSink;
  korvex::agent::data::ZipBatch batch;
  std::vector<LogPackPtr> packs;
  int64_t records = 0;
  for (auto _ : state) {
    for (int64_t done = 0; done < kRecords; done += static_cast<int64_t>(kHandOff)) {
      FillRecords(packs, kHandOff, done);
      for (const auto& p : packs) {
        if (!batch.Append(*p, l.MaxBufferSize, l.MaxWaitTime)) continue;
        records += batch.Take(1, l.LogSinkZipMinSize).Env->RecordCount;
      }
      korvex::logsink::zip::GetPackPool().Give(packs);
    }
    if (!batch.Empty()) records += batch.Take(1, l.LogSinkZipMinSize).Env->RecordCount;
  }
  if (records != state.iterations() * kRecords) state.SkipWithError("records were lost");
  state.SetItemsProcessed(records);
}

BENCHMARK(BM_PlainReadMemchr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatcherPass)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WatcherAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZipOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZipThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Seven repetitions by default; flags given on the command line come later and win.
  std::vector<char*> args{argv[0]};
  char reps[] = "--benchmark_repetitions=7";
  args.push_back(reps);
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  return korvex::bench::RunWithRatios(static_cast<int>(args.size()), args.data(),
                                      {{.ours = "BM_ZipThread",
                                        .baseline = "BM_ZipOneThread",
                                        .counter = "items_per_second",
                                        .label = "zip thread / one thread writing and compressing",
                                        .scale = 1e3,
                                        .unit = "k records/s",
                                        .goal = 1},
                                       {.ours = "BM_WatcherPass",
                                        .baseline = "BM_PlainReadMemchr",
                                        .counter = "items_per_second",
                                        .label = "watcher / plain read and memchr",
                                        .scale = 1e6,
                                        .unit = "M lines/s",
                                        .goal = 0.5,
                                        .paired = "ratio",
                                        .paired_base = "plain_per_s"}});
}
