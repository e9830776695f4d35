// The app polls "guardian-get" every 5 seconds while connected. With 200 recent block events and
// 400 flows in the core, over a settings store as the app leaves it (about 50 keys, "config"
// 150 KB):
// - a "guardian-get" round trip as the app makes it: the control socket's client (its reply read
//   and its data decoded), the real socket, service and provider (the control-note drain, the
//   snapshot, first-party sanitising, the JSON reply);
// - the same round trip with a plain frame client that parses the whole reply ("plain_client");
// - the same message handed to the provider's work in this process ("in_process": the Guardian
//   queue's share without the socket, the service and the reply's framing);
// - next to the bare core calls it wraps (the note drain and the snapshot read), in this process.
// All run interleaved in one benchmark, so all see the same machine load; the counters give each
// side's p50/p99 and their ratios to the bare calls. Goals: guardian-get p99 under 5 ms and at
// most 2 × the bare calls ("p99_ratio").
#include "control_bench.hpp"

#include <SarnVPNKit/sarn_socket_client.hpp>

#include <platform/tunnel_control/client.hpp>

#include <runtime/runtime.hpp>

#include <unistd.h>

namespace {

using namespace sarn;
using namespace sarn::tunnel;
using namespace sarn::tunnel::bench;
using nlohmann::json;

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
  sarn::tunnel::testing::WorkFixture f;
  // The fixture's Guardian clock keeps the notes timer parked: the core's fake is called from one
  // thread at a time.
  fillStore(f.store());
  ConnectedTunnel tunnel(f);
  fillCore();
  const json request = tunnel.message("guardian-get");
  rt::Runtime runtime{1, 1, "bench-app"};
  platform::TunnelControlClient::Options options;
  options.socketPath = f.dir_.path() / "tunnel.sock";
  options.daemonUid = ::geteuid();
  const auto app = platform::TunnelControlClient::create(runtime.executor(), options);
  const platform::Bytes getMessage{'g', 'u', 'a', 'r', 'd', 'i', 'a', 'n', '-', 'g', 'e', 't'};
  auto& core = kit::SarnSocketClient::shared();
  Samples get, plain, inProcess, bare;
  std::size_t events = 0;
  for (auto _ : state) {
    fakecore::state().calls.clear();
    const auto t0 = Clock::now();
    const auto reply = runtime.block_on(app->message(tunnel.identifier(), getMessage));
    const auto t1 = Clock::now();
    const bool plainOk = tunnel.requestData(request).has_value();
    const auto t1b = Clock::now();
    const auto direct = f.work->handleGuardianMessage("guardian-get");
    const auto t2 = Clock::now();
    const bool ok = plainOk && reply && reply.value() && direct && reply.value()->size() == direct->size();
    const auto notes = core.drainNotesJSON();
    const auto snapshot = core.guardianSnapshot();
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(notes);
    if (!ok) {
      state.SkipWithError("the request failed");
      break;
    }
    events = snapshot.recent.size();
    get.add(t1 - t0);
    plain.add(t1b - t1);
    inProcess.add(t2 - t1b);
    bare.add(t3 - t2);
  }
  if (events != 200) state.SkipWithError("the core's snapshot does not hold the 200 events");
  report(state, "guardian_get", get, "bare_core", bare);
  report(state, "plain_client", plain, "bare_core", bare, false, "plain_client");
  report(state, "in_process", inProcess, "bare_core", bare, false, "in_process");
  app->close();
}
BENCHMARK(BM_GuardianGetVsBareCoreCalls)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
