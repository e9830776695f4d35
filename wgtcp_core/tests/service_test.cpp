// The C functions and the lifecycle behind them. The carrier counts as up once its TCP connection
// to the server is made, so a plain loopback listener stands in for the server here. Each test case
// runs in a process of its own (the service's state is process-wide).
#include "wgtcp.h"
#include "wgtcp/keys.hpp"
#include "wgtcp/service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/log_capture.hpp>
#include <runtime/c_string.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace wgtcp;
using namespace std::chrono_literals;

namespace {

// Hands the returned C string to sarn::take with wgtcp_free_string as its release function, so the
// tests compare std::string values. The "<null>" text keeps a null pointer apart from an empty
// string, which the first test expects as the status of a fresh process.
std::string take(char* s) { return sarn::take(s, wgtcp_free_string, "<null>"); }
std::string start(const std::string& profile, std::uint16_t port) { return take(wgtcp_start(profile.c_str(), port)); }
std::string status() { return take(wgtcp_status()); }

// A loopback listener that accepts and holds connections, counting them.
struct FakeServer {
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};
  // Written by the destructor and read by the accept thread, hence atomic.
  std::atomic<bool> stop{false};
  // Needs no lock: only the accept thread appends to it, and the destructor reads it after the
  // join. Keeping the descriptors open keeps the accepted connections up for as long as the server
  // object lives.
  std::vector<int> held;
  std::thread thread;
  FakeServer() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back below.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // 20000 microseconds, so accept gives up every 20 ms and the loop looks at the stop flag
    // again. Without this limit the join in the destructor could wait forever in accept.
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started last, once the listening socket and its time limit are in place, because the thread
    // uses fd at once.
    thread = std::thread([this] {
      while (!stop) {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) {
          held.push_back(c);
          ++accepted;
        }
      }
    });
  }
  ~FakeServer() {
    // The order matters: the flag lets the thread leave its loop, the join ends its use of fd and
    // held, and only then are the descriptors closed.
    stop = true;
    thread.join();
    for (int c : held) close(c);
    close(fd);
  }
};

// Binds to port 0, notes the port the kernel chose and closes the socket again, so nothing listens
// there afterwards. The tests use the result both as a port for the front to listen on and as an
// endpoint that refuses connections.
std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Connects to 127.0.0.1:port and runs a SOCKS5 greeting; true when the front answered 05 00.
bool front_answers(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Three seconds, so a listener that accepts but stays silent gives false instead of blocking the
  // test.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Version 5, one method offered, method 0 (no authentication).
    const std::uint8_t greet[] = {5, 1, 0};
    std::uint8_t got[2] = {};
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. MSG_WAITALL asks for both answer bytes even if they arrive separately.
    ok = send(fd, greet, 3, MSG_NOSIGNAL) == 3 && recv(fd, got, 2, MSG_WAITALL) == 2 && got[0] == 5 && got[1] == 0;
  }
  close(fd);
  return ok;
}

// Generated once per process and then reused, so each profile in a test carries the same keys. The
// check that no key text leaks into an error relies on this.
const KeyPairText& client_keys() {
  static KeyPairText k = generate_keypair();
  return k;
}
const KeyPairText& server_keys() {
  static KeyPairText k = generate_keypair();
  return k;
}

// The text in extra goes in right after the gateway member, so it must begin with a comma, as in
// ,"mtu":100, or be empty.
std::string profile(const std::string& endpoint, const std::string& extra = "") {
  return R"({"private_key":")" + client_keys().private_key + R"(","peer_public_key":")" + server_keys().public_key +
         R"(","endpoint":")" + endpoint + R"(","address":"10.66.0.2","gateway":"10.66.0.1")" + extra + "}";
}

using sarn::testing::LogCapture;

// Gives each test short time limits before its first start and stops the service afterwards,
// whatever state the test left it in.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions o;
    // The unreachable-endpoint test measures this same 1500 ms, so the two must change together.
    o.start_limit = 1500ms;
    o.poll_interval = 20ms;
    o.loop.first_backoff = 20ms;
    o.loop.max_backoff = 100ms;
    o.loop.connect_limit = 1s;
    set_service_options(o);
  }
  void TearDown() override { wgtcp_stop(); }
};

TEST_F(Service, FreshProcessHasEmptyStatusAndStopIsHarmless) {
  EXPECT_EQ(status(), "");
  EXPECT_FALSE(wgtcp_is_running());
  // A stop with nothing running is not an error, but it does move the status from empty to
  // "stopped". A second stop leaves it there.
  wgtcp_stop();
  EXPECT_EQ(status(), "stopped");
  EXPECT_FALSE(wgtcp_is_running());
  wgtcp_stop();
  EXPECT_EQ(status(), "stopped");
  wgtcp_free_string(nullptr);
}

TEST_F(Service, StartConnectedThenRefusesASecondStartAndBadTextsFirst) {
  FakeServer server;
  const std::uint16_t port = free_port();
  // The profile's own listen address is discarded: the front is on 127.0.0.1 and the given port.
  EXPECT_EQ(start(profile("127.0.0.1:" + std::to_string(server.port), R"(,"socks_listen":"127.0.0.2:1")"), port), "ok");
  EXPECT_TRUE(wgtcp_is_running());
  EXPECT_EQ(status(), "connected");
  // The carrier is up once the kernel completed its connect; the server's accept may come later.
  EXPECT_TRUE(sarn::testing::eventually([&] { return server.accepted.load() >= 1; })) << "never accepted";
  EXPECT_TRUE(front_answers(port));

  // The refused start must leave the running service alone: its status stays "connected" even
  // though the new profile names another endpoint and port.
  EXPECT_EQ(start(profile("127.0.0.1:1"), free_port()), "err:already-running");
  EXPECT_EQ(status(), "connected");
  // The text is examined before the running flag.
  EXPECT_EQ(take(wgtcp_start(nullptr, port)), "err:config-string:null-or-invalid-utf8");
  // The braces and quotes are well-formed and only the byte FF is wrong, so the expected answer is
  // the text error and not a JSON one.
  EXPECT_EQ(take(wgtcp_start("{\"a\":\"\xff\"}", port)), "err:config-string:null-or-invalid-utf8");
  EXPECT_EQ(take(wgtcp_start("\xc0\xaf", port)), "err:config-string:null-or-invalid-utf8");  // overlong
  EXPECT_EQ(status(), "connected");
  EXPECT_TRUE(wgtcp_is_running());

  wgtcp_stop();
  EXPECT_FALSE(wgtcp_is_running());
  EXPECT_EQ(status(), "stopped");
  EXPECT_FALSE(front_answers(port));
}

TEST_F(Service, RestartAfterStopAnswersOkOnlyOnceTheNewCarrierIsUp) {
  LogCapture log;
  FakeServer server;
  const std::uint16_t port = free_port();
  // The same profile serves both starts, so only the stop in between separates them.
  const auto p = profile("127.0.0.1:" + std::to_string(server.port));
  ASSERT_EQ(start(p, port), "ok");
  wgtcp_stop();
  const int before = server.accepted.load();
  ASSERT_EQ(start(p, port), "ok") << log.dump();  // same port again: the old listener is gone
  EXPECT_TRUE(sarn::testing::eventually([&] { return server.accepted.load() > before; }))
      << "the new carrier never reached the server";
  EXPECT_EQ(status(), "connected");
  EXPECT_TRUE(front_answers(port));
}

TEST_F(Service, PortZeroIsAccepted) {
  FakeServer server;
  EXPECT_EQ(start(profile("127.0.0.1:" + std::to_string(server.port)), 0), "ok");
  EXPECT_TRUE(wgtcp_is_running());
}

TEST_F(Service, UnreachableEndpointFailsAfterTheStartLimitThenAStartProceeds) {
  const auto t0 = std::chrono::steady_clock::now();
  // Nothing listens at this endpoint, so the carrier's connects are refused and the start can only
  // end through its time limit.
  EXPECT_EQ(start(profile("127.0.0.1:" + std::to_string(free_port())), free_port()),
            "err:carrier never reached the server");
  // Shows that the start waited out its full limit and did not give up at the first refused
  // connect.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(status(), "failed: carrier never reached the server");
  EXPECT_FALSE(wgtcp_is_running());

  // A failed start leaves no running flag behind, so the next one is not answered with
  // "already-running" and replaces the failed status.
  FakeServer server;
  EXPECT_EQ(start(profile("127.0.0.1:" + std::to_string(server.port)), free_port()), "ok");
  EXPECT_EQ(status(), "connected");
}

struct ConfigCase {
  const char* name;
  std::string profile;
  std::string result;  // exact, or a prefix when it ends with '*'
};

TEST_F(Service, ProfileErrorsAreConfigFailures) {
  // The two key members without braces, for the cases that leave out or change a member which
  // profile() always writes.
  const std::string ok_keys = R"("private_key":")" + client_keys().private_key + R"(","peer_public_key":")" +
                              server_keys().public_key + "\"";
  // In the private key case the opening text {"private_key":" is 16 characters long, so
  // replace(16, 4, ...) overwrites the first four characters of the key itself with characters
  // outside the Base64 alphabet. Any change to the start of profile() shifts that offset.
  const std::vector<ConfigCase> cases = {
      {"not JSON", "{not json", "err:config:*"},
      {"missing endpoint", "{" + ok_keys + R"(,"address":"10.66.0.2","gateway":"10.66.0.1"})",
       "err:config:missing field `endpoint`*"},
      {"private key not Base64", profile("127.0.0.1:1").replace(16, 4, "!!!!"), "err:config:private_key"},
      {"peer key too short",
       R"({"private_key":")" + client_keys().private_key +
           R"(","peer_public_key":"AAAA","endpoint":"127.0.0.1:1","address":"10.66.0.2","gateway":"10.66.0.1"})",
       "err:config:peer_public_key"},
      {"bad preshared key", profile("127.0.0.1:1", R"(,"preshared_key":"xyz")"), "err:config:preshared_key"},
      {"endpoint without port", profile("server.test"), "err:config:endpoint must be host:port*"},
      {"mtu too small", profile("127.0.0.1:1", R"(,"mtu":100)"), "err:config:mtu 100 out of range (576..65535)"},
      {"malformed address",
       "{" + ok_keys + R"(,"endpoint":"127.0.0.1:1","address":"10.66.0.300","gateway":"10.66.0.1"})", "err:config:*"},
      {"families differ", "{" + ok_keys + R"(,"endpoint":"127.0.0.1:1","address":"fd00::2","gateway":"10.66.0.1"})",
       "err:config:address fd00::2 and gateway 10.66.0.1*"},
      {"port of wrong type", profile("127.0.0.1:1", R"(,"mtu":"big")"), "err:config:*"},
  };
  // The cases share one process, so each failed start must also leave the service ready for the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = start(c.profile, free_port());
    if (c.result.back() == '*') {
      // rfind with position 0 can only match at the very beginning, which makes it a prefix test.
      // The '*' is cut off first.
      EXPECT_EQ(got.rfind(c.result.substr(0, c.result.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.result);
    }
    // The status repeats the reason without its four-character "err:" prefix:
    // "err:config:private_key" becomes "failed: config:private_key".
    EXPECT_EQ(status(), "failed: " + got.substr(4));
    EXPECT_FALSE(wgtcp_is_running());
    // Key texts never appear in the reason.
    EXPECT_EQ(got.find(client_keys().private_key.substr(0, 20)), std::string::npos);
  }
}

TEST_F(Service, StopDuringStartMakesTheStartShutItselfDown) {
  ServiceOptions o = service_options();
  // Far above the 3 s bound checked below, so a start that ignored the stop and ran into its own
  // limit would fail the test.
  o.start_limit = 10s;
  set_service_options(o);
  const std::uint16_t port = free_port();
  std::string result;
  std::thread starter([&] { result = start(profile("127.0.0.1:" + std::to_string(free_port())), port); });
  bool front_up = false;  // the front comes up while the carrier does not
  // Waits for the front so that the stop lands in the middle of the start. The sleeps alone allow
  // 250 times 20 ms, about 5 s, which is still inside the 10 s start limit.
  for (int i = 0; i < 250 && !front_up; ++i) {
    std::this_thread::sleep_for(20ms);
    front_up = front_answers(port);
  }
  EXPECT_TRUE(front_up);
  const auto t0 = std::chrono::steady_clock::now();
  wgtcp_stop();
  // The starter thread writes result, so it may be read only after this join.
  starter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(result, "err:stopped during start");
  // A start cut short by a stop counts as stopped, so the status carries no "failed:" text
  // although the start itself returned an error.
  EXPECT_EQ(status(), "stopped");
  EXPECT_FALSE(wgtcp_is_running());
  EXPECT_FALSE(front_answers(port));
}

// Whatever the order a start and a stop take effect in, the flag, the status and the front agree.
TEST_F(Service, AStartRacingAStopLeavesFlagStatusAndFrontAgreeing) {
  ServiceOptions o = service_options();
  // A short poll makes each of the 100 rounds quick.
  o.poll_interval = 1ms;
  set_service_options(o);
  FakeServer server;
  const std::uint16_t port = free_port();
  const auto p = profile("127.0.0.1:" + std::to_string(server.port));
  int running_rounds = 0;
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> ready{0};
    std::string result;
    // A two-party barrier: each thread counts itself in and spins until the other has arrived, so
    // start and stop are called as close together as possible.
    auto go = [&] {
      ++ready;
      while (ready.load() < 2) {
      }
    };
    std::thread starter([&] {
      go();
      result = start(p, port);
    });
    std::thread stopper([&] {
      go();
      wgtcp_stop();
    });
    starter.join();
    stopper.join();
    // Both calls have returned by now, so the three views can be compared without another thread
    // changing them.
    const bool running = wgtcp_is_running();
    const std::string st = status();
    running_rounds += running;
    ASSERT_EQ(running, st == "connected") << "round " << round << ": start said " << result << ", status " << st;
    ASSERT_EQ(front_answers(port), running) << "round " << round << ": start said " << result;
    // Ends a service that survived the round, because the next round starts on the same port.
    wgtcp_stop();
  }
  // Scheduling decides how often the start wins, so the number is recorded and not checked.
  RecordProperty("rounds_left_running", running_rounds);
}

TEST_F(Service, ListenPortInUseEndsTheMainTaskWithTheWholeChain) {
  LogCapture log;
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket keeps listening until the end of the test, so the front cannot bind the same
  // address and port.
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof a;
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  // The caller gets only the general carrier error; the bind failure behind it is looked for in
  // the captured log.
  EXPECT_EQ(start(profile("127.0.0.1:" + std::to_string(free_port())), port), "err:carrier never reached the server");
  // The last part is built from EADDRINUSE at run time, so the test does not depend on the
  // platform's wording.
  EXPECT_TRUE(log.has("wgtcp_core | tunnel exited: socks5 listener exited: bind SOCKS5 listener on 127.0.0.1:" +
                      std::to_string(port) + ": " + std::error_code(EADDRINUSE, std::generic_category()).message()));
  close(taken);
}

TEST_F(Service, ShutdownSignalledBeforeTheFirstRunEndsTheTask) {
  sarn::rt::Runtime rt(2, 1, "svc-test");
  // This test skips the C functions and runs run_service directly, so it sets the listen address
  // itself, where wgtcp_start would take it from its port argument.
  auto cfg = Config::from_json(profile("127.0.0.1:1"));
  ASSERT_TRUE(cfg.ok());
  Config config = std::move(cfg).value();
  const std::uint16_t port = free_port();
  config.socks_listen = "127.0.0.1:" + std::to_string(port);
  sarn::rt::WatchSender<bool> shutdown(false);
  auto rx = shutdown.subscribe();
  // Sent after subscribing but before the task is spawned, so the task has to notice a value that
  // was already set when it first runs.
  shutdown.send(true);
  auto f = asio::co_spawn(asio::make_strand(rt.executor()), run_service(std::move(config), std::move(rx), {}, &rt),
                          asio::use_future);
  // A bounded wait, so a task that missed the signal fails the test instead of hanging it.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // Ending on a shutdown signal is a normal result, not an error.
  EXPECT_TRUE(f.get().ok());
  EXPECT_FALSE(front_answers(port));
  rt.shutdown(2000ms);
}

TEST_F(Service, KeyPairsHaveTheTextShapeAndDiffer) {
  const std::string a = take(wgtcp_generate_keypair());
  const std::string b = take(wgtcp_generate_keypair());
  for (const auto& kp : {a, b}) {
    // A 32-byte key is 44 characters in Base64, and two of them with a colon between make 44 + 1 +
    // 44 = 89.
    ASSERT_EQ(kp.size(), 89u) << kp;
    EXPECT_EQ(kp.find(':'), 44u);
    // find and rfind agree on position 44, so there is exactly one colon.
    EXPECT_EQ(kp.rfind(':'), 44u);
    auto priv = wg::parse_key(kp.substr(0, 44));
    auto pub = wg::parse_key(kp.substr(45));
    ASSERT_TRUE(priv.ok());
    ASSERT_TRUE(pub.ok());
    // Derives the public key again from the private half, which shows that the two halves belong
    // together and in which order they stand.
    EXPECT_TRUE(wg::public_key(*priv) == *pub);
  }
  EXPECT_NE(a, b);
}

}  // namespace
