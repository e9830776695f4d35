// One poll of the home card's feed over a flow report of 3,000 destinations, a score cache of
// 5,000 hosts and 200 log rows, reported as a ratio to decoding that report's JSON in the same
// iteration. The source and the log answer at once, so the poll's own work is what is timed: the
// first-party clearing and purge, the walk over flows and rows, one notice per host and the sort.
#include <sarnvpn/guardian/guardian_feed_model.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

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

// Hands over the report it is given and a copy of its cache, at once.
class ImmediateSource final : public GuardianTrafficSource {
 public:
  // Must be refilled before each poll: flows() moves the report out, and a moved-from optional
  // still counts as holding a value, so a second poll would not see it as missing.
  std::optional<GuardianFlows> next;
  GuardianScoreCache cache;
  void flows(FlowsDone done) override { done(std::move(next)); }
  void clear(FlowsDone done) override { done(std::nullopt); }
  void scoreNow() override {}
  GuardianScoreCache cachedScores() override { return cache; }
  void scan(std::vector<GuardianFlow>, ScanDone done) override { done(GuardianScanError::failed); }
};

// Appended rows are dropped and load ignores its limit, so every poll meets the same rows however
// many iterations run.
class ImmediateLog final : public GuardStore {
 public:
  std::vector<Row> rows;
  void append(std::vector<Row>, sarn::platform::Date, CountDone done) override { done(0); }
  void load(std::int64_t, RowsDone done) override { done(rows); }
  void refusedCount(sarn::platform::Date, CountDone done) override { done(0); }
};

struct Fixture {
  // The category titles look up the brand's protection lists.
  sarn::platform::testing::TempDir dir{"sarn-feed-bench"};
  // The report as JSON text, made once and decoded anew in each iteration.
  std::string reply;
  std::shared_ptr<ImmediateSource> source = std::make_shared<ImmediateSource>();
  std::shared_ptr<ImmediateLog> log = std::make_shared<ImmediateLog>();
  sarn::kit::Localizer texts{"/nonexistent", {"en"}};
  sarn::kit::LocaleFormats formats{"en_US"};
  std::shared_ptr<sarn::kit::FirstPartySet> firstParty = std::make_shared<sarn::kit::FirstPartySet>();

  Fixture() {
    sarn::kit::BrandRuntime::install(std::make_shared<sarn::kit::BrandRuntime>(
        std::make_shared<sarn::platform::testing::MemoryBundleInfo>(std::map<std::string, std::string, std::less<>>{
            {"BrandID", "b"}, {"BrandDisplayName", "B"}, {"BrandAppGroup", "group.bench"},
            {"BrandTunnelBundleID", "t"}, {"BrandKeychainGroup", "k"}}),
        std::make_shared<sarn::platform::testing::FixedSharedDirectory>(dir.path())));
    // The seed is fixed and values are taken by remainder, not through a library distribution, so
    // the input is the same on every run. Adding or removing a draw shifts all the values after
    // it.
    std::mt19937_64 rng(70);
    // Repeated entries act as weights: clear and known each come up about one time in three,
    // suspicious and blocked one in six.
    const char* verdicts[] = {"clear", "clear", "known", "known", "suspicious", "blocked"};
    const char* countries[] = {"US", "DE", "NL", "GB", "FR", "JP"};
    firstParty->add("sarnvpn.example", true, sarn::kit::FirstPartySet::Source::brand);
    GuardianFlows report;
    report.sinceSecs = 3600;
    for (int i = 0; i < 3000; ++i) {
      GuardianFlow f;
      // Flows 0, 100, 200 and so on up to 2900 fall under the first-party domain, which gives the
      // clearing 30 hosts to find. The index in each name keeps all hosts distinct.
      f.host = i % 100 == 0 ? "api" + std::to_string(i) + ".sarnvpn.example"
                            : "edge" + std::to_string(i) + ".svc" + std::to_string(rng() % 300) + ".example.com";
      f.ports = {443};
      f.connections = static_cast<std::int64_t>(rng() % 20);
      f.bytesDown = static_cast<std::int64_t>(rng() % 10000000);
      f.portBytes = {{443, f.bytesDown}};
      f.unusual = rng() % 20 == 0;
      f.lastSecsAgo = static_cast<std::int64_t>(rng() % 3600);
      f.cc = countries[rng() % std::size(countries)];
      // About half of the flows get a score, first-party hosts among them, so the cache also holds
      // entries for the purge.
      if (rng() % 2 == 0) {
        GuardianScore s;
        s.host = f.host;
        s.verdict = verdicts[rng() % std::size(verdicts)];
        s.label = "Label " + std::to_string(rng() % 40);
        s.org = "Org " + std::to_string(rng() % 80);
        s.cc = f.cc;
        source->cache.entries.emplace(s.host, std::move(s));
      }
      // Moved only here, because the score above still copies the host and country from f.
      report.flows.push_back(std::move(f));
    }
    // Tops the cache up to its capacity whatever number of scores the draws produced. These names
    // match no host in the report, so each pass adds one entry and the loop ends.
    for (int i = 0; source->cache.entries.size() < GuardianScoreCache::capacity; ++i) {
      GuardianScore s;
      s.host = "old" + std::to_string(i) + ".elsewhere.example";
      s.verdict = "clear";
      source->cache.entries.emplace(s.host, std::move(s));
    }
    for (int i = 0; i < 200; ++i) {
      GuardStoreRow row;
      // 200 rows over 150 hosts: rows 150 to 199 repeat the first 50 hosts, so keeping one notice
      // per host has duplicates to fold. The repeats carry another bit: row 0 has 1, row 150 has
      // 4.
      row.host = "blocked" + std::to_string(i % 150) + ".example";
      row.bits = 1 << (i % 4);
      row.reason = "malware";
      // Rows run from newest to oldest, 30 seconds apart, starting at the same instant the model's
      // clock returns. The last is 5,970 seconds old.
      row.ts = sarn::platform::Date{800000000.0 - i * 30};
      log->rows.push_back(std::move(row));
    }
    reply = report.toJSON().dump();
  }
};

void BM_FeedPollOverDecode(benchmark::State& state) {
  Fixture f;
  // One model serves all iterations, so polls after the first start from the state the previous
  // one left. It holds pointers and a reference into f, which is declared first and therefore
  // outlives it.
  GuardianFeedModel feed({.log = f.log,
                          .firstParty = [&] { return std::shared_ptr<const sarn::kit::FirstPartySet>(f.firstParty); },
                          .categories = [] { return std::map<std::string, int>{{"malware", 1}, {"phishing", 2}}; },
                          .texts = &f.texts,
                          .formats = &f.formats,
                          .now = [] { return sarn::platform::Date{800000000}; }});
  double decode = 0, poll = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    f.source->next = GuardianFlows::fromJSONText(f.reply);
    const auto t1 = Clock::now();
    if (!f.source->next) std::abort();
    bool ended = false;
    feed.poll(*f.source, [&] { ended = true; });
    const auto t2 = Clock::now();
    // The callback must have run before poll returned, or t2 would have cut the work short; an
    // empty list would mean that nothing was built. Checked after t2, so it stays out of the
    // counters.
    if (!ended || feed.notices().empty()) std::abort();
    decode += std::chrono::duration<double>(t1 - t0).count();
    poll += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto runs = static_cast<double>(state.iterations());
  // A ratio of the summed times, not a mean of ratios: 30 ms of polls over 60 ms of decodes gives
  // 0.5. The benchmark's own time column covers both parts, so the poll's cost is read from
  // poll_ms.
  state.counters["ratio"] = poll / decode;
  state.counters["poll_ms"] = 1e3 * poll / runs;
  state.counters["decode_ms"] = 1e3 * decode / runs;
}
BENCHMARK(BM_FeedPollOverDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
