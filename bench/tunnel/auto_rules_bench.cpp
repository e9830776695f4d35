// The automatic-rules pass after every scoring reply, with a full score cache (5,000 scores: a
// third blocked, a fifth in a chosen country, a few first-party):
// - applyAutoRules: the cache file read and parsed, the first-party check, the rules document built
//   and handed to the core (the kit's fake core here, so the core's own work is left out);
// - next to parsing the cache file alone (GuardianScoreCache::load), what a pass costs when the
//   file changed since the last one; an unchanged file is not parsed again, so that pass is cheaper.
// Both run interleaved in one benchmark, so both see the same machine load. Goals: the pass at most
// 3 × the parse ("ratio_p50") and under 20 ms ("pass_p50_ms").
#include "TunnelExtension/guardian_passes.hpp"

#include <SarnVPNKit/guardian/profile_store.hpp>

#include "fake_core.hpp"
#include "test_support.hpp"

#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

using namespace sarn;
using namespace sarn::tunnel;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_AutoRulesVsCacheParse(benchmark::State& state) {
  kit::test::InstalledBrand brand;
  fakecore::reset();
  fakecore::state().replies["ss_set_auto_rules"] = "ok";
  kit::GuardianProfileStore::setCatalogue(
      kit::GuardianProfileCatalogue{{kit::GuardianProfile{.id = "country:RU", .name = "Russia"},
                                     kit::GuardianProfile{.id = "country:KP", .name = "North Korea"}},
                                    {}});
  kit::GuardianProfileStore::setEnabled({"country:RU", "country:KP"});

  const auto now = platform::Date::now();
  kit::GuardianScoreCache cache;
  for (int i = 0; i < static_cast<int>(kit::GuardianScoreCache::capacity); ++i) {
    const std::string host = "host-" + std::to_string(i) + ".example";
    kit::GuardianScore s{.host = host, .score = i % 100, .verdict = i % 3 == 0 ? "blocked" : "clear",
                         .label = "Label " + std::to_string(i % 17), .expires = now.adding(3600 + i), .used = now};
    if (i % 5 == 0) s.cc = i % 2 ? "ru" : "kp";
    cache.entries.emplace(host, std::move(s));
  }
  if (!cache.save()) throw std::runtime_error("cannot write the score cache");
  auto fp = std::make_shared<kit::FirstPartySet>();
  for (int i = 0; i < 20; ++i) fp->add("host-" + std::to_string(i * 7) + ".example", false, kit::FirstPartySet::Source::api);

  asio::thread_pool pool(1);
  GuardianPassRunner::Options o{.queue = asio::make_strand(pool.get_executor()), .blocking = pool.get_executor()};
  o.firstParty = [fp] { return fp; };
  o.guardianOn = [] { return true; };
  auto runner = GuardianPassRunner::create(std::move(o));
  // The first pass purges the first-party scores from the file; later passes find none.
  runner->applyAutoRules();

  std::vector<double> passMs, parseMs;
  std::size_t rules = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    runner->applyAutoRules();
    auto t1 = Clock::now();
    const auto loaded = kit::GuardianScoreCache::load();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(loaded.entries.size());
    passMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    parseMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    fakecore::state().calls.clear();
  }
  fakecore::state().calls.clear();
  runner->applyAutoRules();
  for (const auto& [fn, args] : fakecore::state().calls)
    if (fn == "ss_set_auto_rules") rules = std::count(args.at(0).begin(), args.at(0).end(), '{') - 1;
  const double pass = median(passMs), parse = median(parseMs);
  state.counters["pass_p50_ms"] = pass;
  state.counters["parse_p50_ms"] = parse;
  state.counters["ratio_p50"] = parse > 0 ? pass / parse : 0;
  state.counters["rules"] = static_cast<double>(rules);
  pool.join();
}

BENCHMARK(BM_AutoRulesVsCacheParse)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
