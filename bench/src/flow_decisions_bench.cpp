// Flow decisions per second in the proxy's and the filter's providers, each beside the same
// decisions with the settings read from the shared store for every flow (the way the proxy decided
// before it kept a snapshot), in the same run. Goal: the snapshot's decisions at least 3x as many.
#include <FilterExtension/filter_data_provider.hpp>
#include <FirewallModel/names.hpp>
#include <ProxyExtension/transparent_proxy_provider.hpp>
#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <platform/testing/fake_process_inspector.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/runtime.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

using namespace std::chrono_literals;
using sarn::firewall::FWAppRule;
using sarn::firewall::FWRules;
namespace filter = sarn::filter;
namespace flows = sarn::flows;
namespace kit = sarn::kit;
namespace platform = sarn::platform;

// Each run builds a World, creates and starts one provider on its store, then hands it UDP flows
// one at a time while the local port moves on. The readPerFlow flag puts perFlowReads in front of
// each decision, so the two variants of a provider differ only by those three reads of the shared
// store. The proxy takes a flow through handleNewFlow and is then asked about it with takenUdp,
// while the filter answers directly from decide. World has to be complete before the provider
// starts, and the provider is stopped before World goes away.
constexpr std::string_view kGroup = "group.bench.decisions";

// A UDP flow of the process `token` from 127.0.0.1:`port`; only its verdict is kept.
class BenchFlow final : public flows::NewFlow {
 public:
  BenchFlow(platform::ProcessToken token, std::uint16_t port) : token_(std::move(token)) {
    // The optional starts empty, so it needs a value before the fields are written through it.
    tuple_.emplace();
    tuple_->family = AF_INET;
    tuple_->protocol = IPPROTO_UDP;
    ::inet_pton(AF_INET, "127.0.0.1", tuple_->local.address.data());
    ::inet_pton(AF_INET, "198.51.100.53", tuple_->remote.address.data());
    // Ports go in as plain numbers without htons, unlike the addresses, which inet_pton writes in
    // network byte order.
    tuple_->local.port = port;
    tuple_->remote.port = 53;
  }
  const std::optional<platform::FlowTuple>& socketFlow() const override { return tuple_; }
  std::optional<platform::ProcessToken> auditToken() override { return token_; }
  std::optional<std::string> remoteHostname() override { return std::nullopt; }
  void resume(flows::FlowVerdict v) override { verdict = v; }
  // Stays at allow until resume is called, so a flow that was not resumed reads the same as an
  // allowed one.
  flows::FlowVerdict verdict = flows::FlowVerdict::allow;

 private:
  std::optional<platform::FlowTuple> tuple_;
  platform::ProcessToken token_;
};

// A shared directory with the settings a tunnel writes, the rules, and one app of each provider.
struct World {
  // Members with initialisers, such as dir and bundle, exist before this body runs. The rest is
  // filled in by dependency: the group name goes into bundle before brand is made from it, store
  // needs brand, and defaults comes from store.
  World() {
    bundle->set("BrandAppGroup", std::string(kGroup));
    brand = std::make_shared<sarn::kit::BrandRuntime>(bundle, std::make_shared<platform::testing::FixedSharedDirectory>(dir.path()));
    store = std::make_shared<sarn::firewall::FirewallStore>(brand);
    FWRules rules;
    // The path is the one proxyDecisions gives its process. The curl process of filterDecisions
    // has no rule here.
    rules.apps["path:/usr/bin/dig"].route = FWAppRule::Route::vpn;
    (void)store->save(rules, sarn::firewall::files::rules, kGroup);
    defaults = store->defaults(kGroup);
    defaults->setObjects({{kit::SharedKeys::socksPort.name, sarn::kit::Object(1080)},
                          {kit::SharedKeys::routeMode.name, sarn::kit::Object("apps")},
                          {kit::SharedKeys::protectOnly.name, sarn::kit::Object(false)}});
    // Equal to the fixed clock in filterDecisions, so the heartbeat's age there is 1.8e9 - 1.8e9 =
    // 0 however long the run takes.
    defaults->setFigures({{kit::SharedKeys::tunnelHeartbeat.name, sarn::kit::Object(1.8e9)}});
  }
  // What the proxy read for every flow before it kept a snapshot.
  void perFlowReads() const {
    // The values are not used, so DoNotOptimize keeps the compiler from dropping the reads that
    // are being measured.
    benchmark::DoNotOptimize(defaults->integerForKey(kit::SharedKeys::socksPort.name));
    benchmark::DoNotOptimize(defaults->stringForKey(kit::SharedKeys::routeMode.name));
    benchmark::DoNotOptimize(defaults->doubleForKey(kit::SharedKeys::tunnelHeartbeat.name));
  }

  // Declared first and so destroyed last, after the store and defaults that work on this
  // directory.
  platform::testing::TempDir dir{"sarn-bench-decisions"};
  std::shared_ptr<platform::testing::MemoryBundleInfo> bundle = std::make_shared<platform::testing::MemoryBundleInfo>();
  std::shared_ptr<sarn::kit::BrandRuntime> brand;
  std::shared_ptr<sarn::firewall::FirewallStore> store;
  std::shared_ptr<sarn::kit::SharedDefaults> defaults;
  std::shared_ptr<platform::testing::FakeProcessInspector> inspector = std::make_shared<platform::testing::FakeProcessInspector>();
  sarn::rt::Runtime runtime{1, 1, "bench-decisions"};
};

void proxyDecisions(benchmark::State& state, bool readPerFlow) {
  // Declared before the provider, so the runtime whose executor the provider uses outlives it.
  World world;
  sarn::proxy::TransparentProxyProvider::Dependencies deps;
  deps.bundle = world.bundle;
  deps.store = world.store;
  deps.identity = std::make_shared<flows::SourceAppIdentity>(world.inspector, flows::OwnPrograms());
  deps.executor = world.runtime.executor();
  auto provider = sarn::proxy::TransparentProxyProvider::create(std::move(deps));
  (void)provider->startProxy();
  const auto dig = world.inspector->addProcess(700, 65534, platform::ProcessImage{"/usr/bin/dig", false, 9, 1});
  std::uint16_t port = 10000;
  for (auto _ : state) {
    if (readPerFlow) world.perFlowReads();
    BenchFlow flow(dig, port);
    // The flow lives on the stack, so the shared_ptr gets a deleter that does nothing. The
    // provider must not hold the pointer past this iteration, because it would then dangle.
    provider->handleNewFlow(std::shared_ptr<flows::NewFlow>(&flow, [](flows::NewFlow*) {}));
    // Asks with the same addresses and ports that BenchFlow put in its tuple, so the question is
    // about the flow just handed in.
    benchmark::DoNotOptimize(provider->takenUdp("127.0.0.1", port, "198.51.100.53", 53));
    // Ports run from 10000 to 60000 and wrap, which gives 50,001 different flows before one
    // repeats.
    port = port == 60000 ? 10000 : port + 1;
  }
  provider->stopProxy();
  state.SetItemsProcessed(state.iterations());
}

void filterDecisions(benchmark::State& state, bool readPerFlow) {
  World world;
  filter::FilterDataProvider::Dependencies deps;
  deps.bundle = world.bundle;
  deps.store = world.store;
  deps.identity = std::make_shared<flows::SourceAppIdentity>(world.inspector, flows::OwnPrograms());
  deps.executor = world.runtime.executor();
  deps.now = [] { return 1.8e9; };
  auto provider = filter::FilterDataProvider::create(std::move(deps));
  (void)provider->startFilter();
  const auto curl = world.inspector->addProcess(500, 65534, platform::ProcessImage{"/usr/bin/curl", false, 9, 1});
  std::uint16_t port = 10000;
  for (auto _ : state) {
    if (readPerFlow) world.perFlowReads();
    // This allocation is timed in both filter rows, whereas the proxy rows build their flow on the
    // stack. Compare rows of one provider, not across providers.
    auto flow = std::make_shared<BenchFlow>(curl, port);
    benchmark::DoNotOptimize(provider->decide(flow));
    port = port == 60000 ? 10000 : port + 1;
  }
  provider->stopFilter();
  state.SetItemsProcessed(state.iterations());
}

void BM_ProxyDecisionsSnapshot(benchmark::State& state) { proxyDecisions(state, false); }
void BM_ProxyDecisionsPerFlowReads(benchmark::State& state) { proxyDecisions(state, true); }
void BM_FilterDecisionsSnapshot(benchmark::State& state) { filterDecisions(state, false); }
void BM_FilterDecisionsPerFlowReads(benchmark::State& state) { filterDecisions(state, true); }

BENCHMARK(BM_ProxyDecisionsSnapshot);
BENCHMARK(BM_ProxyDecisionsPerFlowReads);
BENCHMARK(BM_FilterDecisionsSnapshot);
BENCHMARK(BM_FilterDecisionsPerFlowReads);

}  // namespace

BENCHMARK_MAIN();
