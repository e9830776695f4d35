// The tunnel controller's start-up, connect, disconnect, region change, connect time-out and error
// state, on manual time.
#include "tunnel_fixture.hpp"

#include <platform/testing/files_holding.hpp>

namespace sarn::app::test {
namespace {

using Kind = VpnState::Kind;

// Exercises the tunnel controller from start-up to disconnect over a fake VPN service, a settings
// store and a clock moved by hand. A test scripts the service and settings, calls make() and
// started(), then acts on the controller. queue.drain() delivers pending answers, queue.advance()
// lets timers fall due, and runBackground() runs the held-back profile job. What the fake recorded
// as saves, starts, stops and profiles is then compared. Tests that loop over cases mostly put in
// a new fake before make(), so those records begin empty.
TEST_F(TunnelTest, ASecondStartDoesNothing) {
  auto& c = make();
  c.start();
  c.start();  // the delegate and the first window both call it
  queue.drain();
  EXPECT_EQ(vpn->observeCalls, 1);
  EXPECT_EQ(vpn->loads, 1);
  EXPECT_EQ(clientIdCalls, 1);
  EXPECT_EQ(configRefreshes, 1);
  EXPECT_EQ(account->refreshes, 1);
  ASSERT_EQ(guardStore->asked.size(), 1u);
  EXPECT_EQ(guardStore->asked[0], wallNow);
  EXPECT_EQ(settings->stringForKey("cid"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(center.blockedToday(), 7) << "the blocked-today count from the refusal log";
  EXPECT_TRUE(c.adopted());
  EXPECT_EQ(kind(), Kind::disconnected);
}

TEST_F(TunnelTest, WithoutAStoreStartUpMakesNoClientId) {
  storeAvailable = false;
  make();
  started();
  EXPECT_EQ(clientIdCalls, 0);
  EXPECT_EQ(vpn->loads, 1) << "the rest of the start-up goes on";
}

TEST_F(TunnelTest, StartUpWithoutAConfigurationConnectsOnLaunchOnlyWhenAsked) {
  for (const bool onLaunch : {false, true}) {
    SCOPED_TRACE(onLaunch);
    vpn = std::make_shared<FakeVpnService>(queue);
    saveConfiguration("com.other.vpn");  // another provider's configuration is never taken
    // Written on both passes because the settings outlive the controller made in each.
    settings->setBool(onLaunch, "macConnectOnLaunch");
    auto& c = make();
    started();
    if (!onLaunch) {
      EXPECT_FALSE(c.manager());
      EXPECT_EQ(kind(), Kind::disconnected);
      EXPECT_TRUE(vpn->saves.empty());
      continue;
    }
    ASSERT_EQ(vpn->saves.size(), 1u);
    const TunnelConfiguration& saved = vpn->saves[0];
    EXPECT_EQ(saved.identifier, "") << "a new configuration";
    EXPECT_EQ(saved.providerBundleIdentifier, kPlainBundle);
    EXPECT_EQ(saved.serverAddress, kName);
    EXPECT_EQ(saved.localizedDescription, kName);
    EXPECT_TRUE(saved.enabled);
    EXPECT_EQ(saved.providerConfiguration, (nlohmann::json{{"transport", "auto"}, {"region", ""}, {"protocol", "auto"}}));
    ASSERT_EQ(vpn->starts.size(), 1u);
    // The new configuration had no identifier when it was saved. The reload and the start both use
    // the one it was given, so exactly one reload with the start's identifier is expected.
    EXPECT_EQ(vpn->reloads, std::vector<std::string>{vpn->starts[0]}) << "saved, reloaded, then started";
    EXPECT_EQ(c.manager()->identifier, vpn->starts[0]);
    EXPECT_EQ(kind(), Kind::connecting);
  }
}

TEST_F(TunnelTest, AnAdoptedConfigurationKeepsItsStatus) {
  const auto id = saveConfiguration();
  // Scripted before the controller exists, so the start-up load finds the tunnel already up.
  // Connecting on launch is switched on as well, and the empty list of starts shows that a running
  // tunnel overrules it.
  vpn->statuses[id] = {VpnStatus::connected, Date::fromUnix(1699999000)};
  settings->setBool(true, "macConnectOnLaunch");
  auto& c = make();
  started();
  EXPECT_EQ(c.manager()->identifier, id);
  EXPECT_EQ(kind(), Kind::connected);
  EXPECT_EQ(fields().connectedSince, Date::fromUnix(1699999000));
  EXPECT_TRUE(vpn->starts.empty()) << "no second connect";
  EXPECT_TRUE(vpn->saves.empty());
}

TEST_F(TunnelTest, AnExistingConfigurationIsReusedAndRewritten) {
  const auto id = saveConfiguration();
  // A disabled configuration with outdated contents. Connecting has to enable it and replace its
  // provider configuration whole while keeping the identifier, or a second configuration would be
  // saved beside it.
  vpn->saved[0].enabled = false;
  vpn->saved[0].providerConfiguration = {{"protocol", "wgtcp"}};
  make();
  started();
  controller->toggle();
  queue.drain();
  ASSERT_EQ(vpn->saves.size(), 1u);
  EXPECT_EQ(vpn->saves[0].identifier, id);
  EXPECT_TRUE(vpn->saves[0].enabled);
  EXPECT_EQ(vpn->saves[0].providerConfiguration, MacTunnelController::providerConfiguration());
  EXPECT_EQ(vpn->starts, std::vector<std::string>{id});
}

TEST_F(TunnelTest, ConnectHandsRegionAndTransportOverThroughTheStore) {
  // An absent choice and the exact word "auto" both become the empty region. The match is
  // case-sensitive, so "Auto" is passed on like any region name.
  const struct {
    std::optional<std::string> selected;
    std::string entitled;
  } regions[] = {{std::nullopt, ""}, {"auto", ""}, {"Auto", "Auto"}, {"de-fra", "de-fra"}};
  make();
  started();
  for (const auto& r : regions) {
    SCOPED_TRACE(r.selected.value_or("(absent)"));
    if (r.selected) settings->setObject(kit::Object(*r.selected), "selectedRegion");
    else settings->removeObjectForKey("selectedRegion");
    controller->connect();
    // Checked before the queue is drained, so connect() must write the region itself, ahead of the
    // queued steps that lead to the start.
    EXPECT_EQ(settings->stringForKey("entitledRegion"), r.entitled);
    queue.drain();
  }
}

TEST_F(TunnelTest, TheWireGuardProfileFollowsTheTransportOrder) {
  const std::string whole = R"({"private_key":"cHJpdmF0ZQ==","preshared_key":"cHNr","endpoint":"wg.test:443"})";
  // The transport is allowed when "wgtcp" stands anywhere in the order, spelled exactly so.
  // Without it the stored profile is removed at once; with it the profile comes from a background
  // job, and a job that finds none also ends in removal.
  const struct {
    std::vector<std::string> order;
    std::optional<std::string> profile;
    bool allowed;
    std::optional<std::string> configAfter;    // the shared settings' public form
    std::optional<nlohmann::json> handedOver;  // what the tunnel service got (none: removed)
  } cases[] = {
      {{"sarnsocket"}, whole, false, std::nullopt, std::nullopt},
      {{"wgtcp", "sarnsocket"}, whole, true, R"({"endpoint":"wg.test:443"})", nlohmann::json::parse(whole)},
      {{"sarnsocket", "wgtcp"}, std::nullopt, true, std::nullopt, std::nullopt},  // no profile: removed, after the start
      {{"WGTCP"}, whole, false, std::nullopt, std::nullopt},                      // exact element only
  };
  make();
  started();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.order.front());
    transportOrder = k.order;
    profile = k.profile;
    // A seeded value lets each row tell three outcomes apart: still "old" means untouched, absent
    // means removed, and anything else means rewritten.
    settings->setObject(kit::Object("old"), "wgtcpConfig");
    const auto startsBefore = vpn->starts.size();
    // One controller and one fake serve all rows, so the order is cleared and the starts are
    // counted relative to the row's beginning.
    vpn->handOverOrder.clear();
    controller->connect();
    EXPECT_EQ(settings->boolForKey("wgtcpAllowed"), k.allowed);
    if (!k.allowed) {
      EXPECT_FALSE(settings->stringForKey("wgtcpConfig")) << "removed before the tunnel starts";
    }
    queue.drain();
    EXPECT_EQ(vpn->starts.size(), startsBefore + 1) << "the start never waits for the profile";
    if (k.allowed) {
      EXPECT_EQ(settings->stringForKey("wgtcpConfig"), "old") << "the profile job has not run yet";
      EXPECT_EQ(background.size(), 1u);
      EXPECT_EQ(vpn->handOverOrder, std::vector<std::string>{"start"});
    } else {
      EXPECT_EQ(vpn->handOverOrder, (std::vector<std::string>{"profile", "start"})) << "the removal goes first";
    }
    // The job runs first, and the drain then delivers its result. Before this point an allowed row
    // has just its start recorded.
    runBackground();
    queue.drain();
    // The shared settings get the profile without private_key and preshared_key, so just the
    // endpoint is left of the full profile, while the tunnel service is handed the complete one.
    EXPECT_EQ(settings->stringForKey("wgtcpConfig"), k.configAfter);
    ASSERT_FALSE(vpn->wgtcpProfiles.empty());
    EXPECT_EQ(vpn->wgtcpProfiles.back(), k.handedOver);
    if (k.allowed) {
      EXPECT_EQ(vpn->handOverOrder.back(), "profile") << "handed over once the job ended";
    }
  }
}

TEST_F(TunnelTest, AProfileKnownBeforeTheStartReachesTheServiceFirstAndNeverTheSharedFiles) {
  const std::string key = "cHJpdmF0ZS1rZXktb2YtdGhlLWNsaWVudC0wMDAwMDA=";
  transportOrder = {"wgtcp"};
  profile = R"({"private_key":")" + key + R"(","endpoint":"wg.test:443","address":"10.66.0.2"})";
  make();
  started();
  controller->connect();
  // Running the job before any drain reverses the order seen in the previous test: the profile is
  // ready when the start comes, so it is handed over first and exactly once.
  runBackground();  // the profile job ends before the configuration is saved
  queue.drain();
  EXPECT_EQ(vpn->handOverOrder, (std::vector<std::string>{"profile", "start"}));
  ASSERT_EQ(vpn->wgtcpProfiles.size(), 1u);
  EXPECT_EQ(vpn->wgtcpProfiles[0], nlohmann::json::parse(*profile));
  // The text is compared exactly, so key order matters: address stands before endpoint although
  // the profile lists them the other way round.
  EXPECT_EQ(settings->stringForKey("wgtcpConfig"), R"({"address":"10.66.0.2","endpoint":"wg.test:443"})");
  // Looks through the files in the store's directory for the key's value and, below, for the
  // field's name, so a copy left in any file there fails the test.
  EXPECT_EQ(platform::testing::filesHolding(dir.path(), key), std::vector<std::string>{});
  EXPECT_EQ(platform::testing::filesHolding(dir.path(), "private_key"), std::vector<std::string>{});
}

TEST_F(TunnelTest, StartUpTakesALeftoverPrivateKeyOutOfTheSharedSettings) {
  // Nothing connects in this test, so the rewriting has to come from start-up alone.
  settings->setObject(kit::Object(R"({"private_key":"cHJpdmF0ZQ==","endpoint":"wg.test:443"})"), "wgtcpConfig");
  make();
  started();
  EXPECT_EQ(settings->stringForKey("wgtcpConfig"), R"({"endpoint":"wg.test:443"})");
}

TEST_F(TunnelTest, WithoutAStoreConnectStillStarts) {
  storeAvailable = false;
  transportOrder = {"wgtcp"};
  profile = "{}";
  make();
  started();
  controller->connect();
  queue.drain();
  runBackground();
  EXPECT_EQ(vpn->starts.size(), 1u);
  // The controller was given no store, but the test still holds the settings object and can
  // confirm that neither connect nor the profile job wrote to it.
  EXPECT_TRUE(settings->dictionaryRepresentation().empty());
}

TEST_F(TunnelTest, OnlyASysextBundleAsksForActivation) {
  // The last bundle differs from the activating kind in letter case, and it must start directly
  // like the plain one.
  for (const char* bundle : {kPlainBundle, kSysextBundle, "com.sarnvpn.tunnel.SYSEXT"}) {
    SCOPED_TRACE(bundle);
    // The activator is shared by the passes while the VPN service is new in each, so its requests
    // have to be cleared by hand.
    activator->requests.clear();
    vpn = std::make_shared<FakeVpnService>(queue);
    make(bundle);
    started();
    controller->connect();
    queue.drain();
    const bool sysext = std::string_view(bundle) == kSysextBundle;
    EXPECT_EQ(activator->requests.size(), sysext ? 1u : 0u);
    // The activator never answers in this test, so the start for the sysext bundle stays pending
    // and none is recorded.
    EXPECT_EQ(vpn->starts.size(), sysext ? 0u : 1u) << "with activation the start waits for its outcome";
  }
}

TEST_F(TunnelTest, ToggleStopsARunningTunnelAndConnectsOtherwise) {
  // Just connecting and connected count as running. While the tunnel is disconnecting, a toggle
  // already asks for a new start, and the error state does not stand in its way either.
  const struct {
    const char* name;
    VpnStatus status;  // what the tunnel reports before the toggle
    bool error;        // the controller in the error state instead
    bool stops;
  } cases[] = {
      {"connecting", VpnStatus::connecting, false, true},
      {"connected", VpnStatus::connected, false, true},
      {"disconnecting", VpnStatus::disconnecting, false, false},
      {"disconnected", VpnStatus::disconnected, false, false},
      {"error", VpnStatus::disconnected, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    vpn = std::make_shared<FakeVpnService>(queue);
    const auto id = saveConfiguration();
    vpn->statuses[id] = {k.status, Date::fromUnix(1700000000)};
    make();
    started();
    if (k.error) controller->fail("x");
    const auto before = controller->state();
    controller->toggle();
    if (k.stops) {
      // Checked without draining the queue, because the controller knows its configuration and
      // sends the stop within toggle() itself.
      EXPECT_EQ(vpn->stops, std::vector<std::string>{id});
      EXPECT_EQ(controller->state(), before) << "the state follows the tunnel's status";
      EXPECT_TRUE(vpn->starts.empty());
    } else {
      queue.drain();
      EXPECT_TRUE(vpn->stops.empty());
      EXPECT_EQ(vpn->starts, std::vector<std::string>{id});
    }
  }
}

TEST_F(TunnelTest, ToggleWithoutAConfigurationStopsTheFirstOfTheTunnel) {
  make();
  started();  // nothing to adopt
  // The three configurations are saved after start-up, so the controller has adopted none. The
  // other provider's comes first in the list and has to be passed over.
  const auto other = saveConfiguration("com.other.vpn");
  const auto first = saveConfiguration();
  const auto second = saveConfiguration();
  // Started from elsewhere: followed without being adopted.
  vpn->push(second, VpnStatus::connected);
  queue.drain();
  ASSERT_EQ(kind(), Kind::connected);
  EXPECT_FALSE(controller->manager());
  controller->toggle();
  queue.drain();
  // The stop goes to the first configuration with the tunnel's bundle in saved order, although the
  // connected status came from the second one.
  EXPECT_EQ(vpn->stops, std::vector<std::string>{first}) << other << " is another provider's";
  EXPECT_FALSE(controller->manager());
}

TEST_F(TunnelTest, ARegionChangeReconnectsOnlyWhenConnected) {
  make();
  started();
  // Disconnected, then connecting: the choice is only stored.
  controller->selectRegion("fr");
  EXPECT_EQ(settings->stringForKey("selectedRegion"), "fr");
  controller->toggle();
  queue.drain();
  ASSERT_EQ(kind(), Kind::connecting);
  controller->selectRegion("de");
  // Long enough to expose a delayed reconnect, yet short of the 30 second connect time-out, which
  // would add a stop of its own.
  queue.advance(10s);
  EXPECT_TRUE(vpn->stops.empty());
  EXPECT_EQ(vpn->starts.size(), 1u);
  EXPECT_EQ(controller->selectedRegion(), "de");

  const auto id = vpn->starts[0];
  vpn->push(id, VpnStatus::connected);
  queue.drain();
  controller->selectRegion("nl");
  EXPECT_EQ(vpn->stops, std::vector<std::string>{id});
  vpn->push(id, VpnStatus::disconnecting);
  vpn->push(id, VpnStatus::disconnected);
  // Steps to one millisecond before the reconnect is due and then across it, 1499 ms plus 1 ms,
  // which pins the delay at exactly 1.5 seconds after the region change.
  queue.advance(1499ms);
  EXPECT_EQ(vpn->starts.size(), 1u);
  EXPECT_EQ(kind(), Kind::disconnected);
  queue.advance(1ms);
  EXPECT_EQ(vpn->starts.size(), 2u) << "connect 1.5 s after the stop";
  EXPECT_EQ(settings->stringForKey("entitledRegion"), "nl");
}

TEST_F(TunnelTest, TheReconnectComesWhateverTheStateIsBy) {
  make();
  started();
  const auto id = connected();
  controller->selectRegion("nl");
  // The delayed connect does not look at the state it finds, so the error gives way to connecting
  // and the same configuration is started a second time.
  controller->fail("meanwhile");  // an error state by the time the reconnect runs
  queue.advance(1500ms);
  EXPECT_EQ(kind(), Kind::connecting);
  EXPECT_EQ(vpn->starts, (std::vector<std::string>{id, id}));
}

TEST_F(TunnelTest, TheConnectTimeOutStopsOnlyATunnelStillConnectingWithoutADate) {
  // The time-out fires when the tunnel is still on its way up at 30 seconds, including when no
  // status was ever reported. Having once connected is enough to prevent it, even if the tunnel is
  // reasserting by then.
  const struct {
    const char* name;
    std::vector<VpnStatus> after;  // statuses reported after the start
    bool times_out;
  } cases[] = {
      {"still connecting", {VpnStatus::connecting}, true},
      {"nothing reported", {}, true},
      {"connected", {VpnStatus::connected}, false},
      {"reasserting keeps its date", {VpnStatus::connected, VpnStatus::reasserting}, false},
      {"gone back to disconnected", {VpnStatus::disconnected}, false},
      {"disconnecting", {VpnStatus::disconnecting}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    vpn = std::make_shared<FakeVpnService>(queue);
    make();
    started();
    controller->toggle();
    queue.drain();
    ASSERT_EQ(vpn->starts.size(), 1u);
    const auto id = vpn->starts[0];
    // Each status is pushed with a date, connecting included. That row still times out, so a date
    // that comes with connecting does not count as a connection.
    for (auto s : k.after) vpn->push(id, s, Date::fromUnix(1700000000));
    // 29999 ms and then 1 ms more place the time-out at exactly 30 seconds after the start.
    queue.advance(29999ms);
    EXPECT_TRUE(vpn->stops.empty()) << "not before 30 s";
    queue.advance(1ms);
    if (k.times_out) {
      EXPECT_EQ(controller->state(), VpnState::error("Connection timeout"));
      EXPECT_EQ(fields().lastError, "Connection timeout");
      EXPECT_EQ(vpn->stops, std::vector<std::string>{id});
      // A further minute shows that no timer clears the error. Dismissing it changes the state,
      // but the last error's text is kept.
      queue.advance(60s);
      EXPECT_EQ(kind(), Kind::error) << "the failure stays until it is dismissed";
      controller->dismissError();
      EXPECT_EQ(kind(), Kind::disconnected);
      EXPECT_EQ(fields().lastError, "Connection timeout");
    } else {
      EXPECT_TRUE(vpn->stops.empty());
      EXPECT_NE(kind(), Kind::error);
    }
  }
}

TEST_F(TunnelTest, TheTimeOutCheckWantsTwentyNineSecondsElapsed) {
  // With a 28 second time-out the check runs but finds less than 29 seconds elapsed and leaves the
  // tunnel connecting. At 29 seconds the limit is met exactly, and that counts as timed out.
  for (const auto delay : {28s, 29s}) {
    SCOPED_TRACE(delay.count());
    vpn = std::make_shared<FakeVpnService>(queue);
    make(kPlainBundle, {.connectTimeout = delay});
    started();
    controller->toggle();
    queue.drain();
    queue.advance(delay);
    EXPECT_EQ(kind(), delay >= 29s ? Kind::error : Kind::connecting);
  }
}

TEST_F(TunnelTest, FailuresOnTheWayToTheStart) {
  const ControlFailure notRunning{"no-daemon", "The tunnel service is not running."};
  // A failed reload does not hold up the start. A refused start is still recorded by the fake,
  // which is why that row expects one start together with an error.
  const struct {
    const char* name;
    std::function<void(FakeVpnService&)> script;
    std::optional<std::string> error;  // none: the start goes ahead
    bool started;
  } cases[] = {
      {"loading fails", [&](FakeVpnService& v) { v.loadFailure = notRunning; }, notRunning.message, false},
      {"saving fails", [](FakeVpnService& v) { v.saveFailure = ControlFailure{"failed", "disk full"}; }, "disk full", false},
      {"reloading fails", [](FakeVpnService& v) { v.reloadFailure = ControlFailure{"failed", "gone"}; }, std::nullopt, true},
      {"the start is refused", [](FakeVpnService& v) { v.startFailure = ControlFailure{"disabled", "disabled"}; },
       "disabled", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    vpn = std::make_shared<FakeVpnService>(queue);
    make();
    started();
    // Scripted after start-up, so the first load succeeds and the failure meets the toggle's own
    // load, save, reload or start.
    k.script(*vpn);
    controller->toggle();
    queue.drain();
    EXPECT_EQ(vpn->starts.size(), k.started ? 1u : 0u);
    if (!k.error) {
      EXPECT_EQ(kind(), Kind::connecting);
      continue;
    }
    EXPECT_EQ(controller->state(), VpnState::error(*k.error));
    EXPECT_EQ(fields().lastError, k.error);
    // Twice the connect time-out, so a timer left armed by the failed attempt would show up as a
    // stop.
    queue.advance(60s);
    EXPECT_EQ(kind(), Kind::error) << "time alone never puts a failure away";
    EXPECT_TRUE(vpn->stops.empty()) << "a refused start arms no time-out";
    controller->dismissError();
    EXPECT_EQ(kind(), Kind::disconnected);
    EXPECT_EQ(fields().lastError, k.error) << "kept after the error state ends";
  }
}

TEST_F(TunnelTest, AFailureStaysUntilDismissedAndTheNewestOneIsShown) {
  make();
  started();
  controller->fail("first");
  // The second failure comes while the first is still shown and replaces it. The minute that
  // follows proves that neither is put away by a timer.
  queue.advance(3s);
  controller->fail("second");
  queue.advance(60s);
  EXPECT_EQ(controller->state(), VpnState::error("second"));
  EXPECT_EQ(fields().lastError, "second");
  controller->dismissError();
  EXPECT_EQ(kind(), Kind::disconnected);
  EXPECT_EQ(fields().lastError, "second");
  controller->dismissError();
  EXPECT_EQ(kind(), Kind::disconnected) << "nothing to dismiss";
}

TEST_F(TunnelTest, ClearErrorLeavesOtherStatesAndTheNextConnectClearsTheLastError) {
  make();
  started();
  controller->fail("oops");
  controller->connect();
  // Nothing has been drained yet, so connect() itself moves the state to connecting and clears the
  // last error before the service is asked.
  EXPECT_EQ(kind(), Kind::connecting);
  EXPECT_EQ(fields().lastError, std::nullopt);
  controller->dismissError();  // a late dismissal finds no error state
  EXPECT_EQ(kind(), Kind::connecting);
}

TEST_F(TunnelTest, AFailedStartUpLoadAdoptsNothingAndReportsNothing) {
  for (const bool onLaunch : {false, true}) {
    SCOPED_TRACE(onLaunch);
    vpn = std::make_shared<FakeVpnService>(queue);
    saveConfiguration();
    // The failure stays in place for later loads too. With connecting on launch the second load
    // meets it and sets the error, while the start-up load alone leaves the state disconnected.
    vpn->loadFailure = ControlFailure{"no-daemon", "The tunnel service is not running."};
    settings->setBool(onLaunch, "macConnectOnLaunch");
    auto& c = make();
    started();
    EXPECT_FALSE(c.manager());
    EXPECT_TRUE(c.adopted());
    // Connecting on launch runs, and its own load reports the failure.
    EXPECT_EQ(controller->state(),
              onLaunch ? VpnState::error("The tunnel service is not running.") : VpnState::disconnected());
  }
}

TEST_F(TunnelTest, ObservingFollowsTheTunnelWithoutStartingAnything) {
  const auto id = saveConfiguration();
  vpn->statuses[id] = {VpnStatus::connected, Date::fromUnix(1699999000)};
  // Switched on so that the empty list of starts at the end means something: observe() has to
  // ignore the setting that start() would act on.
  settings->setBool(true, "macConnectOnLaunch");
  auto& c = make();
  c.observe();
  queue.drain();
  EXPECT_EQ(kind(), Kind::connected);
  EXPECT_EQ(configRefreshes, 0);
  EXPECT_EQ(clientIdCalls, 0);
  EXPECT_EQ(account->refreshes, 0);
  // The stored status is reset along with the pushed one, so the fake gives the same answer
  // whether the controller listens or asks. With the tunnel now down, connecting on launch would
  // have its chance, and still nothing starts.
  vpn->statuses[id] = {};
  vpn->push(id, VpnStatus::disconnected);
  queue.drain();
  EXPECT_EQ(kind(), Kind::disconnected);
  EXPECT_TRUE(vpn->starts.empty()) << "never connects on launch";
}

}  // namespace
}  // namespace sarn::app::test
