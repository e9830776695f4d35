/*
 * Drives TunnelControlClient over Unix sockets and checks what callers get in good order, without
 * a daemon, after a lost connection and after a broken protocol. FakeTunnelDaemon answers on the
 * fixture's own runtime, while ScriptedDaemon plays one misbehaving connection on a thread of its
 * own. Single requests run through block_on; those that must be in flight together are spawned
 * with futures. Status deliveries arrive on other threads, so they are gathered under a mutex and
 * polled with eventually. Timeouts and reconnects run on a manual clock, which may be advanced
 * only once the client is seen sleeping on it.
 */
#include "support.hpp"

#include <platform/testing/fake_tunnel_daemon.hpp>
#include <platform/testing/temp_dir.hpp>
#include <platform/tunnel_control/client.hpp>

#include <runtime/runtime.hpp>
#include <runtime/watch.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace sarn::platform::tunnel_control {
namespace {

using namespace test;
using nlohmann::json;
using platform::testing::FakeTunnelDaemon;
using platform::testing::TempDir;


// The identifier is left empty, and tests take the real one from the value savePreferences
// returns. The default bundle is the one the fake daemon serves; with another, start is refused as
// "not-this-tunnel".
TunnelConfiguration configuration(bool enabled = true, std::string bundle = FakeTunnelDaemon::kBundle) {
  return TunnelConfiguration{"", std::move(bundle), "SarnVPN", "SarnVPN",
                             json{{"transport", "auto"}, {"region", ""}, {"protocol", "auto"}}, enabled};
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace
}  // namespace sarn::platform::tunnel_control

namespace sarn::platform {
// For sets of deliveries.
bool operator<(const IdentifiedStatus& x, const IdentifiedStatus& y) {
  // Statuses are ordered by the JSON that putStatus writes for them, which spares a comparison for
  // each field. Two deliveries count as the same when identifier and JSON agree, so a set swallows
  // duplicates; tests that care about repeats check size() as well.
  nlohmann::json jx, jy;
  tunnel_control::putStatus(jx, x.status);
  tunnel_control::putStatus(jy, y.status);
  return std::tie(x.identifier, jx) < std::tie(y.identifier, jy);
}
}  // namespace sarn::platform

namespace sarn::platform::tunnel_control {
namespace {

// Status deliveries, as a test reads them from another thread.
class Deliveries {
 public:
  TunnelControlClient::StatusHandler handler() {
    // The callback holds a bare pointer to this object, so the object has to outlive every client
    // that was given the handler.
    return [this](const IdentifiedStatus& s) {
      std::lock_guard lock(mutex_);
      seen_.push_back(s);
    };
  }
  // Returns a copy, so the caller can index it without the lock while new deliveries come in.
  std::vector<IdentifiedStatus> all() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Looks through the whole history: true means the status was delivered at some time, not that it
  // is the latest.
  bool has(const std::string& identifier, VpnStatus status) const {
    std::lock_guard lock(mutex_);
    for (const auto& s : seen_)
      if (s.identifier == identifier && s.status.status == status) return true;
    return false;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // The deliveries from `first` on, in no order.
  std::set<IdentifiedStatus> from(std::size_t first) const {
    std::lock_guard lock(mutex_);
    // `first` is capped at the current size, so asking from 4 when only 2 have arrived gives an
    // empty set instead of an iterator past the end.
    return std::set<IdentifiedStatus>(seen_.begin() + static_cast<std::ptrdiff_t>(std::min(first, seen_.size())), seen_.end());
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<IdentifiedStatus> seen_;
};

// Members are destroyed in reverse order: the clients' pointers first, then the runtime whose
// threads run the handlers, and last the deliveries those handlers write to. Keep that order when
// adding members.
class ControlClient : public ::testing::Test {
 protected:
  std::shared_ptr<TunnelControlClient> client(std::filesystem::path path, std::shared_ptr<rt::Clock> clock = nullptr) {
    // The test process plays the daemon as well, so the expected daemon uid is its own. Only tests
    // that step time by hand pass a clock.
    auto c = TunnelControlClient::create(runtime.executor(), {.socketPath = std::move(path), .daemonUid = ::geteuid(),
                                                              .clock = std::move(clock)});
    clients.push_back(c);
    return c;
  }
  void TearDown() override {
    // A test may have closed its client already, as the one for broken protocols does, so close()
    // has to bear a second call.
    for (auto& c : clients) c->close();
  }

  Deliveries seen;  // outlives the clients, which TearDown closes
  rt::Runtime runtime{2, 1, "ctl-client-test"};
  std::vector<std::shared_ptr<TunnelControlClient>> clients;
};

TEST_F(ControlClient, SpeaksEveryOperationWithTheDaemon) {
  FakeTunnelDaemon daemon(runtime.executor());
  auto c = client(daemon.socketPath());
  auto saved = runtime.block_on(c->savePreferences(configuration()));
  ASSERT_TRUE(saved) << saved.failure().message;
  const std::string id = saved.value().identifier;
  auto loaded = runtime.block_on(c->loadPreferences());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded.value(), std::vector<TunnelConfiguration>{saved.value()});

  EXPECT_EQ(runtime.block_on(c->status(id)).value(), TunnelStatus{});
  // An identifier the daemon does not know is answered with a status, invalid, and not with a
  // failure.
  EXPECT_EQ(runtime.block_on(c->status("unknown")).value().status, VpnStatus::invalid);
  ASSERT_TRUE(runtime.block_on(c->start(id, json{{"from", "test"}})));
  EXPECT_EQ(daemon.handler().starts().back().options, (json{{"from", "test"}}));
  auto up = runtime.block_on(c->status(id));
  EXPECT_EQ(up.value().status, VpnStatus::connected);
  EXPECT_TRUE(up.value().connectedDate);

  EXPECT_EQ(runtime.block_on(c->message(id, bytes("get-stats"))).value(), std::optional<Bytes>(bytes("get-stats")));
  // With false as the last argument no reply data comes back, so the value is nullopt; the next
  // line looks in the daemon to see that the message arrived all the same.
  EXPECT_EQ(runtime.block_on(c->message(id, bytes("fire"), false)).value(), std::nullopt);
  EXPECT_EQ(daemon.handler().messages().back().second, bytes("fire"));
  // Base64 turns 3 bytes into 4 characters, so these 819200 bytes would become 1092268 characters,
  // too many for one frame. The refusal must not cost the connection, which the later requests go
  // on using.
  auto tooLarge = runtime.block_on(c->message(id, Bytes(800 * 1024, 'x')));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.failure().code, "too-large");

  ASSERT_TRUE(runtime.block_on(c->stop(id)));
  EXPECT_EQ(runtime.block_on(c->status(id)).value().status, VpnStatus::disconnected);
  // A daemon that is there but has its tunnel stopped gives a failure, whereas a message with no
  // daemon at all succeeds with no data, as WithoutADaemonTheTunnelIsDisconnected shows.
  auto notRunning = runtime.block_on(c->message(id, bytes("get-stats")));
  ASSERT_FALSE(notRunning);
  EXPECT_EQ(notRunning.failure().code, "not-running");
  EXPECT_TRUE(c->connected());
}

TEST_F(ControlClient, StartRefusalsCarryTheDaemonsCodes) {
  FakeTunnelDaemon daemon(runtime.executor());
  auto c = client(daemon.socketPath());
  const auto off = runtime.block_on(c->savePreferences(configuration(false))).value().identifier;
  const auto other = runtime.block_on(c->savePreferences(configuration(true, "com.example.other"))).value().identifier;
  // One identifier for each ground of refusal: a configuration saved as disabled, one saved for
  // another bundle, and one never saved.
  const std::pair<std::string, std::string> cases[] = {{off, "disabled"}, {other, "not-this-tunnel"}, {"nope", "no-configuration"}};
  for (const auto& [identifier, code] : cases) {
    auto r = runtime.block_on(c->start(identifier));
    ASSERT_FALSE(r) << identifier;
    EXPECT_EQ(r.failure().code, code);
    EXPECT_FALSE(r.failure().message.empty());
  }
}

TEST_F(ControlClient, NoDataIsToldFromEmptyData) {
  FakeTunnelDaemon daemon(runtime.executor());
  auto c = client(daemon.socketPath());
  const auto id = runtime.block_on(c->savePreferences(configuration())).value().identifier;
  ASSERT_TRUE(runtime.block_on(c->start(id)));
  // The hook answers "none" with an absent value and anything else with a present value of zero
  // bytes. The client has to keep the two apart after the trip through JSON.
  daemon.handler().setMessageHook([](std::string, Bytes data, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    if (data == bytes("none")) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(Bytes{});
  });
  EXPECT_EQ(runtime.block_on(c->message(id, bytes("none"))).value(), std::nullopt);
  EXPECT_EQ(runtime.block_on(c->message(id, bytes("empty"))).value(), std::optional<Bytes>(Bytes{}));
}

TEST_F(ControlClient, ReplyDataArrivesByteForByteUpToTheFrameLimit) {
  FakeTunnelDaemon daemon(runtime.executor());
  auto c = client(daemon.socketPath());
  const auto id = runtime.block_on(c->savePreferences(configuration())).value().identifier;
  ASSERT_TRUE(runtime.block_on(c->start(id)));
  // Text that JSON would escape (quotes, backslashes, controls), UTF-8, bytes that are not UTF-8,
  // and every byte value; then replies at and just over the frame limit, whose payload is
  // {"data":"…","id":N,"ok":true} with a one-digit id: 28 bytes around the Base64 text.
  Bytes mixed = bytes("\"quoted\" \\ back\\slash \n\t\x01 caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92 \xC3\x28 \xFF\xFE");
  for (int i = 0; i < 256; ++i) mixed.push_back(static_cast<std::uint8_t>(i));
  // Whole Base64 groups only: the division drops a remainder, then each group of 4 characters
  // stands for 3 bytes. With a limit of 128 there would be 100 characters, 25 groups and so 75
  // bytes.
  const std::size_t fits = (kMaxFrameBytes - 28) / 4 * 3;
  Bytes atLimit(fits);
  // i * 7 alone repeats every 256 bytes; the shifted term adds one more every 512. Byte 0 is 0 but
  // byte 512 is 1, so blocks that were swapped or repeated on the way would show.
  for (std::size_t i = 0; i < fits; ++i) atLimit[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  Bytes overLimit = atLimit;
  // A single byte more opens a new group of 4 characters. In the example with a limit of 128, 76
  // bytes need 104 characters, and with the 28 around them that makes 132.
  overLimit.push_back(1);
  daemon.handler().setMessageHook([&](std::string, Bytes data, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    if (data == bytes("mixed")) co_return std::optional<Bytes>(mixed);
    if (data == bytes("at-limit")) co_return std::optional<Bytes>(atLimit);
    co_return std::optional<Bytes>(overLimit);
  });
  EXPECT_EQ(runtime.block_on(c->message(id, bytes("mixed"))).value(), std::optional<Bytes>(mixed));
  // The sum above holds for a one-digit id. A longer one would push this reply over the limit, so
  // requests added before this line can change the outcome.
  const auto big = runtime.block_on(c->message(id, bytes("at-limit")));
  ASSERT_TRUE(big) << big.failure().code;
  EXPECT_TRUE(big.value() == std::optional<Bytes>(atLimit)) << "the reply at the limit came back changed";
  const auto over = runtime.block_on(c->message(id, bytes("over")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.failure().code, "too-large");
  EXPECT_TRUE(c->connected()) << "a refused reply leaves the connection usable";
  EXPECT_EQ(runtime.block_on(c->message(id, bytes("mixed"))).value(), std::optional<Bytes>(mixed));

  // On the wire: exactly the compact serialization of the reply object, header included.
  RawPeer raw(daemon.socketPath());
  ASSERT_TRUE(raw.send(json{{"id", -9}, {"op", "message"}, {"identifier", id}, {"data", base64Encode(bytes("mixed"))}}));
  std::string frame;
  ASSERT_EQ(raw.read(frame), RawPeer::Read::frame);
  // nlohmann::json keeps object keys sorted, so the order they are written in here does not
  // matter: the text starts with "data", then "id", then "ok".
  EXPECT_EQ(frame, serialize(json{{"id", -9}, {"ok", true}, {"data", base64Encode(mixed)}}));
  ASSERT_TRUE(raw.send(json{{"id", 5}, {"op", "message"}, {"identifier", id}, {"data", base64Encode(bytes("at-limit"))}}));
  ASSERT_EQ(raw.read(frame), RawPeer::Read::frame);
  // Id 5 has one digit, so the 28 bytes and the Base64 text fill the limit exactly. This also
  // relies on the limit less 28 being a multiple of 4.
  EXPECT_EQ(frame.size(), kMaxFrameBytes);
}

TEST_F(ControlClient, RepliesAreMatchedByIdWhenTheyComeOutOfOrder) {
  FakeTunnelDaemon daemon(runtime.executor());
  auto c = client(daemon.socketPath());
  const auto id = runtime.block_on(c->savePreferences(configuration())).value().identifier;
  ASSERT_TRUE(runtime.block_on(c->start(id)));
  rt::WatchSender<bool> gate(false);
  std::atomic<int> held{0};
  daemon.handler().setMessageHook([&](std::string, Bytes data, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    // Subscribed before held goes up, so once the test sees 1 the receiver exists and the later
    // send cannot slip past it.
    auto rx = gate.subscribe();
    ++held;
    while (!rx.borrow_and_update()) co_await rx.changed();
    co_return std::optional<Bytes>(data);
  });
  auto slow = asio::co_spawn(runtime.executor(), c->message(id, bytes("slow")), asio::use_future);
  // Status may be asked only when the hook is known to be holding the message. Otherwise its
  // answer could come before the message had even arrived, and nothing would have been out of
  // order.
  ASSERT_TRUE(eventually([&] { return held == 1; }));
  EXPECT_EQ(runtime.block_on(c->status(id)).value().status, VpnStatus::connected);
  gate.send(true);
  EXPECT_EQ(slow.get().value(), std::optional<Bytes>(bytes("slow")));
}

TEST_F(ControlClient, WithoutADaemonTheTunnelIsDisconnected) {
  TempDir dir;
  // A stale socket file (nobody listens) and no file at all look the same.
  const auto stale = dir / "stale.sock";
  {
    // Bound but never listening, then closed: the socket file stays behind, and connecting to it
    // is refused.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto addr = unixAddress(stale);
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  for (const auto& path : {dir / "missing.sock", stale}) {
    auto c = client(path);
    EXPECT_EQ(runtime.block_on(c->status("A")).value(), TunnelStatus{}) << "status 1 without a date";
    EXPECT_EQ(runtime.block_on(c->message("A", bytes("get-stats"))).value(), std::nullopt) << "no data";
    EXPECT_TRUE(runtime.block_on(c->stop("A")));
    // Calls whose answer can be "the tunnel is down" (status, message, stop) succeed without a
    // daemon. Those that need the daemon to do or read something fail with this one code and text.
    const ControlFailure notRunning{"no-daemon", "The tunnel service is not running."};
    EXPECT_EQ(runtime.block_on(c->loadPreferences()).failure(), notRunning);
    EXPECT_EQ(runtime.block_on(c->savePreferences(configuration())).failure(), notRunning);
    EXPECT_EQ(runtime.block_on(c->start("A")).failure(), notRunning);
    EXPECT_FALSE(c->connected());
  }
}

TEST_F(ControlClient, TheWatchFollowsChangesAndADaemonRestart) {
  auto clock = std::make_shared<rt::ManualClock>();
  FakeTunnelDaemon daemon(runtime.executor());
  // Saved through the handler, before any client exists, so both configurations are already part
  // of the first picture.
  auto a = runtime.block_on(daemon.handler().savePreferences(configuration())).value().identifier;
  auto b = runtime.block_on(daemon.handler().savePreferences(configuration())).value().identifier;
  const TunnelStatus upSince0{VpnStatus::connected, Date::fromUnix(1700000000), std::nullopt};
  daemon.handler().setStatus(a, upSince0);

  auto c = client(daemon.socketPath(), clock);
  c->watch(seen.handler());
  ASSERT_TRUE(eventually([&] { return seen.size() == 2; })) << "the first picture";
  EXPECT_EQ(seen.from(0), (std::set<IdentifiedStatus>{{a, upSince0}, {b, TunnelStatus{}}}));

  const TunnelStatus reasserting{VpnStatus::reasserting, Date::fromUnix(1700000000), std::nullopt};
  daemon.handler().setStatus(a, reasserting);
  daemon.handler().setStatus(a, reasserting);  // no change
  daemon.handler().setStatus(b, {VpnStatus::connecting, std::nullopt, std::nullopt});
  // This is the last change made, so once it is seen the changes to the first tunnel have been
  // delivered too. The count is then 2 from the picture, 1 for reasserting and 1 for connecting.
  ASSERT_TRUE(eventually([&] { return seen.has(b, VpnStatus::connecting); }));
  EXPECT_EQ(seen.size(), 4u) << "a repeated status is delivered once";

  // The daemon goes: everything known is disconnected, without a date.
  daemon.stop();
  ASSERT_TRUE(eventually([&] { return seen.size() == 6; }));
  EXPECT_EQ(seen.from(4), (std::set<IdentifiedStatus>{{a, TunnelStatus{}}, {b, TunnelStatus{}}}));
  EXPECT_FALSE(c->connected());

  // It comes back; the watch tries again only when the reconnect interval has passed.
  const TunnelStatus upSince100{VpnStatus::connected, Date::fromUnix(1700000100), std::nullopt};
  daemon.handler().setStatus(a, upSince100);
  // The same status the client handed on when the daemon went, so reading it again brings no
  // delivery. Only the other tunnel differs, which makes 7 in all and not 8.
  daemon.handler().setStatus(b, TunnelStatus{});
  daemon.restart();
  // Time advanced before the client sleeps would not count towards its wait. The daemon is already
  // back by now, so the interval alone holds the client off: 1999 ms is too early, 2000 ms is
  // enough.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_FALSE(c->connected());
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return seen.size() == 7; })) << "the statuses are read again";
  EXPECT_EQ(seen.all()[6], (IdentifiedStatus{a, upSince100}));
  EXPECT_TRUE(c->connected());
}

// A daemon that reads `requests` requests, then acts out a script.
class ScriptedDaemon {
 public:
  // Gets the id of the status request among those read.
  using Script = std::function<void(RawPeer& conn, std::int64_t statusId)>;
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns. Just one connection is accepted, and the script runs only after all `requests` have
  // been read.
  ScriptedDaemon(const std::filesystem::path& path, int requests, Script script)
      : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto addr = unixAddress(path);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("cannot listen");
    thread_ = std::thread([this, requests, script = std::move(script)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      RawPeer conn(fd);
      // Stays -1 when no status request is among those read.
      std::int64_t statusId = -1;
      for (int i = 0; i < requests; ++i) {
        auto r = conn.readJson();
        if (r.is_object() && r.value("op", "") == "status") statusId = r["id"].get<std::int64_t>();
      }
      script(conn, statusId);
      // Whether the client closed its end after the script.
      std::string rest;
      RawPeer::Read r;
      // Frames still arriving are skipped until the stream ends or nothing comes for 10 seconds.
      // Only a real end of stream counts as closed.
      do {
        r = conn.read(rest, std::chrono::seconds(10));
      } while (r == RawPeer::Read::frame);
      clientClosed_ = r == RawPeer::Read::closed;
    });
  }
  // The shutdown wakes a thread still blocked in accept because no client ever came; without it
  // the join would never return.
  ~ScriptedDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  bool clientClosed() {
    // Joining first makes the flag safe to read without a lock, since the thread is its only
    // writer. The call can therefore block until the client closes or the read times out.
    if (thread_.joinable()) thread_.join();
    return clientClosed_;
  }

 private:
  int listener_;
  std::thread thread_;
  bool clientClosed_ = false;
};

TEST_F(ControlClient, ADaemonThatBreaksTheProtocolIsLeftAndItsRequestsFail) {
  struct Case {
    const char* name;
    ScriptedDaemon::Script script;
    // Set where the script itself ends the stream; the check that the client hangs up is then
    // skipped.
    bool daemonCloses = false;
  };
  // Raw headers are four bytes, most significant first, so 00 20 00 00 announces 2097152 bytes.
  // The explicit string lengths are needed because a plain literal would end at its first zero
  // byte.
  const Case cases[] = {
      {"oversized frame", [](RawPeer& c, std::int64_t) { c.sendRaw(std::string("\x00\x20\x00\x00", 4)); }},
      {"zero length", [](RawPeer& c, std::int64_t) { c.sendRaw(std::string("\x00\x00\x00\x00", 4)); }},
      {"not an object", [](RawPeer& c, std::int64_t) { c.sendRaw(*encodeFrame("[1,2]")); }},
      {"unknown id", [](RawPeer& c, std::int64_t id) { c.send({{"id", id + 100}, {"ok", true}}); }},
      {"status outside 0-5",
       [](RawPeer& c, std::int64_t id) {
         // Right id and otherwise well formed, so the number 7 is the one thing left to object to.
         c.send({{"id", id}, {"ok", true}, {"status", 7}, {"connectedDate", nullptr}, {"lastError", nullptr}});
       }},
      {"wrongly typed event", [](RawPeer& c, std::int64_t) { c.send({{"event", "status"}, {"identifier", 1}, {"status", 3}}); }},
      {"cut frame",
       [](RawPeer& c, std::int64_t) {
         // The header promises 100 bytes (hex 64), but only the 6 of {"id": follow before the
         // stream ends.
         c.sendRaw(std::string("\x00\x00\x00\x64{\"id\":", 10));
         c.shutdownWrite();
       },
       true},
      {"vanished", [](RawPeer& c, std::int64_t) { c.shutdownWrite(); }, true},
  };
  for (const auto& k : cases) {
    TempDir dir;
    const auto path = dir / "tunnel.sock";
    // The script starts once two requests are in flight: the status and a message.
    ScriptedDaemon daemon(path, 2, k.script);
    auto c = client(path);
    // Both are spawned, because the script waits for two requests: blocking on the first alone
    // would never let it start.
    auto status = asio::co_spawn(runtime.executor(), c->status("A"), asio::use_future);
    auto message = asio::co_spawn(runtime.executor(), c->message("A", bytes("get-stats")), asio::use_future);
    // Waiting with a limit turns a request that never finishes into a failure naming the case,
    // where get() would hang.
    ASSERT_EQ(status.wait_for(std::chrono::seconds(5)), std::future_status::ready) << k.name;
    ASSERT_EQ(message.wait_for(std::chrono::seconds(5)), std::future_status::ready) << k.name;
    EXPECT_EQ(status.get().value(), TunnelStatus{}) << k.name;
    EXPECT_EQ(message.get().value(), std::nullopt) << k.name;
    EXPECT_FALSE(c->connected()) << k.name;
    if (!k.daemonCloses) {
      EXPECT_TRUE(daemon.clientClosed()) << k.name << ": the client closes its end";
    }
    // Closed before the daemon goes out of scope, since its destructor joins a thread that may
    // still be reading until the client leaves.
    c->close();
  }
}

TEST_F(ControlClient, ADaemonThatStopsAnsweringIsLeftAfterTheTimeout) {
  auto clock = std::make_shared<rt::ManualClock>();
  TempDir dir;
  const auto path = dir / "tunnel.sock";
  ScriptedDaemon daemon(path, 2, [](RawPeer&, std::int64_t) {});
  auto c = client(path, clock);
  auto status = asio::co_spawn(runtime.executor(), c->status("A"), asio::use_future);
  auto load = asio::co_spawn(runtime.executor(), c->loadPreferences(), asio::use_future);
  // One sleeper for each request's timeout. Advancing before both are registered would leave one
  // of them with time still to run.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; })) << "both requests wait for their answers";
  clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(clock->sleepers(), 2u) << "still waiting after 29 s";
  // Makes 30 s in all, the point at which both requests give up. The status then reads as
  // disconnected, while loading fails as it does without a daemon.
  clock->advance(std::chrono::seconds(1));
  ASSERT_EQ(status.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(status.get().value(), TunnelStatus{});
  ASSERT_EQ(load.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(load.get().failure().message, "The tunnel service is not running.");
  // The script sends nothing and never hangs up, so the end of the stream seen here is the
  // client's doing.
  EXPECT_TRUE(daemon.clientClosed());
}

}  // namespace
}  // namespace sarn::platform::tunnel_control
