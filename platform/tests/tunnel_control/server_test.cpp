/*
 * Runs the tunnel control server against real Unix sockets and checks what its clients see. The
 * socket-file tests call listen on a temporary directory and inspect the file it leaves; the
 * policy test is a plain table without a server. The fixture tests run a fake daemon and talk to
 * it through raw peers, which exchange length-prefixed JSON frames with it. Since the server works
 * on its own threads, a test first sets statuses and message hooks, then waits with eventually()
 * on a counter or a flag before its next step. Timeout tests replace real time with a manual
 * clock.
 */
#include "support.hpp"

#include <platform/testing/fake_tunnel_daemon.hpp>
#include <platform/testing/temp_dir.hpp>
#include <platform/tunnel_control/server.hpp>

#include <runtime/runtime.hpp>
#include <runtime/watch.hpp>

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <optional>

namespace sarn::platform::tunnel_control {
namespace {

using namespace test;
using nlohmann::json;
using platform::testing::FakeTunnelDaemon;
using platform::testing::TempDir;

constexpr const char* kBundle = FakeTunnelDaemon::kBundle;

// Holds handler calls until the test lets them through.
struct Gate {
  // The value stays true once sent, so a call that arrives after release() passes at once.
  rt::WatchSender<bool> open{false};
  std::atomic<int> waiting{0};
  // Subscribes before it raises the count, so a test that sees waiting reach N knows that N calls
  // have a receiver and will notice release(). borrow_and_update marks the current value as seen,
  // which makes changed() wait for a later one. Hooks capture the gate by reference, so a test has
  // to release it and read the held replies before the gate goes out of scope.
  asio::awaitable<void> pass() {
    auto rx = open.subscribe();
    ++waiting;
    while (!rx.borrow_and_update()) co_await rx.changed();
  }
  void release() { open.send(true); }
};

// Gives each test a fresh daemon with default options. Tests that need a manual clock or another
// connection limit build their own daemon beside this one.
class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // The old daemon is gone before a new one starts on the same runtime.
  void start(TunnelControlServer::Options options) {
    daemon.reset();
    daemon.emplace(runtime.executor(), std::move(options));
  }
  // Stores a configuration through the handler directly, without using a connection, and returns
  // the identifier it was stored under. A failure is recorded but does not stop the test, which
  // then goes on with an empty identifier.
  std::string save(TunnelConfiguration c) {
    auto r = runtime.block_on(daemon->handler().savePreferences(std::move(c)));
    EXPECT_TRUE(r);
    return r ? r.value().identifier : std::string();
  }
  // A successful connect does not mean that the server keeps the connection: one over the limit
  // also connects here and is closed afterwards.
  RawPeer peer() {
    RawPeer p(daemon->socketPath());
    EXPECT_TRUE(p.connected());
    return p;
  }

  // Declared before the daemon, so it is destroyed after it: the daemon runs on this runtime's
  // executor.
  rt::Runtime runtime{2, 1, "ctl-server-test"};
  std::optional<FakeTunnelDaemon> daemon;
};

// Uses lstat, so a symbolic link would be reported as itself and not as its target. The mask keeps
// the permission bits with setuid, setgid and sticky, and drops the file type; callers that need
// the type or the owner take the whole struct through out.
mode_t modeOf(const std::filesystem::path& p, struct stat* out = nullptr) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  if (out) *out = st;
  return st.st_mode & 07777;
}

TEST(ControlSocketFile, IsPlacedWithTheDirectorysGroupAndMode0660) {
  rt::Runtime runtime(1);
  TempDir dir;
  // Root may give the directory any group, so it takes one that differs from the process's own and
  // shows that the socket follows the directory. An ordinary user can count only on a group it
  // belongs to, so there the two are the same.
  const gid_t group = ::geteuid() == 0 ? 4242 : ::getegid();
  ASSERT_EQ(::chown(dir.path().c_str(), static_cast<uid_t>(-1), group), 0);
  // With a umask of 0, bind alone would leave the socket open to everybody, so 0660 can only come
  // from the server setting it. The umask belongs to the whole process and is put back right after
  // listen.
  const mode_t old = ::umask(0);  // the mode must not come from the umask
  auto server = TunnelControlServer::listen(runtime.executor(), std::make_shared<platform::testing::FakeTunnelHandler>(kBundle),
                                            {.directory = dir.path()});
  ::umask(old);
  ASSERT_TRUE(server) << server.failure().message;
  struct stat st {};
  EXPECT_EQ(modeOf(dir / "tunnel.sock", &st), 0660u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, group);
  // The policy has to name the same group as the file: the file mode decides who can connect, the
  // policy who is admitted.
  EXPECT_EQ(server.value()->policy().group, group);
  EXPECT_EQ(server.value()->policy().daemonUid, ::geteuid());
  // Nothing of the placing is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // close() only begins the shutdown; the file may be checked once closed() turns true.
  server.value()->close();
  ASSERT_TRUE(eventually([&] { return server.value()->closed(); }));
  // symlink_status does not follow links, so even a dangling link under this name would count as
  // left over.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "tunnel.sock")));
}

// Each case puts something at the socket's path before listen runs. Where listen succeeds, the new
// server must answer a request; where it refuses, the directory must look as it did before.
TEST(ControlSocketFile, OnlyAStaleSocketIsReplaced) {
  rt::Runtime runtime(1);
  auto handler = std::make_shared<platform::testing::FakeTunnelHandler>(kBundle);
  struct Case {
    const char* name;
    // An ASSERT inside prepare leaves only the lambda, so the failure is recorded and the loop
    // still goes on with that case.
    std::function<void(const std::filesystem::path&)> prepare;
    bool replaced;
  };
  // Keeps the first server owned after prepare returns, so that its socket is still listening when
  // the second listen tries the same path.
  std::shared_ptr<TunnelControlServer> live;
  const Case cases[] = {
      {"nothing there", [](const auto&) {}, true},
      {"stale socket",
       [](const std::filesystem::path& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const auto addr = unixAddress(p);
         // bind creates the file and close does not remove it, which is how a daemon that died
         // leaves its socket behind.
         ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);  // the file stays, nobody listens
       },
       true},
      {"live socket",
       [&](const std::filesystem::path& p) {
         // This server is never started: a socket that listens counts as live even if nobody
         // accepts on it yet.
         auto r = TunnelControlServer::listen(runtime.executor(), handler, {.directory = p.parent_path()});
         ASSERT_TRUE(r);
         live = r.value();
       },
       false},
      {"regular file", [](const std::filesystem::path& p) { std::ofstream(p) << "keep"; }, false},
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, false},
      {"symbolic link",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.parent_path() / "elsewhere", p); },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "tunnel.sock";
    c.prepare(path);
    // Taken without following links, so the symbolic link case compares the link itself.
    const auto before = std::filesystem::symlink_status(path).type();
    auto r = TunnelControlServer::listen(runtime.executor(), handler, {.directory = dir.path()});
    EXPECT_EQ(r.ok(), c.replaced) << c.name;
    if (r) {
      r.value()->start();
      RawPeer p(path);
      EXPECT_TRUE(p.connected()) << c.name;
      // A connect could succeed on the listen backlog alone; an answer shows that the new server
      // really serves this path.
      EXPECT_EQ(p.call({{"id", 1}, {"op", "status"}, {"identifier", "x"}})["ok"], true) << c.name;
      r.value()->close();
      ASSERT_TRUE(eventually([&] { return r.value()->closed(); }));
    } else {
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), before) << c.name << ": left as it was";
      // In the symbolic link case this is the link's target. It must not come into being, which
      // would mean that the server had written through the link.
      EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere")) << c.name;
      // The single entry is the one prepare made, so a refused listen leaves no temporary file
      // either.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.name;
    }
    if (live) {
      live->close();
      ASSERT_TRUE(eventually([&] { return live->closed(); }));
      live.reset();
    }
  }
}

// The path alone does not make a file the server's own. When something else has taken the name in
// the meantime, close() must not delete it.
TEST(ControlSocketFile, CloseLeavesAFileThatReplacedOurs) {
  rt::Runtime runtime(1);
  TempDir dir;
  auto r = TunnelControlServer::listen(runtime.executor(), std::make_shared<platform::testing::FakeTunnelHandler>(kBundle),
                                       {.directory = dir.path()});
  ASSERT_TRUE(r);
  std::filesystem::remove(dir / "tunnel.sock");
  std::ofstream(dir / "tunnel.sock") << "another";
  r.value()->close();
  ASSERT_TRUE(eventually([&] { return r.value()->closed(); }));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "tunnel.sock"));
}

TEST(PeerPolicy, AdmitsRootTheDaemonAndMembersOfTheGroup) {
  // The daemon's uid comes first, then the group. In the cases below the second number is the
  // peer's uid, the third its primary gid, and the inner braces hold its supplementary groups.
  const PeerPolicy policy{1000, 4242};
  struct Case {
    PeerCredentials peer;
    bool admitted;
  };
  const Case cases[] = {
      {{1, 0, 0, {}}, true},                 // root
      {{1, 1000, 100, {}}, true},            // the daemon's own uid
      {{1, 1001, 4242, {}}, true},           // primary group
      {{1, 1001, 100, {27, 4242}}, true},    // supplementary group
      {{1, 1001, 100, {27, 4243}}, false},
      {{1, 65534, 65534, {}}, false},
      {{1, 1001, 0, {}}, false},             // root's group is not root
  };
  for (const auto& c : cases) EXPECT_EQ(policy.admits(c.peer), c.admitted) << c.peer.uid << "/" << c.peer.gid;
}

// Walks one configuration through its life on a single connection. The order matters: each step
// relies on the state the earlier ones left, so a message is answered after start and refused
// after stop.
TEST_F(ControlServer, AnswersEveryOperation) {
  auto p = peer();
  auto saved = p.call({{"id", 1},
                       {"op", "prefs-save"},
                       {"configuration",
                        {{"providerBundleIdentifier", kBundle}, {"serverAddress", "SarnVPN"}, {"localizedDescription", "SarnVPN"},
                         {"providerConfiguration", {{"protocol", "auto"}}}, {"enabled", true}}}});
  ASSERT_EQ(saved["ok"], true) << saved;
  // The request carried no identifier; the reply brings the one it was given, and every later step
  // uses it.
  const std::string id = saved["configuration"]["identifier"];
  EXPECT_EQ(id.size(), 36u);
  auto loaded = p.call({{"id", 2}, {"op", "prefs-load"}});
  // The reply is compared whole, so a field that save and load report differently, or an extra
  // one, fails here.
  EXPECT_EQ(loaded, (json{{"id", 2}, {"ok", true}, {"configurations", json::array({saved["configuration"]})}}));
  EXPECT_EQ(p.call({{"id", 3}, {"op", "status"}, {"identifier", id}}),
            json::parse(R"({"id":3,"ok":true,"status":1,"connectedDate":null,"lastError":null})"));
  // An unknown identifier is no error for status: it gets 0, while the saved but stopped
  // configuration above gets 1.
  EXPECT_EQ(p.call({{"id", 4}, {"op", "status"}, {"identifier", "unknown"}})["status"], 0);
  EXPECT_EQ(p.call({{"id", 5}, {"op", "start"}, {"identifier", id}, {"options", {{"k", "v"}}}}), json::parse(R"({"id":5,"ok":true})"));
  ASSERT_EQ(daemon->handler().starts().size(), 1u);
  EXPECT_EQ(daemon->handler().starts()[0].options, (json{{"k", "v"}}));
  auto status = p.call({{"id", 6}, {"op", "status"}, {"identifier", id}});
  // 3 is how a connected status is sent, so the fake handler is connected as soon as start has
  // been answered.
  EXPECT_EQ(status["status"], 3);
  EXPECT_TRUE(status["connectedDate"].is_number());
  EXPECT_EQ(p.call({{"id", 7}, {"op", "message"}, {"identifier", id}, {"data", base64Encode({'h', 'i'})}, {"reply", true}}),
            (json{{"id", 7}, {"ok", true}, {"data", "aGk="}}));
  // Without a wish for a reply the answer has no data field at all, not even a null one.
  EXPECT_EQ(p.call({{"id", 8}, {"op", "message"}, {"identifier", id}, {"data", "aGk="}, {"reply", false}}),
            (json{{"id", 8}, {"ok", true}}));
  EXPECT_EQ(p.call({{"id", 9}, {"op", "stop"}, {"identifier", id}}), json::parse(R"({"id":9,"ok":true})"));
  // The connection stays usable while the tunnel is stopped; the refusal concerns this message
  // only.
  auto refused = p.call({{"id", 10}, {"op", "message"}, {"identifier", id}, {"data", "aGk="}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "not-running");
  EXPECT_TRUE(refused["message"].is_string());
}

// A handler can answer without a value or with zero bytes, and clients must be able to tell the
// two apart. The hook picks one or the other by the bytes it is sent.
TEST_F(ControlServer, NoDataIsNullAndEmptyDataIsEmpty) {
  const auto id = save({"", kBundle, "s", "d", json::object(), true});
  daemon->handler().setStatus(id, {VpnStatus::connected, Date::now(), std::nullopt});
  daemon->handler().setMessageHook([](std::string, Bytes data, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    if (data == Bytes{'n'}) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(Bytes{});
  });
  auto p = peer();
  EXPECT_EQ(p.call({{"id", 1}, {"op", "message"}, {"identifier", id}, {"data", "bg=="}})["data"], nullptr);
  EXPECT_EQ(p.call({{"id", 2}, {"op", "message"}, {"identifier", id}, {"data", "ZQ=="}})["data"], "");
}

TEST_F(ControlServer, RepliesCarryTheirIdAndMayComeOutOfOrder) {
  const auto id = save({"", kBundle, "s", "d", json::object(), true});
  daemon->handler().setStatus(id, {VpnStatus::connected, Date::now(), std::nullopt});
  Gate gate;
  daemon->handler().setMessageHook([&](std::string, Bytes data, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    co_await gate.pass();
    co_return std::optional<Bytes>(data);
  });
  auto p = peer();
  ASSERT_TRUE(p.send({{"id", 41}, {"op", "message"}, {"identifier", id}, {"data", "c2xvdw=="}}));
  // The message must be inside the handler before the status request goes out, otherwise the order
  // of the replies would prove nothing.
  ASSERT_TRUE(eventually([&] { return gate.waiting == 1; }));
  ASSERT_TRUE(p.send({{"id", 42}, {"op", "status"}, {"identifier", id}}));
  // The message is still held at the gate, so a server that handled one request at a time would
  // send nothing here.
  auto first = p.readJson();
  EXPECT_EQ(first["id"], 42);
  EXPECT_EQ(first["status"], 3);
  gate.release();
  EXPECT_EQ(p.readJson(), (json{{"id", 41}, {"ok", true}, {"data", "c2xvdw=="}}));
}

// A frame without an integer id and a string op leaves nothing dependable to answer to. Even
// {"id":1}, whose id could be read, gets a null id back. The lone \xc3 byte makes its text invalid
// UTF-8.
TEST_F(ControlServer, AFrameThatIsNoRequestIsAnsweredWithANullIdThenClosed) {
  const std::string frames[] = {
      "[1]", "{}", R"({"id":1})", R"({"op":"status"})", R"({"id":"1","op":"status"})", R"({"id":1.5,"op":"status"})",
      R"({"id":1,"op":null})", "{\"id\":1,\"op\":\"st\xc3\"}", "not json", "null",
  };
  for (const auto& f : frames) {
    auto p = peer();
    // Both frames go out in one write, so the good request follows directly behind the bad one.
    ASSERT_TRUE(p.sendRaw(*encodeFrame(f) + *encodeFrame(R"({"id":2,"op":"status","identifier":"x"})")));
    std::string reply;
    ASSERT_EQ(p.read(reply), RawPeer::Read::frame) << f;
    EXPECT_EQ(reply, R"({"error":"bad-request","id":null,"ok":false})") << f;
    EXPECT_TRUE(p.closedUnanswered()) << f << ": the request behind it is not answered";
  }
}

// Here the id and the op can be read, so the refusal carries the request's id and the client can
// match it. That is why the connection may stay open, unlike after a frame that is no request.
TEST_F(ControlServer, AnUnknownOrMalformedOperationIsRefusedAndTheConnectionStays) {
  auto p = peer();
  auto unknown = p.call({{"id", 1}, {"op", "reboot"}});
  EXPECT_EQ(unknown["id"], 1);
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "unknown-op");
  EXPECT_TRUE(unknown["message"].is_string());
  auto bad = p.call({{"id", 2}, {"op", "start"}, {"identifier", 5}});
  EXPECT_EQ(bad["error"], "bad-request");
  EXPECT_EQ(bad["id"], 2);
  auto big = p.call({{"id", 3},
                     {"op", "prefs-save"},
                     {"configuration", {{"localizedDescription", std::string(kMaxTextBytes + 1, 'x')}}}});
  EXPECT_EQ(big["error"], "bad-request");
  EXPECT_TRUE(daemon->handler().configurations().empty()) << "an oversized configuration is refused whole";
  EXPECT_EQ(p.call({{"id", 4}, {"op", "status"}, {"identifier", "x"}})["ok"], true);
}

TEST_F(ControlServer, MoreThanEightRequestsInFlightAreBusy) {
  const auto id = save({"", kBundle, "s", "d", json::object(), true});
  daemon->handler().setStatus(id, {VpnStatus::connected, Date::now(), std::nullopt});
  Gate gate;
  daemon->handler().setMessageHook([&](std::string, Bytes data, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    co_await gate.pass();
    co_return std::optional<Bytes>(data);
  });
  auto p = peer();
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(p.send({{"id", i}, {"op", "message"}, {"identifier", id}, {"data", "eA=="}}));
  // All eight places must be taken before the ninth request is sent. If one message were still on
  // its way, the status request could get its place and be answered normally.
  ASSERT_TRUE(eventually([&] { return gate.waiting == 8; }));
  // A status request does not pass through the gate, so the limit counts requests of different
  // kinds together.
  auto busy = p.call({{"id", 9}, {"op", "status"}, {"identifier", id}});
  EXPECT_EQ(busy["id"], 9);
  EXPECT_EQ(busy["error"], "busy");
  gate.release();
  // The eight replies may arrive in any order; collecting their ids in a set shows that each
  // request was answered once.
  std::set<int> answered;
  for (int i = 0; i < 8; ++i) {
    auto r = p.readJson();
    EXPECT_EQ(r["ok"], true) << r;
    answered.insert(r["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), 8u);
  EXPECT_EQ(p.call({{"id", 10}, {"op", "status"}, {"identifier", id}})["ok"], true) << "room again once answered";
}

TEST_F(ControlServer, RepliesOverOneMebibyteAreTooLargeAndAFailingHandlerFails) {
  const auto id = save({"", kBundle, "s", "d", json::object(), true});
  daemon->handler().setStatus(id, {VpnStatus::connected, Date::now(), std::nullopt});
  // The request's data tells the hook how many bytes to return, or to throw.
  daemon->handler().setMessageHook([](std::string, Bytes data, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    const std::string size(data.begin(), data.end());
    if (size == "throw") throw std::runtime_error("handler bug");
    co_return std::optional<Bytes>(Bytes(std::stoul(size), 'a'));
  });
  auto p = peer();
  struct Case {
    std::string request;
    std::string error;  // empty: ok
  };
  // Base64 makes 4 bytes of 3: 786,000 bytes stay under 1 MiB, 786,500 do not.
  const Case cases[] = {{"786000", ""}, {"786500", "too-large"}, {"throw", "failed"}};
  int n = 0;
  for (const auto& c : cases) {
    auto r = p.call({{"id", ++n}, {"op", "message"}, {"identifier", id}, {"data", base64Encode(Bytes(c.request.begin(), c.request.end()))}});
    if (c.error.empty()) {
      EXPECT_EQ(r["ok"], true) << c.request;
    } else {
      EXPECT_EQ(r["error"], c.error) << c.request;
      EXPECT_EQ(r["id"], n);
    }
  }
  // Neither the oversized reply nor the exception has cost the client its connection.
  EXPECT_EQ(p.call({{"id", 99}, {"op", "status"}, {"identifier", id}})["ok"], true);
}

// Peers that ask for large replies and go before reading them: the writes into their closed sockets
// fail with EPIPE, which ends those connections only. This process keeps SIGPIPE's default, so a
// write that raised it would end the test.
TEST_F(ControlServer, PeersGoneBeforeTheirRepliesEndOnlyTheirConnections) {
  const auto id = save({"", kBundle, "s", "d", json::object(), true});
  daemon->handler().setStatus(id, {VpnStatus::connected, Date::now(), std::nullopt});
  daemon->handler().setMessageHook([](std::string, Bytes, bool) -> asio::awaitable<ControlResult<std::optional<Bytes>>> {
    // 700,000 bytes become 933,336 characters in base64, so each reply is large but still fits in
    // a frame.
    co_return std::optional<Bytes>(Bytes(700000, 'a'));
  });
  // Ten peers stay below the limit of sixteen, so none is turned away even if the earlier
  // connections have not ended yet. Eight requests are as many as one connection may have in
  // flight. Each peer closes its socket at the end of its round.
  for (int i = 0; i < 10; ++i) {
    auto gone = peer();
    for (int n = 1; n <= 8; ++n)
      ASSERT_TRUE(gone.send({{"id", n}, {"op", "message"}, {"identifier", id}, {"data", "eA=="}}));
  }
  // Every connection has to end by itself; one stuck in a write would keep the count above zero.
  EXPECT_TRUE(eventually([&] { return daemon->server().connections() == 0; })) << daemon->server().connections();
  auto again = peer();
  EXPECT_EQ(again.call({{"id", 1}, {"op", "status"}, {"identifier", id}})["status"], 3);
}

TEST_F(ControlServer, ABadLengthClosesTheConnection) {
  // The lengths are zero, one byte over the limit (0x00100001 is 1,048,577) and the largest
  // possible. The explicit size of 4 is needed because a plain C string would end at the first
  // zero byte.
  const std::string headers[] = {std::string("\0\0\0\0", 4), std::string("\x00\x10\x00\x01", 4), std::string("\xff\xff\xff\xff", 4)};
  for (const auto& h : headers) {
    auto p = peer();
    EXPECT_TRUE(p.sendRaw(h));
    EXPECT_TRUE(p.closedUnanswered());
  }
  auto p = peer();
  std::string exact = json{{"id", 1}, {"op", "status"}, {"identifier", "x"}, {"pad", ""}}.dump();
  // The dumped keys are sorted, so the text ends with "pad":""} and the position two from the end
  // lies between the two quotes. The filler makes up exactly what is missing to the limit.
  exact.insert(exact.size() - 2, kMaxFrameBytes - exact.size(), ' ');  // white space inside "pad"
  ASSERT_EQ(exact.size(), kMaxFrameBytes);
  ASSERT_TRUE(p.sendRaw(*encodeFrame(exact)));
  EXPECT_EQ(p.readJson()["ok"], true) << "a frame of exactly 1 MiB is read";
}

// Bytes the peer at the other end has not read yet.
int unread(const RawPeer& p) {
  // If the ioctl fails, -1 remains, so a caller waiting for 0 does not take a failure for an empty
  // queue.
  int n = -1;
  ::ioctl(p.fd(), SIOCOUTQ, &n);
  return n;
}

TEST_F(ControlServer, AFrameUnfinishedAfterTenSecondsIsClosed) {
  // One thread: the server handles reads in the order they happened, which the barrier below needs.
  rt::Runtime single(1, 1, "ctl-frame-timeout");
  auto clock = std::make_shared<rt::ManualClock>();
  FakeTunnelDaemon d(single.executor(), {.clock = clock});
  const std::string frame = *encodeFrame(R"({"id":1,"op":"status","identifier":"x"})");

  // A subscriber stays open however long it waits (idle connections are the next test's).
  RawPeer idle(d.socketPath());
  ASSERT_EQ(idle.call({{"id", 4}, {"op", "subscribe"}})["ok"], true);
  // A new connection has an idle timer until it subscribes. Waiting for zero sleepers makes sure
  // it is gone before the clock jumps.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  clock->advance(std::chrono::hours(1));
  EXPECT_EQ(idle.call({{"id", 5}, {"op", "status"}, {"identifier", "x"}})["ok"], true);

  // Trickled bytes do not reset the limit: it runs from the frame's first byte. (The peers here
  // subscribe first, so that the frame's limit is the only one that runs for them.)
  RawPeer slow(d.socketPath());
  ASSERT_EQ(slow.call({{"id", 2}, {"op", "subscribe"}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  // Two bytes are only half of the length header, so the limit already runs before the frame's
  // size is known.
  ASSERT_TRUE(slow.sendRaw(frame.substr(0, 2)));
  // The timer must be set before the clock moves; set afterwards, it would count its ten seconds
  // from the later time.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(std::chrono::seconds(6));
  ASSERT_TRUE(slow.sendRaw(frame.substr(2, 5)));
  // Once the server has taken those bytes, an answer on another connection comes after it handled them.
  ASSERT_TRUE(eventually([&] { return unread(slow) == 0; }));
  EXPECT_EQ(idle.call({{"id", 6}, {"op", "status"}, {"identifier", "x"}})["ok"], true);
  // 6 + 4 seconds make ten since the first byte. Had the second piece restarted the limit, six
  // seconds would still be left and the connection would stay open.
  clock->advance(std::chrono::seconds(4));
  EXPECT_TRUE(slow.closedUnanswered());

  RawPeer inTime(d.socketPath());
  ASSERT_EQ(inTime.call({{"id", 3}, {"op", "subscribe"}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  ASSERT_TRUE(inTime.sendRaw(frame.substr(0, 7)));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  // One millisecond short of the limit, so the rest of the frame still counts and the request is
  // answered.
  clock->advance(std::chrono::milliseconds(9999));
  ASSERT_TRUE(inTime.sendRaw(frame.substr(7)));
  EXPECT_EQ(inTime.readJson()["ok"], true);
}

// Members of the group may open connections and send nothing: such a connection is closed after a
// minute, so idle ones cannot hold every place. One that asks now and then, or subscribed, stays.
TEST_F(ControlServer, AConnectionIdleForAMinuteIsClosedUnlessItSubscribed) {
  rt::Runtime single(1, 1, "ctl-idle-timeout");
  auto clock = std::make_shared<rt::ManualClock>();
  FakeTunnelDaemon d(single.executor(), {.maxConnections = 3, .clock = clock});
  std::vector<RawPeer> idle;
  for (int i = 0; i < 3; ++i) idle.emplace_back(d.socketPath());
  // The three timers must be running before the clock moves, so that each minute starts at zero.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 3; }));
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(idle[0].call({{"id", 1}, {"op", "subscribe"}})["ok"], true);
  EXPECT_EQ(idle[1].call({{"id", 2}, {"op", "status"}, {"identifier", "x"}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; })) << "the subscriber waits without a limit";
  // The clock is now at 60 seconds. Only the third connection has been silent since zero; the
  // second asked at 59 and has until 119.
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(idle[2].closedUnanswered()) << "idle for a minute";
  ASSERT_TRUE(eventually([&] { return d.server().connections() == 2; }));
  // At 118 seconds the second connection has one second left; without the restart it would have
  // ended at 60.
  clock->advance(std::chrono::seconds(58));
  EXPECT_EQ(idle[1].call({{"id", 3}, {"op", "status"}, {"identifier", "x"}})["ok"], true) << "its request restarted the minute";
  clock->advance(std::chrono::hours(1));
  EXPECT_TRUE(idle[1].closedUnanswered());
  EXPECT_EQ(idle[0].call({{"id", 4}, {"op", "status"}, {"identifier", "x"}})["ok"], true);
  RawPeer fresh(d.socketPath());
  EXPECT_EQ(fresh.call({{"id", 5}, {"op", "status"}, {"identifier", "x"}})["ok"], true) << "a place is free again";
}

TEST_F(ControlServer, TheSeventeenthConnectionIsClosed) {
  std::vector<RawPeer> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(peer());
    // Waiting for each answer makes sure the server has taken this connection before the next one
    // arrives, so it is the seventeenth that finds no room.
    ASSERT_EQ(open.back().call({{"id", 1}, {"op", "status"}, {"identifier", "x"}})["ok"], true) << i;
  }
  EXPECT_EQ(daemon->server().connections(), 16u);
  auto extra = peer();
  // The result is ignored, because the server may have closed the connection before the bytes are
  // written.
  extra.send({{"id", 1}, {"op", "status"}, {"identifier", "x"}});
  EXPECT_TRUE(extra.closedUnanswered());
  open.pop_back();
  // The server learns of the closed socket a little later; a new peer that came before then could
  // still be turned away.
  ASSERT_TRUE(eventually([&] { return daemon->server().connections() == 15; }));
  auto again = peer();
  EXPECT_EQ(again.call({{"id", 1}, {"op", "status"}, {"identifier", "x"}})["ok"], true);
}

// Ending the write side tells the server that no more requests will come, not that the peer has
// gone. It must still send the reply it owes, and then close.
TEST_F(ControlServer, AHalfClosedPeerStillGetsItsReplies) {
  auto p = peer();
  ASSERT_TRUE(p.send({{"id", 1}, {"op", "prefs-load"}}));
  p.shutdownWrite();
  EXPECT_EQ(p.readJson()["id"], 1);
  EXPECT_TRUE(p.closedUnanswered());
}

TEST_F(ControlServer, SubscribersGetTheFirstPictureThenEachChange) {
  const auto a = save({"", kBundle, "s", "A", json::object(), true});
  // A different bundle, to show that a subscription covers every configuration and not just those
  // of one provider.
  const auto b = save({"", "other.bundle", "s", "B", json::object(), true});
  daemon->handler().setStatus(a, {VpnStatus::connected, Date::fromUnix(1700000000), std::nullopt});
  auto p = peer();
  auto sub = p.call({{"id", 1}, {"op", "subscribe"}});
  EXPECT_EQ(sub, json::parse(R"({"id":1,"ok":true,"statuses":[)"
                             R"({"identifier":")" + a + R"(","status":3,"connectedDate":1700000000.0,"lastError":null},)"
                             R"({"identifier":")" + b + R"(","status":1,"connectedDate":null,"lastError":null}]})"));
  // The event has no id, which tells it apart from a reply on the same connection.
  daemon->handler().setStatus(a, {VpnStatus::disconnected, std::nullopt, TunnelError{"NEVPNErrorDomain", 3, "gone"}});
  EXPECT_EQ(p.readJson(), json::parse(R"({"event":"status","identifier":")" + a +
                                      R"(","status":1,"connectedDate":null,"lastError":{"domain":"NEVPNErrorDomain","code":3,"description":"gone"}})"));
  // A connection that did not subscribe gets no events.
  auto quiet = peer();
  daemon->handler().setStatus(b, {VpnStatus::connecting, std::nullopt, std::nullopt});
  // The subscriber has its event before the quiet connection asks, so an event wrongly sent there
  // as well could show up ahead of the reply.
  EXPECT_EQ(p.readJson()["identifier"], b);
  EXPECT_EQ(quiet.call({{"id", 7}, {"op", "prefs-load"}})["id"], 7) << "the first frame it sees is its reply";
}

TEST_F(ControlServer, ASlowReaderGetsOnlyTheNewestStatus) {
  const auto a = save({"", kBundle, "s", "A", json::object(), true});
  auto p = peer();
  ASSERT_EQ(p.call({{"id", 1}, {"op", "subscribe"}})["ok"], true);
  constexpr int kChanges = 5000;
  // Publishes on the server directly, with the change's number as its date, so that the reader can
  // see the order and recognise the last change.
  for (int i = 1; i <= kChanges; ++i)
    daemon->server().publishStatus(a, {VpnStatus::connected, Date::fromUnix(i), std::nullopt});
  // Another connection's answer comes after every change above was handed to the subscriber
  // (slowly under sanitizers: the bound is generous).
  EXPECT_EQ(peer().call({{"id", 1}, {"op", "status"}, {"identifier", a}}, std::chrono::seconds(60))["ok"], true);
  int received = 0;
  double last = 0;
  for (;;) {
    auto e = p.readJson();
    ASSERT_EQ(e["event"], "status");
    const double date = e["connectedDate"];
    EXPECT_GT(date, last) << "changes keep their order";
    last = date;
    ++received;
    // The loop ends only with change 5000, so the newest status must arrive whatever was dropped
    // before it.
    if (date == kChanges) break;
  }
  EXPECT_LT(received, kChanges / 2) << "older changes were dropped for the slow reader";
  EXPECT_EQ(p.call({{"id", 2}, {"op", "prefs-load"}})["id"], 2) << "nothing queued after the newest";
}

}  // namespace
}  // namespace sarn::platform::tunnel_control
