// The Ask snapshot: gathered from scripted sources on manual time (its three waits in order, every
// field it maps, the cuts, today's refusals with a fixed offset and on a day the clocks change), and
// its helpers (state line, known hosts, app resolution, score text) over tables.
#include "ask_test_support.hpp"

#include <sarnvpn/ask/ask_facts.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_traffic.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/scoped_tz.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/log_capture.hpp>

#include <gtest/gtest.h>

namespace sarn::app::testing {
namespace {

using firewall::FWFlow;
using firewall::FWVerdict;
using platform::Date;

// The snapshot cuts a host at 80 characters, so here the cut falls inside the run of a's and takes
// the whole suffix off, while flow rows keep all 120. The two forms can be told apart by length
// alone.
const std::string kLongHost = std::string(112, 'a') + ".example";  // 120 characters

// One set of scripted sources stands behind both the atlas and the gatherer. Member order matters:
// the store needs the directory's path, and the atlas is handed the addresses of the queue and the
// firewall, so it is built after them and destroyed before them. Several members capture this, so
// a copied or moved world would still read the old one.
struct GatherWorld {
  ManualMainQueue queue;
  std::shared_ptr<ScriptedTrafficSource> traffic = std::make_shared<ScriptedTrafficSource>();
  FlowRowsFirewall firewall;
  std::shared_ptr<ScriptedGuardLog> log = std::make_shared<ScriptedGuardLog>();
  platform::testing::TempDir dir{"sarn-ask-facts"};
  std::shared_ptr<kit::SharedDefaults> store = kit::SharedDefaults::create(dir.path(), "group.test.ask");
  std::shared_ptr<kit::FirstPartySet> firstParty = std::make_shared<kit::FirstPartySet>();
  Date now = askNow();
  // Hands out the set itself, not a copy, so a name added after the world is built still reaches
  // the atlas and the gatherer.
  std::function<std::shared_ptr<const kit::FirstPartySet>()> firstPartyNow = [this] {
    return std::shared_ptr<const kit::FirstPartySet>(firstParty);
  };
  MacTrafficAtlas atlas{{.queue = &queue,
                         .traffic = traffic,
                         .firewall = &firewall,
                         .guardStore = log,
                         .regionName = [](std::string_view code) { return askEnglish()->knownRegionName(code); },
                         .now = [this] { return now; },
                         .firstParty = firstPartyNow}};

  // The gatherer gets the same traffic and log objects as the atlas, so one gather reads each of
  // them twice: the atlas for its own pass, then the gatherer. Midnight is that of UTC unless a
  // test replaces startOfDay before passing the result to gather().
  MacAskFacts::Sources sources() {
    return {.atlas = &atlas,
            .traffic = traffic,
            .firewall = &firewall,
            .guardStore = log,
            .rulesStore = store,
            .categories = [] { return std::map<std::string, int>{{"malware", 1}, {"ads", 4}}; },
            .texts = askEnglish(),
            .now = [this] { return now; },
            .startOfDay = [](Date d) { return kit::Calendar::fixedOffset(0).startOfDay(d); },
            .firstParty = firstPartyNow};
  }
  // The gatherer lives in this frame and drops its work when it goes, so the queue is drained
  // before returning. If no answer came, the expectation fails and empty facts are returned, so
  // the test reports differences instead of reading an empty optional.
  MacAskFacts gather(MacAskFacts::Sources s) {
    MacAskFacts::Gatherer gatherer(std::move(s));
    std::optional<MacAskFacts> out;
    gatherer.gather([&](MacAskFacts f) { out = std::move(f); });
    queue.drain();
    EXPECT_TRUE(out.has_value());
    return out.value_or(MacAskFacts{});
  }
  MacAskFacts gather() { return gather(sources()); }
};

// With refused = false the row is one the log holds without a refusal; such a row must not reach
// today's list.
GuardStoreRow refusal(std::string host, Date ts, std::string reason = "ads", bool refused = true) {
  return {.host = std::move(host), .port = 443, .reason = std::move(reason), .ts = ts, .refused = refused};
}

TEST(AskFactsGather, MapsEverySourceOnce) {
  GatherWorld w;
  // Both blocked counts and verdicts are dropped for a first-party host. Below, its tunnel row
  // carries 2 blocked, which become 0, and its cached "blocked" score disappears.
  w.firstParty->add("api.sarnvpn.example", false, kit::FirstPartySet::Source::brand);
  w.traffic->reply = kit::GuardianFlows{120,
                                        {guardianFlowRow("video.example", 3, 0, 91000), guardianFlowRow(kLongHost, 2, 0, 5000),
                                         guardianFlowRow("api.sarnvpn.example", 2, 0, 120, 2)}};
  // The lower-case "de" comes out as DE. The long host gets no score, so it has a host row but no
  // place.
  for (auto [host, cc, verdict] : {std::tuple{"video.example", "de", "known"}, {"mail.example", "US", "suspicious"},
                                   {"api.sarnvpn.example", "SE", "blocked"}}) {
    auto s = askScore(host, verdict);
    s.cc = cc;
    w.traffic->cache.entries.emplace(s.host, s);
  }
  const double t = kAskNowUnix;
  // video.example and the long host are also in the tunnel's table and must merge into one row
  // each. mail.example is known to the firewall alone and becomes the fourth host, with 0 bytes
  // and 1 blocked.
  w.firewall.setFlows({FWFlow{.at = t - 50, .app = "org.example.Player", .host = "video.example", .port = 443,
                              .verdict = FWVerdict::allow},
                       FWFlow{.at = t - 40, .app = "org.example.Mail", .host = "mail.example", .port = 993, .udp = true,
                              .verdict = FWVerdict::block, .reason = "deny rule"},
                       FWFlow{.at = t - 30, .app = "org.example.Player", .host = kLongHost, .port = 443,
                              .verdict = FWVerdict::learned}});
  // An id of 10 KiB tries the cut on app ids: 80 characters remain. Its empty name stays empty and
  // is not filled from the id.
  const std::string longId = std::string(10 * 1024, 'x');
  w.firewall.setApps({{.id = "org.example.Player", .name = "Player", .flows = 2},
                      {.id = "org.example.Mail", .name = "Mail", .flows = 1, .blocked = 1,
                       .policy = firewall::FWAppRule::Policy::block},
                      {.id = longId, .name = ""}});
  firewall::FWRules rules;
  rules.mode = firewall::FWRules::Mode::enforce;
  rules.useProtectMode = false;
  // The doubled deny host comes out doubled: the snapshot copies a rule's lists as they are.
  rules.apps["org.example.Mail"] = {.route = firewall::FWAppRule::Route::vpn,
                                    .allowHosts = {"ok.example"},
                                    .denyHosts = {"ads.example", "ads.example"}};
  w.firewall.setRules(rules);
  w.firewall.setStatus({MacFirewall::Status::Kind::active, ""});
  // Two hours of firewall log stand against 120 seconds from the tunnel, so a span of 7200 would
  // mean the wrong source had won.
  w.firewall.setSince(t - 7200);
  // 7 characters and 100 more make 107; cut at 80, the name keeps 73 of the p's. Mail has no entry
  // here, so its host row falls back on the app's id.
  w.firewall.names = {{"org.example.Player", "Player " + std::string(100, 'p')}};
  // The rule is stored in lower case, which is how it comes back in denyList.
  ASSERT_TRUE(setUserRule(w.store.get(), nullptr, "Tracker.example", "deny", askNow()));
  ASSERT_TRUE(setUserRule(w.store.get(), nullptr, "good.example", "allow", askNow()));
  // Newest first, as the log reads; noon UTC, so midnight is 43,200 seconds back.
  w.log->rows = {refusal("ahead.example", ago(-600)),
                 refusal("noticed.example", ago(20), "ads", false),
                 refusal("bad.example", ago(60), "malware"),
                 refusal("bad.example", ago(120), "phishing"),
                 refusal("bad.example", ago(3600), "ads"),
                 refusal("midnight.example", ago(43200)),
                 refusal("yesterday.example", ago(43201))};

  // Must exist before the gather, since it is the gather that logs the ignored verdict.
  sarn::testing::LogCapture capture(sarn::log::Level::info, "sarnvpn");
  const MacAskFacts f = w.gather();

  ASSERT_EQ(f.hosts.size(), 4u);
  EXPECT_EQ(f.hosts[0], (MacAskFacts::Host{"video.example", "DE", std::nullopt, 91000, 3, 0,
                                           {"Player " + std::string(73, 'p')}, false}));
  EXPECT_EQ(f.hosts[1].host, kLongHost.substr(0, 80));
  EXPECT_EQ(f.hosts[2].host, "api.sarnvpn.example");
  EXPECT_EQ(f.hosts[2].blocked, 0) << "the first-party row is cleared";
  EXPECT_EQ(f.hosts[3], (MacAskFacts::Host{"mail.example", "US", std::nullopt, 0, 0, 1, {"org.example.Mail"}, true}));
  // SE is missing because its one host is first-party and lost its score. A host without a score
  // has no country and adds to no place.
  EXPECT_EQ(f.places, (std::vector<MacAskFacts::Place>{{"DE", "Germany", 1, 91000, 3, 0}, {"US", "United States", 1, 0, 0, 1}}));
  ASSERT_EQ(f.apps.size(), 3u);
  // "default" and "auto" are the words for an app without a rule of its own. Mail's policy comes
  // from its app row, its route and host lists from the rules.
  EXPECT_EQ(f.apps[0], (MacAskFacts::App{"org.example.Player", "Player", 2, 0, "default", "auto", {}, {}}));
  EXPECT_EQ(f.apps[1], (MacAskFacts::App{"org.example.Mail", "Mail", 1, 1, "block", "vpn", {"ok.example"},
                                         {"ads.example", "ads.example"}}));
  EXPECT_EQ(f.apps[2].id, std::string(80, 'x'));
  EXPECT_EQ(f.apps[2].name, "");
  EXPECT_EQ(f.flows, (std::vector<MacAskFacts::Flow>{
                         {"org.example.Player", "video.example", 443, false, "allow", "", Date::fromUnix(t - 50)},
                         {"org.example.Mail", "mail.example", 993, true, "block", "deny rule", Date::fromUnix(t - 40)},
                         {"org.example.Player", kLongHost, 443, false, "learned", "", Date::fromUnix(t - 30)}}));
  EXPECT_EQ(f.firewallMode, "enforce");
  EXPECT_TRUE(f.firewallActive);
  EXPECT_FALSE(f.protectInFirewall);
  EXPECT_EQ(f.sinceSecs, 120) << "the tunnel's table wins over the older firewall log";
  EXPECT_EQ(f.allowList, std::vector<std::string>{"good.example"});
  EXPECT_EQ(f.denyList, std::vector<std::string>{"tracker.example"});
  EXPECT_EQ(f.scores.entries.count("api.sarnvpn.example"), 0u);
  EXPECT_EQ(f.scores.entries.size(), 2u);
  ASSERT_TRUE(f.tunnelFlows);
  // The table is passed on with all three rows: clearing changes the count inside the first-party
  // row and does not remove it.
  EXPECT_EQ(f.tunnelFlows->flows.size(), 3u);
  EXPECT_EQ(f.tunnelFlows->flows[2].blocked, 0);

  ASSERT_EQ(f.refusedRows.size(), 5u) << "today's refused rows: ahead, three of bad, midnight";
  EXPECT_EQ(f.refusedRows.front().host, "ahead.example");
  EXPECT_EQ(f.refusedRows.back().host, "midnight.example");
  // A group takes its category from its newest row, so bad.example is Malware, from 60 seconds
  // ago, although older rows say otherwise.
  EXPECT_EQ(f.refusedToday, (std::vector<MacAskFacts::Refused>{{"ahead.example", "Ads", 1, ago(-600)},
                                                              {"bad.example", "Malware", 3, ago(60)},
                                                              {"midnight.example", "Ads", 1, ago(43200)}}));
  // "Blocked today" counts the three groups, not the five rows.
  EXPECT_EQ(f.stateLine(), "4 destinations, 3 apps, 3 destinations blocked today, observed for 2 min, "
                           "per-app firewall on, mode enforce");
  EXPECT_TRUE(capture.has("sarnvpn | [firstparty] scores: 1 cached first-party verdict(s) ignored")) << capture.dump();
  // Every app id is looked up once, for the display name.
  EXPECT_EQ(std::ranges::count(w.firewall.identityLookups, "org.example.Player"), 1);
}

// The limit of 80 counts characters as the user sees them. The flag is two code points and the
// accented e is a letter with a combining mark; both are character 80, so a cut by code points
// would leave half a flag or a bare e.
TEST(AskFactsGather, CutsKeepCharactersWhole) {
  GatherWorld w;
  const std::string flag = "\U0001F1E9\U0001F1EA";
  const std::string host = std::string(79, 'W') + flag + "X.example";
  const std::string accented = std::string(79, 'o') + "e\u0301" + "rg";
  w.firewall.setFlows({FWFlow{.at = kAskNowUnix - 5, .app = "org.example.Player", .host = host, .port = 443}});
  w.firewall.setApps({{.id = "org.example.Player", .name = accented}});
  w.firewall.names = {{"org.example.Player", accented}};
  auto s = askScore(host, "known");
  // The service fills the host row's org, so the cut is tried there too.
  s.service = accented;
  w.traffic->cache.entries.emplace(host, s);
  const auto f = w.gather();
  ASSERT_EQ(f.hosts.size(), 1u);
  EXPECT_EQ(f.hosts[0].host, std::string(79, 'W') + flag);
  EXPECT_EQ(f.hosts[0].org, std::string(79, 'o') + "e\u0301");
  EXPECT_EQ(f.hosts[0].apps, std::vector<std::string>{std::string(79, 'o') + "e\u0301"});
  EXPECT_EQ(f.apps.at(0).name, std::string(79, 'o') + "e\u0301");
  EXPECT_EQ(f.flows.at(0).host, host) << "flow rows are copied whole";
  // The cut form comes from the host row and the whole form from the flow row, both lower-cased,
  // so a name in either form is recognised.
  EXPECT_EQ(f.knownHosts(), (std::set<std::string>{std::string(79, 'w') + flag, std::string(79, 'w') + flag + "x.example"}));
}

TEST(AskFactsGather, WaitsForTheAtlasThenTheFlowsThenTheLog) {
  GatherWorld w;
  // Requests now stay in waiting until a test releases them, which makes the order visible. Each
  // release is followed by a drain, so the next step has run before it is checked.
  w.traffic->answerAtOnce = false;
  w.log->answerAtOnce = false;
  MacAskFacts::Gatherer gatherer(w.sources());
  std::optional<MacAskFacts> out;
  gatherer.gather([&](MacAskFacts f) { out = std::move(f); });
  w.queue.drain();
  ASSERT_EQ(w.traffic->waiting.size(), 1u) << "the atlas pass asks first";
  // The two tables differ so that their uses can be told apart: the host a.example comes from the
  // atlas's answer, the span of 45 seconds from the second one, which has no rows.
  w.traffic->release(kit::GuardianFlows{30, {guardianFlowRow("a.example", 1, 0, 10)}});
  w.queue.drain();
  ASSERT_EQ(w.log->waiting.size(), 1u);
  w.log->release({});
  w.queue.drain();
  ASSERT_EQ(w.traffic->waiting.size(), 1u) << "then the snapshot's own table";
  EXPECT_TRUE(w.log->waiting.empty());
  w.traffic->release(kit::GuardianFlows{45, {}});
  w.queue.drain();
  ASSERT_EQ(w.log->waiting.size(), 1u) << "then the log";
  EXPECT_EQ(w.log->limits, (std::vector<std::int64_t>{2000, 2000}));
  EXPECT_FALSE(out);
  w.log->release({refusal("x.example", ago(1))});
  w.queue.drain();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->hosts.size(), 1u);
  EXPECT_EQ(out->sinceSecs, 45);
  EXPECT_EQ(out->refusedToday.size(), 1u);
}

// The gatherer is destroyed while its own request for the tunnel's table is still out. The late
// answer must find nothing to continue. The one log read counted at the end is the atlas's, made
// before that.
TEST(AskFactsGather, EndsWithItsGatherer) {
  GatherWorld w;
  w.traffic->answerAtOnce = false;
  bool called = false;
  {
    MacAskFacts::Gatherer gatherer(w.sources());
    gatherer.gather([&](MacAskFacts) { called = true; });
    w.queue.drain();
    w.traffic->release(std::nullopt);  // the atlas's
    w.queue.drain();
    ASSERT_EQ(w.traffic->waiting.size(), 1u);
  }
  w.traffic->release(std::nullopt);
  w.queue.drain();
  EXPECT_FALSE(called);
  EXPECT_TRUE(w.log->limits.size() == 1u) << "no log read after the gatherer is gone";
}

// The span comes from the tunnel's table if there is one, otherwise from the start of the
// firewall's log. 3725.9 seconds become 3725 and read as 1 h. A start 50 seconds ahead gives 0,
// not -50, and zero leaves the observed part out of the line. 2^62 seconds hold 53375995583650
// whole days, so the largest case is worded without overflow.
TEST(AskFactsGather, ObservedSpan) {
  struct Case {
    const char* name;
    std::optional<kit::GuardianFlows> tunnel;
    std::optional<double> since;  // seconds before now
    std::int64_t want;
    std::string state;
  } cases[] = {
      {"no tunnel, no log start", std::nullopt, std::nullopt, 0,
       "0 destinations, 0 apps, 0 destinations blocked today, per-app firewall off"},
      {"no tunnel: whole seconds of the log, truncated", std::nullopt, 3725.9, 3725,
       "0 destinations, 0 apps, 0 destinations blocked today, observed for 1 h, per-app firewall off"},
      {"log start ahead of now", std::nullopt, -50.0, 0,
       "0 destinations, 0 apps, 0 destinations blocked today, per-app firewall off"},
      {"the tunnel's table", kit::GuardianFlows{59, {}}, 90000.0, 59,
       "0 destinations, 0 apps, 0 destinations blocked today, observed for just now, per-app firewall off"},
      {"2^62 seconds", kit::GuardianFlows{std::int64_t{1} << 62, {}}, std::nullopt, std::int64_t{1} << 62,
       "0 destinations, 0 apps, 0 destinations blocked today, observed for 53375995583650 d, per-app firewall off"},
  };
  for (const auto& c : cases) {
    GatherWorld w;
    w.traffic->reply = c.tunnel;
    if (c.since) w.firewall.setSince(kAskNowUnix - *c.since);
    // Awaiting approval is not active, so the line says "off" and leaves the mode out.
    w.firewall.setStatus({MacFirewall::Status::Kind::awaitingApproval, ""});
    const auto f = w.gather();
    EXPECT_EQ(f.sinceSecs, c.want) << c.name;
    EXPECT_EQ(f.stateLine(), c.state) << c.name;
    // An absent table stays absent and does not turn into an empty one, so no tunnel and no
    // traffic remain two different answers.
    EXPECT_EQ(f.tunnelFlows.has_value(), c.tunnel.has_value()) << c.name;
  }
}

TEST(AskFactsGather, TodayOnTheDayTheClocksGoForward) {
  // 29 March 2026 in Central Europe has 23 hours: its midnight is 23:00 UTC of the day before, and
  // noon is only 11 hours after it.
  platform::testing::ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  GatherWorld w;
  const Date midnight = Date::fromUnix(1774738800);  // 2026-03-28T23:00:00Z, 00:00 CET
  w.now = midnight.adding(11 * 3600);               // 12:00 CEST
  auto s = w.sources();
  // With an empty function the gatherer takes midnight from the time zone set above instead of the
  // fixed UTC one.
  s.startOfDay = {};  // the user's calendar
  // Noon less 12 hours would be 22:00 UTC, an hour before the real midnight. Both excluded rows
  // lie in that hour, 1 and 1800 seconds before midnight, so such a reckoning would let them in.
  w.log->rows = {refusal("noon.example", w.now.adding(-60)), refusal("midnight.example", midnight),
                 refusal("late.example", midnight.adding(-1)), refusal("earlier.example", midnight.adding(-1800))};
  const auto f = w.gather(std::move(s));
  ASSERT_EQ(f.refusedToday.size(), 2u);
  EXPECT_EQ(f.refusedToday[0].host, "noon.example");
  EXPECT_EQ(f.refusedToday[1].host, "midnight.example");
}

TEST(AskFactsGather, WithoutSourcesTheEmptyParts) {
  // No queue is drained in this test: without sources the handler runs before gather returns. The
  // mode "learn" is set by the gather, since default facts have an empty one.
  MacAskFacts::Gatherer gatherer({.atlas = nullptr});
  std::optional<MacAskFacts> out;
  gatherer.gather([&](MacAskFacts f) { out = std::move(f); });
  ASSERT_TRUE(out) << "nothing to wait for";
  EXPECT_EQ(out->firewallMode, "learn");
  EXPECT_TRUE(out->protectInFirewall);
  EXPECT_FALSE(out->tunnelFlows);
  EXPECT_EQ(out->stateLine(), "0 destinations, 0 apps, 0 destinations blocked today, per-app firewall off");
  EXPECT_EQ(MacAskFacts{}.firewallMode, "");
}

// Hosts are compared exactly, so b.example and B.example stay apart. The label is that of the
// first row read, while the time is the latest seen, here 5 seconds ago from the third row. Groups
// are then ordered by that time: 5, 7 and 20 seconds ago. Order of first appearance would put
// B.example second.
TEST(AskFacts, GroupsRefusalsPerExactHost) {
  const auto text = [](const GuardStoreRow& r) { return r.reason; };
  // Newest first; a row dated later than an earlier-read one of the same host still moves `last`.
  const std::vector<GuardStoreRow> rows{refusal("b.example", ago(10), "first"), refusal("B.example", ago(20), "case"),
                                        refusal("b.example", ago(5), "out of order"),
                                        refusal("c.example", ago(7), "c")};
  EXPECT_EQ(MacAskFacts::groupRefusals(rows, text),
            (std::vector<MacAskFacts::Refused>{{"b.example", "first", 2, ago(5)}, {"c.example", "c", 1, ago(7)},
                                                {"B.example", "case", 1, ago(20)}}));
}

TEST(AskFacts, StateLines) {
  MacAskFacts f;
  f.hosts.resize(12);
  f.apps.resize(3);
  f.refusedToday.resize(1);
  // Times are cut to whole units: 359 seconds are 5 min, three days and 5 seconds are 3 d. Zero
  // and -5 both leave the part out. The mode is written when the firewall is active, even if
  // empty, and a byte that is not UTF-8 becomes the replacement character, which keeps the line
  // valid text.
  struct Case {
    std::int64_t since;
    bool active;
    std::string mode;
    std::string want;
  } cases[] = {
      {0, true, "learn", "12 destinations, 3 apps, 1 destinations blocked today, per-app firewall on, mode learn"},
      {59, true, "enforce",
       "12 destinations, 3 apps, 1 destinations blocked today, observed for just now, per-app firewall on, mode enforce"},
      {359, false, "enforce",
       "12 destinations, 3 apps, 1 destinations blocked today, observed for 5 min, per-app firewall off"},
      {86400 * 3 + 5, false, "learn",
       "12 destinations, 3 apps, 1 destinations blocked today, observed for 3 d, per-app firewall off"},
      {-5, true, "", "12 destinations, 3 apps, 1 destinations blocked today, per-app firewall on, mode "},
      {0, true, "en\xFF", "12 destinations, 3 apps, 1 destinations blocked today, per-app firewall on, mode en\uFFFD"},
  };
  for (const auto& c : cases) {
    f.sinceSecs = c.since;
    f.firewallActive = c.active;
    f.firewallMode = c.mode;
    EXPECT_EQ(f.stateLine(), c.want);
  }
}

TEST(AskFacts, KnownHostsHoldTheCutAndTheWholeHost) {
  MacAskFacts f;
  f.hosts = {askHost(std::string(112, 'A') + ".example", 0)};
  // Cut by hand, because shortening is the gather's work and not that of knownHosts.
  f.hosts[0].host = f.hosts[0].host.substr(0, 80);
  f.flows = {askFlow("app", std::string(112, 'A') + ".Example", "allow", ago(1))};
  // Refusals are the third source of known hosts, and É shows that lower-casing goes beyond ASCII.
  f.refusedToday = {{"ÉCOLE.example", "Ads", 1, ago(1)}};
  EXPECT_EQ(f.knownHosts(), (std::set<std::string>{std::string(80, 'a'), std::string(112, 'a') + ".example",
                                                   "école.example"}));
}

// Two passes over the list: first an id equal to the trimmed text, then an id or name equal when
// case is ignored, the earliest in the list winning. The first app bears another app's id as its
// name, so org.example.App finds the real one but ORG.EXAMPLE.APP finds com.first. The result is
// the id even when the name matched. Trimming includes no-break and ideographic spaces, and blank
// text matches nothing.
TEST(AskFacts, ResolvesApps) {
  MacAskFacts f;
  f.apps = {askApp("com.first", "org.example.App"), askApp("App", "Upper"), askApp("app", "Lower"),
            askApp("org.example.App", "Real"), askApp("path:/usr/bin/Straße", "Strasse tool")};
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {" \t org.example.App \u3000", "org.example.App"},  // exact id beats an earlier name
      {"app", "app"},                                        // exact first pass wins
      {"App", "App"},
      {"APP", "App"},                                        // ignoring case: the first
      {"ORG.EXAMPLE.APP", "com.first"},                      // the first whose id or name matches
      {"path:/usr/bin/STRASSE", "path:/usr/bin/Straße"},     // full case folding
      {"lower", "app"},
      {" \u00A0\n", std::nullopt},
      {"", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(f.resolveApp(c.text), c.want) << c.text;
}

// The parts run verdict, label, service or organisation, country, class, how often seen; an absent
// or empty one is skipped together with its comma. A country without a name shows its code, as ZZ
// does. Values without a wording, here "satellite" and "often", are left out.
TEST(AskFacts, ScoreTexts) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* host;
    const char* verdict;
    Text label, service, org, cc, cls, seenBy;
    const char* want;
  } cases[] = {
      // A service that is present but empty hides the organisation.
      {"a.example", "blocked", {}, "", "Org Inc", "DE", "cdn", {}, "verdict blocked, Germany, CDN"},
      {"b.example", "suspicious", "Tracker", "Service", "Org", "ZZ", {}, "rare",
       "verdict suspicious, Tracker, Service, ZZ, rarely seen"},
      {"c.example", "known", "", {}, "Only Org", "", "satellite", "often", "verdict known, Only Org"},
  };
  MacAskFacts f;
  for (const auto& c : cases) {
    auto s = askScore(c.host, c.verdict);
    std::tie(s.label, s.service, s.org, s.cc, s.cls, s.seenBy) = std::tie(c.label, c.service, c.org, c.cc, c.cls, c.seenBy);
    f.scores.entries.emplace(s.host, s);
  }
  const auto& en = *askEnglish();
  for (const auto& c : cases) EXPECT_EQ(f.scoreText(c.host, en), c.want) << c.host;
  EXPECT_EQ(f.scoreText("A.example", en), "not scored yet") << "exact key";
  EXPECT_EQ(f.scoreText("", en), "not scored yet");
}

// Ids are compared exactly and the first of two equal ones wins. An id not in the list is returned
// as its own name, so an unknown app still has something to show.
TEST(AskFacts, AppNames) {
  MacAskFacts f;
  f.apps = {askApp("a", "First"), askApp("a", "Second"), askApp("A", "Upper")};
  EXPECT_EQ(f.appName("a"), "First");
  EXPECT_EQ(f.appName("A"), "Upper");
  EXPECT_EQ(f.appName("b"), "b");
}

}  // namespace
}  // namespace sarn::app::testing
