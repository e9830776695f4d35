// The benchmark table, then one line per ratio of two benchmarks' real times from the same run:
// how the measured code compares with its baseline, whatever the machine.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sarn::bench {

struct Ratio {
  std::string measured;  // benchmark names as the table shows them
  std::string baseline;
  // Prints the line from the ratio and the measured benchmark's real time in nanoseconds.
  std::function<void(double ratio, double measuredNs)> print;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& r : ratios_) {
      const auto a = times_.find(r.measured), b = times_.find(r.baseline);
      if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
      r.print(a->second / b->second, a->second);
    }
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
};

// main() of a benchmark program that reports `ratios` after its table.
inline int runWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace sarn::bench
