// The automatic-rules pass after every scoring reply, with a full score cache (5,000 scores: a
// third blocked, a fifth in a chosen country, a few first-party):
// - applyAutoRules right after the passes merged a scoring reply for 50 hosts into the file
//   ("changed"): the cache read, found to hold what the merge wrote, the first-party check, the
//   rules document built and handed to the core (the kit's fake core here, so the core's own work
//   is left out);
// - applyAutoRules again with the file as it was ("unchanged");
// - next to parsing the cache file alone (GuardianScoreCache::load), what a pass would cost if it
//   parsed the file.
// All run interleaved in one benchmark, so all see the same machine load. Goals: the pass at most
// 3 × the parse ("changed_p50_ratio", "unchanged_p50_ratio") and under 20 ms ("changed_p50_ms").
// "parses" counts the passes' parses of the file over the run: 1 (the first pass, before the
// loop) when every later pass used the table its own merge wrote.
#include "TunnelExtension/guardian_passes.hpp"

#include <SarnVPNKit/guardian/profile_store.hpp>

#include "fake_core.hpp"
#include "test_support.hpp"

#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>

#include "samples.hpp"

#include <algorithm>
#include <stdexcept>

namespace {

using namespace sarn;
using namespace sarn::tunnel;
using namespace sarn::tunnel::bench;

// A scoring reply for `n` of the cached hosts, from `first` on, with the verdicts and countries
// they were cached with: the cache keeps its size and mix from round to round.
kit::GuardianScoreResponse reply(int first, int n) {
  kit::GuardianScoreResponse r;
  r.ttlSecs = 3600;
  for (int k = 0; k < n; ++k) {
    const int i = (first + k) % static_cast<int>(kit::GuardianScoreCache::capacity);
    kit::GuardianScoreResponse::Item item;
    item.host = "host-" + std::to_string(i) + ".example";
    item.score = i % 100;
    item.verdict = i % 3 == 0 ? "blocked" : "clear";
    item.label = "Label " + std::to_string(i % 17);
    if (i % 5 == 0) item.cc = i % 2 ? "ru" : "kp";
    r.scores.push_back(std::move(item));
  }
  return r;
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

  Samples changed, unchanged, parse;
  std::size_t rules = 0;
  int round = 0;
  for (auto _ : state) {
    runner->mergeScores(reply(50 * round++, 50), *fp);
    const auto t0 = Clock::now();
    runner->applyAutoRules();
    const auto t1 = Clock::now();
    runner->applyAutoRules();
    const auto t2 = Clock::now();
    const auto loaded = kit::GuardianScoreCache::load();
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(loaded.entries.size());
    changed.add(t1 - t0);
    unchanged.add(t2 - t1);
    parse.add(t3 - t2);
    fakecore::state().calls.clear();
  }
  fakecore::state().calls.clear();
  runner->applyAutoRules();
  for (const auto& [fn, args] : fakecore::state().calls)
    if (fn == "ss_set_auto_rules") rules = std::count(args.at(0).begin(), args.at(0).end(), '{') - 1;
  report(state, "changed", changed, "parse", parse, true, "changed");
  report(state, "unchanged", unchanged, "parse", parse, true, "unchanged");
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["parses"] = static_cast<double>(runner->scoreParses());
  pool.join();
}

BENCHMARK(BM_AutoRulesVsCacheParse)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
