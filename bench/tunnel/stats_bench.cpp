// While connected the app sends "get-stats" once a second; each runs a heartbeat pass that
// rewrites the settings store with up to three changed keys. Over a store of about 50 keys with a
// 150 KB "config":
// - a "get-stats" round trip through the real control socket, service and provider, next to a
//   "status" round trip on the same connection (the socket and JSON without the heartbeat);
// - the heartbeat's three-key write (one lock, one file replacement) next to a one-key write.
// Each pair runs interleaved in one benchmark, so both sides see the same machine load; the
// counters give each side's p50/p99 and the p99 ratio. Goals: get-stats p99 ≤ 5 ms, three keys
// ≤ 1.3 × one key.
#include "control_bench.hpp"

#include <SarnVPNKit/shared_keys.hpp>

namespace {

using namespace sarn;
using namespace sarn::tunnel;
using namespace sarn::tunnel::bench;
using nlohmann::json;

void BM_GetStatsVsStatus(benchmark::State& state) {
  sarn::tunnel::testing::WorkFixture f;
  fillStore(f.store());
  ConnectedTunnel tunnel(f);
  // Traffic on every read: each heartbeat writes all three keys.
  f.fakeBridge.setCounters({0, 1000, 0, 5000}, {0, 1500, 0, 4000});
  const json getStats = tunnel.message("get-stats");
  const json status = tunnel.status();
  Samples statsTimes, statusTimes;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool a = tunnel.requestData(getStats).has_value();
    const auto t1 = Clock::now();
    const bool b = tunnel.request(status);
    const auto t2 = Clock::now();
    if (!a || !b) {
      state.SkipWithError("a request failed");
      break;
    }
    statsTimes.add(t1 - t0);
    statusTimes.add(t2 - t1);
  }
  report(state, "get_stats", statsTimes, "status", statusTimes);
}
BENCHMARK(BM_GetStatsVsStatus)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_ThreeKeysVsOneKey(benchmark::State& state) {
  platform::testing::TempDir dir{"sarn-stats-bench"};
  auto store = kit::SharedDefaults::create(dir.path(), "group.bench");
  fillStore(*store);
  Samples three, one;
  double now = 1.7e9;
  std::uint64_t lifetime = 123456789012;
  for (auto _ : state) {
    now += 1;
    lifetime += 5500;
    kit::Object::Dictionary days;
    for (int d = 1; d <= 14; ++d) days.emplace("2026-12-" + std::string(d < 10 ? "0" : "") + std::to_string(d), kit::Object(static_cast<std::int64_t>(lifetime) + d));
    auto t0 = Clock::now();
    store->setObjects({{kit::SharedKeys::tunnelHeartbeat.name, kit::Object(now)},
                       {"lifetimeBytes", kit::Object(std::to_string(lifetime))},
                       {"dailyBytes", kit::Object(std::move(days))}});
    auto t1 = Clock::now();
    store->setDouble(now + 0.5, kit::SharedKeys::tunnelHeartbeat.name);
    auto t2 = Clock::now();
    three.add(t1 - t0);
    one.add(t2 - t1);
  }
  report(state, "three_keys", three, "one_key", one);
}
BENCHMARK(BM_ThreeKeysVsOneKey)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
