/*
 * Checks how an exit endpoint is chosen, from the planned order to the race that opens
 * connections. The Plan tests compare index lists for filtering, sorting and mixing address
 * families. The Race tests replace probes, opens and the clock: run_race alternates between
 * running ready coroutines and moving the manual clock, so start times are simulated and
 * repeatable. The last tests run real probes and races against simulated exits on loopback. The
 * races report their status into one shared CoreState, so a status left by an earlier race has to
 * be cleared before a test records the sequence.
 */
#include "sarnsocket/select.hpp"

#include "sarnsocket/core_state.hpp"

#include <exitsim/exitsim.hpp>
#include <runtime/clock.hpp>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include <map>
#include <set>
#include <thread>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using ss::config::Endpoint;
using ss::select::Duration;
using ss::select::ProbeResult;

// The defaults describe a first-round endpoint with weight 1 and priority 0, the value that sorts
// first, so a test spells out just what matters to it.
Endpoint ep(std::string host, std::uint32_t priority = 0, bool fallback = false, std::uint32_t weight = 1,
            bool dedicated = false, std::uint16_t port = 443) {
  Endpoint e;
  e.host = std::move(host);
  e.sni = "exit.test";
  e.path = "/";
  e.port = port;
  e.priority = priority;
  e.weight = weight;
  e.fallback = fallback;
  e.dedicated = dedicated;
  return e;
}

// Reference model of the sticky score: FNV-1a 64 written out here, independent of the code under test.
std::uint64_t ref_score(const Endpoint& e, const std::string& seed) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : seed + "|" + e.host + ":" + std::to_string(e.port)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // A lower score sorts first, so dividing by the weight favours heavy endpoints. Weight 0 divides
  // by 1 to avoid a division by zero.
  return h / std::max<std::uint64_t>(e.weight, 1);
}

// The core state the races report into.
const auto g_state = std::make_shared<ss::core::CoreState>();

TEST(Plan, FiltersTable) {
  // weight 0 never planned
  {
    const std::vector<Endpoint> e{ep("10.0.0.1", 0, false, 0), ep("10.0.0.2")};
    EXPECT_EQ(ss::select::plan_with_bad(e, true, "c"), (std::vector<std::size_t>{1}));
  }
  // CDN switch off drops fallback endpoints, unless all are fallback
  {
    const std::vector<Endpoint> mixed{ep("10.0.0.1", 0, true), ep("10.0.0.2")};
    EXPECT_EQ(ss::select::plan_with_bad(mixed, true, "c", false), (std::vector<std::size_t>{1}));
    const std::vector<Endpoint> all{ep("10.0.0.1", 0, true), ep("10.0.0.2", 1, true)};
    EXPECT_EQ(ss::select::plan_with_bad(all, true, "c", false), (std::vector<std::size_t>{0, 1}));
  }
  {
    const std::vector<Endpoint> mixed{ep("10.0.0.1", 0, true), ep("10.0.0.2", 1)};
    EXPECT_EQ(ss::select::plan_with_bad(mixed, true, "c", true), (std::vector<std::size_t>{0, 1}));
  }
  // without IPv6, IPv6-only names and literals go, unless every candidate is IPv6-only
  {
    // The -v6 in the host name is what marks a name as IPv6-only; exit.example may be either
    // family and therefore stays.
    const std::vector<Endpoint> e{ep("exit-v6.example", 0), ep("exit.example", 1), ep("2001:db8::1", 2)};
    EXPECT_EQ(ss::select::plan_with_bad(e, false, "c"), (std::vector<std::size_t>{1}));
    EXPECT_EQ(ss::select::plan_with_bad(e, true, "c").size(), 3u);
    const std::vector<Endpoint> only6{ep("a-v6.example", 0), ep("b-v6.example", 1)};
    EXPECT_EQ(ss::select::plan_with_bad(only6, false, "c"), (std::vector<std::size_t>{0, 1}));
  }
  // dedicated endpoints come first whatever their priority
  {
    const std::vector<Endpoint> e{ep("10.0.0.1", 0), ep("10.0.0.2", 9, false, 1, true), ep("10.0.0.3", 1),
                                  ep("10.0.0.4", 5, false, 1, true)};
    // Priority still sorts within each group: dedicated 3 (priority 5) precedes dedicated 1
    // (priority 9), then 0 and 2 follow with priorities 0 and 1.
    EXPECT_EQ(ss::select::plan_with_bad(e, true, "c"), (std::vector<std::size_t>{3, 1, 0, 2}));
  }
}

TEST(Plan, StickyScoreOrdersEqualPriorities) {
  const std::vector<Endpoint> e{ep("10.0.0.1"), ep("10.0.0.2")};
  for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ(ss::select::sticky_score(e, "seed", i), ref_score(e[i], "seed"));
  // Each client id sees the order of the reference scores; some ids order the pair the other way.
  std::set<std::vector<std::size_t>> seen;
  for (int k = 0; k < 32; ++k) {
    const std::string cid = "client-" + std::to_string(k);
    const auto order = ss::select::plan_with_bad(e, true, cid);
    // Equal scores keep the configured order, hence <= and not <.
    const std::vector<std::size_t> expect =
        ref_score(e[0], cid) <= ref_score(e[1], cid) ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{1, 0};
    EXPECT_EQ(order, expect) << cid;
    seen.insert(order);
  }
  // Both orders must turn up among the 32 ids; otherwise the comparison above would also pass for
  // a planner that ignores the client id.
  EXPECT_EQ(seen.size(), 2u);
  // A larger weight divides the same hash into a smaller score.
  auto heavy = e;
  heavy[1].weight = 1000000;
  // e[1] has weight 1, so its reference score is the undivided hash.
  EXPECT_EQ(ss::select::sticky_score(heavy, "seed", 1), ref_score(e[1], "seed") / 1000000);
  int heavy_first = 0;
  for (int k = 0; k < 32; ++k)
    heavy_first += ss::select::plan_with_bad(heavy, true, "client-" + std::to_string(k)).front() == 1;
  // Divided by a million, a 64-bit hash is at most about 1.8e13, while the other endpoint's score
  // is spread over the full range up to 1.8e19. The ids are fixed, so the outcome does not vary
  // between runs.
  EXPECT_EQ(heavy_first, 32);
}

TEST(Plan, InterleaveFamilies) {
  // A6, B6, C6, D4, E (either family), F4 -> A6, D4, B6, F4, E, C6
  const std::vector<Endpoint> e{ep("2001:db8::a"), ep("2001:db8::b"), ep("2001:db8::c"), ep("10.0.0.4"),
                                ep("exit.example"), ep("10.0.0.6")};
  // Index 5 overtakes index 4: an IPv4-only literal is dealt before a name that could be either
  // family.
  EXPECT_EQ(ss::select::interleave_families(e, {0, 1, 2, 3, 4, 5}), (std::vector<std::size_t>{0, 3, 1, 5, 4, 2}));
  // First family-specific endpoint IPv4-only: unchanged.
  EXPECT_EQ(ss::select::interleave_families(e, {3, 0, 1, 2, 4, 5}), (std::vector<std::size_t>{3, 0, 1, 2, 4, 5}));
  // No IPv4-only endpoint: unchanged.
  EXPECT_EQ(ss::select::interleave_families(e, {0, 1, 4}), (std::vector<std::size_t>{0, 1, 4}));
  // Fallback endpoints keep their places and are not dealt out.
  auto f = e;
  f[1].fallback = true;
  // Index 1 stays second. Around it the others are dealt as 0 (v6), 3 (v4), 2 (v6) and 5 (v4).
  EXPECT_EQ(ss::select::interleave_families(f, {0, 1, 2, 3, 5}), (std::vector<std::size_t>{0, 1, 3, 2, 5}));
}

TEST(Plan, HaveIpv6) {
  // A -v6 name is not enough: without an IPv6 literal in the list the expected answer is false,
  // even on a host that has IPv6.
  EXPECT_FALSE(ss::select::have_ipv6({ep("10.0.0.1"), ep("exit-v6.example")}));
  asio::io_context ctx;
  std::error_code ec;
  asio::ip::udp::socket probe(ctx);
  probe.open(asio::ip::udp::v6(), ec);
  // Connecting a UDP socket sends no packet; it just makes the kernel look for a route, which
  // tells whether ::1 can be used here.
  if (!ec) probe.connect({asio::ip::address_v6::loopback(), 80}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(ss::select::have_ipv6({ep("10.0.0.1"), ep("::1")}));
}

// ---- the race on a manual clock, with scripted probes and opens ----

struct Script {
  std::map<std::size_t, std::optional<Duration>> probe_rtt;  // none: never answers; missing: fails at once
  // An endpoint that gets opened needs an entry: scripted_open reads the map with at(), which
  // throws on a missing index.
  std::map<std::size_t, std::pair<Duration, bool>> open;     // how long, and whether it succeeds
};

struct Harness {
  std::shared_ptr<sarn::rt::ManualClock> clock = std::make_shared<sarn::rt::ManualClock>();
  Script script;
  // Initialised from clock, so it must stay declared after it.
  sarn::rt::Clock::time_point t0 = clock->now();
  std::mutex m;
  // Endpoint index and the moment the call started, measured from t0, in call order.
  std::vector<std::pair<std::size_t, Duration>> probes, opens;
  std::vector<std::string> statuses, warnings;

  Duration since() const { return clock->now() - t0; }
};

asio::awaitable<ProbeResult> scripted_probe(Harness* h, std::size_t i) {
  // Recorded before the script is consulted, so probes that fail at once are counted as well.
  h->probes.emplace_back(i, h->since());
  auto it = h->script.probe_rtt.find(i);
  if (it == h->script.probe_rtt.end()) co_return ProbeResult{i, std::nullopt};
  if (!it->second) {
    // Stands for no answer: run_race simulates at most 200000 x 10 ms = 2000 s, so this sleep
    // cannot finish by itself.
    co_await h->clock->sleep_for(24h);
    co_return ProbeResult{i, std::nullopt};
  }
  co_await h->clock->sleep_for(*it->second);
  co_return ProbeResult{i, it->second};
}

asio::awaitable<bool> scripted_open(Harness* h, std::size_t i) {
  h->opens.emplace_back(i, h->since());
  const auto [d, ok] = h->script.open.at(i);
  co_await h->clock->sleep_for(d);
  co_return ok;
}

// Runs one race to its end on the calling thread and returns the winning index, or nullopt. The
// default 60 s budget and 32 s window are the figures the timelines in the tests below are worked
// out from.
std::optional<std::size_t> run_race(Harness& h, std::vector<Endpoint> eps, Duration budget = 60s, Duration window = 32s) {
  ss::config::EndpointPlan plan;
  plan.endpoints = std::move(eps);
  ss::select::RaceTiming t;
  t.state = g_state;
  t.clock = h.clock;
  t.probe = [&h](Endpoint, std::size_t i) { return scripted_probe(&h, i); };
  t.open = [&h](std::size_t i) { return scripted_open(&h, i); };
  sarn::log::set_max_level(sarn::log::Level::warn);
  // Keeps just the messages logged by the selection code. The sink refers to h, so it is removed
  // again before this function returns.
  sarn::log::set_sink([&h](sarn::log::Level, std::string_view target, std::string_view msg) {
    if (target == "sarnsocket_core::select") h.warnings.emplace_back(msg);
  });
  g_state->set_race_status("");
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, ss::select::race(budget, window, plan, "Europe/Berlin", "cid-1", t), asio::use_future);
  for (int step = 0; step < 200000; ++step) {
    // A context that has run out of work stays stopped, and poll would then do nothing until
    // restart is called.
    ctx.restart();
    ctx.poll();
    const auto st = g_state->race_status.get().value_or("");
    // Sampled after poll has run what was ready, so a status that is replaced within the same
    // clock step is not seen. Repeats of the last status are dropped.
    if (!st.empty() && (h.statuses.empty() || h.statuses.back() != st)) h.statuses.push_back(st);
    // Tested before the clock moves, so a finished race adds no further simulated time.
    if (fut.wait_for(0s) == std::future_status::ready) break;
    h.clock->advance(10ms);
  }
  sarn::log::set_sink({});
  sarn::log::set_max_level(sarn::log::Level::off);
  return fut.get();
}

std::string lbl(const std::vector<Endpoint>& e, std::size_t i) { return e[i].label(); }

TEST(Race, WeightZeroIsNeverProbedOrTried) {
  Harness h;
  const std::vector<Endpoint> e{ep("10.0.0.1", 0, false, 0), ep("10.0.0.2", 1), ep("10.0.0.3", 2)};
  // Endpoint 0 is scripted to succeed, so opening it would produce a winner and break the nullopt
  // below.
  h.script.open = {{0, {1s, true}}, {1, {1s, false}}, {2, {1s, false}}};
  EXPECT_EQ(run_race(h, e), std::nullopt);
  for (const auto& p : h.probes) EXPECT_NE(p.first, 0u);
  EXPECT_EQ(h.probes.size(), 2u);
  ASSERT_EQ(h.opens.size(), 2u);
  // No probe is scripted, so both fail at once and the plan order by priority remains.
  EXPECT_EQ(h.opens[0].first, 1u);
  EXPECT_EQ(h.opens[1].first, 2u);
}

TEST(Race, EmptyPlanEndsWithoutWinner) {
  Harness h;
  EXPECT_EQ(run_race(h, {ep("10.0.0.1", 0, false, 0)}), std::nullopt);
  EXPECT_TRUE(h.probes.empty());
  EXPECT_TRUE(h.opens.empty());
}

TEST(Race, SingleFirstRoundEndpointIsNotProbed) {
  Harness h;
  const std::vector<Endpoint> e{ep("10.0.0.1"), ep("10.0.0.9", 0, true)};
  // The fallback does not count towards the first round, which leaves one endpoint and nothing to
  // rank. The open ends at 100 ms, long before a fallback would join, so endpoint 1 needs no
  // script.
  h.script.open = {{0, {100ms, true}}};
  EXPECT_EQ(run_race(h, e), 0u);
  EXPECT_TRUE(h.probes.empty());
  EXPECT_EQ(h.statuses, (std::vector<std::string>{"trying:" + lbl(e, 0)}));
}

TEST(Race, FasterSecondProbeIsTriedFirstAndEndsTheProbePhaseEarly) {
  Harness h;
  const std::vector<Endpoint> e{ep("10.0.0.1", 0), ep("10.0.0.2", 1), ep("10.0.0.3", 2)};
  h.script.probe_rtt = {{0, 300ms}, {1, 100ms}, {2, std::nullopt}};
  h.script.open = {{0, {1s, true}}, {1, {50ms, true}}, {2, {1s, true}}};
  EXPECT_EQ(run_race(h, e), 1u);
  EXPECT_EQ(h.probes.size(), 3u);
  ASSERT_EQ(h.opens.size(), 1u);
  // The phase ends 2 x 100 ms + 50 ms after the probes started; endpoint 0 (300 ms) is too late.
  EXPECT_GE(h.opens[0].second, 250ms);
  // The 20 ms above the computed 250 ms allow for two steps of the 10 ms clock.
  EXPECT_LE(h.opens[0].second, 270ms);
}

TEST(Race, ProbeOrderThenPlanOrderForTheRest) {
  Harness h;
  const std::vector<Endpoint> e{ep("10.0.0.1", 0), ep("10.0.0.2", 1), ep("10.0.0.3", 2), ep("10.0.0.4", 3)};
  h.script.probe_rtt = {{2, 20ms}, {3, 10ms}};  // 0 and 1 fail at once
  h.script.open = {{0, {1s, false}}, {1, {1s, true}}, {2, {1s, false}}, {3, {1s, false}}};
  EXPECT_EQ(run_race(h, e), 1u);
  ASSERT_EQ(h.opens.size(), 4u);
  // Endpoints that answered come first, by speed: 3 after 10 ms, 2 after 20 ms. Endpoints 0 and 1
  // gave no answer and follow in plan order.
  EXPECT_EQ(h.opens[0].first, 3u);
  EXPECT_EQ(h.opens[1].first, 2u);
  EXPECT_EQ(h.opens[2].first, 0u);
  EXPECT_EQ(h.opens[3].first, 1u);
}

TEST(Race, FallbackRacerJoinsAfterTheRacerTimeAndWins) {
  Harness h;
  const std::vector<Endpoint> e{ep("10.0.0.1"), ep("10.0.0.9", 0, true)};
  // The fallback starts at 2.5 s and succeeds at 3.5 s, while endpoint 0 is still busy until 8 s.
  // It must win without waiting for that attempt to fail.
  h.script.open = {{0, {8s, false}}, {1, {1s, true}}};
  EXPECT_EQ(run_race(h, e), 1u);
  ASSERT_EQ(h.opens.size(), 2u);
  EXPECT_EQ(h.opens[1].first, 1u);
  EXPECT_GE(h.opens[1].second, 2500ms);
  EXPECT_LE(h.opens[1].second, 2510ms);
  EXPECT_EQ(h.statuses, (std::vector<std::string>{"trying:" + lbl(e, 0), "racing:" + lbl(e, 0) + "|" + lbl(e, 1)}));
}

TEST(Race, FirstRoundFailureBeforeTheRacerTimeLeavesTheQueueAlone) {
  Harness h;
  const std::vector<Endpoint> e{ep("10.0.0.1", 0), ep("10.0.0.2", 1), ep("10.0.0.9", 0, true)};
  // Endpoint 0 fails at 1 s and endpoint 1 succeeds at 1.5 s. The 2.5 s mark is not reached, so
  // fallback 2 must stay unopened although it would succeed.
  h.script.open = {{0, {1s, false}}, {1, {500ms, true}}, {2, {1s, true}}};
  EXPECT_EQ(run_race(h, e), 1u);
  ASSERT_EQ(h.opens.size(), 2u);
  EXPECT_EQ(h.opens[0].first, 0u);
  EXPECT_EQ(h.opens[1].first, 1u);
}

TEST(Race, AttemptsAfterTheRacerTimeAreRacedFromTheStart) {
  Harness h;
  const std::vector<Endpoint> e{ep("10.0.0.1", 0), ep("10.0.0.2", 1), ep("10.0.0.8", 0, true), ep("10.0.0.9", 1, true)};
  // Fallback 2 joins at 2.5 s and fails at 2.6 s, but the next pair waits until endpoint 0 fails
  // at 3 s. Then 1 and 3 start together, and 1 wins at 4 s.
  h.script.open = {{0, {3s, false}}, {1, {1s, true}}, {2, {100ms, false}}, {3, {5s, false}}};
  EXPECT_EQ(run_race(h, e), 1u);
  ASSERT_EQ(h.opens.size(), 4u);
  EXPECT_EQ(h.opens[2].first, 1u);
  EXPECT_EQ(h.opens[3].first, 3u);
  EXPECT_EQ(h.opens[2].second, h.opens[3].second);  // together, from the attempt's first moment
  // "trying:" for endpoint 1 is replaced in the same instant, so only "racing:" is observable.
  EXPECT_EQ(h.statuses, (std::vector<std::string>{"trying:" + lbl(e, 0), "racing:" + lbl(e, 0) + "|" + lbl(e, 2),
                                                  "racing:" + lbl(e, 1) + "|" + lbl(e, 3)}));
}

TEST(Race, FirstRoundWinsATieWithTheRacer) {
  Harness h;
  const std::vector<Endpoint> e{ep("10.0.0.1"), ep("10.0.0.9", 0, true)};
  // The racer joins at 2.5 s and needs 1.5 s, so both results fall on the same clock step.
  h.script.open = {{0, {4s, true}}, {1, {1500ms, true}}};  // both finish at 4 s
  EXPECT_EQ(run_race(h, e), 0u);
}

TEST(Race, AfterTheWindowFallbacksAreTriedAlone) {
  Harness h;
  std::vector<Endpoint> e;
  // Indices 0 to 4 are the first round and 5 to 14 the fallbacks, both with rising priorities, so
  // the plan order equals the index order.
  for (int i = 0; i < 5; ++i) e.push_back(ep("10.0.0." + std::to_string(i + 1), static_cast<std::uint32_t>(i)));
  for (int i = 0; i < 10; ++i) e.push_back(ep("10.0.1." + std::to_string(i + 1), static_cast<std::uint32_t>(i), true));
  for (std::size_t i = 0; i < 5; ++i) h.script.open[i] = {10s, false};
  for (std::size_t i = 5; i < 15; ++i) h.script.open[i] = {1s, false};
  EXPECT_EQ(run_race(h, e), std::nullopt);
  std::vector<std::pair<std::size_t, long>> got;
  for (auto& [i, t] : h.opens) got.emplace_back(i, std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
  // Index and start in milliseconds. Endpoint 3 may still start at 30 s, inside the 32 s window.
  // After the first attempt the racer time has already passed, so from 10 s on a fallback starts
  // together with its first-round partner, one per attempt.
  const std::vector<std::pair<std::size_t, long>> expect{
      {0, 0}, {5, 2500}, {1, 10000}, {6, 10000}, {2, 20000}, {7, 20000}, {3, 30000}, {8, 30000},
      // 40 s: past the window, endpoint 4 is skipped; the rest of the fallbacks one by one
      {9, 40000}, {10, 41000}, {11, 42000}, {12, 43000}, {13, 44000}, {14, 45000}};
  ASSERT_EQ(got.size(), expect.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].first, expect[k].first) << k;
    EXPECT_NEAR(got[k].second, expect[k].second, 20) << k;
  }
  EXPECT_TRUE(h.warnings.empty());  // reaching the window is not logged
}

TEST(Race, BudgetStopsBothPhasesWithWarnings) {
  Harness h;
  const std::vector<Endpoint> e{ep("10.0.0.1", 0), ep("10.0.0.2", 1), ep("10.0.0.3", 2), ep("10.0.0.4", 3),
                                ep("10.0.1.1", 10, true), ep("10.0.1.2", 11, true), ep("10.0.1.3", 12, true),
                                ep("10.0.1.4", 13, true)};
  // First-round attempts start at 0, 25 and 50 s. The third needs 25 s and so runs past the 60 s
  // budget, which leaves no time for endpoint 3 or for the remaining fallback 7.
  for (std::size_t i = 0; i < 4; ++i) h.script.open[i] = {25s, false};
  for (std::size_t i = 4; i < 8; ++i) h.script.open[i] = {1s, false};
  // A window as long as the budget lets the first round run into the budget.
  EXPECT_EQ(run_race(h, e, 60s, 60s), std::nullopt);
  EXPECT_EQ(h.warnings, (std::vector<std::string>{"[SS] selection budget exhausted before endpoint 3",
                                                  "[SS] selection budget exhausted before fallback 7"}));
  ASSERT_EQ(h.opens.size(), 6u);  // 0+4, 1+5, 2+6
  EXPECT_EQ(h.opens.back().first, 6u);
}

TEST(Race, FallbackPhaseStopsAtTheBudget) {
  Harness h;
  const std::vector<Endpoint> e{ep("10.0.0.1", 0), ep("10.0.1.1", 0, true), ep("10.0.1.2", 1, true),
                                ep("10.0.1.3", 2, true), ep("10.0.1.4", 3, true), ep("10.0.1.5", 4, true),
                                ep("10.0.1.6", 5, true), ep("10.0.1.7", 6, true), ep("10.0.1.8", 7, true),
                                ep("10.0.1.9", 8, true)};
  // Fallback 1 races from 2.5 s and fails at 10.5 s, and no second racer joins the same attempt.
  // At 40 s the window is over and the lone fallbacks begin.
  h.script.open[0] = {40s, false};
  for (std::size_t i = 1; i < e.size(); ++i) h.script.open[i] = {8s, false};
  EXPECT_EQ(run_race(h, e), std::nullopt);
  // 0 + racer 1 until 40 s; fallbacks 2 (40 s), 3 (48 s), 4 (56 s); 64 s is past the budget.
  ASSERT_EQ(h.opens.size(), 5u);
  // Fallback 4 starts at 56 s although its 8 s do not fit into the budget: what counts is the time
  // at which an attempt begins.
  EXPECT_EQ(h.warnings, (std::vector<std::string>{"[SS] selection budget exhausted before fallback 5"}));
}

// ---- real exits on loopback ----

asio::awaitable<std::optional<std::size_t>> race_real(ss::config::EndpointPlan plan, ss::select::RaceTiming t) {
  // Plan and timing are taken by value, so they live in the coroutine's frame. This race uses the
  // selection code's own budget and window instead of the test figures above.
  t.state = g_state;
  auto r = ss::select::race(ss::select::kSelectionBudget, ss::select::kAttemptWindow, std::move(plan), "Europe/Berlin",
                            "cid-1", std::move(t));
  auto winner = co_await std::move(r);
  co_return winner;
}

TEST(Probe, OnlyA404CountsAsAnAnswer) {
  sarn::rt::Runtime rt(2);
  sarn::exitsim::ExitSim ok;
  sarn::exitsim::Options o200;
  o200.probe_reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  sarn::exitsim::ExitSim not_found_is_wrong(o200);
  auto probe = [](Endpoint e) -> asio::awaitable<ProbeResult> {
    // The index 7 has no meaning for the probe; the test checks that it comes back in the result.
    auto p = ss::select::probe_http(std::move(e), 7);
    auto r = co_await std::move(p);
    co_return r;
  };
  const auto a = rt.block_on(probe(ok.endpoint("probe.test")));
  EXPECT_EQ(a.index, 7u);
  EXPECT_TRUE(a.rtt.has_value());
  EXPECT_EQ(ok.requests().at(0), "GET / HTTP/1.1\r\nHost: probe.test\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(rt.block_on(probe(not_found_is_wrong.endpoint())).rtt.has_value());
  // The simulator is destroyed when the lambda returns, so the probe meets a port on which it no
  // longer listens.
  const std::uint16_t gone_port = [] {
    sarn::exitsim::ExitSim gone;
    return gone.port();
  }();
  auto gone = ep("127.0.0.1", 0, false, 1, false, gone_port);
  EXPECT_FALSE(rt.block_on(probe(gone)).rtt.has_value());
}

// Three local exits: the first never answers, the second is slow, the third fast. The fast one wins.
TEST(RaceReal, SilentSlowFastPicksTheFastExit) {
  sarn::rt::Runtime rt(3);
  sarn::exitsim::Options silent, slow, fast;
  silent.address = "127.0.0.2";
  silent.silent = true;
  slow.address = "127.0.0.3";
  slow.delay = 400ms;
  fast.address = "127.0.0.4";
  // A plan carries one public key for its endpoints, so the simulated exits have to share the key
  // pair.
  const auto key = ss::noise::KeyPair::generate();
  silent.key = slow.key = fast.key = key;
  sarn::exitsim::ExitSim s1(silent), s2(slow), s3(fast);
  ss::config::EndpointPlan plan;
  plan.pubkey = key.public_key;
  plan.endpoints = {s1.endpoint(), s2.endpoint(), s3.endpoint()};
  // The priorities would put the silent exit first, so a win for index 2 shows that the probe
  // results changed the order.
  for (std::uint32_t i = 0; i < 3; ++i) plan.endpoints[i].priority = i;
  ss::select::RaceTiming t;
  // Opening the silent exit first could use up these 2 s and miss the 1.5 s limit checked below.
  t.open_deadline = 2000ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(race_real(plan, t)), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(g_state->race_status.get().value_or(""), "trying:" + s3.endpoint().label());
  // The race can return before the exit has recorded the hello, so the test waits for it before
  // reading the list.
  EXPECT_TRUE(s3.wait_hellos(1, 2s));
  EXPECT_EQ(s3.hellos().at(0), "META|Europe/Berlin|||cid-1");
  // The slow exit must not have been opened at all, since the faster one succeeded at the first
  // attempt.
  EXPECT_TRUE(s2.hellos().empty());
}

// The 2.5 s racer in real time: a silent first-round exit and a fast fallback exit.
TEST(RaceReal, FallbackRacerWinsInRealTime) {
  sarn::rt::Runtime rt(3);
  sarn::exitsim::Options silent, fast;
  silent.address = "127.0.0.5";
  silent.silent = true;
  fast.address = "127.0.0.6";
  const auto key = ss::noise::KeyPair::generate();
  silent.key = fast.key = key;
  sarn::exitsim::ExitSim s1(silent), s2(fast);
  ss::config::EndpointPlan plan;
  plan.pubkey = key.public_key;
  plan.endpoints = {s1.endpoint(), s2.endpoint()};
  plan.endpoints[1].fallback = true;
  g_state->set_race_status("");  // before the watcher: an earlier race's status is not this one's
  std::vector<std::string> statuses;
  std::atomic<bool> done{false};
  // Samples the shared status every 5 ms, because the race keeps just the latest value. Until the
  // join below this thread alone touches statuses.
  std::thread watcher([&] {
    while (!done) {
      const auto s = g_state->race_status.get().value_or("");
      if (!s.empty() && (statuses.empty() || statuses.back() != s)) statuses.push_back(s);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto winner = rt.block_on(race_real(plan, {}));
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  watcher.join();
  const auto last = g_state->race_status.get().value_or("");  // the race leaves its last status in place
  // Picks up a status set after the watcher's last sample, and adds nothing if the watcher already
  // saw it.
  if (statuses.empty() || statuses.back() != last) statuses.push_back(last);
  EXPECT_EQ(winner, 1u);
  // The lower bound is the moment the fallback may join; the upper one leaves 1.5 s for its
  // connection and for scheduling delays.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 4000ms);
  const std::string a = s1.endpoint().label(), b = s2.endpoint().label();
  EXPECT_EQ(statuses, (std::vector<std::string>{"trying:" + a, "racing:" + a + "|" + b}));
}

}  // namespace
