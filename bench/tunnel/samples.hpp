// Samples of the tunnel daemon's benchmarks: durations of one side, their percentiles, and the
// counters of two sides measured interleaved in one run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::tunnel::bench {

using Clock = std::chrono::steady_clock;

// The durations of one side.
class Samples {
 public:
  void add(Clock::duration d) { values_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  // The p-th percentile in microseconds; 0 without samples.
  double percentile(int p) const {
    if (values_.empty()) return 0;
    std::vector<double> v = values_;
    const auto at = std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
  }

 private:
  std::vector<double> values_;
};

// "<name>_p50_<unit>" and "_p99_" for both sides, and the ratios of `a` to `b` as "p50_ratio" and
// "p99_ratio" (prefixed with `ratioName` and "_" when given). `milli`: counters in milliseconds,
// else microseconds.
inline void report(benchmark::State& state, std::string_view a, const Samples& aSamples, std::string_view b,
                   const Samples& bSamples, bool milli = false, std::string_view ratioName = {}) {
  const double scale = milli ? 1e-3 : 1;
  const std::string unit = milli ? "_ms" : "_us";
  const std::string an(a), bn(b), ratio = ratioName.empty() ? "" : std::string(ratioName) + "_";
  for (const int p : {50, 99}) {
    const double av = aSamples.percentile(p), bv = bSamples.percentile(p);
    const std::string tag = "_p" + std::to_string(p);
    state.counters[an + tag + unit] = av * scale;
    state.counters[bn + tag + unit] = bv * scale;
    state.counters[ratio + tag.substr(1) + "_ratio"] = bv > 0 ? av / bv : 0;
  }
}

}  // namespace sarn::tunnel::bench
