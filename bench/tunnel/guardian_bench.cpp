// The app polls "guardian-get" every 5 seconds while connected. With 200 recent block events and
// 400 flows in the core:
// - a "guardian-get" round trip through the real control socket, service and provider (the
//   control-note drain, the snapshot, first-party sanitising, the JSON reply);
// - next to the bare core calls it wraps (the note drain and the snapshot read), in this process.
// Both run interleaved in one benchmark, so both see the same machine load; the counters give each
// side's p50/p99 and the p99 ratio. Goals: guardian-get p99 under 5 ms and at most 2 × the bare calls.
#include "provider_work_fixture.hpp"

#include <SarnVPNKit/sarn_socket_client.hpp>
#include <platform/tunnel_control/protocol.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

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

void fillCore() {
  json recent = json::array();
  for (int i = 0; i < 200; ++i)
    recent.push_back({{"host", "tracker" + std::to_string(i) + ".example"},
                      {"port", 443},
                      {"category", i % 3 ? "ads" : "user"},
                      {"secs_ago", i},
                      {"reason", "list:" + std::to_string(i % 7)},
                      {"bits", 5},
                      {"refused", true}});
  const json stats{{"enabled", true}, {"armed", true}, {"blocked_total", 200}, {"by_category", {{"ads", 133}, {"user", 67}}},
                   {"recent", recent}};
  json flows = json::array();
  for (int i = 0; i < 400; ++i)
    flows.push_back({{"host", "site" + std::to_string(i) + ".example"}, {"ports", {443, 80}}, {"connections", i},
                     {"bytes_up", 1000 * i}, {"bytes_down", 5000 * i}, {"first_secs_ago", 600}, {"last_secs_ago", i % 60},
                     {"blocked", i % 5 == 0 ? 1 : 0}, {"unusual", i % 11 == 0}});
  json allow = json::array(), deny = json::array();
  for (int i = 0; i < 20; ++i) {
    allow.push_back("ok" + std::to_string(i) + ".example");
    deny.push_back("no" + std::to_string(i) + ".example");
  }
  auto& replies = fakecore::state().replies;
  replies["ss_get_block_stats"] = stats.dump();
  replies["ss_get_flows"] = json{{"since_secs", 900}, {"flows", flows}}.dump();
  replies["ss_get_user_rules"] = json{{"allow", allow}, {"deny", deny}}.dump();
  replies["ss_drain_notes"] = "[]";
}

void BM_GuardianGetVsBareCoreCalls(benchmark::State& state) {
  WorkFixture f;
  kit::BrandRuntime::install(f.brand);
  // The fixture's Guardian clock keeps the notes timer parked: the core's fake is called from one
  // thread at a time.
  ServedTunnel served(f);
  auto connection = served.connect();
  auto* c = &connection;
  const std::string id = served.connectTunnel(connection);
  fillCore();
  const std::string get = "guardian-get";
  const json request{{"op", "message"},
                     {"identifier", id},
                     {"data", platform::tunnel_control::base64Encode(platform::Bytes(get.begin(), get.end()))},
                     {"reply", true}};
  auto& core = kit::SarnSocketClient::shared();
  std::vector<double> getMicros, bareMicros;
  std::size_t events = 0;
  for (auto _ : state) {
    fakecore::state().calls.clear();
    auto t0 = Clock::now();
    const auto a = c->request(request);
    auto t1 = Clock::now();
    const auto notes = core.drainNotesJSON();
    const auto snapshot = core.guardianSnapshot();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(notes);
    if (!a || !a->value("ok", false) || !(*a)["data"].is_string()) {
      state.SkipWithError("the request failed");
      break;
    }
    events = snapshot.recent.size();
    getMicros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bareMicros.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  if (events != 200) state.SkipWithError("the core's snapshot does not hold the 200 events");
  report(state, "guardian_get", getMicros, "bare_core", bareMicros);
  kit::BrandRuntime::install(nullptr);
}
BENCHMARK(BM_GuardianGetVsBareCoreCalls)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
