// The atlas over its real sources: sarn-fake-tunneld answers "guardian-flows" over the control
// socket, the score cache sits in a temporary shared directory, the filter's flows file is written
// by FirewallStore and read by the firewall controller, and the refusal log is a real
// guard-events.json read by LiveGuardStore.
#include "firewall_world.hpp"

#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <sarnvpn/connection/child_process_activator.hpp>
#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/connection/mac_tunnel_controller.hpp>
#include <sarnvpn/guardian/guard_store.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/recorded_activation.hpp>

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/shared_file.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace sarn::app::testing {
namespace {

using namespace std::chrono_literals;
using firewall::FWFlow;
using firewall::FWFlows;
using firewall::FWVerdict;
using platform::testing::TempDir;

// The daemon, the saved configuration and the traffic source are all given this one identifier, so
// they must keep agreeing on it.
constexpr const char* kBundle = "com.sarnvpn.test.atlas";

// Builds a cache entry whose dates hang on kStartUnix instead of the wall clock: last used at the
// start, expiring an hour later.
kit::GuardianScore score(std::string host, std::string cc, std::string verdict, std::optional<std::string> service) {
  kit::GuardianScore s;
  s.host = std::move(host);
  s.cc = std::move(cc);
  s.verdict = std::move(verdict);
  s.service = std::move(service);
  s.expires = platform::Date::fromUnix(kStartUnix + 3600);
  s.used = platform::Date::fromUnix(kStartUnix);
  return s;
}

// Everything on disk is written first: the tunnel's table, the score cache, the flows file and the
// refusal log. Then the fake daemon is started and connected, and a single refresh merges it all.
// The order matters, because the firewall controller reads its flows when it is made and a pass
// needs a connected tunnel to get the table.
TEST(TrafficAtlasSources, OnePassOverTheRealSources) {
  FirewallWorld w;
  TempDir daemonDir{"sarn-atlas-daemon"};
  TempDir fixtures{"sarn-atlas-fixtures"};
  TempDir logDir{"sarn-atlas-log"};
  auto firstParty = std::make_shared<kit::FirstPartySet>();
  firstParty->add("api.sarnvpn.example", false, kit::FirstPartySet::Source::brand);
  // The lambda shares ownership of the set and hands it out as const, so the atlas can look hosts
  // up but not add to them.
  const auto firstPartyNow = [firstParty] { return std::shared_ptr<const kit::FirstPartySet>(firstParty); };

  // The tunnel's table: a first-party row it counted as blocked.
  std::ofstream(fixtures / "guardian-flows")
      << kit::GuardianFlows{120, {guardianFlowRow("video.example", 3, 1000, 90000),
                                  guardianFlowRow("api.sarnvpn.example", 2, 50, 70, 2),
                                  guardianFlowRow("mail.example", 1, 400, 600, 1)}}
             .toJSON()
             .dump();
  // The score cache in the shared directory, one entry first-party.
  kit::GuardianScoreCache cache;
  // The lower-case "de" checks that places are upper-cased. The api.sarnvpn.example entry has a
  // country, a service and a blocked verdict, so any of them leaking into the result would show.
  for (auto s : {score("video.example", "de", "known", "Video"), score("mail.example", "US", "suspicious", std::nullopt),
                 score("api.sarnvpn.example", "SE", "blocked", "Sarn")})
    cache.entries.emplace(s.host, s);
  // This is the directory later passed to LiveGuardianSource as scoresDirectory, so the cache has
  // to be saved before the pass.
  auto shared = platform::SharedFiles::open(w.dir.path());
  ASSERT_TRUE(shared);
  ASSERT_TRUE(cache.save(*shared.value));
  // The filter's flows file, through the store, read by the controller at start.
  const double t0 = kStartUnix - 60;
  // The rows are out of time order on purpose. video.example comes twice to give a link count of
  // 2, mail.example is the one block, and cdn.example has neither a score nor a tunnel row.
  w.save(FWFlows{.flows = {FWFlow{.at = t0 + 1, .app = "org.example.Player", .host = "video.example", .port = 443},
                           FWFlow{.at = t0 + 9, .app = "org.example.Mail", .host = "mail.example", .port = 993,
                                  .verdict = FWVerdict::block},
                           FWFlow{.at = t0 + 3, .app = "org.example.Player", .host = "cdn.example", .port = 443},
                           FWFlow{.at = t0 + 4, .app = "org.example.Player", .host = "video.example", .port = 443}},
                 .since = t0},
         firewall::files::flows);
  auto fw = w.make();
  ASSERT_EQ(fw->flows().size(), 4u);

  // The refusal log, written by the store itself.
  LiveGuardStore store(w.queue, {.folder = logDir.path(),
                                 .scores = [] { return kit::GuardianScoreCache{}; },
                                 .firstParty = [] { return std::make_shared<const kit::FirstPartySet>(); }});
  // Replies are delivered through w.queue, so it is drained before each check; waiting without
  // draining would never see them. The 30 s limit is longer than the activator's 20 s
  // readyTimeout, so a slow daemon start is reported by the activator first.
  const auto until = [&](const std::function<bool()>& done) {
    return sarn::testing::eventually([&] {
      w.queue.drain();
      return done();
    }, 30s);
  };
  // This row leaves refused at its default, which counts as a refusal: t0 + 5 is expected in
  // blockedAt below, while the noticed row's t0 + 6 is not.
  GuardStoreRow refused{.host = "bad.example", .port = 443, .ts = platform::Date::fromUnix(t0 + 5)};
  GuardStoreRow noticed{.host = "odd.example", .port = 80, .ts = platform::Date::fromUnix(t0 + 6), .refused = false};
  bool appended = false;
  store.append({refused, noticed}, platform::Date::fromUnix(kStartUnix), [&](std::int64_t) { appended = true; });
  ASSERT_TRUE(until([&] { return appended; }));
  ASSERT_TRUE(std::filesystem::exists(logDir / "guard-events.json"));

  // The tunnel: the fake daemon, connected.
  rt::Runtime runtime(1, 1, "atlas-sources-test");
  // Declared before the activator that reports into it, so it is destroyed after it.
  RecordedActivation answers;
  // The daemon gets the fixtures directory holding guardian-flows, and its socket is the path the
  // control client opens below.
  ChildProcessActivator activator(
      w.queue, {.argv = {SARN_FAKE_TUNNELD, "--dir", daemonDir.path().string(), "--bundle", kBundle, "--guardian",
                         fixtures.path().string()},
                .socketPath = daemonDir / "tunnel.sock",
                .output = daemonDir / "daemon.log",
                .readyTimeout = 20s,
                .stopWithActivator = true});
  activator.submit(1, answers);
  ASSERT_TRUE(until([&] { return !answers.seen.empty(); }));
  // The daemon is a child of this process and runs as the same user, so the client is told to
  // expect the test's own effective uid.
  auto service = DaemonTunnelService::create(
      w.queue, platform::TunnelControlClient::create(runtime.executor(), {.socketPath = daemonDir / "tunnel.sock",
                                                                           .daemonUid = ::geteuid(),
                                                                           .reconnectInterval = 20ms}));
  std::optional<ControlResult<TunnelConfiguration>> saved;
  // The identifier is passed in empty; the one in the reply is what start and status need
  // afterwards.
  service->save({"", kBundle, "SarnVPN", "SarnVPN", MacTunnelController::providerConfiguration(), true},
                [&](ControlResult<TunnelConfiguration> r) { saved = std::move(r); });
  ASSERT_TRUE(until([&] { return saved.has_value(); }));
  ASSERT_TRUE(*saved) << saved->failure().message;
  const std::string id = saved->value().identifier;
  service->observe([](const SessionStatusChange&) {});
  std::optional<ControlResult<void>> started;
  service->start(id, [&](ControlResult<void> r) { started = std::move(r); });
  // The reply to start is not enough by itself: the status must also read connected before the
  // pass asks for the table.
  ASSERT_TRUE(until([&] { return started.has_value() && service->status(id).status == VpnStatus::connected; }));

  auto traffic = std::make_shared<LiveGuardianSource>(service, service, kBundle,
                                                      LiveGuardianSource::Services{.scoresDirectory = w.dir.path()});
  FakeTunnelControl tunnel;
  // The store lives on the stack, so the shared_ptr has a deleter that does nothing. The store is
  // declared earlier and therefore outlives the atlas.
  MacTrafficAtlas atlas({.queue = &w.queue,
                         .traffic = traffic,
                         .firewall = fw.get(),
                         .guardStore = std::shared_ptr<GuardStore>(&store, [](GuardStore*) {}),
                         .tunnel = &tunnel,
                         .regionName = [](std::string_view code) -> std::optional<std::string> {
                           return code == "DE" ? std::optional<std::string>("Germany") : std::nullopt;
                         },
                         .firstParty = firstPartyNow});
  // Capturing starts right before the pass, so lines logged during the setup are not counted.
  sarn::testing::LogCapture log(sarn::log::Level::info, "sarnvpn");
  bool done = false;
  atlas.refresh([&] { done = true; });
  ASSERT_TRUE(until([&] { return done; }));

  using Host = MacTrafficAtlas::Host;
  // Most bytes first. video.example has 1000 + 90000 = 91000 bytes and keeps the tunnel's 3
  // connections, not the firewall's 2 rows. mail.example adds one tunnel block and one firewall
  // block to 2. The first-party host keeps its 120 bytes but loses its 2 blocks and its score.
  // cdn.example has 0 connections because the tunnel did send a table.
  EXPECT_EQ(atlas.hosts(),
            (std::vector<Host>{
                {"video.example", "de", "Video", 91000, 3, 0, {"org.example.Player"}, false},
                {"mail.example", "US", std::nullopt, 1000, 1, 2, {"org.example.Mail"}, true},
                {"api.sarnvpn.example", std::nullopt, std::nullopt, 120, 2, 0, {}, false},
                {"cdn.example", std::nullopt, std::nullopt, 0, 0, 0, {"org.example.Player"}, false},
            }));
  // Two places from four hosts: the first-party score is ignored and cdn.example has none, so
  // neither has a country.
  ASSERT_EQ(atlas.places().size(), 2u);
  EXPECT_EQ(atlas.places()[0], (MacTrafficAtlas::Place{"DE", "Germany", 51.2, 10.4, 1, 91000, 3, 0, {"org.example.Player"}}));
  // regionName knows just DE here, so the US place falls back to its code as the name.
  EXPECT_EQ(atlas.places()[1], (MacTrafficAtlas::Place{"US", "US", 39.8, -98.6, 1, 1000, 1, 2, {"org.example.Mail"}}));
  EXPECT_EQ(atlas.appCountryLinks(), (std::vector<MacTrafficAtlas::AppCountryLink>{
                                         {"org.example.Player", "DE", 2}, {"org.example.Mail", "US", 1}}));
  // Oldest first, across both sources: the refusal from the log comes before the firewall's block.
  EXPECT_EQ(atlas.blockedAt(), (std::vector<platform::Date>{platform::Date::fromUnix(t0 + 5), platform::Date::fromUnix(t0 + 9)}));
  EXPECT_EQ(atlas.firewallFlows(), fw->flows());
  const auto lines = log.lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.message.starts_with("[firstparty]"); }), 2)
      << log.dump();
  EXPECT_TRUE(log.has("sarnvpn | [firstparty] flows: 1 first-party row(s) cleared")) << log.dump();
  EXPECT_TRUE(log.has("sarnvpn | [firstparty] scores: 1 cached first-party verdict(s) ignored")) << log.dump();
  // One pass asks the daemon for its table exactly once and sends it nothing else.
  EXPECT_EQ(guardianMessagesLogged(fixtures.path()), std::vector<std::string>{"guardian-flows"});
  // The atlas changed none of its sources.
  auto again = kit::GuardianScoreCache::load(*shared.value);
  // Ignoring the first-party verdict happens in the merge; the entry is still in the file.
  EXPECT_EQ(again.entries.size(), 3u);
  // These drop the test's own references. The atlas was given its own pointer to the source and
  // goes at the end of the scope, before the activator and the runtime, which were declared
  // earlier.
  traffic.reset();
  service.reset();
}

}  // namespace
}  // namespace sarn::app::testing
