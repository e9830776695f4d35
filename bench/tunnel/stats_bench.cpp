// While connected the app sends "get-stats" once a second; each runs a heartbeat pass that
// rewrites the settings store with up to three changed keys. Over a store of about 50 keys with a
// 150 KB "config":
// - a "get-stats" round trip through the real control socket, service and provider, next to a
//   "status" round trip on the same connection (the socket and JSON without the heartbeat);
// - the heartbeat's three-key write (one lock, one file replacement) next to a one-key write.
// Each pair runs interleaved in one benchmark, so both sides see the same machine load; the
// counters give each side's p50/p99 and the p99 ratio. Goals: get-stats p99 ≤ 5 ms, three keys
// ≤ 1.3 × one key.
#include "provider_work_fixture.hpp"

#include <platform/tunnel_control/protocol.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace {

using namespace sarn;
using namespace sarn::tunnel;
using namespace sarn::tunnel::testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

void report(benchmark::State& state, const char* a, std::vector<double>& aMicros, const char* b,
            std::vector<double>& bMicros) {
  const double aP99 = percentile(aMicros, 99), bP99 = percentile(bMicros, 99);
  state.counters[std::string(a) + "_p50_us"] = percentile(aMicros, 50);
  state.counters[std::string(a) + "_p99_us"] = aP99;
  state.counters[std::string(b) + "_p50_us"] = percentile(bMicros, 50);
  state.counters[std::string(b) + "_p99_us"] = bP99;
  state.counters["p99_ratio"] = bP99 > 0 ? aP99 / bP99 : 0;
}

// About 50 keys as the app and the daemons leave them, "config" 150 KB.
void fillStore(kit::SharedDefaults& store) {
  std::mt19937 random(7);
  std::string config = "{\"transport\":{\"sarnsocket\":{\"entries\":[";
  while (config.size() < 150 * 1024) config += "{\"host\":\"exit-" + std::to_string(random()) + ".example\",\"port\":443},";
  config.back() = ']';
  config += "}}}";
  std::vector<std::pair<std::string, std::optional<kit::Object>>> values{{"config", kit::Object(config)}};
  for (int i = 0; i < 46; ++i) values.emplace_back("setting" + std::to_string(i), kit::Object("value " + std::to_string(random())));
  kit::Object::Dictionary days;
  for (int d = 1; d <= 14; ++d) days.emplace("2026-12-" + std::string(d < 10 ? "0" : "") + std::to_string(d), kit::Object(1'000'000 * d));
  values.emplace_back("dailyBytes", kit::Object(std::move(days)));
  values.emplace_back("lifetimeBytes", kit::Object("123456789012"));
  values.emplace_back("macTunnelHeartbeat", kit::Object(1.7e9));
  store.setObjects(values);
}

void BM_GetStatsVsStatus(benchmark::State& state) {
  WorkFixture f;
  fillStore(f.store());
  ServedTunnel served(f);
  auto connection = served.connect();
  auto* c = &connection;
  const std::string id = served.connectTunnel(connection);
  // Traffic on every read: each heartbeat writes all three keys.
  f.fakeBridge.setCounters({0, 1000, 0, 5000}, {0, 1500, 0, 4000});
  const std::string stats = "get-stats";
  const json getStats{{"op", "message"},
                      {"identifier", id},
                      {"data", platform::tunnel_control::base64Encode(platform::Bytes(stats.begin(), stats.end()))},
                      {"reply", true}};
  const json status{{"op", "status"}, {"identifier", id}};
  std::vector<double> statsMicros, statusMicros;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const auto a = c->request(getStats);
    auto t1 = Clock::now();
    const auto b = c->request(status);
    auto t2 = Clock::now();
    if (!a || !b || !a->value("ok", false)) {
      state.SkipWithError("a request failed");
      break;
    }
    statsMicros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    statusMicros.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  report(state, "get_stats", statsMicros, "status", statusMicros);
}
BENCHMARK(BM_GetStatsVsStatus)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_ThreeKeysVsOneKey(benchmark::State& state) {
  platform::testing::TempDir dir{"sarn-stats-bench"};
  auto store = kit::SharedDefaults::create(dir.path(), "group.bench");
  fillStore(*store);
  std::vector<double> three, one;
  double now = 1.7e9;
  std::uint64_t lifetime = 123456789012;
  for (auto _ : state) {
    now += 1;
    lifetime += 5500;
    kit::Object::Dictionary days;
    for (int d = 1; d <= 14; ++d) days.emplace("2026-12-" + std::string(d < 10 ? "0" : "") + std::to_string(d), kit::Object(static_cast<std::int64_t>(lifetime) + d));
    auto t0 = Clock::now();
    store->setObjects({{"macTunnelHeartbeat", kit::Object(now)},
                       {"lifetimeBytes", kit::Object(std::to_string(lifetime))},
                       {"dailyBytes", kit::Object(std::move(days))}});
    auto t1 = Clock::now();
    store->setDouble(now + 0.5, "macTunnelHeartbeat");
    auto t2 = Clock::now();
    three.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    one.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  report(state, "three_keys", three, "one_key", one);
}
BENCHMARK(BM_ThreeKeysVsOneKey)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
