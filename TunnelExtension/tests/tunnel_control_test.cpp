// The daemon's control-socket requests over the real server on a real Unix socket, with the
// service hosting a scripted provider.
#include "TunnelExtension/tunnel_control.hpp"

#include "service_fakes.hpp"
#include "support/daemon_runner.hpp"

#include <platform/testing/temp_dir.hpp>
#include <platform/tunnel_control/server.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace sarn::tunnel {
namespace {

using namespace testing;
using nlohmann::json;

// The bundle identifier this daemon answers for; a saved configuration with another one is refused
// at start.
constexpr const char* kBundle = "com.orvalis.tunnel.sysext";

// Joins a client connection to a scripted provider through the real layers: a request goes over
// the socket to the server on ioThread, then to TunnelControl and the service, which uses the
// pool. Status changes travel back through the publisher to subscribed connections. Tests act as
// client on one side and complete the provider's start and stop on the other.
class ControlTest : public ::testing::Test {
 protected:
  ControlTest() {
    TunnelService::Dependencies deps;
    deps.network = &network;
    deps.systemThreads = pool.get_executor();
    deps.clock = fixedNow;
    // Providers are numbered from 1 in order of creation: the list is empty for the first, so it
    // gets 0 + 1 and its events read "start#1". The lock is there because the tests read the list
    // from their own thread.
    deps.makeProvider = [this](std::shared_ptr<platform::PacketTunnelHost> host) {
      std::lock_guard lock(providersMutex);
      providers.push_back(std::make_shared<FakeProvider>(events, std::move(host), static_cast<int>(providers.size()) + 1));
      return providers.back();
    };
    service = TunnelService::create(std::move(deps));
    control = std::make_shared<TunnelControl>(service, std::make_shared<platform::TunnelPreferencesStore>(dir.path()),
                                              kBundle, pool.get_executor(),
                                              std::make_shared<const WgtcpProfileFile>(stateDir.path()));
    // The socket appears in `dir`, where connect() looks for it. Errors are thrown because
    // GoogleTest's ASSERT macros cannot be used in a constructor.
    auto listened = platform::TunnelControlServer::listen(io.get_executor(), control, {dir.path()});
    if (!listened) throw std::runtime_error(listened.failure().message);
    server = listened.value();
    // The server was given `control`, so a strong pointer to the server in control's publisher
    // could keep both alive for ever. Once the server is gone, status changes are dropped.
    control->setPublisher([weak = std::weak_ptr(server)](std::string identifier, platform::TunnelStatus status) {
      if (auto s = weak.lock()) s->publishStatus(std::move(identifier), std::move(status));
    });
    server->start();
    ioThread = std::thread([this] { io.run(); });
  }
  // The order matters. Closing the server and releasing the work guard let io.run() return,
  // without which the join would hang. After both joins no worker is left, so the providers are
  // visited without the lock.
  ~ControlTest() override {
    server->close();
    work.reset();
    ioThread.join();
    pool.join();
    for (auto& p : providers) p->forget();
  }

  ControlConnection connect() {
    auto c = ControlConnection::open(dir.path() / "tunnel.sock");
    if (!c) throw std::runtime_error("cannot connect");
    return std::move(*c);
  }
  // Saves a new configuration and returns the identifier given to it, which later requests use. A
  // reply without "ok" counts as a failure.
  std::string save(ControlConnection& c, const std::string& bundle, bool enabled) {
    const auto reply = c.request({{"op", "prefs-save"},
                                  {"configuration",
                                   {{"providerBundleIdentifier", bundle},
                                    {"serverAddress", "exit"},
                                    {"localizedDescription", "Orvalis"},
                                    {"providerConfiguration", {{"protocol", "auto"}}},
                                    {"enabled", enabled}}}});
    if (!reply || !reply->value("ok", false)) throw std::runtime_error("prefs-save: " + (reply ? reply->dump() : "none"));
    return (*reply)["configuration"]["identifier"].get<std::string>();
  }
  // Takes the number used in the event names, from 1. at() throws when that provider has not been
  // made, so tests wait for "start#n" first.
  FakeProvider& provider(std::size_t n) {
    std::lock_guard lock(providersMutex);
    return *providers.at(n - 1);
  }

  // Members are destroyed in reverse order, so the server, control and service go before the io
  // context, pool, network and events they were built on.
  platform::testing::TempDir dir{"sarn-control"};
  platform::testing::TempDir stateDir{"sarn-control-state"};
  Events events;
  FakeNetwork network{events};
  asio::thread_pool pool{4};
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending; the destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::mutex providersMutex;
  std::vector<std::shared_ptr<FakeProvider>> providers;
  std::shared_ptr<TunnelService> service;
  std::shared_ptr<TunnelControl> control;
  std::shared_ptr<platform::TunnelControlServer> server;
  std::thread ioThread;
};

TEST_F(ControlTest, AHandedOverProfileIsKeptForTheDaemonAloneAndNeverAnsweredBack) {
  auto c = connect();
  const nlohmann::json profile{{"private_key", "cHJpdmF0ZQ=="}, {"endpoint", "wg.test:443"}};
  const auto kept = stateDir.path() / "wgtcp-profile.json";
  auto reply = c.request({{"op", "wgtcp-profile"}, {"profile", profile}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (nlohmann::json{{"id", (*reply)["id"]}, {"ok", true}})) << "nothing of the profile comes back";
  // Reads the file back through a second WgtcpProfileFile. If nothing was stored, "null" parses to
  // a JSON null and the comparison fails instead of the parse throwing.
  EXPECT_EQ(nlohmann::json::parse(WgtcpProfileFile(stateDir.path()).load().value_or("null")), profile);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly read and write
  // for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A null profile is the request to delete the stored one.
  reply = c.request({{"op", "wgtcp-profile"}, {"profile", nullptr}});
  ASSERT_TRUE(reply && reply->value("ok", false)) << reply->dump();
  EXPECT_FALSE(std::filesystem::exists(kept));

  // A state directory that is gone: the hand-over fails and says so.
  std::filesystem::remove_all(stateDir.path());
  reply = c.request({{"op", "wgtcp-profile"}, {"profile", profile}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value("error", std::string()), "failed") << reply->dump();
}

TEST_F(ControlTest, SavedConfigurationsDecideTheStart) {
  auto c = connect();
  const std::string ours = save(c, kBundle, true);
  const std::string disabled = save(c, kBundle, false);
  // Enabled, so that the foreign bundle identifier is the one reason left to refuse it.
  const std::string other = save(c, "com.other.tunnel", true);
  const auto loaded = c.request({{"op", "prefs-load"}});
  ASSERT_TRUE(loaded && (*loaded)["ok"].get<bool>());
  ASSERT_EQ((*loaded)["configurations"].size(), 3u);
  EXPECT_EQ((*loaded)["configurations"][0]["identifier"], ours);

  // One row for each reason: an identifier nobody saved, a configuration saved as disabled, and
  // one that belongs to another bundle.
  const struct {
    std::string identifier;
    std::string error;
  } refusals[] = {{"NOPE", "no-configuration"}, {disabled, "disabled"}, {other, "not-this-tunnel"}};
  for (const auto& r : refusals) {
    const auto reply = c.request({{"op", "start"}, {"identifier", r.identifier}, {"options", nullptr}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("error", std::string()), r.error) << reply->dump();
  }
  // The refusals come before any provider is started, not from a run that fails afterwards.
  EXPECT_FALSE(events.has("start#1"));
  EXPECT_FALSE(service->running());
}

TEST_F(ControlTest, StatusFollowsTheRunAndIsPushedToSubscribers) {
  auto c = connect();
  const std::string id = save(c, kBundle, true);
  // Same content as the first but with its own identifier, to show that status is kept per
  // configuration and not per daemon.
  const std::string idle = save(c, kBundle, true);
  // A second connection keeps pushed frames apart from the replies on `c`. It subscribes before
  // the start so that the run's first steps can reach it.
  auto watcher = connect();
  const auto subscribed = watcher.request({{"op", "subscribe"}});
  ASSERT_TRUE(subscribed && subscribed->value("ok", false)) << subscribed->dump();

  const auto started = c.request({{"op", "start"}, {"identifier", id}, {"options", {{"from", "test"}}}});
  ASSERT_TRUE(started && started->value("ok", false)) << started->dump();
  ASSERT_TRUE(events.waitFor("start#1"));
  // The provider sees the saved configuration; the start request's own options do not appear in
  // it.
  EXPECT_EQ(provider(1).host().providerConfiguration(), (json{{"protocol", "auto"}}));
  // A second start while it starts changes nothing.
  ASSERT_TRUE(c.request({{"op", "start"}, {"identifier", idle}, {"options", nullptr}}));
  provider(1).completeStart();

  const auto statusOf = [&](const std::string& identifier) {
    const auto reply = c.request({{"op", "status"}, {"identifier", identifier}});
    return reply ? *reply : json();
  };
  // Polled, because the status changes some time after completeStart() returns. The numbers are 2
  // connecting, 3 connected, 5 disconnecting and 1 disconnected.
  ASSERT_TRUE(sarn::testing::eventually([&] { return statusOf(id).value("status", 0) == 3; }));
  EXPECT_DOUBLE_EQ(statusOf(id)["connectedDate"].get<double>(), 1797277011.0);
  EXPECT_EQ(statusOf(idle).value("status", -1), 1);
  // An unknown identifier answers 0, so the fallback is -1 to tell a real 0 from a missing field.
  EXPECT_EQ(statusOf("NOPE").value("status", -1), 0);

  const auto stop = c.request({{"op", "stop"}, {"identifier", id}});
  ASSERT_TRUE(stop && stop->value("ok", false));
  // The number in brackets is the stop reason: a client's "stop" arrives as 1, user initiated.
  ASSERT_TRUE(events.waitFor("stop#1(1)"));
  provider(1).completeStop();
  ASSERT_TRUE(sarn::testing::eventually([&] { return statusOf(id).value("status", 0) == 1; }));

  // The subscriber saw the run's steps in order, up to its end (a slow reader may miss one that
  // was replaced before it read it).
  std::vector<int> pushed;
  // Frames for other identifiers are passed over. The loop ends at the run's final status 1, or
  // when no frame comes for ten seconds.
  while (auto frame = watcher.next(std::chrono::seconds(10))) {
    if (frame->value("event", std::string()) == "status" && (*frame)["identifier"] == id) pushed.push_back((*frame)["status"]);
    if (!pushed.empty() && pushed.back() == 1) break;
  }
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.back(), 1);
  // The status numbers do not rise in the order of a run, so each is ranked first: 2, 3, 5, 1
  // become 0, 1, 2, 3. A gap such as 2, 5, 1 still passes, while 3 followed by 2 fails.
  EXPECT_TRUE(std::is_sorted(pushed.begin(), pushed.end(), [](int a, int b) {
    const auto rank = [](int s) { return s == 2 ? 0 : s == 3 ? 1 : s == 5 ? 2 : 3; };
    return rank(a) < rank(b);
  })) << ::testing::PrintToString(pushed);
}

TEST_F(ControlTest, MessagesReachTheRunningProvider) {
  auto c = connect();
  const std::string id = save(c, kBundle, true);
  // The payload travels as base64, since a JSON string cannot carry arbitrary bytes.
  const auto send = [&](const std::string& text, bool reply) {
    const std::string data = platform::tunnel_control::base64Encode(platform::Bytes(text.begin(), text.end()));
    const auto r = c.request({{"op", "message"}, {"identifier", id}, {"data", data}, {"reply", reply}});
    return r ? *r : json();
  };
  EXPECT_EQ(send("get-stats", true).value("error", std::string()), "not-running");
  ASSERT_TRUE(c.request({{"op", "start"}, {"identifier", id}, {"options", nullptr}}));
  // The start is never completed in this test: messages are already delivered while the provider
  // is starting.
  ASSERT_TRUE(events.waitFor("start#1"));

  const auto answered = send("get-stats", true);
  EXPECT_EQ(answered["data"], platform::tunnel_control::base64Encode(platform::Bytes{
                                  'r', 'e', 'p', 'l', 'y', ' ', 't', 'o', ' ', 'g', 'e', 't', '-', 's', 't', 'a', 't', 's'}));
  const auto unanswered = send("guardian-get", false);
  EXPECT_TRUE(unanswered.value("ok", false));
  // When no reply was asked for, "data" may be absent or null; the "drop" case below requires it
  // to be present and null.
  EXPECT_TRUE(!unanswered.contains("data") || unanswered["data"].is_null()) << unanswered.dump();
  EXPECT_TRUE(events.waitFor("message#1:guardian-get"));
  // A provider that lets the reply go without answering: no data, and the request still ends.
  const auto dropped = send("drop", true);
  EXPECT_TRUE(dropped.value("ok", false)) << dropped.dump();
  EXPECT_TRUE(dropped.contains("data") && dropped["data"].is_null()) << dropped.dump();
}

}  // namespace
}  // namespace sarn::tunnel
