// The Ask snapshot against the traffic atlas pass it starts with, and each tool against copying the
// snapshot, in the same run.
//   Sources at the bounds: 400 tunnel rows, 3,000 firewall rows of 300 apps with a rule each,
//   5,000 cached scores, 2,000 log rows (half of them refused today, over 600 hosts).
//   Goal: a snapshot costs a small multiple of the atlas pass (it maps what the pass published and
//   groups the log once); a tool call costs less than copying the snapshot it reads.
#include <sarnvpn/ask/ask_tools.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_traffic.hpp>

#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <bench/ratio_reporter.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using namespace sarn;
using namespace sarn::app;

// The fixed clock for the atlas, the gatherer and the tools. Row ages, score expiry and the day
// boundary are computed from it, so the workload stays the same however long or whenever the
// benchmark runs.
constexpr double kNow = 1'750'000'000;

// The same index gives the same host in every source, so the index ranges used below decide how
// far the tunnel table, firewall rows, scores and log overlap.
std::string destination(int i) { return fmt::format("edge{}.media-delivery.example", i); }

// Member order matters: the atlas's initializer reads the members above it and takes the addresses
// of `queue` and `firewall`, so it must be declared after them, which also destroys it before
// them.
struct Sources {
  testing::ManualMainQueue queue;
  std::shared_ptr<testing::ScriptedTrafficSource> traffic = std::make_shared<testing::ScriptedTrafficSource>();
  testing::FlowRowsFirewall firewall;
  std::shared_ptr<testing::ScriptedGuardLog> log = std::make_shared<testing::ScriptedGuardLog>();
  std::shared_ptr<const kit::Localizer> texts =
      std::make_shared<const kit::Localizer>("/nonexistent-strings", std::vector<std::string>{"en"});
  // Hands out an empty set rather than null.
  std::function<std::shared_ptr<const kit::FirstPartySet>()> noFirstParty = [] {
    return std::make_shared<const kit::FirstPartySet>();
  };
  std::function<platform::Date()> now = [] { return platform::Date::fromUnix(kNow); };
  MacTrafficAtlas atlas{{.queue = &queue,
                         .traffic = traffic,
                         .firewall = &firewall,
                         .guardStore = log,
                         .regionName = [t = texts](std::string_view code) { return t->knownRegionName(code); },
                         .now = now,
                         .firstParty = noFirstParty}};

  Sources() {
    kit::GuardianFlows table{3600, {}};
    for (int i = 0; i < 400; ++i) {
      kit::GuardianFlow f;
      // Every third index, 0 to 1,197: 300 of these hosts also occur in the firewall rows and 100
      // do not, so a merge meets both cases.
      f.host = destination(i * 3);
      f.connections = 1 + i % 7;
      f.bytesDown = 4096 * i;
      f.blocked = i % 9 == 0;
      table.flows.push_back(std::move(f));
    }
    traffic->reply = std::move(table);
    static const char* codes[] = {"US", "DE", "FR", "JP", "BR", "SE"};
    for (int i = 0; i < 5000; ++i) {
      kit::GuardianScore s;
      s.host = destination(i);
      s.verdict = i % 13 == 0 ? "blocked" : "known";
      s.cc = codes[i % 6];
      s.org = "Org " + std::to_string(i % 40);
      // Ten minutes ahead of a clock that never moves, so no score expires during a run.
      s.expires = platform::Date::fromUnix(kNow + 600);
      s.used = platform::Date::fromUnix(kNow - i);
      traffic->cache.entries.emplace(s.host, std::move(s));
    }
    std::vector<firewall::FWFlow> rows;
    std::vector<MacFirewall::AppInfo> apps;
    firewall::FWRules rules;
    // 300 divides 900, so each app keeps to three hosts: Tool7 gets destinations 7, 307 and 607.
    // Its ten rows match the `flows` count given below.
    for (int i = 0; i < 3000; ++i)
      rows.push_back({.at = kNow - i, .app = fmt::format("org.example.Tool{}", i % 300), .host = destination(i % 900),
                      .port = 443, .verdict = i % 11 == 0 ? firewall::FWVerdict::block : firewall::FWVerdict::allow});
    for (int a = 0; a < 300; ++a) {
      const std::string id = fmt::format("org.example.Tool{}", a);
      apps.push_back({.id = id, .name = fmt::format("Tool {}", a), .flows = 10, .blocked = a % 3});
      // Neighbouring apps disagree on purpose-built hosts: destination 5 is allowed by Tool5 and
      // denied by Tool4 and Tool3.
      rules.apps[id] = {.allowHosts = {destination(a)}, .denyHosts = {destination(a + 1), destination(a + 2)}};
    }
    firewall.setFlows(std::move(rows));
    firewall.setApps(std::move(apps));
    firewall.setRules(std::move(rules));
    firewall.setStatus({MacFirewall::Status::Kind::active, ""});
    // The oldest row is 39,980 s back, while `kNow` is 54,400 s past midnight at offset 0, so all
    // rows fall on the current day. An even `i` lands on an even host, so the 1,000 refused rows
    // cover 300 hosts.
    for (int i = 0; i < 2000; ++i)
      log->rows.push_back({.host = destination(i % 600), .port = 443, .reason = "ads",
                           .ts = platform::Date::fromUnix(kNow - 20 * i), .refused = i % 2 == 0});
  }

  // Passes pointers to this object's atlas and firewall, so the `Sources` must outlive any
  // gatherer built from the result. The day starts at a fixed offset, which keeps the machine's
  // time zone out of the counts.
  MacAskFacts::Sources askSources() {
    return {.atlas = &atlas, .traffic = traffic, .firewall = &firewall, .guardStore = log, .texts = texts, .now = now,
            .startOfDay = [](platform::Date d) { return kit::Calendar::fixedOffset(0).startOfDay(d); },
            .firstParty = noFirstParty};
  }
  MacAskFacts gatherOnce() {
    MacAskFacts::Gatherer gatherer(askSources());
    MacAskFacts out;
    gatherer.gather([&](MacAskFacts f) { out = std::move(f); });
    // The callback writes to the local `out`, so posted work has to run before the return; if the
    // callback never came, the result would be default-constructed facts.
    queue.drain();
    return out;
  }
};

void BM_AtlasPass(benchmark::State& state) {
  Sources s;
  for (auto _ : state) {
    s.atlas.refresh();
    s.queue.drain();
  }
  // The sources name 1,000 distinct hosts: 900 from the firewall rows and 100 more from the tunnel
  // table. Far fewer would mean the loop timed a pass that had not done its work.
  if (s.atlas.hosts().size() < 900) state.SkipWithError("the pass merged too little");
}
BENCHMARK(BM_AtlasPass)->UseRealTime();

void BM_AskGather(benchmark::State& state) {
  Sources s;
  MacAskFacts::Gatherer gatherer(s.askSources());
  std::size_t refused = 0;
  for (auto _ : state) {
    // The snapshot is taken by value and dropped here, so its destruction is part of the measured
    // time.
    gatherer.gather([&](MacAskFacts f) { refused = f.refusedToday.size(); });
    s.queue.drain();
  }
  if (refused == 0) state.SkipWithError("no snapshot");
}
BENCHMARK(BM_AskGather)->UseRealTime();

const MacAskFacts& boundFacts() {
  // Built once, on the first call, which both users make before their timed loops. The `Sources`
  // is gone when the lambda returns, so the facts must not refer back into it.
  static const MacAskFacts facts = [] {
    Sources s;
    return s.gatherOnce();
  }();
  return facts;
}

void BM_CopyFacts(benchmark::State& state) {
  const auto& facts = boundFacts();
  for (auto _ : state) {
    MacAskFacts copy = facts;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyFacts)->UseRealTime();

// Each tool with the arguments that make it read the most.
void BM_Tool(benchmark::State& state, std::size_t index, nlohmann::json arguments) {
  // `index` is a position in the returned list, so the numbers in the captures below must follow
  // the order in which `makeAskTools` returns its tools.
  const auto tools = makeAskTools(boundFacts(), nullptr, [] { return platform::Date::fromUnix(kNow); });
  for (auto _ : state) benchmark::DoNotOptimize(tools[index]->call(arguments));
}
BENCHMARK_CAPTURE(BM_Tool, destinations, 0, nlohmann::json{{"sortBy", "connections"}, {"onlyFlagged", false}})->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, apps, 1, nlohmann::json{{"app", "tool 7"}})->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, blocked_today, 2, nlohmann::json{{"sortBy", "times"}})->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, countries, 3, nlohmann::json{{"sortBy", "data"}})->UseRealTime();
// The data holds this host in lower case only, so finding it means ignoring case. Destination 3
// occurs in the tunnel table, the firewall rows, the scores and the log.
BENCHMARK_CAPTURE(BM_Tool, host_info, 4, nlohmann::json{{"host", "EDGE3.media-delivery.example"}})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using sarn::bench::Ratio;
  // Names must match the registered ones exactly, including the `/real_time` suffix that
  // `UseRealTime` adds.
  std::vector<Ratio> ratios{Ratio{"BM_AskGather/real_time", "BM_AtlasPass/real_time", [](double r, double ns) {
                                    fmt::print("Ask snapshot at the bounds: {:.2f}x the atlas pass alone ({:.2f} ms)\n", r,
                                               ns / 1e6);
                                  }}};
  // These repeat the capture names given to `BM_Tool`; a renamed or added tool needs changing in
  // both places.
  for (const char* tool : {"destinations", "apps", "blocked_today", "countries", "host_info"})
    ratios.push_back(Ratio{fmt::format("BM_Tool/{}/real_time", tool), "BM_CopyFacts/real_time", [tool](double r, double ns) {
                             // `tool` is captured by value because the callback outlives the loop
                             // variable; the string literal it points to lasts for the whole
                             // program.
                             fmt::print("{} call: {:.2f}x copying the snapshot ({:.1f} us)\n", tool, r, ns / 1e3);
                           }});
  return sarn::bench::runWithRatios(argc, argv, std::move(ratios));
}
