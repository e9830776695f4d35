// The app's firewall controller over a 3,000-flow log of 200 apps, beside the store's load of the
// same file alone in the same run: a flows reload with the rebuild of the app rows (identities
// already cached, as after the first reload), and one app's destinations over all 3,000 flows.
#include <sarnvpn/firewall/live_mac_firewall.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <FirewallModel/names.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <benchmark/benchmark.h>

namespace {

using namespace sarn::firewall;
constexpr const char* kGroup = "group.bench.appfirewall";

// Members are destroyed in reverse order: the controller goes first, while the queue it points to
// still exists, and the directory goes last.
struct World {
  sarn::platform::testing::TempDir dir{"sarn-bench-appfw"};
  std::shared_ptr<FirewallStore> store;
  sarn::app::testing::ManualMainQueue queue;
  std::unique_ptr<sarn::app::LiveMacFirewall> controller;

  World() {
    auto bundle = std::make_shared<sarn::platform::testing::MemoryBundleInfo>(
        std::map<std::string, std::string, std::less<>>{{"BrandAppGroup", kGroup}});
    auto runtime = std::make_shared<sarn::kit::BrandRuntime>(
        bundle, std::make_shared<sarn::platform::testing::FixedSharedDirectory>(dir.path()),
        [](std::string_view) { return std::optional<std::string>(); });
    store = std::make_shared<FirewallStore>(runtime);
    FWFlows log{.flows = {}, .since = 1700000000};
    // The remainders shape the log: 200 apps with 15 flows each, every app keeping one pid, 700
    // hosts, and a block at every seventh flow starting with the first. Times advance by half a
    // second, so the log spans about 25 minutes.
    for (int i = 0; i < 3000; ++i)
      log.append(FWFlow{.at = 1700000000.0 + i * 0.5, .app = "org.example.App" + std::to_string(i % 200), .pid = 100 + i % 200,
                        .host = "host" + std::to_string(i % 700) + ".example.com", .address = "192.0.2." + std::to_string(i % 250),
                        .port = i % 5 ? 443 : 80, .udp = i % 11 == 0,
                        .verdict = i % 7 ? FWVerdict::allow : FWVerdict::block, .reason = i % 7 ? "learn" : "protect:Ads"});
    // Saved before the controller is built, under the same name and group that the baseline loads,
    // so both sides work on one file.
    store->save(log, files::flows, kGroup);
    controller = std::make_unique<sarn::app::LiveMacFirewall>(sarn::app::LiveMacFirewall::Services{
        .queue = &queue, .store = store, .group = kGroup,
        .firstParty = [] { return std::vector<std::string>{"sarnvpn.example"}; }});
  }
};

// Built on the first call and then shared by the three benchmarks. Each takes the reference before
// its loop, so building and saving the log is never timed.
World& world() {
  static World w;
  return w;
}

void BM_StoreLoadBaseline(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.store->load<FWFlows>(files::flows, kGroup));
}
BENCHMARK(BM_StoreLoadBaseline)->Unit(benchmark::kMillisecond);

void BM_ReloadFlowsAndRebuildApps(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) w.controller->reloadFlows();
  // Read after the loop, so it costs no measured time. It shows how many app rows the reload left;
  // a zero would mean that the timing covered no real rebuild.
  state.counters["apps"] = static_cast<double>(w.controller->apps().size());
}
BENCHMARK(BM_ReloadFlowsAndRebuildApps)->Unit(benchmark::kMillisecond);

void BM_DestinationsOfOneApp(benchmark::State& state) {
  auto& w = world();
  // App7 owns flows 7, 207, 407 and so on up to 2807: 15 of the 3,000, spread over seven distinct
  // hosts because the host number repeats every 700 flows.
  for (auto _ : state) benchmark::DoNotOptimize(w.controller->destinations("org.example.App7"));
}
BENCHMARK(BM_DestinationsOfOneApp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
