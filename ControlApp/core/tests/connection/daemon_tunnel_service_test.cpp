// The VPN preferences and tunnel sessions over a real control socket, against the in-process fake
// daemon; and the controller on top of them.
#include <sarnvpn/connection/daemon_tunnel_service.hpp>
#include <sarnvpn/connection/mac_tunnel_controller.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/testing/fake_tunnel_daemon.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <unistd.h>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using platform::Date;
using platform::TunnelStatus;
using platform::testing::FakeTunnelDaemon;
using sarn::testing::eventually;
using testing::ManualMainQueue;

constexpr const char* kBundle = FakeTunnelDaemon::kBundle;

// The first field is the identifier. It is left empty so that the daemon treats the configuration
// as new and assigns one; saving with a known identifier replaces instead.
TunnelConfiguration configuration(std::string bundle = kBundle) {
  return TunnelConfiguration{"", std::move(bundle), "SarnVPN", "SarnVPN", MacTunnelController::providerConfiguration(), true};
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The service runs already (the child-process tests start one).
class AlreadyActive final : public TunnelActivator {
 public:
  explicit AlreadyActive(MainQueue& q) : queue_(q) {}
  void submit(ActivationDelegate::RequestId id, ActivationDelegate& d) override {
    // The answer is posted, not given inside submit(), so the caller has returned before its
    // delegate hears of it. The delegate is held by reference and must live until the queue has
    // run this job.
    queue_.post([id, &d] { d.requestDidFinish(id, ActivationDelegate::Result::completed); });
  }

 private:
  MainQueue& queue_;
};

// Member order matters: the daemon needs the run time's executor and the service needs the
// daemon's socket path, so each is declared after what it uses and destroyed before it.
class DaemonService : public ::testing::Test {
 protected:
  ManualMainQueue queue;  // outlives the run time, which posts to it
  rt::Runtime runtime{2, 1, "service-test"};
  std::optional<FakeTunnelDaemon> daemon{std::in_place, runtime.executor()};
  // The fake daemon runs in this process, so the expected owner of the socket is the test's own
  // user. The short reconnect interval keeps the restart test from waiting long for the service to
  // return.
  std::shared_ptr<DaemonTunnelService> service = DaemonTunnelService::create(
      queue, platform::TunnelControlClient::create(runtime.executor(), {.socketPath = daemon->socketPath(),
                                                                         .daemonUid = ::geteuid(),
                                                                         .reconnectInterval = 20ms}));
  // Filled by the observer that watch() installs; a test that does not call watch() leaves it
  // empty.
  std::vector<SessionStatusChange> changes;

  // Lets go of the service while the daemon, the run time and the queue still exist.
  void TearDown() override { service.reset(); }

  // Runs the main queue until `done` holds.
  bool until(const std::function<bool()>& done) {
    // Draining on each round lets callbacks posted to the main queue run on the test's own thread,
    // so the tests read their results without locks. The condition is checked after the drain and
    // sees what it just delivered.
    return eventually([&] {
      queue.drain();
      return done();
    });
  }
  // The answer of an asynchronous call.
  template <typename T>
  T await(const std::function<void(std::function<void(T)>)>& call) {
    // The extra optional separates "no answer yet" from an answer that is itself empty, which
    // matters when T is an optional, as for sendMessage(). Without an answer the test is marked
    // failed and a default T is returned, so T must be default constructible.
    std::optional<T> out;
    call([&](T v) { out.emplace(std::move(v)); });
    EXPECT_TRUE(until([&] { return out.has_value(); })) << "no answer";
    return out ? std::move(*out) : T{};
  }
  ControlResult<VpnPreferences::Configurations> loadAll() {
    return await<ControlResult<VpnPreferences::Configurations>>([&](auto done) { service->loadAll(std::move(done)); });
  }
  std::string saveViaDaemon(std::string bundle = kBundle) {
    // Goes straight to the daemon's handler, past the service under test, the way another
    // program's save would. It blocks until the handler's coroutine is done, so the identifier
    // exists on return.
    return runtime.block_on(daemon->handler().savePreferences(configuration(std::move(bundle)))).value().identifier;
  }
  void watch() {
    service->observe([this](const SessionStatusChange& c) { changes.push_back(c); });
  }
  // Searches the whole history, not the latest state, so a status that has since been overtaken
  // still counts.
  bool saw(const std::string& id, VpnStatus status) const {
    for (const auto& c : changes)
      if (c.identifier == id && c.status.status == status) return true;
    return false;
  }
};

TEST_F(DaemonService, PreferencesAreSavedReloadedAndListed) {
  auto saved = await<ControlResult<TunnelConfiguration>>([&](auto done) { service->save(configuration(), std::move(done)); });
  ASSERT_TRUE(saved) << saved.failure().message;
  EXPECT_FALSE(saved.value().identifier.empty()) << "the daemon gives a new configuration its identifier";
  // The copy keeps the identifier the daemon assigned and changes one field. The list below must
  // therefore hold one entry, with the new value.
  auto again = saved.value();
  again.enabled = false;
  ASSERT_TRUE((await<ControlResult<TunnelConfiguration>>([&](auto done) { service->save(again, std::move(done)); })));

  const auto list = loadAll();
  ASSERT_TRUE(list);
  ASSERT_EQ(list.value().size(), 1u) << "a known identifier replaces";
  EXPECT_FALSE(list.value()[0].enabled);
  const auto one = await<ControlResult<TunnelConfiguration>>([&](auto done) { service->load(again.identifier, std::move(done)); });
  ASSERT_TRUE(one);
  EXPECT_EQ(one.value(), list.value()[0]);
  // An unknown identifier is a failure with its own code, not an empty configuration.
  const auto missing = await<ControlResult<TunnelConfiguration>>([&](auto done) { service->load("nope", std::move(done)); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure().code, "no-configuration");
}

TEST_F(DaemonService, ALoadKnowsTheStatusesBeforeAnyPush) {
  const auto id = saveViaDaemon();
  daemon->handler().setStatus(id, TunnelStatus{VpnStatus::connected, Date::fromUnix(1700000000), std::nullopt});
  // status() answers at once from what the service already holds, and a default status stands for
  // "unknown".
  EXPECT_EQ(service->status(id), SessionStatus{}) << "nothing known yet";
  // No observer is installed in this test, so the date checked next must have arrived with the
  // load itself, before its answer was handed on.
  ASSERT_TRUE(loadAll());
  EXPECT_EQ(service->status(id), (SessionStatus{VpnStatus::connected, Date::fromUnix(1700000000)}));
}

TEST_F(DaemonService, PushesArriveInOrderWithTheirProvider) {
  watch();
  // Saved by another program: the provider is looked up before the first change is handed on.
  const auto mine = saveViaDaemon();
  const auto other = saveViaDaemon("com.other.vpn");
  daemon->handler().setStatus(mine, {VpnStatus::connecting, std::nullopt, std::nullopt});
  daemon->handler().setStatus(other, {VpnStatus::connecting, std::nullopt, std::nullopt});
  daemon->handler().setStatus(mine, {VpnStatus::connected, Date::fromUnix(1700000001), std::nullopt});
  // Waits for both tunnels, since the checks below need at least one change of each; it also
  // guarantees that the list read with back() is not empty.
  ASSERT_TRUE(until([&] { return saw(mine, VpnStatus::connected) && saw(other, VpnStatus::connecting); }));
  // A slow reader may get only the newest of quick changes, but never an older after a newer one.
  std::vector<VpnStatus> mineSeen;
  for (const auto& c : changes) {
    EXPECT_EQ(c.providerBundleIdentifier, c.identifier == mine ? kBundle : "com.other.vpn") << c.identifier;
    if (c.identifier == mine) mineSeen.push_back(c.status.status);
  }
  // This leans on the enumerators' order, in which connecting comes before connected. Repeats
  // pass, but a connecting handed on after a connected would break the sorting.
  EXPECT_TRUE(std::is_sorted(mineSeen.begin(), mineSeen.end()));
  EXPECT_EQ(mineSeen.back(), VpnStatus::connected);
  EXPECT_EQ(service->status(mine), (SessionStatus{VpnStatus::connected, Date::fromUnix(1700000001)}));
}

TEST_F(DaemonService, StartMessagesAndStop) {
  watch();
  // The hook echoes what it gets, except that "silent" yields an empty optional. That lets the
  // test tell a reply of zero bytes from no reply through the whole path.
  daemon->handler().setMessageHook([](std::string, Bytes data, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    if (std::string(data.begin(), data.end()) == "silent") co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(std::move(data));
  });
  const auto id = saveViaDaemon();
  const auto message = [&](std::string text) {
    return await<std::optional<Bytes>>([&](auto done) { service->sendMessage(id, bytes(text), std::move(done)); });
  };
  // The hook would echo this text, so the empty result shows that the message was not answered
  // while the tunnel was not started.
  EXPECT_EQ(message("before"), std::nullopt) << "no provider runs: no data";

  ASSERT_TRUE((await<ControlResult<void>>([&](auto done) { service->start(id, std::move(done)); })));
  ASSERT_TRUE(until([&] { return saw(id, VpnStatus::connected); }));
  EXPECT_EQ(message("hello"), bytes("hello"));
  EXPECT_EQ(message(""), Bytes()) << "empty data is data";
  EXPECT_EQ(message("silent"), std::nullopt) << "no data is not empty data";

  service->stop(id);
  // stop() takes no completion callback, so its effect can only be seen by waiting for the status.
  ASSERT_TRUE(until([&] { return service->status(id).status == VpnStatus::disconnected; }));

  const auto refused = await<ControlResult<void>>([&](auto done) { service->start("unknown", std::move(done)); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().code, "no-configuration");
}

TEST_F(DaemonService, TheProfileReachesTheDaemonWholeAndAnAbsentDaemonRefusesIt) {
  const nlohmann::json profile{{"private_key", "cHJpdmF0ZQ=="}, {"endpoint", "wg.test:443"}, {"mtu", 1380}};
  ASSERT_TRUE((await<ControlResult<void>>([&](auto done) { service->setWgtcpProfile(profile, std::move(done)); })));
  // Passing no profile is a message of its own, not a skipped call: the daemon must record it as a
  // second, empty entry after the first.
  ASSERT_TRUE((await<ControlResult<void>>([&](auto done) { service->setWgtcpProfile(std::nullopt, std::move(done)); })));
  EXPECT_EQ(daemon->handler().wgtcpProfiles(), (std::vector<std::optional<nlohmann::json>>{profile, std::nullopt}));

  daemon->stop();
  // With the daemon stopped the call must still answer, with a failure; otherwise await() would
  // run out of time.
  const auto refused = await<ControlResult<void>>([&](auto done) { service->setWgtcpProfile(profile, std::move(done)); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().message, "The tunnel service is not running.");
}

TEST_F(DaemonService, AnAbsentDaemonReadsAsNoTunnelAndARestartIsFollowed) {
  watch();
  const auto id = saveViaDaemon();
  ASSERT_TRUE((await<ControlResult<void>>([&](auto done) { service->start(id, std::move(done)); })));
  ASSERT_TRUE(until([&] { return saw(id, VpnStatus::connected); }));

  daemon->stop();
  ASSERT_TRUE(until([&] { return service->status(id) == SessionStatus{}; })) << "disconnected without a date";
  // The provider is still named although the daemon can no longer be asked, so the service must
  // remember it from before.
  EXPECT_EQ(changes.back(), (SessionStatusChange{id, kBundle, SessionStatus{}}));
  const auto list = loadAll();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.failure().message, "The tunnel service is not running.");
  EXPECT_EQ((await<std::optional<Bytes>>([&](auto done) { service->sendMessage(id, bytes("x"), std::move(done)); })),
            std::nullopt);

  // Back again, with the tunnel up: the watch reads the statuses anew.
  daemon->handler().setStatus(id, TunnelStatus{VpnStatus::connected, Date::fromUnix(1700000002), std::nullopt});
  daemon->restart();
  ASSERT_TRUE(until([&] { return service->status(id).status == VpnStatus::connected; }));
  // The date is one the service was not told before the stop, so it proves a fresh read and not a
  // remembered status.
  EXPECT_EQ(changes.back().status.connectedDate, Date::fromUnix(1700000002));
}

TEST_F(DaemonService, TheControllerConnectsCountsAndDisconnects) {
  // The handler copies its hook for every message: the count lives outside it.
  auto count = std::make_shared<std::atomic<int>>(0);
  daemon->handler().setMessageHook([count](std::string, Bytes data, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    const std::string text(data.begin(), data.end());
    if (text != "get-stats") co_return std::optional<Bytes>();
    // The n-th request reports n * 1024 bytes sent and n * 3072 received, so two neighbouring
    // samples differ by exactly 1 KB and 3 KB.
    const int n = ++*count;
    const std::string reply = "{\"tx\":" + std::to_string(n * 1024) + ",\"rx\":" + std::to_string(n * 3072) + "}";
    co_return std::optional<Bytes>(bytes(reply));
  });
  MacTunnelController::Services s;
  s.queue = &queue;
  // One object fills both roles, so the configuration the controller saves and the session it
  // starts go through the same daemon connection.
  s.preferences = service;
  s.session = service;
  s.tunnelBundleID = kBundle;
  s.extension = std::make_shared<TunnelExtension>(std::make_shared<AlreadyActive>(queue));
  s.displayName = "SarnVPN";
  MacTunnelController controller(std::move(s));
  controller.start();
  // The controller must have taken in the existing state before the first toggle, which is then a
  // request to connect. With no configuration stored, that toggle also has to save one.
  ASSERT_TRUE(until([&] { return controller.adopted(); }));
  controller.toggle();
  ASSERT_TRUE(until([&] { return controller.state().is(VpnState::Kind::connected); }));
  ASSERT_EQ(daemon->handler().configurations().size(), 1u);
  EXPECT_EQ(daemon->handler().configurations()[0].providerBundleIdentifier, kBundle);
  EXPECT_TRUE(controller.fields().connectedSince);

  // The first sample is the baseline, so the session starts at 0: replies of 1024, 2048 and 3072
  // give 0, 1024 and 2048. Received bytes go the same way, 9216 - 3072 = 6144.
  for (const std::uint64_t tx : {0, 1024, 2048}) {
    queue.advance(1s);
    // The clock is simulated but the reply crosses a real socket. Waiting for each sample before
    // the next second keeps them one second apart, which the rates of 1 and 3 KB/s depend on.
    ASSERT_TRUE(until([&] { return !controller.fields().upRate.empty() && controller.fields().sessionTx == tx; })) << tx;
  }
  EXPECT_EQ(controller.fields().upRate, "1 KB/s");
  EXPECT_EQ(controller.fields().downRate, "3 KB/s");
  EXPECT_EQ(controller.fields().sessionRx, 6144u);

  controller.toggle();
  ASSERT_TRUE(until([&] { return controller.state().is(VpnState::Kind::disconnected); }));
  EXPECT_EQ(controller.fields().upRate, "");
  // A timer left running would go on asking a stopped tunnel for its counters.
  EXPECT_FALSE(controller.statsTimerRunning());
}

}  // namespace
}  // namespace sarn::app
