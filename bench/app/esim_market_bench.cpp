// A keystroke in the eSIM market's search field to its local matches, over catalogues of 250 and
// 5,000 destinations read from the cached catalogue file, next to a bare scan of the same names
// folded beforehand, same iteration (goal: within one 16 ms frame, and a small multiple of the scan).
#include <sarnvpn/esim/esim_market_model.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include "esim_bench_locale.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

using namespace sarn::app::esim;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

using sarn::app::esim::bench::locale;

// The count is part of the folder's name, so the two catalogue sizes never overwrite each other's
// file. A folder left by an earlier run is reused and its file rewritten.
std::filesystem::path catalogueFolder(int count) {
  const auto dir = std::filesystem::temp_directory_path() / ("sarn-esim-market-bench-" + std::to_string(count));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  json countries = json::array();
  for (int i = 0; i < count; ++i) {
    // Ids that ICU knows no name for, so the service's names stay.
    const std::string id = "Q" + std::to_string(i);
    // The multiplier scatters the numbers so they don't follow the popularity order: 1 gives 7919,
    // 13 gives 2947. It shares no factor with 100000, so the numbers stay distinct at both sizes.
    countries.push_back(json{{"id", id}, {"kind", "country"}, {"name", "Destination Ünïcode " + std::to_string(i * 7919 % 100000)},
                             {"flag", "\U0001F30D"}, {"has_5g", true}, {"popularity", i}, {"plan_count", 3}, {"from_cents", 500}});
  }
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the path is returned.
  std::ofstream(dir / "esim-catalog.json") << json{{"countries", countries}, {"regions", json::array()}, {"popular", json::array()}}.dump();
  return dir;
}

void BM_KeystrokeOverBareScan(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  sarn::app::testing::ManualMainQueue main;
  // The worker drops whatever it is handed, so no background task runs during the measurement. The
  // folder is written while these arguments are evaluated, before the store is constructed.
  ESimStore store({.api = ESimAPI("", nullptr, locale()),
                   .texts = ESimTexts{"Bench", locale()},
                   .main = main,
                   .worker = [](std::function<void()>) {},
                   .deviceID = {},
                   .defaults = nullptr,
                   .cacheDirectory = catalogueFolder(count)});
  ESimMarketModel model({.store = store, .region = "US", .track = {}});
  std::vector<std::string> folded;
  // Keeps only the number after the last space and puts the lowercase words before it, so no
  // folding is timed in the bare scan.
  for (const auto& d : store.countries()) folded.push_back("destination ünïcode " + d.name.substr(d.name.rfind(' ') + 1));
  // The bare scan finds "destination ü" at the start of every name, but reads each name in full
  // for "x", which none contains.
  const char* queries[] = {"12", "destination ü", "999", "unicode 4", "x"};
  double modelSeconds = 0, bareSeconds = 0, worst = 0;
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::string q = queries[i++ % 5];
    auto t0 = Clock::now();
    std::size_t bare = 0;
    for (const auto& name : folded) bare += name.find(q) != std::string::npos;
    benchmark::DoNotOptimize(bare);
    auto t1 = Clock::now();
    // Both calls are timed together, so the matching is counted whichever of them does it.
    model.setQuery(q);
    found += model.localMatches().size();
    auto t2 = Clock::now();
    bareSeconds += std::chrono::duration<double>(t1 - t0).count();
    const double one = std::chrono::duration<double>(t2 - t1).count();
    modelSeconds += one;
    worst = std::max(worst, one);
  }
  benchmark::DoNotOptimize(found);
  state.counters["ratio"] = modelSeconds / bareSeconds;
  state.counters["keystroke_ms"] = 1e3 * modelSeconds / static_cast<double>(state.iterations());
  state.counters["worst_ms"] = 1e3 * worst;
  state.counters["bare_ms"] = 1e3 * bareSeconds / static_cast<double>(state.iterations());
}
// The printed time is in microseconds and includes the bare scan, while the counters are in
// milliseconds.
BENCHMARK(BM_KeystrokeOverBareScan)->Arg(250)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
