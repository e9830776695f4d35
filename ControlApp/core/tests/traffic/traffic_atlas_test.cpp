// The atlas over scripted sources on manual time: each source's reply is released by the test, so
// passes can be interleaved, overtaken and cut off at every step.
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/guard_store_row.hpp>
#include <sarnvpn/testing/fake_tunnel_control.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_traffic.hpp>

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <runtime/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using firewall::FWFlow;
using firewall::FWVerdict;
using kit::GuardianFlow;
using kit::GuardianFlows;
using Atlas = MacTrafficAtlas;
using ScriptedTraffic = testing::ScriptedTrafficSource;
using ScriptedLog = testing::ScriptedGuardLog;
using RowsFirewall = testing::FlowRowsFirewall;
// The extreme values feed the case that checks that sums stop at the limit instead of overflowing
// and that negative counters become 0.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Leaves the UDP counters and the ports at their defaults; the one case that needs them sets them
// itself.
GuardianFlow row(std::string host, std::int64_t conns, std::int64_t up, std::int64_t down, std::int64_t blocked = 0) {
  GuardianFlow g;
  g.host = std::move(host);
  g.connections = conns;
  g.bytesUp = up;
  g.bytesDown = down;
  g.blocked = blocked;
  return g;
}

// Rows share one timestamp unless a test passes its own, which matters where blockedAt is
// compared.
FWFlow fw(std::string host, std::string app, FWVerdict v = FWVerdict::allow, double at = 1'700'000'000) {
  FWFlow f;
  f.host = std::move(host);
  f.app = std::move(app);
  f.verdict = v;
  f.at = at;
  f.port = 443;
  return f;
}

// Country, service and label are optional so that a test can tell a missing value from an empty
// one.
kit::GuardianScore score(std::string host, std::optional<std::string> cc, std::string verdict = "known",
                         std::optional<std::string> service = std::nullopt,
                         std::optional<std::string> label = std::nullopt) {
  kit::GuardianScore s;
  s.host = std::move(host);
  s.cc = std::move(cc);
  s.verdict = std::move(verdict);
  s.service = std::move(service);
  s.label = std::move(label);
  // A marker: if the atlas took the organisation from this field instead of service or label, the
  // text would turn up in Host::org.
  s.org = "not used";
  return s;
}

GuardStoreRow logRow(std::string host, double unix, bool refused = true) {
  GuardStoreRow r;
  r.host = std::move(host);
  r.ts = platform::Date::fromUnix(unix);
  r.refused = refused;
  return r;
}

// Holds one atlas over sources the test controls. A pass asks the tunnel first and the log after
// the tunnel has answered, then publishes. With answerAtOnce off, each request sits in its
// source's waiting list until release is called, so a test can stop a pass between those steps;
// pass() is the shortcut for tests that care only about the result.
class AtlasTest : public ::testing::Test {
 protected:
  testing::ManualMainQueue queue;
  std::shared_ptr<ScriptedTraffic> traffic = [] {
    auto t = std::make_shared<ScriptedTraffic>();
    t->answerAtOnce = false;
    return t;
  }();
  std::shared_ptr<ScriptedLog> log = [] {
    auto l = std::make_shared<ScriptedLog>();
    l->answerAtOnce = false;
    return l;
  }();
  RowsFirewall firewall;
  testing::FakeTunnelControl tunnel;
  std::shared_ptr<kit::FirstPartySet> firstParty = std::make_shared<kit::FirstPartySet>();
  // Separate from the queue's time: queue.advance fires timers but leaves this date alone, and a
  // test moves it by hand, backwards too.
  platform::Date clock = platform::Date::fromUnix(1'750'000'000);
  // Members are initialised in order, and make() hands out pointers and lambdas to those above, so
  // the atlas must stay below its sources. It is then also destroyed before them.
  std::unique_ptr<Atlas> atlas = make();
  int changes = 0;
  // Counts publications. Declared after the atlas, so the subscription ends before the signal it
  // listens to.
  Signal::Subscription sub = atlas->changed().connect([this] { ++changes; });

  // Also called by tests that want a fresh atlas; the new one shares the fixture's sources, queue
  // and clock.
  std::unique_ptr<Atlas> make() {
    return std::make_unique<Atlas>(Atlas::Sources{
        .queue = &queue,
        .traffic = traffic,
        .firewall = &firewall,
        .guardStore = log,
        .tunnel = &tunnel,
        .regionName = [](std::string_view code) -> std::optional<std::string> {
          if (code == "DE") return "Germany";
          return std::nullopt;
        },
        .now = [this] { return clock; },
        .firstParty = [this] { return std::shared_ptr<const kit::FirstPartySet>(firstParty); },
    });
  }
  // One whole pass whose sources answer at once.
  void pass(std::optional<GuardianFlows> flows = std::nullopt, std::vector<GuardStoreRow> rows = {}) {
    // Both flags stay on after this call, so later requests in the same test are answered at once
    // too. A null flows stands for a tunnel that gave no table.
    traffic->answerAtOnce = log->answerAtOnce = true;
    traffic->reply = std::move(flows);
    log->rows = std::move(rows);
    bool done = false;
    atlas->refresh([&] { done = true; });
    queue.drain();
    // A failed ASSERT here leaves pass() but not the calling test, which goes on with its own
    // checks.
    ASSERT_TRUE(done);
  }
  // Compares names exactly, so a.test and A.test are different hosts. The pointer refers into the
  // atlas's current list; use it before the next pass.
  const Atlas::Host* host(std::string_view name) const {
    for (const auto& h : atlas->hosts())
      if (h.host == name) return &h;
    return nullptr;
  }
  // Takes running session totals, not amounts since the last call; the atlas works out the
  // difference itself.
  void connect(std::uint64_t rx, std::uint64_t tx) {
    TunnelFields f = tunnel.fields();
    f.state = VpnState::connected();
    f.sessionRx = rx;
    f.sessionTx = tx;
    tunnel.set(f);
  }
};

GuardianFlows table(std::vector<GuardianFlow> rows) { return GuardianFlows{60, std::move(rows)}; }

// All cases run through the same atlas one after another, so they also show that a pass replaces
// the previous result and does not add to it.
TEST_F(AtlasTest, MergesTunnelFirewallAndScores) {
  struct Want {
    std::string host;
    std::int64_t bytes, connections, blocked;
    std::set<std::string> apps;
  };
  // The source of the connection count is what varies. With no tunnel rows, each firewall row is
  // one connection, so three rows give 3. Once the tunnel has rows its count stands: a.test keeps
  // 5, and b.test, seen by the firewall alone, gets 0. Blocks add up either way, 1 + 1 = 2 in the
  // second case. Bytes come from the tunnel alone, 100 + 200 = 300.
  struct Case {
    const char* name;
    std::optional<GuardianFlows> tunnel;
    std::vector<FWFlow> rows;
    std::vector<Want> want;  // in published order
  } cases[] = {
      {"tunnel down: firewall rows count connections",
       std::nullopt,
       {fw("a.test", "app.one"), fw("a.test", "app.one", FWVerdict::block), fw("a.test", "app.one")},
       {{"a.test", 0, 3, 1, {"app.one"}}}},
      {"tunnel rows win connections, both add blocks",
       table({row("a.test", 5, 100, 200, 1)}),
       {fw("a.test", "app.one"), fw("a.test", "app.two", FWVerdict::block)},
       {{"a.test", 300, 5, 2, {"app.one", "app.two"}}}},
      {"a host only the firewall saw",
       table({row("a.test", 1, 1, 1)}),
       {fw("b.test", "app.one", FWVerdict::block)},
       {{"a.test", 2, 1, 0, {}}, {"b.test", 0, 0, 1, {"app.one"}}}},
      {"udp counters and ports count nothing",
       table({[] {
         auto g = row("u.test", 0, 0, 0);
         // These values are set so that the expected zeros prove they are left out of bytes and
         // connections, while the host itself is still listed.
         g.udpConnections = 4;
         g.udpBytes = 900;
         g.ports = {53};
         return g;
       }()}),
       {},
       {{"u.test", 0, 0, 0, {}}}},
      {"an empty reply is no tunnel rows",
       table({}),
       {fw("a.test", "app.one"), fw("a.test", "")},
       {{"a.test", 0, 2, 0, {"", "app.one"}}}},
      {"hosts differ in case, the empty host is a destination, ties keep first-seen order",
       table({row("A.com", 1, 5, 5), row("a.com", 1, 5, 5), row("", 2, 10, 0), row("z.test", 2, 10, 0)}),
       {},
       {{"", 10, 2, 0, {}}, {"z.test", 10, 2, 0, {}}, {"A.com", 10, 1, 0, {}}, {"a.com", 10, 1, 0, {}}}},
      {"negative counters count as 0, sums hold at the limit",
       table({row("big.test", kMax, kMax, kMax, kMax), row("big.test", 3, 1, 1, 1), row("neg.test", -5, kMin, kMin, -1)}),
       {fw("big.test", "x", FWVerdict::block)},
       {{"big.test", kMax, kMax, kMax, {"x"}}, {"neg.test", 0, 0, 0, {}}}},
  };
  for (const auto& c : cases) {
    // The rows must be in place before the pass, which reads them while it runs.
    firewall.setFlows(c.rows);
    pass(c.tunnel);
    // Stops here on a wrong size, because the loop below indexes hosts() by the expected list.
    // Comparing by index also checks the published order.
    ASSERT_EQ(atlas->hosts().size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const auto& h = atlas->hosts()[i];
      const auto& w = c.want[i];
      EXPECT_EQ(h.host, w.host) << c.name << " #" << i;
      EXPECT_EQ(h.bytes, w.bytes) << c.name << " " << w.host;
      EXPECT_EQ(h.connections, w.connections) << c.name << " " << w.host;
      EXPECT_EQ(h.blocked, w.blocked) << c.name << " " << w.host;
      EXPECT_EQ(h.apps, w.apps) << c.name << " " << w.host;
    }
    // The raw rows are published as they came, with order, repeats and empty app names kept.
    EXPECT_EQ(atlas->firewallFlows(), c.rows) << c.name;
  }
}

TEST_F(AtlasTest, ScoresGiveCountryOrganisationAndFlag) {
  auto& e = traffic->cache.entries;
  // Has both a service and a label: the service wins, so org becomes "Svc".
  e.emplace("lower.test", score("lower.test", "de", "blocked", "Svc", "Label"));
  // No service, so the label is used. The three-letter code stays on the host but makes no place.
  e.emplace("deu.test", score("deu.test", "DEU", "suspicious", std::nullopt, "Label only"));
  // The verdict is matched with its case: "Blocked" does not flag the host, "blocked" above does.
  // An empty country is kept as empty, not turned into a missing one.
  e.emplace("none.test", score("none.test", "", "Blocked"));
  e.emplace("flag.test", score("flag.test", "🇩🇪"));
  e.emplace("rs.test", score("rs.test", "rs"));
  e.emplace("us.test", score("us.test", "US"));
  e.emplace("de2.test", score("de2.test", "DE"));
  firewall.setFlows({fw("de2.test", "app.b"), fw("us.test", "app.c")});
  // LOWER.test has no entry under that exact spelling, so it gets no country, no organisation and
  // no flag from lower.test.
  pass(table({row("lower.test", 1, 10, 10), row("deu.test", 1, 5, 0), row("none.test", 1, 1, 0), row("flag.test", 1, 1, 0),
              row("rs.test", 1, 7, 0), row("us.test", 2, 20, 20), row("de2.test", 3, 15, 15), row("LOWER.test", 9, 9, 9),
              row("bare.test", 1, 1, 1)}));
  struct Want {
    const char* host;
    std::optional<std::string> cc, org;
    bool flagged;
  } wants[] = {
      {"lower.test", "de", "Svc", true},        {"deu.test", "DEU", "Label only", true}, {"none.test", "", std::nullopt, false},
      {"flag.test", "🇩🇪", std::nullopt, false}, {"rs.test", "rs", std::nullopt, false},  {"LOWER.test", std::nullopt, std::nullopt, false},
      {"bare.test", std::nullopt, std::nullopt, false},
  };
  for (const auto& w : wants) {
    const auto* h = host(w.host);
    // Ends the test on a missing host, since the next lines use the pointer.
    ASSERT_TRUE(h) << w.host;
    EXPECT_EQ(h->cc, w.cc) << w.host;
    EXPECT_EQ(h->org, w.org) << w.host;
    EXPECT_EQ(h->flagged, w.flagged) << w.host;
  }
  // Places only for centroid codes, upper-cased; DE sums two hosts and outweighs US only by hosts.
  ASSERT_EQ(atlas->places().size(), 3u);
  // DE adds lower.test (20 bytes, 1 connection) and de2.test (30 bytes, 3 connections) to 50 and
  // 4. Neither host alone would pass the 40 bytes of US. Its one app comes from the firewall row
  // for de2.test.
  const auto& de = atlas->places()[0];
  EXPECT_EQ(de.id, "DE");
  EXPECT_EQ(de.name, "Germany");
  EXPECT_EQ(de.hosts, 2);
  EXPECT_EQ(de.bytes, 50);
  EXPECT_EQ(de.connections, 4);
  EXPECT_EQ(de.apps, std::set<std::string>{"app.b"});
  EXPECT_DOUBLE_EQ(de.lat, 51.2);
  EXPECT_EQ(atlas->places()[1].id, "US");
  EXPECT_EQ(atlas->places()[1].bytes, 40);
  EXPECT_EQ(atlas->places()[2].id, "RS");
  EXPECT_EQ(atlas->places()[2].name, "RS");  // no locale name: the code
  EXPECT_DOUBLE_EQ(atlas->places()[2].lon, 21.0);
}

// Ties on bytes. b.test and c.test both have 50, so the 3 connections of b.test put it first; IT
// then sums to 100, the same as FR.
TEST_F(AtlasTest, EqualBytesOrderByConnectionsAndHosts) {
  traffic->cache.entries.emplace("a.test", score("a.test", "FR"));
  traffic->cache.entries.emplace("b.test", score("b.test", "IT"));
  traffic->cache.entries.emplace("c.test", score("c.test", "IT"));
  pass(table({row("a.test", 1, 100, 0), row("b.test", 3, 50, 0), row("c.test", 1, 50, 0)}));
  ASSERT_EQ(atlas->hosts().size(), 3u);
  EXPECT_EQ(atlas->hosts()[0].host, "a.test");
  EXPECT_EQ(atlas->hosts()[1].host, "b.test");
  EXPECT_EQ(atlas->hosts()[2].host, "c.test");
  ASSERT_EQ(atlas->places().size(), 2u);
  EXPECT_EQ(atlas->places()[0].id, "IT");  // 100 bytes like FR, but two hosts
  EXPECT_EQ(atlas->places()[1].id, "FR");
}

// A first-party host keeps its traffic but loses the tunnel's blocks and its cached score. It runs
// twice, as the filtered source does the same clearing and must not cause the log lines to be
// written again or dropped.
TEST_F(AtlasTest, FirstPartyRowsAndScoresAreIgnoredOnce) {
  firstParty->add("api.sarnvpn.example", true, kit::FirstPartySet::Source::brand);
  traffic->cache.entries.emplace("api.sarnvpn.example", score("api.sarnvpn.example", "DE", "blocked", "Sarn"));
  traffic->cache.entries.emplace("x.test", score("x.test", "DE"));
  firewall.setFlows({fw("api.sarnvpn.example", "app", FWVerdict::block)});
  // The app hands the atlas the first-party-filtered source: the lines still come once per pass.
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "through the first-party filter" : "the live source itself");
    // A separate atlas for each round, without log, tunnel or region names; the fixture's own
    // atlas never runs a pass here and so logs nothing.
    Atlas::Sources sources{.queue = &queue,
                           .traffic = traffic,
                           .firewall = &firewall,
                           .now = [this] { return clock; },
                           .firstParty = [this] { return std::shared_ptr<const kit::FirstPartySet>(firstParty); }};
    if (filtered)
      sources.traffic = std::make_shared<FirstPartyFiltered>(nullptr, traffic, [this] { return std::shared_ptr<const kit::FirstPartySet>(firstParty); });
    Atlas a(std::move(sources));
    traffic->answerAtOnce = true;
    traffic->reply = table({row("api.sarnvpn.example", 4, 10, 20, 2), row("x.test", 1, 1, 1)});
    // A new capture in each round keeps the counts apart, so 2 means two lines from this one pass.
    sarn::testing::LogCapture lines(sarn::log::Level::info, "sarnvpn");
    a.refresh();
    queue.drain();
    const Atlas::Host* h = nullptr;
    for (const auto& each : a.hosts())
      if (each.host == "api.sarnvpn.example") h = &each;
    ASSERT_TRUE(h);
    // Bytes and connections are untouched: 10 + 20 = 30, and 4.
    EXPECT_EQ(h->bytes, 30);
    EXPECT_EQ(h->connections, 4);
    EXPECT_EQ(h->blocked, 1);  // the tunnel's 2 cleared, the firewall's block kept
    EXPECT_FALSE(h->cc);
    EXPECT_FALSE(h->org);
    EXPECT_FALSE(h->flagged);
    ASSERT_EQ(a.places().size(), 1u);
    // x.test alone makes up DE; the first-party host's DE score adds nothing.
    EXPECT_EQ(a.places()[0].hosts, 1);
    const auto all = lines.lines();
    EXPECT_EQ(std::ranges::count_if(all, [](const auto& l) { return l.message.starts_with("[firstparty]"); }), 2) << lines.dump();
    EXPECT_TRUE(lines.has("sarnvpn | [firstparty] flows: 1 first-party row(s) cleared")) << lines.dump();
    EXPECT_TRUE(lines.has("sarnvpn | [firstparty] scores: 1 cached first-party verdict(s) ignored")) << lines.dump();
  }
  EXPECT_EQ(traffic->cache.entries.size(), 2u) << "the source's cache is not changed";
}

// The result is ordered by time across both sources. Allowed rows and rows with refused set to
// false are left out, and two blocks at the same second both stay.
TEST_F(AtlasTest, BlockedAtMergesFirewallAndRefusedLog) {
  const double ten = 1'750'000'000;
  firewall.setFlows({fw("a.test", "x", FWVerdict::block, ten + 5), fw("a.test", "x", FWVerdict::allow, ten + 2),
                     fw("b.test", "y", FWVerdict::block, ten + 1)});
  // The e.test and f.test dates lie far before and far after the rest; both are kept, so age is no
  // reason to drop a block.
  pass(std::nullopt, {logRow("c.test", ten + 1), logRow("d.test", ten + 3, false), logRow("e.test", 978'307'200 + 10),
                      logRow("f.test", 4'102'444'800)});
  std::vector<double> got;
  for (auto d : atlas->blockedAt()) got.push_back(d.unixSeconds());
  EXPECT_EQ(got, (std::vector<double>{978'307'210, ten + 1, ten + 1, ten + 5, 4'102'444'800}));
  // One request per pass, with 2000 as the row limit.
  EXPECT_EQ(log->limits, std::vector<std::int64_t>{2000});
}

// Links count firewall rows by app and country, not hosts or bytes. "de" and "DE" fall together as
// DE, so X gets 2, and plain.test makes no link because it has no score.
TEST_F(AtlasTest, AppCountryLinksCountFirewallRowsWithScoredCountry) {
  traffic->cache.entries.emplace("de1.test", score("de1.test", "de"));
  traffic->cache.entries.emplace("de2.test", score("de2.test", "DE"));
  traffic->cache.entries.emplace("us.test", score("us.test", "US"));
  traffic->cache.entries.emplace("zz.test", score("zz.test", "ZZ"));  // no centroid, still a country
  firewall.setFlows({fw("de1.test", "X"), fw("us.test", "X"), fw("de2.test", "X"), fw("plain.test", "X"),
                     fw("zz.test", "Y")});
  // Without a tunnel table: the links need just the firewall rows and the cached scores.
  pass();
  EXPECT_EQ(atlas->appCountryLinks(),
            (std::vector<Atlas::AppCountryLink>{{"X", "DE", 2}, {"X", "US", 1}, {"Y", "ZZ", 1}}));
}

// Lookup takes upper-case two-letter codes as they are. "de" finds nothing although DE is in the
// table, so a caller has to upper-case first.
TEST_F(AtlasTest, CentroidTable) {
  EXPECT_EQ(Atlas::centroids().size(), 80u);
  struct Case {
    const char* code;
    std::optional<std::pair<double, double>> want;
  } cases[] = {{"KE", {{-0.02, 37.9}}}, {"GB", {{54.0, -2.5}}}, {"SG", {{1.35, 103.8}}}, {"RS", {{44.0, 21.0}}},
               {"US", {{39.8, -98.6}}}, {"MT", {{35.9, 14.4}}}, {"AE", {{23.4, 53.8}}}, {"ZA", {{-30.6, 22.9}}},
               {"de", std::nullopt},    {"DEU", std::nullopt},  {"", std::nullopt},      {"XK", std::nullopt}};
  for (const auto& c : cases) {
    const auto* got = Atlas::centroid(c.code);
    // Compares presence first and stops on a mismatch, so the pointer and the optional are both
    // set when they are read below.
    ASSERT_EQ(got != nullptr, c.want.has_value()) << c.code;
    if (got) {
      EXPECT_EQ(std::make_pair(got->lat, got->lon), *c.want) << c.code;
    }
  }
}

// A sample is the growth of each total divided by the seconds since the last pass, so it needs an
// earlier connected pass to compare with. The steps below build on each other: each connect() is
// measured against the totals before it.
TEST_F(AtlasTest, ThroughputSamples) {
  pass();  // disconnected: nothing
  EXPECT_TRUE(atlas->throughput().empty());
  connect(1000, 1000);
  pass();  // first connected pass: baseline only
  EXPECT_TRUE(atlas->throughput().empty());
  // Received grows by 10000 and sent by 2500 in 5 s, which gives 2000 and 500.
  clock = clock.adding(5);
  connect(11000, 3500);
  pass();
  ASSERT_EQ(atlas->throughput().size(), 1u);
  EXPECT_EQ(atlas->throughput().back(), (Atlas::Sample{clock, 2000, 500}));
  // 1000 bytes over 0.5 s give 2000; dividing by the real 0.2 s would give 5000.
  clock = clock.adding(0.2);  // divided by the 0.5 s floor
  connect(12000, 3500);
  pass();
  EXPECT_EQ(atlas->throughput().back(), (Atlas::Sample{clock, 2000, 0}));
  clock = clock.adding(5);  // standing still: samples of 0
  pass();
  EXPECT_EQ(atlas->throughput().back(), (Atlas::Sample{clock, 0, 0}));
  // The 1000 and 100 new bytes are again divided by 0.5 s, giving 2000 and 200.
  clock = clock.adding(-3600);  // the clock jumped back an hour: floor, no negative rate
  connect(13000, 3600);
  pass();
  EXPECT_EQ(atlas->throughput().back(), (Atlas::Sample{clock, 2000, 200}));
  // One falling total is enough: received drops from 13000 to 500 while sent still rises.
  clock = clock.adding(5);  // a total went backwards (reconnection): no sample, new baseline
  connect(500, 5000);
  pass();
  EXPECT_EQ(atlas->throughput().size(), 4u);
  clock = clock.adding(5);
  // Measured from the new baseline of 500: 5000 bytes in 5 s are 1000.
  connect(5500, 5000);
  pass();
  EXPECT_EQ(atlas->throughput().back(), (Atlas::Sample{clock, 1000, 0}));
  // Disconnected: the baseline goes, the samples stay; reconnecting starts with a baseline again.
  tunnel.setState(VpnState::disconnected());
  clock = clock.adding(5);
  pass();
  EXPECT_EQ(atlas->throughput().size(), 5u);
  // Both totals are above the old ones, so a baseline kept over the disconnection would have
  // produced a sixth sample here.
  connect(9000, 9000);
  clock = clock.adding(5);
  pass();
  EXPECT_EQ(atlas->throughput().size(), 5u);
}

// Samples are kept by age. At one pass every 5 s a day holds 86400 / 5 = 17280 of them.
TEST_F(AtlasTest, ADayOfSamplesThenOneMore) {
  connect(0, 0);
  // Sets the baseline and leaves no sample, so the first sample belongs to i = 1, at first + 5 s.
  pass();
  const auto first = clock;
  for (int i = 1; i <= 17280; ++i) {
    // Worked out from first on each turn, so the times are exact multiples of 5 s.
    clock = first.adding(5.0 * i);
    connect(std::uint64_t(i) * 10, 0);
    pass();
  }
  ASSERT_EQ(atlas->throughput().size(), 17280u);
  EXPECT_EQ(atlas->throughput().front().t, first.adding(5));
  // The oldest sample is now exactly a day old: it stays. One second later it goes.
  clock = first.adding(5 + 86400);
  connect(172810, 0);
  pass();
  // Nothing was dropped, so the count goes over 17280: the limit is the age, not the number.
  EXPECT_EQ(atlas->throughput().size(), 17281u);
  clock = clock.adding(1);
  connect(172820, 0);
  pass();
  // One sample came in and the one from first + 5, now 86401 s old, went out, so the count is
  // unchanged.
  EXPECT_EQ(atlas->throughput().size(), 17281u);
  EXPECT_EQ(atlas->throughput().front().t, first.adding(10));
  EXPECT_TRUE(std::ranges::is_sorted(atlas->throughput(), {}, &Atlas::Sample::t));
}

// The pause between passes is counted from the end of a pass, so a slow source delays the next one
// and loop passes never pile up. Starts and stops are counted, and the loop ends with the last
// stop.
TEST_F(AtlasTest, LoopRunsOnceAtStartThenEveryIntervalAfterThePass) {
  atlas->start();
  atlas->start();  // one loop
  queue.drain();
  ASSERT_EQ(traffic->waiting.size(), 1u);
  traffic->release(std::nullopt);
  queue.advance(10s);  // the log has not answered: no next pass yet
  EXPECT_TRUE(traffic->waiting.empty());
  log->release({});
  // Publishing happens with the log's answer, the last step of the pass.
  EXPECT_EQ(changes, 1);
  // The log answered at 10 s, so the next pass is due 5 s after that; one millisecond short of it
  // nothing may happen.
  queue.advance(4999ms);
  EXPECT_TRUE(traffic->waiting.empty());
  queue.advance(1ms);
  ASSERT_EQ(traffic->waiting.size(), 1u);
  traffic->release(std::nullopt);
  log->release({});
  EXPECT_EQ(changes, 2);
  // One stop of two starts keeps it running.
  atlas->stop();
  queue.advance(5s);
  EXPECT_EQ(traffic->waiting.size(), 1u);
  // The second stop comes while a pass waits for the tunnel. Its answers are still taken below,
  // but they must not set a new timer.
  atlas->stop();
  traffic->release(std::nullopt);
  log->release({});
  queue.advance(60s);
  EXPECT_TRUE(traffic->waiting.empty());
  EXPECT_FALSE(atlas->running());
  // Were the extra stop counted, the start below would merely bring the count back to zero and no
  // pass would begin.
  atlas->stop();  // more stops than starts change nothing
  atlas->start();  // a pass at once
  EXPECT_EQ(traffic->waiting.size(), 1u);
}

// Two pages share one atlas, and switching between them calls start and stop in either order.
// Whatever the order and the moment, one loop must be left over, not two and not none.
TEST_F(AtlasTest, PageSwapKeepsExactlyOneLoop) {
  for (const bool stopFirst : {true, false})
    for (const bool midPass : {false, true}) {
      SCOPED_TRACE(std::string(stopFirst ? "stop before start" : "stop after start") +
                   (midPass ? ", while a pass waits for the tunnel" : ", while the loop sleeps"));
      auto a = make();
      // Clears what may be left in the shared lists, so a round counts its own requests.
      traffic->waiting.clear();
      log->waiting.clear();
      a->start();  // Timeline shown
      if (!midPass) {
        traffic->release(std::nullopt);
        log->release({});
        // Leaves the loop 2 s into its 5 s pause, so a timer is pending when the pages switch.
        queue.advance(2s);
      }
      if (stopFirst) {
        a->stop();
        // Starting after a full stop begins a new pass at once, even if the old one is still
        // waiting for the tunnel.
        a->start();  // Map shown
      } else {
        a->start();
        a->stop();
      }
      // Over the next minute no two passes wait at once, and they come 5 s apart.
      int passes = 0;
      for (int s = 0; s < 60; ++s) {
        // Two requests can wait in the first second alone, when stop and start came in the middle
        // of a pass: the old pass and the new one.
        EXPECT_LE(traffic->waiting.size(), stopFirst && midPass && s == 0 ? 2u : 1u);
        while (!traffic->waiting.empty()) {
          traffic->release(std::nullopt);
          log->release({});
          ++passes;
        }
        queue.advance(1s);
      }
      // 60 s at 5 s apart are about 12 passes, with one to spare on each side; the overtaken pass
      // explains the 14. A second loop would give about twice as many.
      EXPECT_GE(passes, 11);
      EXPECT_LE(passes, stopFirst && midPass ? 14 : 13);
      // After the minute, with the pass under way answered, exactly one timer is left: one loop.
      while (!traffic->waiting.empty()) {
        traffic->release(std::nullopt);
        log->release({});
      }
      EXPECT_EQ(queue.pending(), 1u);
      a->stop();
      EXPECT_FALSE(a->running());
      // Stopping also removes the sleeping timer instead of letting it fire and do nothing.
      EXPECT_EQ(queue.pending(), 0u);
    }
}

// The pass that began asking the log later wins. An older one that ends after it still calls its
// own callback but changes no published data.
TEST_F(AtlasTest, AnOverlappingOlderPassDoesNotPublish) {
  // The loop's pass and an Ask refresh overlap: Ask starts first, the loop's later pass ends first.
  bool askDone = false;
  atlas->refresh([&] { askDone = true; });
  atlas->start();
  ASSERT_EQ(traffic->waiting.size(), 2u);
  firewall.setFlows({fw("old.test", "x")});
  traffic->release(table({row("old.test", 1, 1, 1)}));  // Ask's reply
  // One log request after one tunnel reply: each pass moves on by itself.
  ASSERT_EQ(log->waiting.size(), 1u);
  clock = clock.adding(1);
  firewall.setFlows({fw("new.test", "x")});
  traffic->release(table({row("new.test", 1, 9, 9)}));  // the loop's reply
  ASSERT_EQ(log->waiting.size(), 2u);
  // Takes Ask's request out of the list, so the release below answers the loop's pass, and Ask's
  // answer can be given last.
  auto askLog = std::move(log->waiting.front());
  log->waiting.pop_front();
  log->release({});  // the loop's pass ends and publishes
  EXPECT_EQ(changes, 1);
  const auto newer = atlas->updatedAt();
  clock = clock.adding(1);
  // Carries a refusal that would appear in blockedAt if the older pass were published.
  askLog({logRow("z", 1)});
  EXPECT_TRUE(askDone);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(atlas->updatedAt(), newer);
  ASSERT_EQ(atlas->hosts().size(), 1u);
  EXPECT_EQ(atlas->hosts()[0].host, "new.test");
  EXPECT_TRUE(atlas->blockedAt().empty());
}

// Replies can arrive after the atlas is gone. They must not touch it, call the caller's callback,
// ask a source again or set a timer.
TEST_F(AtlasTest, DestroyedInTheMiddleOfAPass) {
  bool done = false;
  atlas->start();
  atlas->refresh([&] { done = true; });
  traffic->release(std::nullopt);  // one pass waits for the log, the other for the tunnel
  ASSERT_EQ(traffic->waiting.size(), 1u);
  // Ends the subscription before its signal goes away, in the order the fixture's own teardown
  // would use.
  sub.reset();
  atlas.reset();
  // Answers both passes late, one at the tunnel step and one at the log step.
  traffic->release(table({row("a", 1, 1, 1)}));
  log->release({});
  // Long enough for any loop timer left behind to fire and show up as a new request.
  queue.advance(60s);
  EXPECT_FALSE(done);
  EXPECT_TRUE(traffic->waiting.empty());
  EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(AtlasTest, DestroyedWhileTheLoopSleeps) {
  atlas->start();
  traffic->release(std::nullopt);
  log->release({});
  // The pause timer is the one thing pending; destroying the atlas must take it off the queue,
  // with no stop() before it.
  EXPECT_EQ(queue.pending(), 1u);
  sub.reset();
  atlas.reset();
  EXPECT_EQ(queue.pending(), 0u);
}

// Any source besides the queue and the clock may be absent. With nothing to wait for, the pass
// ends inside refresh(), so done is already true without a drain.
TEST_F(AtlasTest, WithoutSourcesAPassStillPublishes) {
  Atlas bare(Atlas::Sources{.queue = &queue, .now = [this] { return clock; }});
  bool done = false;
  bare.refresh([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(bare.updatedAt(), clock);
  EXPECT_TRUE(bare.hosts().empty());
}

}  // namespace
}  // namespace sarn::app
