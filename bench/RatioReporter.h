#pragma once

// A console reporter that prints, after the runs, the rate of a benchmark over its baseline's
// (or, with `times`, how many times the baseline's time it takes): the means of their runs (of
// their medians with repetitions), with the lowest and highest ratio of any two. A benchmark that
// measures its baseline in its own iterations gives its ratio as a counter (`paired`): the
// median of its repetitions is printed instead, with the lowest and highest.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace korvex::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string ours;      // benchmark name prefix
    std::string baseline;  // benchmark name prefix
    std::string counter;   // e.g. "items_per_second"
    std::string label;     // printed before the figures
    double scale = 1;      // the rates are printed divided by it
    std::string unit;      // of the scaled rates
    double goal = 0;
    bool times = false;  // the baseline's rate over ours, printed as "x"
    // Counters of ours, where it measures its baseline in its own iterations: its ratio, and the
    // baseline's rate. Empty: none.
    std::string paired = {};
    std::string paired_base = {};
  };

  explicit RatioReporter(Ratio r) : RatioReporter(std::vector<Ratio>{std::move(r)}) {}
  /// Several ratios, printed in their order.
  explicit RatioReporter(std::vector<Ratio> rs)
      // Colours only on a terminal, as the library's own reporter does.
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
        ratios_(std::move(rs)),
        runs_(ratios_.size()),
        medians_(ratios_.size()),
        paired_(ratios_.size()) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The runs themselves, or their medians where only the aggregates are reported.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
      const std::string name = run.benchmark_name();
      for (size_t i = 0; i < ratios_.size(); i++) {
        const Ratio& r = ratios_[i];
        const auto rate = run.counters.find(r.counter);
        if (rate == run.counters.end()) continue;
        Rates& rates = median ? medians_[i] : runs_[i];
        if (name.starts_with(r.ours)) rates.ours.push_back(rate->second.value);
        if (name.starts_with(r.baseline)) rates.base.push_back(rate->second.value);
        const auto ratio = run.counters.find(r.paired);
        const auto base = run.counters.find(r.paired_base);
        if (name.starts_with(r.ours) && ratio != run.counters.end() && base != run.counters.end()) {
          // Each repetition, or the median alone where only the aggregates are reported.
          Paired& p = paired_[i];
          if (!median || p.ratio.empty()) {
            p.ratio.push_back(ratio->second.value);
            p.ours.push_back(rate->second.value);
            p.base.push_back(base->second.value);
          }
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (size_t i = 0; i < ratios_.size(); i++) {
      if (!paired_[i].ratio.empty()) {
        PrintPaired(ratios_[i], paired_[i]);
      } else {
        Print(ratios_[i], runs_[i], medians_[i]);
      }
    }
  }

 private:
  struct Rates {
    std::vector<double> ours;
    std::vector<double> base;
  };

  struct Paired {
    std::vector<double> ratio;
    std::vector<double> ours;
    std::vector<double> base;
  };

  static void PrintPaired(const Ratio& ratio, const Paired& p) {
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      const size_t n = v.size();
      return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    const auto [lo, hi] = std::minmax_element(p.ratio.begin(), p.ratio.end());
    std::printf("%s: %.2f (%.2f-%.2f, %zu repetitions; medians %.2f%s against %.2f%s); goal %.2g\n",
                ratio.label.c_str(), median(p.ratio), *lo, *hi, p.ratio.size(),
                median(p.ours) / ratio.scale, ratio.unit.c_str(), median(p.base) / ratio.scale,
                ratio.unit.c_str(), ratio.goal);
  }

  static void Print(const Ratio& ratio, const Rates& runs, const Rates& medians) {
    const Rates& r = medians.ours.empty() || medians.base.empty() ? runs : medians;
    // With `times` the roles swap: the baseline's rate over ours.
    const std::vector<double>& num = ratio.times ? r.base : r.ours;
    const std::vector<double>& den = ratio.times ? r.ours : r.base;
    if (num.empty() || den.empty()) return;
    const auto mean = [](const std::vector<double>& v) {
      double sum = 0;
      for (double x : v) sum += x;
      return sum / static_cast<double>(v.size());
    };
    const auto [num_lo, num_hi] = std::minmax_element(num.begin(), num.end());
    const auto [den_lo, den_hi] = std::minmax_element(den.begin(), den.end());
    const char* x = ratio.times ? "x" : "";
    std::printf("%s: %.2f%s (%.2f-%.2f; %.2f%s against %.2f%s); goal %.2g%s\n", ratio.label.c_str(),
                mean(num) / mean(den), x, *num_lo / *den_hi, *num_hi / *den_lo,
                mean(r.ours) / ratio.scale, ratio.unit.c_str(), mean(r.base) / ratio.scale,
                ratio.unit.c_str(), ratio.goal, x);
  }

  std::vector<Ratio> ratios_;
  std::vector<Rates> runs_;
  std::vector<Rates> medians_;
  std::vector<Paired> paired_;
};

/// The body of a benchmark program's main with the reporter of several ratios.
inline int RunWithRatios(int argc, char** argv, std::vector<RatioReporter::Ratio> rs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(rs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

/// The body of a benchmark program's main with the reporter.
inline int RunWithRatio(int argc, char** argv, RatioReporter::Ratio r) {
  return RunWithRatios(argc, argv, {std::move(r)});
}

}  // namespace korvex::bench
