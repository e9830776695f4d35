// One rebuild of the Guardian traffic screens (facts and groups, every summary, the attention
// order, the summary line and the list filtered by a search) over a flow report of 3,000 or 10,000
// destinations and a score cache of 5,000 hosts, reported as a ratio to decoding that report's
// JSON in the same iteration. Goal: the rebuild at 3,000 flows within half a 60 Hz frame (8 ms).
// The hosts mix subdomains of a few hundred services, country-code second levels and 30 % address
// literals; a third of the named hosts have a score.
#include <sarnvpn/guardian/guardian_facts.hpp>
#include <sarnvpn/guardian/traffic_filters.hpp>

#include "guardian_traffic_fixture.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

namespace {

using namespace sarn::app;
using sarn::kit::GuardianFlows;
using Clock = std::chrono::steady_clock;

struct Fixture : sarn::bench::GuardianTrafficFixture {
  std::string reply;
  sarn::kit::Localizer texts{"/nonexistent", {"en"}};
  sarn::kit::LocaleFormats formats{"en_US"};

  explicit Fixture(int flows) : GuardianTrafficFixture(flows), reply(report.toJSON().dump()) {}
};

Fixture& fixture(int flows) {
  static Fixture small(3000), large(10000);
  return flows == 3000 ? small : large;
}

// Everything a rebuild of the traffic screens computes from one report.
std::size_t rebuild(const GuardianFlows& report, const Fixture& f) {
  const auto built = GuardianFlowFacts::build(report.flows, f.cache);
  std::size_t n = built.facts.size();
  n += GuardianFlowFacts::needingAttention(built.facts).size();
  n += GuardianFlowFacts::worstVerdictWord(built.facts).size();
  for (const auto& g : built.groups) n += GuardianFlowFacts::worstVerdictWord(g.rows).size();
  n += GuardianFlowFacts::byProtocol(built.facts).size();
  n += GuardianFlowFacts::leadingProtocol(built.facts).has_value();
  n += GuardianFlowFacts::leadingCountry(built.facts).has_value();
  n += GuardianFlowFacts::connectionsByCountry(built.facts).size();
  n += GuardianFlowFacts::ipv6Share(built.facts, built.totalBytes) > 0.5;
  n += GuardianFlowFacts::unclassifiedPorts(built.facts).size();
  n += protocolTitle(GuardianProtocol::other, built.facts, f.texts).size();
  n += GuardianFlowFacts::summaryLine(built.facts, built.groups, f.texts, f.formats).size();
  n += visibleGroups(built.groups, TrafficFilters{.query = "svc1"}).size();
  return n;
}

void BM_RebuildOverDecode(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  double decode = 0, work = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto report = GuardianFlows::fromJSONText(f.reply);
    const auto t1 = Clock::now();
    if (!report) std::abort();
    benchmark::DoNotOptimize(rebuild(*report, f));
    const auto t2 = Clock::now();
    decode += std::chrono::duration<double>(t1 - t0).count();
    work += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ratio"] = work / decode;
  state.counters["rebuild_ms"] = 1e3 * work / runs;
  state.counters["decode_ms"] = 1e3 * decode / runs;
}
BENCHMARK(BM_RebuildOverDecode)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
