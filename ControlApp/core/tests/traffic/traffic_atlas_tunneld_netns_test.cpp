// The atlas against the real sarn-tunneld: the daemon runs in a network namespace of the test's
// own with the exit simulator serving "web.test" in a second one. Two fetches through the tunnel
// interface (by name and by address) give two destinations with bytes; a cached score places one of them;
// once the tunnel is down, a pass has no bytes and no counter baseline.
#include "tunneld_bed.hpp"

#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/connection/mac_tunnel_controller.hpp>
#include <sarnvpn/testing/scripted_traffic.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/shared_file.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWebAddress = "10.200.24.1";
constexpr const char* kPage = "hello from sarn test web";

TEST(TrafficAtlasTunneld, TwoFetchesGiveTwoDestinationsAndAStoppedTunnelNone) {
  if (auto why = bridge::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << "network namespaces: " << why;
  TunneldBed bed;
  if (const auto failed = bed.start({.tag = "ta", .subnet = 16, .webAddress = kWebAddress, .webName = "web.test"});
      !failed.empty())
    FAIL() << failed;
  const auto env = bed.ctlEnv();
  CtlRun run = runCtl({"connect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output << "\n" << bed.daemonOutput();

  // A cached score with a lower-case code for the name, in the daemon's shared directory.
  const auto sharedDir = bed.socket().parent_path();
  auto shared = platform::SharedFiles::open(sharedDir);
  ASSERT_TRUE(shared);
  ASSERT_TRUE(kit::GuardianScoreCache::update(*shared.value, [](kit::GuardianScoreCache& c) {
    kit::GuardianScore s;
    s.host = "web.test";
    s.cc = "de";
    s.verdict = "known";
    s.expires = platform::Date::now().adding(3600);
    s.used = platform::Date::now();
    c.entries.insert_or_assign(s.host, s);
    return true;
  }));

  testing::ManualMainQueue queue;
  rt::Runtime runtime(1, 1, "atlas-netns");
  auto service = bed.service(queue, runtime);
  const auto noFirstParty = [] { return std::make_shared<const kit::FirstPartySet>(); };
  MacTunnelController::Services s;
  s.queue = &queue;
  s.preferences = service;
  s.session = service;
  s.tunnelBundleID = bed.tunnelBundle();
  s.displayName = "SarnVPN";
  MacTunnelController controller(std::move(s));
  controller.observe();
  auto traffic = std::make_shared<LiveGuardianSource>(service, service, bed.tunnelBundle(),
                                                      LiveGuardianSource::Services{.scoresDirectory = sharedDir});
  // The filter's rows: one for the name, so the destination stays listed once the tunnel is down.
  testing::FlowRowsFirewall firewall({{.at = 1, .app = "curl", .host = "web.test"}});
  MacTrafficAtlas atlas(
      {.queue = &queue, .traffic = traffic, .firewall = &firewall, .tunnel = &controller, .firstParty = noFirstParty});
  const auto until = [&](const std::function<bool()>& done) {
    return sarn::testing::eventually([&] {
      queue.advance(100ms);  // the controller's statistics ticks run on this clock
      return done();
    }, 60s);
  };
  const auto pass = [&] {
    bool done = false;
    atlas.refresh([&] { done = true; });
    return until([&] { return done; });
  };
  ASSERT_TRUE(until([&] { return controller.state().is(VpnState::Kind::connected); })) << bed.daemonOutput();
  // The session's counters start at the controller's first reading: fetch after it.
  ASSERT_TRUE(until([&] { return controller.fields().upRate.size() > 0; }));
  // Through the tunnel's interface, which the session's counters count: by name and by address.
  ASSERT_EQ(bed.inClient("curl -s -m 20 http://web.test/"), kPage) << bed.daemonOutput();
  ASSERT_EQ(bed.inClient(std::string("curl -s -m 20 http://") + kWebAddress + "/"), kPage);
  ASSERT_TRUE(until([&] { return controller.fields().sessionRx > 0; })) << bed.daemonOutput();

  // The flow table may lag the fetches by a moment.
  const auto bytesOf = [&](std::string_view host) -> std::int64_t {
    for (const auto& h : atlas.hosts())
      if (h.host == host) return h.bytes;
    return -1;
  };
  ASSERT_TRUE(until([&] { return pass() && bytesOf("web.test") > 0 && bytesOf(kWebAddress) > 0; }))
      << "hosts: " << atlas.hosts().size() << "\n" << bed.daemonOutput();
  EXPECT_TRUE(atlas.hasCounterBaseline());
  ASSERT_FALSE(atlas.places().empty());
  const auto& de = atlas.places().front();
  EXPECT_EQ(de.id, "DE");
  EXPECT_EQ(de.hosts, 1);
  EXPECT_EQ(de.bytes, bytesOf("web.test"));

  run = runCtl({"disconnect"}, env, 60s);
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(until([&] { return controller.state().is(VpnState::Kind::disconnected); }));
  const auto samples = atlas.throughput().size();
  ASSERT_TRUE(pass());
  EXPECT_FALSE(atlas.hasCounterBaseline());
  EXPECT_EQ(atlas.throughput().size(), samples);
  ASSERT_EQ(atlas.hosts().size(), 1u);
  EXPECT_EQ(atlas.hosts()[0].host, "web.test");
  EXPECT_EQ(atlas.hosts()[0].bytes, 0);
  EXPECT_EQ(atlas.hosts()[0].connections, 1);  // the firewall's row, with no tunnel rows
  traffic.reset();
  service.reset();
}

}  // namespace
}  // namespace sarn::app
