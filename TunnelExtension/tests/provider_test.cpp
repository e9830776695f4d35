/*
 * Starts and stops a provider against fake engines, a fake host and a fake bridge, and checks its
 * errors, stored values, log lines and order of steps. A start chooses a transport, applies the
 * network settings, finds the tunnel interface's descriptor and then runs the bridge on the
 * transport's SOCKS port. Some tests make one of these steps fail, others hold a step and stop the
 * provider meanwhile. Engines, hooks and bridge report to one shared event list, which is what
 * lets a test check the order between them.
 */
#include "provider_fixture.hpp"

#include <SarnVPNKit/shared_keys.hpp>

#include <gtest/gtest.h>

namespace sarn::tunnel {
namespace {

using namespace testing;
using platform::VpnError;

// ---- transport choice and fall-back ------------------------------------------------------------

struct TransportCase {
  const char* name;
  nlohmann::json providerConfiguration;
  std::optional<std::string> selectedProtocol;
  bool profile;
  // An Object and not a bool, so that a row can store the boolean false, the text false or
  // nothing. Only the boolean forbids the profile.
  std::optional<kit::Object> wgtcpAllowed;
  // Only the exact text ok counts as success: "ok " with a blank and "OK" are both failures. Unset
  // leaves the fake's own reply in place.
  std::optional<std::string> wgtcpReply;
  // Unset leaves the fake's own reply in place, while an empty text makes the fake return no reply
  // at all.
  std::optional<std::string> coreReply;
  // Expected:
  bool wgtcpTried;
  bool coreTried;
  // Unset means that the start must succeed, and the bridge must then have started too.
  std::optional<VpnError> error;
  std::vector<std::string> lines;  // in this order among the log's lines
  std::string transport;           // the stored "activeTransport", empty for none
};

std::vector<TransportCase> transportCases() {
  // The error when wgtcp was chosen explicitly and failed. The service's reason, such as
  // err:timeout, is only logged, whereas the core's reason, the text after err:, becomes the
  // message of its error.
  const VpnError wgtcpFailed{"tunnel.wgtcp", -1, "WGTCP could not connect"};
  return {
      {"wgtcp chosen without a profile starts the core", {{"protocol", "wgtcp"}}, {}, false, {}, {}, {},
       false, true, {}, {"SOCKS port: 1085, protocol: wgtcp, wgtcp provisioned: false", "SarnSocket v2: starting carrier race"},
       "sarnsocket"},
      {"a stored false forbids the profile", {}, {}, true, kit::Object(false), {}, {},
       false, true, {}, {"wgtcp profile present but policy disallows it; SarnSocket only", "SarnSocket v2: starting carrier race"},
       "sarnsocket"},
      {"the text false forbids nothing", {}, {}, true, kit::Object("false"), {}, {},
       true, false, {}, {"WGTCP: starting", "WGTCP result: ok"}, "wgtcp"},
      {"a stored true allows", {}, {}, true, kit::Object(true), {}, {}, true, false, {}, {"WGTCP result: ok"}, "wgtcp"},
      {"a failed service falls back to the core", {{"protocol", "auto"}}, {}, true, {}, "err:already-running", {},
       true, true, {},
       {"WGTCP result: err:already-running", "WGTCP failed; falling through to SarnSocket", "SarnSocket v2: starting carrier race",
        "SarnSocket: connected via http:10.200.1.2:80"},
       "sarnsocket"},
      {"ok with a blank is a failure", {}, {}, true, {}, "ok ", {}, true, true, {},
       {"WGTCP result: ok ", "WGTCP failed; falling through to SarnSocket"}, "sarnsocket"},
      {"OK is a failure", {}, {}, true, {}, "OK", {}, true, true, {}, {"WGTCP failed; falling through to SarnSocket"}, "sarnsocket"},
      {"an explicit wgtcp that fails does not fall back", {{"protocol", "wgtcp"}}, {}, true, {}, "err:timeout", {},
       true, false, wgtcpFailed,
       {"WGTCP result: err:timeout", "WGTCP failed and was explicitly selected; not falling back"}, ""},
      {"a numeric protocol is ignored for the stored one", {{"protocol", 5}}, "sarnsocket", true, {}, {}, {},
       false, true, {}, {"SOCKS port: 1085, protocol: sarnsocket, wgtcp provisioned: true"}, "sarnsocket"},
      {"sarnsocket chosen skips the profile", {{"protocol", "sarnsocket"}}, {}, true, {}, {}, {}, false, true, {}, {},
       "sarnsocket"},
      {"the core's reason is the error", {}, {}, false, {}, {}, "err:endpoint selection timed out", false, true,
       VpnError{"tunnel.sarnsocket", -1, "endpoint selection timed out"},
       {"SarnSocket result: err:endpoint selection timed out", "SarnSocket FAILED: endpoint selection timed out"}, ""},
      {"no reply at all is an empty reason", {}, {}, false, {}, {}, "", false, true, VpnError{"tunnel.sarnsocket", -1, ""},
       {"SarnSocket result: ", "SarnSocket FAILED: "}, ""},
  };
}

// Each row gets a fresh fixture. Its stored values and fake replies are set before the provider is
// made, then one start and one stop are checked.
TEST(Provider, TransportChoiceAndFallBack) {
  for (const auto& c : transportCases()) {
    SCOPED_TRACE(c.name);
    ProviderFixture f;
    f.host->setProviderConfiguration(c.providerConfiguration);
    // Used when the provider configuration has no protocol text: with the number 5 there, the
    // start logs protocol sarnsocket, which comes from this key.
    if (c.selectedProtocol) f.store().setObject(kit::Object(*c.selectedProtocol), "selectedProtocol");
    if (c.profile) f.wgtcpProfile = R"({"endpoint":"exit.test:443"})";
    // The shared settings' public form alone never starts WireGuard over TCP: it has no key.
    else f.store().setObject(kit::Object(R"({"endpoint":"exit.test:443"})"), "wgtcpConfig");
    if (c.wgtcpAllowed) f.store().setObject(*c.wgtcpAllowed, "wgtcpAllowed");
    if (c.wgtcpReply) fakewgtcp::state().replies["wgtcp_start"] = *c.wgtcpReply;
    if (c.coreReply) fakecore::state().replies["ss_start"] = *c.coreReply;
    // Replaces the reply set just above. A core that returns nothing must end the start with an
    // error whose message is empty, not count as a success.
    if (c.coreReply && c.coreReply->empty()) fakecore::state().replies["ss_start"] = std::nullopt;

    auto provider = f.makeProvider();
    const auto result = f.start(provider);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(f.events.has("wgtcp-start"), c.wgtcpTried);
    EXPECT_EQ(f.events.has("core-start"), c.coreTried);
    // A failed service is stopped before anything else happens.
    if (c.wgtcpTried && c.wgtcpReply && *c.wgtcpReply != "ok") {
      EXPECT_TRUE(f.events.has("wgtcp-stop"));
    }
    EXPECT_TRUE(inOrder(f.logLines(), c.lines)) << ::testing::PrintToString(f.logLines());
    // A missing key reads as an empty text here, so rows that expect no transport pass when
    // nothing was stored.
    EXPECT_EQ(f.store().stringForKey("activeTransport").value_or(""), c.transport);
    if (c.error) {
      EXPECT_TRUE(f.host->settings().empty()) << "a failed transport applies no network settings";
    } else {
      EXPECT_EQ(provider->activeTransport(), c.transport);
      EXPECT_TRUE(f.logged("[Tun2Socks] Started successfully"));
    }
    f.stop(provider);
    // Counted after the stop, so this also shows that a stop does not complete a finished start a
    // second time.
    EXPECT_EQ(f.completions.load(), 1);
  }
}

// The calls are compared as one list because their order matters: the client id, region, config
// and the other settings must be in the core before ss_start runs.
TEST(Provider, CoreGetsItsSettingsInOrder) {
  ProviderFixture f;
  f.store().setObject(kit::Object("0123456789abcdef0123456789abcdef"), "cid");
  f.store().setObject(kit::Object("de"), "entitledRegion");
  const std::string config = R"({"transport":{"sarnsocket":{"entries":[{"host":"exit.test"}]}},"name":"Zürich"})";
  f.store().setObject(kit::Object(config), "config");
  auto provider = f.makeProvider();
  ASSERT_TRUE(f.start(provider).completed);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"ss_set_client_id", {"0123456789abcdef0123456789abcdef"}},
      {"ss_set_region", {"de"}},
      {"ss_set_cdn_allowed", {"1"}},
      {"ss_load_config", {config}},
      {"ss_set_app", {"orvalis"}},
      {"ss_start", {"1085"}},
  };
  // A copy cut to the six expected calls, so that later calls do not matter. The min keeps resize
  // from padding a list that is too short with empty entries.
  auto calls = fakecore::state().calls;
  calls.resize(std::min(calls.size(), want.size()));
  EXPECT_EQ(calls, want);
  // Characters, not bytes: "ü" is one.
  EXPECT_TRUE(f.logged("config loaded (" + std::to_string(config.size() - 1) + " chars)"));
  // The guardian's session is reset before its state is loaded, and both happen before the core
  // starts.
  EXPECT_TRUE(inOrder(f.events.all(), {"resetGuardianSession@tunnel.guardian", "loadGuardianState", "core-start"}));
  f.stop(provider);
}

// The client id and region are passed on even when nothing is stored, as empty texts.
// ss_load_config is different: without a stored config it is not called.
TEST(Provider, WithoutStoredValuesTheCoreGetsEmptyTexts) {
  ProviderFixture f;
  fakecore::state().replies["ss_start"] = "err:no config loaded \u2014 call loadConfig() first";
  auto provider = f.makeProvider();
  const auto result = f.start(provider);
  ASSERT_TRUE(result.completed);
  // Only the err: prefix is taken off; the rest, with its non-ASCII dash, must arrive unchanged.
  EXPECT_EQ(result.error, (VpnError{"tunnel.sarnsocket", -1, "no config loaded \u2014 call loadConfig() first"}));
  EXPECT_TRUE(inOrder(f.logLines(), {"no config in the app group; using built-in endpoints",
                                     "SarnSocket FAILED: no config loaded \u2014 call loadConfig() first"}));
  const auto& calls = fakecore::state().calls;
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::vector<std::string>>{"ss_set_client_id", {""}}));
  EXPECT_EQ(calls[1], (std::pair<std::string, std::vector<std::string>>{"ss_set_region", {""}}));
  for (const auto& call : calls) EXPECT_NE(call.first, "ss_load_config");
  f.stop(provider);
}

// The stored cursor is put into the config as ctl_cursor only if both parse as JSON objects. In
// the other cases the config comes back exactly as given, even when it is not JSON at all, like
// garbage.
TEST(Provider, ControlCursorInjection) {
  const std::string config = R"({"api":{"base":"https://api.test"}})";
  // In the second case the stored cursor replaces the value "old". Its keys go in as since,
  // broadcast_seq and come out as broadcast_seq, since, because the JSON library sorts object
  // keys, and the expected texts rely on that.
  const struct {
    std::optional<std::string> cursor;
    std::string config;
    std::string want;
  } cases[] = {
      {"{}", config, R"({"api":{"base":"https://api.test"},"ctl_cursor":{}})"},
      {R"({"since":5,"broadcast_seq":2})", R"({"ctl_cursor":"old","x":1})", R"({"ctl_cursor":{"broadcast_seq":2,"since":5},"x":1})"},
      {"[1]", config, config},
      {"5", config, config},
      {"not json", config, config},
      {std::nullopt, config, config},
      {"{}", "[1,2]", "[1,2]"},
      {"{}", "garbage", "garbage"},
  };
  ProviderFixture f;
  // One provider serves all the cases, so the cursor has to be read from the store on each call
  // and not once at creation.
  auto provider = f.makeProvider();
  for (const auto& c : cases) {
    if (c.cursor) f.store().setObject(kit::Object(*c.cursor), "ctlCursor");
    else f.store().removeObjectForKey("ctlCursor");
    EXPECT_EQ(provider->injectControlCursor(c.config), c.want) << c.cursor.value_or("<none>") << " / " << c.config;
  }
  f.directory->makeUnusable("gone");
  // The last case left {} in the store, and the first case shows that this would change the very
  // same config. With the group gone, the text must come back as it was.
  EXPECT_EQ(provider->injectControlCursor(config), config);
}

// The start ends with an error before the guardian or the core is touched. The messages are looked
// up in the system log because the log file depends on the same shared directory.
TEST(Provider, UnavailableGroupRefusesAndTheStopStillRuns) {
  ProviderFixture f;
  f.directory->makeUnusable("not in this test");
  auto provider = f.makeProvider();
  const auto result = f.start(provider);
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.error,
            (VpnError{"NEVPNErrorDomain", 3, "App Group group.test.orvalis is not available to the tunnel"}));
  EXPECT_TRUE(f.systemLog.has("[Tunnel] FATAL: app group group.test.orvalis unavailable \u2014 refusing to start"));
  EXPECT_FALSE(f.events.has("core-start"));
  EXPECT_FALSE(f.events.has("resetGuardianSession@tunnel.guardian"));
  // The stop goes through its steps, the engine stops included, although the core was never
  // started.
  f.stop(provider);
  EXPECT_TRUE(inOrder(f.events.all(), {"cancelTimers", "heartbeat@tunnel.stats", "finishGuardian@tunnel.guardian",
                                       "wgtcp-stop", "core-stop"}));
  EXPECT_TRUE(f.systemLog.has("[Tunnel] stopTunnel(reason: 1)"));
}

// ---- network settings and the bridge ------------------------------------------------------------

TEST(Provider, NetworkSettingsByRouteMode) {
  // Only the exact text apps selects the per-app mode. Apps with a capital letter, all and a
  // missing value give the default routes.
  const struct {
    std::optional<std::string> mode;
    bool perApp;
  } cases[] = {{"apps", true}, {"all", false}, {"Apps", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<absent>"));
    ProviderFixture f;
    if (c.mode) f.store().setObject(kit::Object(*c.mode), kit::SharedKeys::routeMode.name);
    auto provider = f.makeProvider();
    ASSERT_EQ(f.start(provider).error, std::nullopt);
    const auto settings = f.host->settings();
    ASSERT_EQ(settings.size(), 1u);
    platform::PacketTunnelNetworkSettings want;
    want.tunnelRemoteAddress = "198.18.0.2";
    want.ipv4Settings = platform::IPv4Settings{{"198.18.0.1"}, {"255.254.0.0"}, std::vector<platform::IPv4Route>{}};
    want.ipv6Settings = platform::IPv6Settings{{"fd3e:91c7:0b5a::1"}, {64}, std::vector<platform::IPv6Route>{}};
    // The per-app mode goes without the two default routes and the DNS settings; the other modes
    // need all three.
    if (!c.perApp) {
      want.ipv4Settings->includedRoutes->push_back(platform::IPv4Route::defaultRoute());
      want.ipv6Settings->includedRoutes->push_back(platform::IPv6Route::defaultRoute());
      want.dnsSettings = platform::DNSSettings{{"198.18.0.2"}};
    }
    want.mtu = 1500;
    EXPECT_EQ(settings[0], want);
    f.stop(provider);
  }
}

TEST(Provider, BridgeRunsOnTheTunnelInterfaceWithTheTransportsPort) {
  const struct {
    const char* name;
    bool wgtcp;
    std::uint16_t coreBound;
    std::uint16_t port;
  } cases[] = {{"core on its preferred port", false, 1085, 1085},
               {"core moved to another port", false, 41085, 41085},
               {"WireGuard over TCP", true, 0, 1085}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderFixture f;
    // The port the fake core says it has bound. If it differs from the preferred 1085, the store
    // and the bridge must both follow: 41085 has to show up in each. With WireGuard over TCP the 0
    // plays no part and the port stays 1085.
    fakecore::state().port = c.coreBound;
    if (c.wgtcp) f.wgtcpProfile = "{}";
    auto provider = f.makeProvider();
    ASSERT_EQ(f.start(provider).error, std::nullopt);
    EXPECT_EQ(f.store().integerForKey(kit::SharedKeys::socksPort.name), c.port);
    // The fixed test time in seconds since 1970, the same instant as the stamp in the log tests.
    EXPECT_DOUBLE_EQ(f.store().doubleForKey(kit::SharedKeys::tunnelHeartbeat.name), 1797277011.0);
    ASSERT_TRUE(f.events.waitFor("bridge-running"));
    ASSERT_EQ(f.fakeBridge.configs().size(), 1u);
    // The line breaks on both sides make this match a whole line, so a longer number that merely
    // begins with 1085 does not pass.
    EXPECT_NE(f.fakeBridge.configs()[0].find("\n  port: " + std::to_string(c.port) + "\n"), std::string::npos);
    EXPECT_EQ(f.fakeBridge.fds(), std::vector<int>{7});
    EXPECT_TRUE(inOrder(f.logLines(), {"TUN interface configured", "[Tun2Socks] Found TUN fd: 7",
                                       "[Tun2Socks] Config: TUN=198.18.0.1, DNS=198.18.0.2, mapdns=ON, MTU=1500",
                                       "[Tun2Socks] Started successfully"}));
    EXPECT_TRUE(f.events.waitFor("startPeriodicWork"));
    f.stop(provider);
  }
}

// In each case the transport comes up and a later step fails: the settings, the descriptor search
// or the bridge. The start must complete with that step's own error and without periodic work.
TEST(Provider, StartFailuresAfterTheTransport) {
  const VpnError settingsError{"NETunnelProviderErrorDomain", 3, "cannot create the tunnel interface utun%d: denied"};
  const struct {
    const char* name;
    std::function<void(ProviderFixture&)> arrange;
    VpnError error;
    std::string line;
  } cases[] = {
      {"settings refused", [&](ProviderFixture& f) { f.host->failSettings(settingsError); }, settingsError,
       "setTunnelNetworkSettings error: cannot create the tunnel interface utun%d: denied"},
      {"no tunnel interface", [](ProviderFixture& f) { f.host->setInterface(7, "tap0"); },
       VpnError{"tunnel.sarnsocket", -2, "TUN fd not found"}, "ERROR: Could not find TUN file descriptor"},
      {"bridge already running",
       [](ProviderFixture& f) {
         // Starts the wrapper ahead of the provider, on another descriptor, so that the provider's
         // own start of it is refused. The wait makes sure this first run is under way before the
         // provider begins.
         f.wrapper.initialize("127.0.0.1:9", 1500, false, std::nullopt);
         f.wrapper.setTunnelFD(9);
         f.wrapper.start();
         f.events.waitFor("bridge-running");
       },
       VpnError{"Tun2SocksWrapper.TunnelError", 1, "Tunnel is already running"},
       "[Tun2Socks] Start FAILED: Tunnel is already running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderFixture f;
    c.arrange(f);
    auto provider = f.makeProvider();
    const auto result = f.start(provider);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(f.logged(c.line)) << ::testing::PrintToString(f.logLines());
    EXPECT_FALSE(f.logged("[Tun2Socks] Started successfully"));
    EXPECT_FALSE(f.events.has("startPeriodicWork"));
    f.stop(provider);
    // The failed start completed once, and the stop after it must not add a second completion.
    EXPECT_EQ(f.completions.load(), 1);
  }
}

// The search goes upwards from descriptor 0 and takes the first one whose interface name begins
// with utun.
TEST(Provider, DescriptorSearchTakesTheFirstUtunFromZero) {
  ProviderFixture f;
  auto provider = f.makeProvider();
  EXPECT_EQ(provider->findTunFD(), 7);
  // Once 7 is called tun7, which lacks the prefix, the search moves on to 1024. That is the last
  // number it looks at, since utun1 on 1025 is not found further down.
  f.host->setInterface(1024, "utun9");
  f.host->setInterface(7, "tun7");
  EXPECT_EQ(provider->findTunFD(), 1024);
  f.host->setInterface(1024, "eth0");
  f.host->setInterface(1025, "utun1");
  EXPECT_EQ(provider->findTunFD(), std::nullopt);
}

// ---- the stop ------------------------------------------------------------------------------------

TEST(Provider, StopRunsItsStepsInOrderAndKeepsTheRunsRecords) {
  ProviderFixture f;
  auto provider = f.makeProvider();
  ASSERT_EQ(f.start(provider).error, std::nullopt);
  ASSERT_TRUE(f.events.waitFor("bridge-running"));
  f.stop(provider, platform::StopReason::providerDisabled);
  // The bridge has to return before either engine is stopped, because it forwards to the SOCKS
  // port that the engine serves.
  EXPECT_TRUE(inOrder(f.events.all(), {"cancelTimers", "heartbeat@tunnel.stats", "finishGuardian@tunnel.guardian",
                                       "bridge-quit", "bridge-returned", "wgtcp-stop", "core-stop"}));
  EXPECT_TRUE(f.logged("stopTunnel(reason: 5)"));
  // Only the heartbeat is removed. The transport and the port of the finished run stay readable
  // after the stop.
  EXPECT_FALSE(f.store().objectForKey(kit::SharedKeys::tunnelHeartbeat.name));
  EXPECT_EQ(f.store().stringForKey("activeTransport"), "sarnsocket");
  EXPECT_EQ(f.store().integerForKey(kit::SharedKeys::socksPort.name), 1085);
  EXPECT_FALSE(f.wrapper.running());

  // The next start in the same process runs a bridge again.
  f.completions = 0;
  // The new provider uses the same wrapper, which refuses a start while a bridge is running, so
  // this also proves that the first run has really ended.
  auto next = f.makeProvider();
  EXPECT_EQ(f.start(next).error, std::nullopt);
  EXPECT_TRUE(f.fakeBridge.waitRuns(2));
  f.stop(next);
}

// A bridge that never returns: the stop gives up on it after its limit and still ends.
TEST(Provider, StopGivesUpOnABridgeThatNeverReturns) {
  ProviderFixture f;
  // The fake bridge carries on after it is told to quit, so the stop can only get past its wait
  // through the limit, 100 ms here.
  f.fakeBridge.ignoreQuit(true);
  auto provider = f.makeProvider();
  ASSERT_EQ(f.start(provider).error, std::nullopt);
  ASSERT_TRUE(f.events.waitFor("bridge-running"));
  f.stop(provider);
  EXPECT_TRUE(f.logged("[Tun2Socks] the bridge did not return within 100 ms"));
  // The wrapper still counts as running, yet both engines are stopped all the same.
  EXPECT_TRUE(f.wrapper.running());
  EXPECT_TRUE(inOrder(f.events.all(), {"bridge-quit", "wgtcp-stop", "core-stop"}));
  EXPECT_FALSE(f.events.has("bridge-returned"));
}

TEST(Provider, StopDuringTheEngineStartDropsTheLateSteps) {
  ProviderFixture f;
  f.engines.holdCore();
  auto provider = f.makeProvider();
  // The fixture's start waits for the completion, so it needs a thread of its own while this one
  // issues the stop.
  auto started = std::async(std::launch::async, [&] { return f.start(provider); });
  ASSERT_TRUE(f.events.waitFor("core-start"));
  // The stop runs at once; it ends the start with an error and stops the held engine.
  f.stop(provider);
  const auto result = started.get();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.error, (VpnError{"NEVPNErrorDomain", 3, "The tunnel was stopped before it was up"}));
  // The core's start returns ok after the stop: it is stopped again, nothing else runs.
  ASSERT_TRUE(f.threads.waitIdle(10s));
  // Runs what the late start may still have queued for the main thread. Without it the checks for
  // steps that must not happen could pass too early.
  f.drainMain();
  EXPECT_TRUE(f.logged("SarnSocket result: ok:http:10.200.1.2:80"));
  EXPECT_FALSE(f.logged("SarnSocket: connected via http:10.200.1.2:80"));
  EXPECT_TRUE(f.host->settings().empty());
  EXPECT_FALSE(f.events.has("bridge-running"));
  const auto events = f.events.all();
  // One stop comes from the stop itself and one from the start that returned ok too late; without
  // the second, that core would go on running after the tunnel's end.
  EXPECT_EQ(std::count(events.begin(), events.end(), "core-stop"), 2);
  EXPECT_EQ(f.completions.load(), 1);
}

TEST(Provider, StopWhileTheSettingsAreAppliedStartsNoBridge) {
  ProviderFixture f;
  f.host->holdSettings(true);
  auto provider = f.makeProvider();
  auto started = std::async(std::launch::async, [&] { return f.start(provider); });
  // Waits until one settings call is held, so that the stop falls between the request and its
  // answer.
  ASSERT_TRUE(f.host->waitFor([](std::size_t, std::size_t held, std::size_t) { return held == 1; }));
  f.stop(provider);
  // The answer now arrives after the stop and must be dropped: no log line, no bridge and no
  // second completion.
  ASSERT_TRUE(f.host->completeHeld());
  const auto result = started.get();
  EXPECT_EQ(result.error, (VpnError{"NEVPNErrorDomain", 3, "The tunnel was stopped before it was up"}));
  EXPECT_FALSE(f.logged("TUN interface configured"));
  EXPECT_FALSE(f.events.has("bridge-running"));
  EXPECT_EQ(f.completions.load(), 1);
}

// In the table, an err: reply makes an automatic choice fall back to the core. Here the reply
// arrives after a stop, and falling back would start an engine for a tunnel that has already
// ended.
TEST(Provider, StopDuringTheServiceStartNeitherFallsBackNorConnects) {
  ProviderFixture f;
  f.wgtcpProfile = "{}";
  fakewgtcp::state().replies["wgtcp_start"] = "err:cancelled";
  f.engines.holdWgtcp();
  auto provider = f.makeProvider();
  auto started = std::async(std::launch::async, [&] { return f.start(provider); });
  ASSERT_TRUE(f.events.waitFor("wgtcp-start"));
  f.stop(provider);
  EXPECT_TRUE(started.get().error.has_value());
  ASSERT_TRUE(f.threads.waitIdle(10s));
  f.drainMain();
  EXPECT_TRUE(f.logged("WGTCP result: err:cancelled"));
  EXPECT_FALSE(f.events.has("core-start"));
  EXPECT_FALSE(f.logged("WGTCP failed; falling through to SarnSocket"));
}

}  // namespace
}  // namespace sarn::tunnel
