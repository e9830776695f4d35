// The Ask snapshot over the traffic atlas's real sources: sarn-fake-tunneld answers "guardian-flows"
// over its control socket, the score cache sits in a temporary shared directory, the firewall
// controller reads the rules and flows files FirewallStore wrote, the refusal log is a real
// guard-events.json and the user's rules a real settings store.
#include "firewall_world.hpp"

#include <sarnvpn/ask/ask_facts.hpp>

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guard_store.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/guardian_tunneld.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/shared_file.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace sarn::app::testing {
namespace {

using firewall::FWFlow;
using firewall::FWVerdict;
using platform::testing::TempDir;

TEST(AskFactsSources, OneSnapshotOverTheRealSources) {
  FirewallWorld w;
  TempDir daemonDir{"sarn-ask-daemon"};
  TempDir fixtures{"sarn-ask-fixtures"};
  TempDir logDir{"sarn-ask-log"};
  TempDir rulesDir{"sarn-ask-rules"};
  // The atlas and the gatherer get the same set through firstPartyNow, so both agree that
  // api.sarnvpn.example is the brand's own host.
  auto firstParty = std::make_shared<kit::FirstPartySet>();
  firstParty->add("api.sarnvpn.example", false, kit::FirstPartySet::Source::brand);
  const auto firstPartyNow = [firstParty] { return std::shared_ptr<const kit::FirstPartySet>(firstParty); };
  // The folder does not exist, so the texts expected below cannot come from strings files.
  const auto texts = std::make_shared<const kit::Localizer>("/nonexistent-strings", std::vector<std::string>{"en"});

  // The file bears the name of the message it answers. The stream is a temporary, so the file is
  // flushed and closed at the end of this statement, before the fake daemon starts. The 300 is the
  // span in seconds that comes back as sinceSecs and as "5 min" in the state line.
  std::ofstream(fixtures / "guardian-flows")
      << kit::GuardianFlows{300,
                            {guardianFlowRow("video.example", 3, 0, 90000), guardianFlowRow("api.sarnvpn.example", 2, 0, 70, 2),
                             guardianFlowRow("mail.example", 1, 0, 600, 1)}}
             .toJSON()
             .dump();
  kit::GuardianScoreCache cache;
  // Three scores go in and two should survive, since the brand's own host is purged. The
  // lower-case "de" is deliberate: the snapshot must show "DE".
  for (auto [host, cc, verdict] : {std::tuple{"video.example", "de", "known"}, {"mail.example", "US", "suspicious"},
                                   {"api.sarnvpn.example", "SE", "blocked"}}) {
    kit::GuardianScore s;
    s.host = host;
    s.cc = cc;
    s.verdict = verdict;
    s.expires = platform::Date::fromUnix(kStartUnix + 3600);
    s.used = platform::Date::fromUnix(kStartUnix);
    cache.entries.emplace(s.host, s);
  }
  // This is the directory the traffic source later gets as scoresDirectory, so the cache has to be
  // saved here before that source is made.
  auto shared = platform::SharedFiles::open(w.dir.path());
  ASSERT_TRUE(shared);
  ASSERT_TRUE(cache.save(*shared.value));
  const double t0 = kStartUnix - 60;
  firewall::FWRules rules;
  rules.mode = firewall::FWRules::Mode::enforce;
  // Only Mail has a rule. Player is known from the flows alone, and the snapshot must still list
  // both apps.
  rules.apps["org.example.Mail"] = {.policy = firewall::FWAppRule::Policy::block,
                                    .route = firewall::FWAppRule::Route::direct,
                                    .denyHosts = {"ads.example"}};
  w.save(rules, firewall::files::rules);
  // The flows overlap with the tunnel's table: video.example and mail.example are in both,
  // cdn.example only here. The log reaches back a day, so it cannot be mistaken for the tunnel's
  // 300 seconds.
  w.save(firewall::FWFlows{.flows = {FWFlow{.at = t0 + 1, .app = "org.example.Player", .host = "video.example", .port = 443,
                                            .verdict = FWVerdict::allow},
                                     FWFlow{.at = t0 + 9, .app = "org.example.Mail", .host = "mail.example", .port = 993,
                                            .verdict = FWVerdict::block},
                                     FWFlow{.at = t0 + 4, .app = "org.example.Player", .host = "cdn.example", .port = 443}},
                           .since = t0 - 86400},
         firewall::files::flows);
  // Made after both files are saved, so that the controller finds the rules and the three flows
  // asserted below.
  auto fw = w.make();
  // Plays the system's answer that the filter is configured and enabled, which brings the
  // controller to active and lets the state line say the firewall is on.
  ASSERT_TRUE(w.extensions->complete(ExtensionControl::Service::filter,
                                     {.configuration = ExtensionControl::Configuration{.enabled = true}}));
  ASSERT_TRUE(fw->status().is(MacFirewall::Status::Kind::active));
  ASSERT_EQ(fw->flows().size(), 3u);

  // The store gets an empty score cache and an empty first-party set, so the refusals below rest
  // on the log rows alone. Its calendar has offset 0, the same day boundary the gatherer uses.
  LiveGuardStore store(w.queue, {.folder = logDir.path(),
                                 .scores = [] { return kit::GuardianScoreCache{}; },
                                 .firstParty = [] { return std::make_shared<const kit::FirstPartySet>(); },
                                 .calendar = kit::Calendar::fixedOffset(0)});
  bool appended = false;
  // Two of the four rows count. Both name bad.example, with different reasons. odd.example was not
  // refused, and old.example lies 43,201 seconds back, twelve hours and one second, which must
  // fall outside today.
  store.append({{.host = "bad.example", .port = 443, .reason = "malware", .ts = platform::Date::fromUnix(t0 + 5)},
                {.host = "bad.example", .port = 443, .reason = "ads", .ts = platform::Date::fromUnix(t0 - 600)},
                {.host = "odd.example", .port = 80, .ts = platform::Date::fromUnix(t0 + 6), .refused = false},
                {.host = "old.example", .port = 443, .ts = platform::Date::fromUnix(kStartUnix - 43201)}},
               platform::Date::fromUnix(kStartUnix), [&](std::int64_t) { appended = true; });

  GuardianTunneld tunneld(w.queue, SARN_FAKE_TUNNELD, daemonDir.path(), fixtures.path(), "com.sarnvpn.test.ask");
  // Appending reports back through a callback, so the loop is run until it has fired. The gatherer
  // reads this log later and must not find it half filled.
  ASSERT_TRUE(tunneld.until([&] { return appended; }));
  // nullopt means no error. The service is opened before it connects, and both must succeed before
  // the tunnel's flows can be asked for.
  ASSERT_EQ(tunneld.open(), std::nullopt);
  ASSERT_EQ(tunneld.connect(), std::nullopt);
  auto traffic = std::make_shared<LiveGuardianSource>(tunneld.service, tunneld.service, "com.sarnvpn.test.ask",
                                                      LiveGuardianSource::Services{.scoresDirectory = w.dir.path()});
  std::shared_ptr<kit::SharedDefaults> rulesStore = kit::SharedDefaults::create(rulesDir.path(), "group.test.ask");
  // The user's deny rule goes into the same settings store the gatherer reads, and it should come
  // back as the only entry of denyList.
  ASSERT_TRUE(setUserRule(rulesStore.get(), nullptr, "tracker.example", "deny", platform::Date::fromUnix(kStartUnix)));

  // One clock for the atlas and the gatherer, driven by the test world, so "today" does not depend
  // on when the test runs.
  const auto now = [&w] { return platform::Date::fromUnix(w.now()); };
  // The store lives on the stack, so this pointer must not delete it. The atlas and the gatherer
  // are declared later and so destroyed first, which keeps the store alive for as long as they may
  // use it.
  const auto guardStore = std::shared_ptr<GuardStore>(&store, [](GuardStore*) {});
  MacTrafficAtlas atlas({.queue = &w.queue,
                         .traffic = traffic,
                         .firewall = fw.get(),
                         .guardStore = guardStore,
                         .regionName = [texts](std::string_view code) { return texts->knownRegionName(code); },
                         .now = now,
                         .firstParty = firstPartyNow});
  // Gets the very objects the atlas was built on, so the snapshot and the atlas describe the same
  // traffic, firewall and refusals.
  MacAskFacts::Gatherer gatherer({.atlas = &atlas,
                                  .traffic = traffic,
                                  .firewall = fw.get(),
                                  .guardStore = guardStore,
                                  .rulesStore = rulesStore,
                                  .texts = texts,
                                  .now = now,
                                  .startOfDay = [](platform::Date d) { return kit::Calendar::fixedOffset(0).startOfDay(d); },
                                  .firstParty = firstPartyNow});
  std::optional<MacAskFacts> facts;
  gatherer.gather([&](MacAskFacts f) { facts = std::move(f); });
  // The tunnel's flows come over a socket, so the snapshot arrives through the callback only while
  // the loop runs. Fatal because facts is dereferenced next.
  ASSERT_TRUE(tunneld.until([&] { return facts.has_value(); }));

  const MacAskFacts& f = *facts;
  // The tunnel's three hosts plus cdn.example from the firewall log. Hosts present in both sources
  // are counted once.
  ASSERT_EQ(f.hosts.size(), 4u);
  EXPECT_EQ(f.hosts[0].host, "video.example");
  EXPECT_EQ(f.hosts[0].cc, "DE");
  EXPECT_EQ(f.hosts[1].host, "mail.example");
  EXPECT_TRUE(f.hosts[1].flagged);
  // Germany and the US, from the two scores that survive. The SE of the brand's host went with its
  // purged score, and cdn.example has no score to place it.
  EXPECT_EQ(f.places.size(), 2u);
  ASSERT_EQ(f.apps.size(), 2u);
  const auto mail = std::ranges::find(f.apps, "org.example.Mail", &MacAskFacts::App::id);
  ASSERT_NE(mail, f.apps.end());
  EXPECT_EQ(mail->policy, "block");
  EXPECT_EQ(mail->route, "direct");
  EXPECT_EQ(mail->denyHosts, std::vector<std::string>{"ads.example"});
  EXPECT_EQ(f.flows.size(), 3u);
  EXPECT_EQ(f.scores.entries.size(), 2u) << "the first-party score is purged";
  ASSERT_TRUE(f.tunnelFlows);
  EXPECT_EQ(f.sinceSecs, 300) << "the tunnel's table, not the firewall log's day";
  EXPECT_EQ(f.denyList, std::vector<std::string>{"tracker.example"});
  ASSERT_EQ(f.refusedToday.size(), 1u);
  EXPECT_EQ(f.refusedToday[0].host, "bad.example");
  // Both refusals of bad.example are merged into one entry that carries the newer row's reason,
  // "malware", as its category. refusedRows still keeps the two apart.
  EXPECT_EQ(f.refusedToday[0].times, 2);
  EXPECT_EQ(f.refusedToday[0].category, "Malware");
  EXPECT_EQ(f.refusedRows.size(), 2u);
  // Blocked destinations are counted by host, so the two refusals of bad.example make 1. The
  // firewall's block of mail.example does not add to that number.
  EXPECT_EQ(f.stateLine(),
            "4 destinations, 2 apps, 1 destinations blocked today, observed for 5 min, per-app firewall on, mode enforce");
  // The four destinations plus the refused bad.example. A host that is only on the deny list, like
  // tracker.example, is not known, nor are odd.example, which was let through, and old.example
  // from before today.
  EXPECT_EQ(f.knownHosts(), (std::set<std::string>{"video.example", "mail.example", "api.sarnvpn.example", "cdn.example",
                                                   "bad.example"}));
  // The atlas asked once, the snapshot once.
  EXPECT_EQ(guardianMessagesLogged(fixtures.path()), (std::vector<std::string>{"guardian-flows", "guardian-flows"}));
  traffic.reset();
}

}  // namespace
}  // namespace sarn::app::testing
