/*
 * Drives the tunnel service through whole runs with a scripted provider and a fake network, and
 * checks the order of what happens. A test calls start() or stop(), waits for the matching event,
 * and then completes the provider's step by hand, which holds the service in a chosen state for as
 * long as needed. Provider calls, network calls, hooks and status changes share one event list, so
 * their order can be compared across threads.
 */
#include "TunnelExtension/tunnel_service.hpp"

#include "provider_fixture.hpp"
#include "service_fakes.hpp"

#include <gtest/gtest.h>

namespace sarn::tunnel {
namespace {

using namespace testing;
using platform::StopReason;
using platform::VpnError;

// Supplies the service's dependencies as recorders. Event names carry the provider's number and,
// for a stop, the reason: "stop#1(2)" is the first provider stopped for reason 2.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    TunnelService::Dependencies deps;
    deps.network = &network;
    deps.systemThreads = pool.get_executor();
    deps.clock = fixedNow;
    deps.beforeStart = [this] { events.add("beforeStart"); };
    deps.bridgeRunning = [this] { return bridgeStuck.load(); };
    // Records the exit status where a real handler would end the process, so the test can go on
    // and look at what happened before it.
    deps.fatal = [this](int status) { events.add("fatal(" + std::to_string(status) + ")"); };
    deps.makeProvider = [this](std::shared_ptr<platform::PacketTunnelHost> host) {
      std::lock_guard lock(providersMutex);
      providers.push_back(std::make_shared<FakeProvider>(events, std::move(host), static_cast<int>(providers.size()) + 1));
      return providers.back();
    };
    service = TunnelService::create(std::move(deps));
    // The status is stored before its event is added, so a test woken by "status 1" finds that
    // status in the list. The inner block frees the lock before the event is sent.
    service->observe([this](const TunnelStatus& info) {
      {
        std::lock_guard lock(statusMutex);
        statuses.push_back(info);
      }
      events.add("status " + std::to_string(static_cast<int>(info.status)));
    });
  }
  // Joining the pool first means no worker can still add to the list while it is walked without
  // the lock.
  ~ServiceTest() override {
    pool.join();
    for (auto& p : providers) p->forget();
  }

  FakeProvider& provider(std::size_t n) {
    std::lock_guard lock(providersMutex);
    return *providers.at(n - 1);
  }
  std::size_t providerCount() {
    std::lock_guard lock(providersMutex);
    return providers.size();
  }
  TunnelStatus lastStatus() {
    std::lock_guard lock(statusMutex);
    return statuses.empty() ? TunnelStatus{} : statuses.back();
  }

  Events events;
  FakeNetwork network{events};
  std::atomic<bool> bridgeStuck{false};
  // Four workers; the test that blocks the whole pool posts exactly four waiting tasks and has to
  // change with this number.
  asio::thread_pool pool{4};
  std::mutex providersMutex;
  std::vector<std::shared_ptr<FakeProvider>> providers;
  std::mutex statusMutex;
  std::vector<TunnelStatus> statuses;
  std::shared_ptr<TunnelService> service;
};

TEST_F(ServiceTest, StartConnectStopAndTeardown) {
  service->start({{"protocol", "auto"}}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#1"));
  EXPECT_EQ(provider(1).host().providerConfiguration(), (nlohmann::json{{"protocol", "auto"}}));
  provider(1).completeStart();
  ASSERT_TRUE(events.waitFor("status 3"));
  EXPECT_EQ(service->status(), (TunnelStatus{VpnStatus::connected, platform::Date::fromUnix(1797277011.0), std::nullopt}));
  service->stop(StopReason::userInitiated);
  ASSERT_TRUE(events.waitFor("stop#1(1)"));
  provider(1).completeStop();
  ASSERT_TRUE(events.waitFor("status 1"));
  // "teardown" comes before "status 1": observers hear that the tunnel is down only after the
  // network has been put back.
  EXPECT_TRUE(inOrder(events.all(), {"recover", "beforeStart", "start#1", "stop#1(1)", "teardown", "status 1"}));
  std::vector<int> seen;
  for (const auto& s : statuses) seen.push_back(static_cast<int>(s.status));
  // Connecting, connected, disconnecting, disconnected, each reported once.
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 5, 1}));
  EXPECT_EQ(lastStatus(), TunnelStatus{});
  EXPECT_FALSE(service->running());
}

// A start that fails runs the provider's stop, and the run ends with the start's error.
TEST_F(ServiceTest, FailedStartRunsTheStopAndKeepsItsError) {
  const VpnError error{"tunnel.sarnsocket", -1, "endpoint selection timed out"};
  service->start({}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#1"));
  provider(1).completeStart(error);
  // The service itself asks for this stop, with reason 2, where a user's stop gives 1.
  ASSERT_TRUE(events.waitFor("stop#1(2)"));
  // The run is not over until the provider completes its stop, even though the start has already
  // failed.
  EXPECT_EQ(service->status().status, VpnStatus::disconnecting);
  provider(1).completeStop();
  ASSERT_TRUE(events.waitFor("status 1"));
  EXPECT_TRUE(events.has("teardown"));
  EXPECT_EQ(service->status(), (TunnelStatus{VpnStatus::disconnected, std::nullopt, error}));
  // The next start keeps showing why the last run ended until this one ends.
  service->start({}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#2"));
  EXPECT_EQ(service->status().lastError, error);
  provider(2).completeStart();
  // Follows the completed start at once, without waiting for "status 3"; the stop must be honoured
  // either way.
  service->stop(StopReason::userInitiated);
  ASSERT_TRUE(events.waitFor("stop#2(1)"));
  provider(2).completeStop();
  // The first run already left one "status 1" in the list, so waitFor() would return at once; the
  // second one has to be counted.
  ASSERT_TRUE(events.waitCount("status 1", 2));
  EXPECT_EQ(service->status().lastError, std::nullopt);
}

TEST_F(ServiceTest, CancelWithErrorIsTheStopThenDisconnectedWithTheError) {
  const VpnError error{"tunnel.sarnsocket", -10, "VPN proxy stopped unexpectedly"};
  service->start({}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#1"));
  provider(1).completeStart();
  ASSERT_TRUE(events.waitFor("status 3"));
  provider(1).host().cancelTunnelWithError(error);
  provider(1).host().cancelTunnelWithError(error);  // a second request while it stops changes nothing
  ASSERT_TRUE(events.waitFor("stop#1(2)"));
  provider(1).completeStop();
  ASSERT_TRUE(events.waitFor("status 1"));
  // The error given to the first cancel outlives the stop and becomes the last error, as with a
  // failed start.
  EXPECT_EQ(service->status(), (TunnelStatus{VpnStatus::disconnected, std::nullopt, error}));
  const auto all = events.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "stop#1(2)"), 1);
}

TEST_F(ServiceTest, StartsWhileStartingOrUpChangeNothing) {
  service->start({}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#1"));
  // The first start has not completed here, so this covers the connecting state; the call after
  // "status 3" covers the connected one.
  service->start({}, std::nullopt);
  provider(1).completeStart();
  ASSERT_TRUE(events.waitFor("status 3"));
  service->start({}, std::nullopt);
  EXPECT_EQ(providerCount(), 1u);
}

TEST_F(ServiceTest, AStartWhileStoppingRunsAfterTheStop) {
  service->start({}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#1"));
  provider(1).completeStart();
  service->stop(StopReason::userInitiated);
  ASSERT_TRUE(events.waitFor("stop#1(1)"));
  service->start({{"protocol", "sarnsocket"}}, std::nullopt);
  // The new start is only remembered: no second provider exists until the first has completed its
  // stop.
  EXPECT_EQ(providerCount(), 1u);
  provider(1).completeStop();
  ASSERT_TRUE(events.waitFor("start#2"));
  // The configuration is that of the waiting start, not the one the first run had.
  EXPECT_EQ(provider(2).host().providerConfiguration(), (nlohmann::json{{"protocol", "sarnsocket"}}));
  EXPECT_EQ(service->status().status, VpnStatus::connecting);
}

// A stop during the start runs at once; the start's late completion changes nothing.
TEST_F(ServiceTest, StopDuringStart) {
  service->start({}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#1"));
  service->stop(StopReason::userInitiated);
  ASSERT_TRUE(events.waitFor("stop#1(1)"));
  // Arrives when the stop is already under way. Its error must not become the last error, which
  // the comparison with a default status below confirms.
  provider(1).completeStart(VpnError{"NEVPNErrorDomain", 3, "The tunnel was stopped before it was up"});
  provider(1).completeStop();
  ASSERT_TRUE(events.waitFor("status 1"));
  EXPECT_EQ(service->status(), TunnelStatus{});
  const auto all = events.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "stop#1(1)"), 1);
  EXPECT_FALSE(events.has("status 3"));
}

TEST_F(ServiceTest, NetworkSettingsGoThroughTheNetworkUntilTheRunEnds) {
  service->start({}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#1"));
  auto& host = provider(1).host();
  EXPECT_EQ(host.tunnelInterfaceName(9), "utun0");
  // The result comes through a callback that may run on another thread, so a promise carries it
  // and get() waits for it. An empty value means the settings were applied.
  std::promise<std::optional<VpnError>> first;
  host.setTunnelNetworkSettings({}, [&](std::optional<VpnError> e) { first.set_value(e); });
  EXPECT_EQ(first.get_future().get(), std::nullopt);
  network.failApply("cannot create the tunnel interface utun%d: Operation not permitted");
  std::promise<std::optional<VpnError>> second;
  host.setTunnelNetworkSettings({}, [&](std::optional<VpnError> e) { second.set_value(e); });
  // The network's message reaches the provider unchanged, "%d" included, wrapped in an error with
  // a fixed domain and code.
  EXPECT_EQ(second.get_future().get(), (VpnError{"NETunnelProviderErrorDomain", 3,
                                                 "cannot create the tunnel interface utun%d: Operation not permitted"}));
  service->stop(StopReason::userInitiated);
  ASSERT_TRUE(events.waitFor("stop#1(1)"));
  provider(1).completeStop();
  ASSERT_TRUE(events.waitFor("teardown"));
  // A provider that asks after its run ended gets an error and changes nothing.
  network.failApply("");
  // The network's failure was cleared just above, so an error now can come only from the run being
  // over.
  std::promise<std::optional<VpnError>> late;
  host.setTunnelNetworkSettings({}, [&](std::optional<VpnError> e) { late.set_value(e); });
  EXPECT_TRUE(late.get_future().get().has_value());
  const auto all = events.all();
  // The successful and the failed request both reached the network; the late one did not.
  EXPECT_EQ(std::count(all.begin(), all.end(), "apply"), 2);
}

TEST_F(ServiceTest, ABridgeThatNeverReturnedKeepsTheInterfaceAndEndsTheProcess) {
  // Set before the run, so that the service finds the bridge still running when the provider has
  // finished its stop.
  bridgeStuck = true;
  service->start({}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#1"));
  provider(1).completeStart();
  service->stop(StopReason::userInitiated);
  ASSERT_TRUE(events.waitFor("stop#1(1)"));
  provider(1).completeStop();
  ASSERT_TRUE(events.waitFor("fatal(3)"));
  // The interface is kept because the bridge may still be using it. The two events are separate
  // entries, so the next check shows that the ordinary teardown did not also run.
  EXPECT_TRUE(events.has("teardown-keep"));
  EXPECT_FALSE(events.has("teardown"));
}

TEST_F(ServiceTest, MessagesReachOnlyARunningProvider) {
  // With no run there is nobody to ask: the call returns false.
  EXPECT_FALSE(service->sendMessage("get-stats", [](std::optional<std::string>) {}));
  service->start({}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#1"));
  std::promise<std::optional<std::string>> reply;
  EXPECT_TRUE(service->sendMessage("get-stats", [&](std::optional<std::string> r) { reply.set_value(r); }));
  EXPECT_EQ(reply.get_future().get(), "reply to get-stats");
  // A null callback sends the message without asking for an answer.
  EXPECT_TRUE(service->sendMessage("guardian-get", nullptr));
  EXPECT_TRUE(events.waitFor("message#1:guardian-get"));
}

TEST_F(ServiceTest, AMessageTheProviderOnlyQueuesIsHandedOverWithoutAWorker) {
  service->start({}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#1"));
  // Every worker busy: only a message handed over on the caller's thread gets through.
  std::promise<void> release;
  // A shared future lets each of the tasks hold its own copy and wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 4; ++i) asio::post(pool, [released] { released.wait(); });
  std::optional<std::string> quick;
  EXPECT_TRUE(service->sendMessage("queued-get", [&](std::optional<std::string> r) { quick = std::move(r); }));
  // Read straight after the call with no waiting: the callback must have run on this thread before
  // sendMessage() returned.
  EXPECT_EQ(quick, "reply to queued-get");
  std::promise<std::optional<std::string>> slow;
  EXPECT_TRUE(service->sendMessage("get-stats", [&](std::optional<std::string> r) { slow.set_value(std::move(r)); }));
  auto later = slow.get_future();
  // The message was accepted but needs a worker, and none is free, so no reply can be there yet.
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Has to come before get(), which would otherwise wait for ever on workers that are still
  // blocked.
  release.set_value();
  EXPECT_EQ(later.get(), "reply to get-stats");
}

TEST_F(ServiceTest, ShutdownStopsAndReportsWhenIdle) {
  std::promise<void> idleAtOnce;
  // With nothing running there is no stop to wait for, yet the callback must still come. The wait
  // is bounded so that a lost callback fails the test instead of hanging it.
  service->shutdown(StopReason::providerDisabled, [&] { idleAtOnce.set_value(); });
  EXPECT_EQ(idleAtOnce.get_future().wait_for(10s), std::future_status::ready);

  service->start({}, std::nullopt);
  ASSERT_TRUE(events.waitFor("start#1"));
  provider(1).completeStart();
  std::promise<void> idle;
  service->shutdown(StopReason::providerDisabled, [&] { idle.set_value(); });
  // Reason 5 is providerDisabled, passed through from shutdown() to the provider.
  ASSERT_TRUE(events.waitFor("stop#1(5)"));
  provider(1).completeStop();
  EXPECT_EQ(idle.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(events.has("teardown"));
}

}  // namespace
}  // namespace sarn::tunnel
