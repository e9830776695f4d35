// Decoding a 250-destination, 2 MB catalogue (names in the user's language and each flag) next to
// nlohmann's bare parse of the same bytes, same iteration (goal: at most 2x); PlanLine::parse of
// 10,000 lines next to RE2's bare full match of the same lines.
#include <sarnvpn/esim/catalog.hpp>
#include <sarnvpn/esim/place_name.hpp>

#include "esim_bench_locale.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <chrono>
#include <random>

namespace {

using namespace sarn::app::esim;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

using sarn::app::esim::bench::locale;

// The generator has a constant seed, so every run decodes the same bytes. Indexes 0 to 199 become
// countries and 200 to 249 regions, each carrying 30 plans.
std::string catalogueBytes() {
  static const char* slugs[] = {"europe", "asia", "global", "eu-plus-uk", "caribbean", "latam"};
  std::mt19937 rng(7);
  json countries = json::array(), regions = json::array();
  for (int i = 0; i < 250; ++i) {
    const bool country = i < 200;
    // Country ids count through letter pairs: 0 gives AA, 27 gives BB, 199 gives HR. Region ids
    // reuse six slugs, and the appended index keeps them unique: 200 % 6 is 2, so the first region
    // is global-200.
    const std::string id = country ? std::string{char('A' + i / 26 % 26), char('A' + i % 26)} : std::string(slugs[i % 6]) + "-" + std::to_string(i);
    json d{{"id", id}, {"kind", country ? "country" : "region"}, {"name", "Destination " + std::to_string(i)},
           {"flag", "\U0001F30D"}, {"countries", json::array({"DE", "FR", "IT"})}, {"has_5g", i % 2 == 0},
           {"popularity", i}, {"image", "https://img.example/d/" + id + ".jpg"}, {"plan_count", 30},
           {"has_number", i % 3 == 0}, {"from_cents", 299 + i}};
    d["networks"] = json::array({json{{"name", "Operator One"}, {"types", {"4G", "5G"}}}, json{{"name", "Operator Two"}, {"types", {"LTE"}}}});
    json plans = json::array();
    for (int p = 0; p < 30; ++p) {
      // Sizes double from 512 to 16384 and start over every six plans, so plan 7 gets 1024.
      const int mb = 512 << (p % 6);
      plans.push_back(json{{"slug", id + "-plan-" + std::to_string(p)}, {"destination_id", id}, {"operator", "Operator One"},
                           {"level", p % 5 ? "data" : "voice"}, {"data_mb", mb}, {"unlimited", false}, {"days", 7 + p},
                           {"voice_min", 0}, {"sms", 0}, {"line", std::to_string(mb) + " MB \u00B7 " + std::to_string(7 + p) + " days"},
                           {"fair_use", "Speeds may slow after heavy use."}, {"price_cents", 300 + static_cast<int>(rng() % 5000)}});
    }
    d["plans"] = std::move(plans);
    (country ? countries : regions).push_back(std::move(d));
  }
  return json{{"countries", countries}, {"regions", regions}, {"popular", json::array()}}.dump();
}

// The second span parses the bytes again before decoding them, so it contains a whole parse of its
// own. A ratio of 2 therefore means that building the catalogue and its flags costs about as much
// as the parse.
void BM_CatalogueOverBareParse(benchmark::State& state) {
  const std::string bytes = catalogueBytes();
  double decodeSeconds = 0, bareSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto bare = json::parse(bytes);
    benchmark::DoNotOptimize(bare);
    auto t1 = Clock::now();
    auto catalog = Catalog::fromJSON(json::parse(bytes), locale());
    // The flags are asked for inside the timed span, and their summed sizes go to DoNotOptimize so
    // that the compiler can't drop the work.
    std::size_t flags = 0;
    for (const auto& d : catalog->countries) flags += d.displayFlag().size();
    for (const auto& d : catalog->regions) flags += d.displayFlag().size();
    benchmark::DoNotOptimize(flags);
    // Both results live until the end of the loop body, so destroying them falls outside the two
    // spans.
    auto t2 = Clock::now();
    bareSeconds += std::chrono::duration<double>(t1 - t0).count();
    decodeSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = decodeSeconds / bareSeconds;
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["decode_ms"] = 1e3 * decodeSeconds / static_cast<double>(state.iterations());
  state.counters["bare_ms"] = 1e3 * bareSeconds / static_cast<double>(state.iterations());
}
// The time the library prints covers the whole loop body, both spans together; only the counters
// tell them apart.
BENCHMARK(BM_CatalogueOverBareParse)->Unit(benchmark::kMillisecond);

void BM_PlanLinesOverBareMatch(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) {
    // Four shapes in equal shares: index 4 gives 2560 MB for 5 days, 1 gives 2 GB with minutes and
    // SMS, 2 gives Unlimited for 3 days, and 3 gives text the pattern rejects. One pass therefore
    // matches 7,500 of the 10,000 lines.
    switch (i % 4) {
      case 0: lines.push_back(std::to_string(512 * (i % 9 + 1)) + " MB \u00B7 " + std::to_string(i % 30 + 1) + " days"); break;
      case 1: lines.push_back(std::to_string(i % 20 + 1) + " GB + 100 min + 50 SMS \u00B7 30 days"); break;
      case 2: lines.push_back("Unlimited \u00B7 " + std::to_string(i % 30 + 1) + " days"); break;
      default: lines.push_back("Plan number " + std::to_string(i)); break;
    }
  }
  // Compiled once before the loop, so the bare span holds matching alone.
  const RE2 pattern("^(Unlimited|([\\d.]+) (GB|MB))(?: \\+ (\\d+) min \\+ (\\d+) SMS)? \u00B7 (\\d+) days?$");
  double parseSeconds = 0, bareSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::size_t matched = 0;
    // With no output arguments RE2 only answers yes or no and extracts none of the groups.
    for (const auto& l : lines) matched += RE2::FullMatch(l, pattern);
    benchmark::DoNotOptimize(matched);
    auto t1 = Clock::now();
    std::size_t length = 0;
    for (const auto& l : lines) length += PlanLine::parse(l, locale()).size();
    benchmark::DoNotOptimize(length);
    auto t2 = Clock::now();
    bareSeconds += std::chrono::duration<double>(t1 - t0).count();
    parseSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  // A ratio of the two totals, not a mean of the ratios of single iterations.
  state.counters["ratio"] = parseSeconds / bareSeconds;
  state.counters["parse_ms"] = 1e3 * parseSeconds / static_cast<double>(state.iterations());
  state.counters["bare_ms"] = 1e3 * bareSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlanLinesOverBareMatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
