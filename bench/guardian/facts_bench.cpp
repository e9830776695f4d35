// One rebuild of the Guardian traffic screens (facts and groups, every summary, the attention
// order, the summary line and the list filtered by a search) over a flow report of 3,000 or 10,000
// destinations and a score cache of 5,000 hosts, reported as a ratio to decoding that report's
// JSON in the same iteration. Goal: the rebuild at 3,000 flows within half a 60 Hz frame (8 ms).
// The hosts mix subdomains of a few hundred services, country-code second levels and 30 % address
// literals; a third of the named hosts have a score.
#include <sarnvpn/guardian/guardian_facts.hpp>
#include <sarnvpn/guardian/traffic_filters.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace {

using namespace sarn::app;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianFlows;
using sarn::kit::GuardianScore;
using sarn::kit::GuardianScoreCache;
using Clock = std::chrono::steady_clock;

struct Fixture {
  std::string reply;
  GuardianScoreCache cache;
  sarn::kit::Localizer texts{"/nonexistent", {"en"}};
  sarn::kit::LocaleFormats formats{"en_US"};

  explicit Fixture(int flows) {
    std::mt19937_64 rng(66);
    const char* verdicts[] = {"clear", "clear", "known", "known", "suspicious", "blocked"};
    const char* countries[] = {"US", "DE", "NL", "GB", "FR", "JP", "de"};
    const char* classes[] = {"cloud", "cdn", "hosting", "isp"};
    const std::int64_t ports[] = {443, 443, 443, 80, 53, 993, 5223, 8080, 22};
    GuardianFlows report;
    report.sinceSecs = 3600;
    for (int i = 0; i < flows; ++i) {
      GuardianFlow f;
      if (rng() % 10 < 3) {
        f.host = rng() % 4 == 0 ? "2001:db8::" + std::to_string(i)
                                : "198.51." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
      } else if (rng() % 5 == 0) {
        f.host = "www" + std::to_string(i) + ".shop" + std::to_string(rng() % 50) + ".co.uk";
      } else {
        f.host = "edge" + std::to_string(i) + ".svc" + std::to_string(rng() % 300) + ".example.com";
      }
      const std::int64_t port = ports[rng() % std::size(ports)];
      f.ports = {port};
      f.connections = static_cast<std::int64_t>(rng() % 20);
      f.bytesUp = static_cast<std::int64_t>(rng() % 100000);
      f.bytesDown = static_cast<std::int64_t>(rng() % 10000000);
      f.portBytes = {{port, f.bytesUp + f.bytesDown}};
      if (rng() % 4 == 0) {
        f.udpConnections = 1;
        f.udpBytes = static_cast<std::int64_t>(rng() % 50000);
        f.udpPortBytes = {{443, f.udpBytes}};
      }
      f.blocked = rng() % 50 == 0 ? 1 : 0;
      f.unusual = rng() % 40 == 0;
      f.lastSecsAgo = static_cast<std::int64_t>(rng() % 3600);
      f.cc = countries[rng() % std::size(countries)];
      if (!f.isAddress() && cache.entries.size() < GuardianScoreCache::capacity && rng() % 3 == 0) {
        GuardianScore s;
        s.host = f.host;
        s.verdict = verdicts[rng() % std::size(verdicts)];
        if (rng() % 2) s.service = "Service " + std::to_string(rng() % 120);
        s.org = "Org " + std::to_string(rng() % 80);
        s.cc = countries[rng() % std::size(countries)];
        s.cls = classes[rng() % std::size(classes)];
        if (rng() % 30 == 0) s.seenBy = "rare";
        cache.entries.emplace(s.host, std::move(s));
      }
      report.flows.push_back(std::move(f));
    }
    // The rest of the cache: hosts this report did not reach.
    for (int i = 0; cache.entries.size() < GuardianScoreCache::capacity; ++i) {
      GuardianScore s;
      s.host = "old" + std::to_string(i) + ".elsewhere.example";
      s.verdict = "clear";
      cache.entries.emplace(s.host, std::move(s));
    }
    reply = report.toJSON().dump();
  }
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
