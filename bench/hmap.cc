// Put, get and a short walk on the linked hash maps, and small maps made and dropped, beside
// std::unordered_map. The linked maps also lock, keep the insertion order and let enumerators walk
// while other threads change the map, so the difference is the price of those.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "baselib/util/hmap/IntKeyLinkedMap.h"
#include "baselib/util/hmap/StringKeyLinkedMap.h"

namespace {

using korvex::baselib::util::hmap::IntKeyLinkedMap;
using korvex::baselib::util::hmap::StringKeyLinkedMap;
using Value = std::string;

constexpr int N = 1000;

std::vector<int32_t> IntKeys() {
  std::vector<int32_t> keys;
  for (int i = 0; i < N; ++i) keys.push_back(static_cast<int32_t>(i * 2654435761u));
  return keys;
}

std::vector<std::string> TextKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < N; ++i) keys.push_back("/api/v1/service/" + std::to_string(i * 7919));
  return keys;
}

// Puts N new keys into a fresh map (growth included).
template <class Map, class Keys>
void PutFresh(benchmark::State& state, const Keys& keys) {
  const auto v = std::make_shared<Value>("v");
  for (auto _ : state) {
    Map m;
    for (const auto& k : keys) benchmark::DoNotOptimize(m.Put(k, v));
  }
  state.SetItemsProcessed(state.iterations() * N);
}

// A map made and dropped with no key or two keys, as a decoded pack's fields and tags are.
template <class Map, class Keys>
void MakeSmall(benchmark::State& state, const Keys& keys) {
  const auto v = std::make_shared<Value>("v");
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Map m;
    for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(m.Put(keys[i], v));
    benchmark::DoNotOptimize(&m);
  }
}

template <class Map, class Keys>
void GetHits(benchmark::State& state, const Keys& keys) {
  const auto v = std::make_shared<Value>("v");
  Map m;
  for (const auto& k : keys) (void)m.Put(k, v);
  for (auto _ : state) {
    for (const auto& k : keys) benchmark::DoNotOptimize(m.Get(k));
  }
  state.SetItemsProcessed(state.iterations() * N);
}

// Each entry's key and value, as a map value's comparison and copy read them.
template <class Map, class Fn>
void WalkOnce(const Map& m, Fn&& fn) {
  auto it = m.Entries();
  while (it.HasMoreElements()) {
    const auto e = it.NextElement().Get();
    fn(e->GetKey(), e->GetValue());
  }
}

template <class K>
struct StdMap {
  std::unordered_map<K, std::shared_ptr<Value>> m;
  bool Put(const K& k, const std::shared_ptr<Value>& v) { return m.insert_or_assign(k, v).second; }
  std::shared_ptr<Value> Get(const K& k) const {
    auto it = m.find(k);
    return it == m.end() ? nullptr : it->second;
  }
};

template <class K, class Fn>
void WalkOnce(const StdMap<K>& m, Fn&& fn) {
  for (const auto& [k, v] : m.m) fn(k, std::shared_ptr<Value>(v));
}

// A map of 10 entries walked from end to end, as most maps a pack holds are walked.
template <class Map, class Keys>
void Walk10(benchmark::State& state, const Keys& keys) {
  constexpr int kEntries = 10;
  const auto v = std::make_shared<Value>("v");
  Map m;
  for (int i = 0; i < kEntries; ++i) (void)m.Put(keys[i], v);
  for (auto _ : state) {
    size_t n = 0;
    WalkOnce(m, [&](const std::string& k, std::shared_ptr<Value> value) {
      n += k.size() + (value != nullptr ? 1 : 0);
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_IntKeyLinkedMapPut(benchmark::State& s) { PutFresh<IntKeyLinkedMap<Value>>(s, IntKeys()); }
void BM_StdUnorderedMapIntPut(benchmark::State& s) { PutFresh<StdMap<int32_t>>(s, IntKeys()); }
void BM_IntKeyLinkedMapGet(benchmark::State& s) { GetHits<IntKeyLinkedMap<Value>>(s, IntKeys()); }
void BM_StdUnorderedMapIntGet(benchmark::State& s) { GetHits<StdMap<int32_t>>(s, IntKeys()); }
void BM_StringKeyLinkedMapPut(benchmark::State& s) {
  PutFresh<StringKeyLinkedMap<Value>>(s, TextKeys());
}
void BM_StdUnorderedMapStringPut(benchmark::State& s) {
  PutFresh<StdMap<std::string>>(s, TextKeys());
}
void BM_StringKeyLinkedMapGet(benchmark::State& s) {
  GetHits<StringKeyLinkedMap<Value>>(s, TextKeys());
}
void BM_StdUnorderedMapStringGet(benchmark::State& s) {
  GetHits<StdMap<std::string>>(s, TextKeys());
}
void BM_StringKeyLinkedMapWalk(benchmark::State& s) {
  Walk10<StringKeyLinkedMap<Value>>(s, TextKeys());
}
void BM_StdUnorderedMapStringWalk(benchmark::State& s) {
  Walk10<StdMap<std::string>>(s, TextKeys());
}
void BM_StringKeyLinkedMapSmall(benchmark::State& s) {
  MakeSmall<StringKeyLinkedMap<Value>>(s, TextKeys());
}
void BM_StdUnorderedMapStringSmall(benchmark::State& s) {
  MakeSmall<StdMap<std::string>>(s, TextKeys());
}

BENCHMARK(BM_IntKeyLinkedMapPut);
BENCHMARK(BM_StdUnorderedMapIntPut);
BENCHMARK(BM_IntKeyLinkedMapGet);
BENCHMARK(BM_StdUnorderedMapIntGet);
BENCHMARK(BM_StringKeyLinkedMapPut);
BENCHMARK(BM_StdUnorderedMapStringPut);
BENCHMARK(BM_StringKeyLinkedMapGet);
BENCHMARK(BM_StdUnorderedMapStringGet);
BENCHMARK(BM_StringKeyLinkedMapWalk);
BENCHMARK(BM_StdUnorderedMapStringWalk);
BENCHMARK(BM_StringKeyLinkedMapSmall)->Arg(0)->Arg(2);
BENCHMARK(BM_StdUnorderedMapStringSmall)->Arg(0)->Arg(2);

// After the runs, each map's time beside its baseline's, the figure the goals are stated in: the
// CPU time of an iteration, the median where repetitions are reported.
class TimeRatioReporter : public benchmark::ConsoleReporter {
 public:
  TimeRatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      std::string name = run.run_name.str();
      // The first run of a name, or its median once repetitions are summed up.
      if (median || !times_.contains(name)) times_[name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Pair {
      const char* ours;
      const char* base;
      const char* label;
      double goal;  // 0: none set
    };
    static constexpr Pair kPairs[] = {
        {"BM_IntKeyLinkedMapPut", "BM_StdUnorderedMapIntPut", "IntKeyLinkedMap put", 1.5},
        {"BM_IntKeyLinkedMapGet", "BM_StdUnorderedMapIntGet", "IntKeyLinkedMap get", 1.5},
        {"BM_StringKeyLinkedMapPut", "BM_StdUnorderedMapStringPut", "StringKeyLinkedMap put", 1.5},
        {"BM_StringKeyLinkedMapGet", "BM_StdUnorderedMapStringGet", "StringKeyLinkedMap get", 1.5},
        {"BM_StringKeyLinkedMapWalk", "BM_StdUnorderedMapStringWalk",
         "10-entry text-keyed map walked", 0},
        {"BM_StringKeyLinkedMapSmall/0", "BM_StdUnorderedMapStringSmall/0",
         "empty text-keyed map made and dropped", 2},
        {"BM_StringKeyLinkedMapSmall/2", "BM_StdUnorderedMapStringSmall/2",
         "2-key text-keyed map made and dropped", 2},
    };
    for (const Pair& p : kPairs) {
      const auto ours = times_.find(p.ours);
      const auto base = times_.find(p.base);
      if (ours == times_.end() || base == times_.end() || base->second <= 0) continue;
      std::printf("%s: %.2fx std::unordered_map", p.label, ours->second / base->second);
      if (p.goal > 0) std::printf(" (goal %.1fx)", p.goal);
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The agent always runs threads; libstdc++ counts shared_ptr references without atomics in a
  // process that never started one, which would flatter the baseline's copied values.
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimeRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
