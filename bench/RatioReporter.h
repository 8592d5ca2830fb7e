#pragma once

// A console reporter that prints, after the runs, the rate of one benchmark over its baseline's:
// the means of their runs, with the lowest and highest ratio of any two.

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
  };

  explicit RatioReporter(Ratio r)
      // Colours only on a terminal, as the library's own reporter does.
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), r_(std::move(r)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find(r_.counter);
      if (run.run_type != Run::RT_Iteration || run.error_occurred || rate == run.counters.end()) {
        continue;
      }
      const std::string name = run.benchmark_name();
      if (name.starts_with(r_.ours)) ours_.push_back(rate->second.value);
      if (name.starts_with(r_.baseline)) base_.push_back(rate->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ours_.empty() || base_.empty()) return;
    const auto mean = [](const std::vector<double>& v) {
      double sum = 0;
      for (double x : v) sum += x;
      return sum / static_cast<double>(v.size());
    };
    const auto [ours_lo, ours_hi] = std::minmax_element(ours_.begin(), ours_.end());
    const auto [base_lo, base_hi] = std::minmax_element(base_.begin(), base_.end());
    std::printf("%s: %.2f (%.2f-%.2f; %.2f%s against %.2f%s); goal %.2g\n", r_.label.c_str(),
                mean(ours_) / mean(base_), *ours_lo / *base_hi, *ours_hi / *base_lo,
                mean(ours_) / r_.scale, r_.unit.c_str(), mean(base_) / r_.scale, r_.unit.c_str(),
                r_.goal);
  }

 private:
  Ratio r_;
  std::vector<double> ours_;
  std::vector<double> base_;
};

/// The body of a benchmark program's main with the reporter.
inline int RunWithRatio(int argc, char** argv, RatioReporter::Ratio r) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(r));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace korvex::bench
