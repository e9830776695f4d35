// One traffic atlas pass at its bounds against parsing the score cache file alone, same run.
//   Pass: 400 tunnel rows, 3,000 firewall rows of 300 apps, 2,000 log rows, and a score cache of
//   5,000 entries rewritten before every pass (so the reader parses it each time, the worst case).
//   Goal: the merge (the same pass with the score file unchanged) stays under 8 ms; the ratios show
//   how much of a pass the parse is.
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/testing/fake_tunnel_control.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_traffic.hpp>

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/shared_file.hpp>
#include <platform/testing/temp_dir.hpp>

#include <bench/ratio_reporter.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using namespace sarn;
using namespace sarn::app;

constexpr double kStart = 1'750'000'000;

std::string hostName(int i) { return fmt::format("host{}.cdn-network.example", i); }

kit::GuardianScoreCache fullCache() {
  static const char* codes[] = {"US", "de", "FR", "GB", "NL", "JP", "SG", "XX"};
  kit::GuardianScoreCache c;
  for (int i = 0; i < 5000; ++i) {
    kit::GuardianScore s;
    s.host = hostName(i);
    s.score = i % 100;
    s.verdict = i % 17 == 0 ? "suspicious" : "known";
    s.cc = codes[i % 8];
    s.service = i % 3 ? std::optional<std::string>("Service " + std::to_string(i % 50)) : std::nullopt;
    s.label = "Label";
    s.expires = platform::Date::fromUnix(kStart + 3600);
    s.used = platform::Date::fromUnix(kStart - i);
    c.entries.emplace(s.host, std::move(s));
  }
  return c;
}

// The live source's reading of the score file (its reader), with a table answered at once.
class DiskTraffic final : public GuardianTrafficSource {
 public:
  explicit DiskTraffic(const platform::SharedFiles& dir) : dir_(dir) {
    for (int i = 0; i < 400; ++i) {
      kit::GuardianFlow f;
      f.host = hostName(i * 7);
      f.connections = 1 + i % 9;
      f.bytesUp = 1000 * i;
      f.bytesDown = 50000 + i;
      f.blocked = i % 11 == 0;
      table_.flows.push_back(std::move(f));
    }
  }
  void flows(FlowsDone done) override { done(table_); }
  void clear(FlowsDone done) override { done(std::nullopt); }
  void scoreNow() override {}
  kit::GuardianScoreCache cachedScores() override { return reader_.load(dir_); }
  void readCachedScores(const std::function<void(const kit::GuardianScoreCache&)>& read) override {
    read(reader_.load(dir_));
  }
  void scan(std::vector<kit::GuardianFlow>, ScanDone done) override { done(GuardianScanError::failed); }

 private:
  const platform::SharedFiles& dir_;
  kit::GuardianScoreCacheReader reader_;
  kit::GuardianFlows table_{60, {}};
};

std::vector<firewall::FWFlow> firewallRows() {
  std::vector<firewall::FWFlow> rows;
  for (int i = 0; i < 3000; ++i)
    rows.push_back({.at = kStart - i, .app = fmt::format("org.example.App{}", i % 300), .pid = 100,
                    .host = hostName(i % 1200), .address = "192.0.2.1", .port = 443,
                    .verdict = i % 13 == 0 ? firewall::FWVerdict::block : firewall::FWVerdict::allow});
  return rows;
}

std::shared_ptr<testing::ScriptedGuardLog> fullLog() {
  auto log = std::make_shared<testing::ScriptedGuardLog>();
  for (int i = 0; i < 2000; ++i)
    log->rows.push_back({.host = hostName(i), .port = 443, .ts = platform::Date::fromUnix(kStart - i * 3), .refused = i % 5 != 0});
  return log;
}

struct Fixture {
  platform::testing::TempDir dir{"sarn-bench-atlas"};
  platform::SharedFiles shared = std::move(*platform::SharedFiles::open(dir.path()).value);
  kit::GuardianScoreCache cache = fullCache();
  std::string text = cache.toJSONText();
  int rewrite = 0;
  // A different byte each time, so no reader can skip the parse.
  void rewriteScores() {
    cache.feedDate = std::to_string(++rewrite);
    benchmark::DoNotOptimize(cache.save(shared));
  }
};

// `rewrite`: the score file changes before every pass; else it stands still, and the pass is the
// merge itself plus reading and comparing the file's bytes.
void atlasPasses(benchmark::State& state, bool rewrite) {
  Fixture f;
  f.rewriteScores();
  testing::ManualMainQueue queue;
  auto traffic = std::make_shared<DiskTraffic>(f.shared);
  testing::FlowRowsFirewall firewall(firewallRows());
  testing::FakeTunnelControl tunnel;
  TunnelFields fields;
  fields.state = VpnState::connected();
  double clock = kStart;
  MacTrafficAtlas atlas({.queue = &queue,
                         .traffic = traffic,
                         .firewall = &firewall,
                         .guardStore = fullLog(),
                         .tunnel = &tunnel,
                         .regionName = [](std::string_view) { return std::optional<std::string>("Name"); },
                         .now = [&] { return platform::Date::fromUnix(clock); },
                         .firstParty = [] { return std::make_shared<const kit::FirstPartySet>(); }});
  for (auto _ : state) {
    state.PauseTiming();
    if (rewrite) f.rewriteScores();
    clock += 5;
    fields.sessionRx += 100000;
    tunnel.set(fields);
    state.ResumeTiming();
    atlas.refresh();
    queue.drain();
  }
  if (atlas.hosts().size() < 1200 || atlas.places().empty()) state.SkipWithError("the pass merged too little");
}
void BM_AtlasPass(benchmark::State& state) { atlasPasses(state, true); }
BENCHMARK(BM_AtlasPass)->UseRealTime();
void BM_AtlasMerge(benchmark::State& state) { atlasPasses(state, false); }
BENCHMARK(BM_AtlasMerge)->UseRealTime();

void BM_ParseScoreFile(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    f.rewriteScores();
    state.ResumeTiming();
    benchmark::DoNotOptimize(kit::GuardianScoreCache::load(f.shared));
  }
}
BENCHMARK(BM_ParseScoreFile)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using sarn::bench::Ratio;
  return sarn::bench::runWithRatios(
      argc, argv,
      {Ratio{"BM_AtlasPass/real_time", "BM_ParseScoreFile/real_time",
             [](double r, double ns) {
               fmt::print("atlas pass at the bounds, scores rewritten: {:.2f}x parsing the score file alone ({:.2f} ms)\n", r,
                          ns / 1e6);
             }},
       Ratio{"BM_AtlasMerge/real_time", "BM_ParseScoreFile/real_time", [](double r, double ns) {
         fmt::print("atlas pass at the bounds, scores unchanged: {:.2f}x the parse, {:.2f} ms (goal: under 8 ms)\n", r,
                    ns / 1e6);
       }}});
}
