// The provider's work while its tunnel runs: health check, heartbeat and counters, the one-time
// jobs and the app messages, with the kit's engine fakes, a bridge whose counters the test sets,
// the manual clock for every timer, and real loopback sockets for the probe and the exit test.
#include "TunnelExtension/provider_work.hpp"

#include <SarnVPNKit/shared_keys.hpp>

#include "provider_work_fixture.hpp"

#include <platform/testing/temp_dir.hpp>
#include <platform/testing/test_certificates.hpp>
#include <platform/testing/web_server.hpp>
#include <runtime/testing/eventually.hpp>
#include <support/test_peers.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <limits>

namespace sarn::tunnel {
namespace {

using namespace testing;
using Counters = PacketBridge::Counters;
using sarn::testing::eventually;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A listening loopback socket: a SOCKS port that accepts.
class OpenPort {
 public:
  // The zeroed sin_port asks the kernel for a free port, and getsockname reads back the number it
  // chose. Nothing here calls accept: the kernel completes connects out of the listen backlog, and
  // that is enough for a probe that only connects.
  OpenPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
  }
  std::uint16_t port() const { return port_; }
  // port_ keeps its number after the close, so a test can go on naming a port that has just
  // stopped listening.
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A loopback port nothing listens on.
std::uint16_t closedPort() {
  // Binding first yields a number that was free a moment ago, which a hard-coded port could not
  // promise on a busy machine.
  OpenPort p;
  const auto port = p.port();
  p.close();
  return port;
}

class HealthCheck : public WorkFixture, public ::testing::Test {};

TEST_F(HealthCheck, ReachableCoreLogsNothingAfterItsStartLine) {
  OpenPort socks;
  fakecore::state().port = socks.port();
  auto provider = started();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(advance(10s, 2));
  EXPECT_EQ(healthLines(), std::vector<std::string>{"[HealthCheck] Started (10s interval, 2-strike teardown)"});
  EXPECT_TRUE(host->cancels().empty());
  stop(provider);
}

// The failure count runs on past the limit of two instead of stopping there, so the third failing
// check cancels the tunnel again. Three checks give six lines: the start line, failure 1, failure
// 2 with its teardown line, then another failure with its teardown line. Only the second and third
// checks cancel, hence two cancels.
TEST_F(HealthCheck, DeadCoreIsTornDownOnTheSecondCheckAndAgainUntilTheStop) {
  fakecore::state().port = closedPort();
  auto provider = started();
  // The core dies only after the start, so the tunnel comes up normally and the failures belong to
  // the running health check.
  fakecore::state().running = false;
  ASSERT_TRUE(advance(10s, 2));
  EXPECT_EQ(healthLines().back(), "[HealthCheck] sarnsocket proxy dead (alive=false, port=false, failures=1/2)");
  EXPECT_TRUE(host->cancels().empty());
  ASSERT_TRUE(advance(10s, 2));
  ASSERT_TRUE(advance(10s, 2));
  const auto lines = healthLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "[HealthCheck] sarnsocket proxy dead (alive=false, port=false, failures=2/2)");
  EXPECT_EQ(lines[3], "[HealthCheck] Tearing down VPN \u2014 proxy unrecoverable after 2 checks");
  EXPECT_EQ(lines[5], "[HealthCheck] Tearing down VPN \u2014 proxy unrecoverable after 3 checks");
  const auto cancels = host->cancels();
  ASSERT_EQ(cancels.size(), 2u);
  ASSERT_TRUE(cancels[0]);
  EXPECT_EQ(cancels[0]->domain, "tunnel.sarnsocket");
  EXPECT_EQ(cancels[0]->code, -10);
  EXPECT_EQ(cancels[0]->description, "VPN proxy stopped unexpectedly");
  // The stop ends the timers: no tick afterwards.
  stop(provider);
  // With no sleeper left on the manual clock, the 60 seconds that follow, enough for six more
  // checks, have no timer to wake. The line and cancel counts must therefore stay as they were.
  EXPECT_EQ(clock->sleepers(), 0u);
  clock->advance(60s);
  EXPECT_EQ(healthLines().size(), 6u);
  EXPECT_EQ(host->cancels().size(), 2u);
}

// Either sign alone makes a check fail: first the core is down while its port still accepts, later
// the core is up while the port is closed. The good check between them resets the count, so the
// last line reads 1/2. Without the reset it would be 2/2 and the tunnel would be cancelled.
TEST_F(HealthCheck, GoodCheckBetweenFailuresStartsTheCountAgain) {
  OpenPort socks;
  fakecore::state().port = socks.port();
  auto provider = started();
  fakecore::state().running = false;
  ASSERT_TRUE(advance(10s, 2));
  fakecore::state().running = true;
  ASSERT_TRUE(advance(10s, 2));
  socks.close();
  ASSERT_TRUE(advance(10s, 2));
  const auto lines = healthLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[HealthCheck] sarnsocket proxy dead (alive=false, port=true, failures=1/2)");
  EXPECT_EQ(lines[2], "[HealthCheck] sarnsocket proxy dead (alive=true, port=false, failures=1/2)");
  EXPECT_TRUE(host->cancels().empty());
  stop(provider);
}

TEST_F(HealthCheck, WireGuardAliveOnAClosedPortIsTornDownOnTheSecondCheck) {
  // The test expects port=false without holding the port itself, so a foreign listener there would
  // make the checks pass and the expected failures never come.
  if (ProviderWork::probeSocksPort(SarnSocketPacketTunnelProvider::preferredSocksPort, 1s))
    GTEST_SKIP() << "something listens on 127.0.0.1:1085 here";
  wgtcpProfile = "{\"endpoint\":\"exit.test:443\"}";
  fakecore::state().port = 0;
  fakewgtcp::state().running = true;
  auto provider = started();
  ASSERT_EQ(provider->activeTransport(), "wgtcp");
  ASSERT_TRUE(advance(10s, 2));
  ASSERT_TRUE(advance(10s, 2));
  const auto lines = healthLines();
  // The start line, two failures and one teardown line. A live process does not help when its port
  // refuses connects.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[HealthCheck] wgtcp proxy dead (alive=true, port=false, failures=1/2)");
  EXPECT_EQ(lines[2], "[HealthCheck] wgtcp proxy dead (alive=true, port=false, failures=2/2)");
  EXPECT_EQ(host->cancels().size(), 1u);
  stop(provider);
}

TEST(SocksProbe, ConnectsOnlyToAListeningPortAndFailsWithoutASocket) {
  OpenPort open;
  EXPECT_TRUE(ProviderWork::probeSocksPort(open.port(), 3s));
  EXPECT_FALSE(ProviderWork::probeSocksPort(closedPort(), 3s));
  // No descriptor left for the probe's socket: in a child whose descriptor limit is used up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child looks for its highest open descriptor and sets the limit just above it. If that is
    // 7, the limit becomes 8 and only the numbers 0 to 7 may be used. The listening socket is
    // inherited and still open, so a failing probe cannot be blamed on a closed port.
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    const rlimit none{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    ::setrlimit(RLIMIT_NOFILE, &none);
    // Lowering the limit leaves the gaps below it usable. Each duplicate takes the lowest free
    // number, and the loop ends when none is left. Descriptor 0 must be open for this, because it
    // is the one being duplicated.
    while (::fcntl(0, F_DUPFD_CLOEXEC, 0) >= 0) {
    }
    ::_exit(ProviderWork::probeSocksPort(open.port(), 3s) ? 1 : 0);
  }
  // The child reports through its exit code, 0 when the probe failed as wanted. It leaves by _exit
  // so that it does not run the parent's exit handlers or go on with the remaining tests.
  // WIFEXITED also turns a child killed by a signal into a failure.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe without a socket did not fail";
}

class Heartbeat : public WorkFixture, public ::testing::Test {
 protected:
  // A missing dictionary gives an empty map, and a value that is not a 64-bit integer reads as -1.
  std::map<std::string, std::int64_t> daily() {
    std::map<std::string, std::int64_t> out;
    if (auto d = store().dictionaryForKey("dailyBytes"))
      for (auto& [k, v] : *d) out[k] = v.get<std::int64_t>() ? *v.get<std::int64_t>() : -1;
    return out;
  }
  // The zero padding makes text order equal date order, so \"2026-11-02\" sorts before
  // \"2026-11-10\".
  static std::string day(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "2026-11-%02d", n);
    return text;
  }
  // Values rise by one per day from 1000, so each identifies its day: days(11, 20) runs from
  // 2026-11-11 with 1000 to 2026-11-30 with 1019.
  static kit::Object::Dictionary days(int first, int count) {
    kit::Object::Dictionary d;
    for (int i = 0; i < count; ++i) d.emplace(day(first + i), kit::Object(1000 + i));
    return d;
  }
};

// A pass adds the growth since the previous one, tx and rx together: 1000 + 5000 = 6000, then 500
// + 200 more makes 6700. When the counters fall to 100 and 50 the bridge has begun again, so the
// whole 150 is new traffic and the sum is 6850. Unchanged counters add nothing.
TEST_F(Heartbeat, CountsTheTrafficSinceTheLastPassIntoLifetimeAndToday) {
  auto provider = makeWorkProvider();
  const double now = std::chrono::duration<double>(fixedNow().time_since_epoch()).count();
  struct Row {
    const char* name;
    Counters counters;
    std::uint64_t lifetime;
    std::int64_t today;
  };
  const Row rows[] = {
      {"first pass counts everything", {0, 1000, 0, 5000}, 6000, 6000},
      {"growth", {0, 1500, 0, 5200}, 6700, 6700},
      {"bridge counters restarted", {0, 100, 0, 50}, 6850, 6850},
      {"unchanged", {0, 100, 0, 50}, 6850, 6850},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixed clock gives the same heartbeat value on every pass. Removing the key first proves
    // that this row's pass wrote it, not an earlier one.
    store().removeObjectForKey(kit::SharedKeys::tunnelHeartbeat.name);
    fakeBridge.setCounters(row.counters);
    beat(*provider);
    EXPECT_EQ(store().doubleForKey(kit::SharedKeys::tunnelHeartbeat.name), now);
    EXPECT_EQ(store().stringForKey("lifetimeBytes"), std::to_string(row.lifetime));
    EXPECT_EQ(daily(), (std::map<std::string, std::int64_t>{{"2026-12-15", row.today}}));
  }
}

// Lifetime is stored as decimal text and may carry a plus sign; text that does not parse into 64
// unsigned bits counts as 0, so only the pass's 4 + 6 = 10 remains. One daily value that is no
// number discards the whole dictionary, good entries included. Sums that would pass 2^64−1 stay
// there instead of wrapping round.
TEST_F(Heartbeat, StoredValuesOfEveryShapeAreReadSafelyAndSumsSaturate) {
  struct Row {
    const char* name;
    std::optional<kit::Object> lifetime;
    std::optional<kit::Object> daily;
    Counters counters;
    std::string lifetimeAfter;
    std::map<std::string, std::int64_t> dailyAfter;
  };
  const std::int64_t maxBits = static_cast<std::int64_t>(kMax);  // how 2^64−1 is stored
  // At most fourteen days are kept, today included. Of the twenty stored, 11 to 30 November, the
  // thirteen newest stay (18 to 30) beside today. Their values follow days(11, 20), so the 18th
  // holds 1000 + 7.
  std::map<std::string, std::int64_t> newest14;
  for (int i = 18; i <= 30; ++i) newest14[day(i)] = 1000 + (i - 11);
  newest14["2026-12-15"] = 10;
  // Fourteen stored days and today make fifteen, so the oldest, 1 November, goes and the 2nd to
  // the 14th stay.
  std::map<std::string, std::int64_t> afterFourteen;
  for (int i = 2; i <= 14; ++i) afterFourteen[day(i)] = 1000 + (i - 1);
  afterFourteen["2026-12-15"] = 10;
  // In the saturation rows the stored values sit just below the top: 18446744073709551610 + 10
  // would pass 18446744073709551615, and maxBits - 3 stands for 2^64−4, which 10 more bytes also
  // overflow. The last row overflows before anything stored is added, since its tx alone is
  // already the maximum.
  const Row rows[] = {
      {"absent", std::nullopt, std::nullopt, {0, 4, 0, 6}, "10", {{"2026-12-15", 10}}},
      {"plus sign", kit::Object("+500"), std::nullopt, {0, 4, 0, 6}, "510", {{"2026-12-15", 10}}},
      {"letters", kit::Object("abc"), std::nullopt, {0, 4, 0, 6}, "10", {{"2026-12-15", 10}}},
      {"minus sign", kit::Object("-5"), std::nullopt, {0, 4, 0, 6}, "10", {{"2026-12-15", 10}}},
      {"beyond 64 bits", kit::Object("18446744073709551616"), std::nullopt, {0, 4, 0, 6}, "10", {{"2026-12-15", 10}}},
      {"today's entry grows",
       kit::Object("7"),
       kit::Object(kit::Object::Dictionary{{"2026-12-15", kit::Object(5)}, {"2026-12-14", kit::Object(3)}}),
       {0, 4, 0, 6},
       "17",
       {{"2026-12-14", 3}, {"2026-12-15", 15}}},
      {"a value that is no number restarts the days",
       std::nullopt,
       kit::Object(kit::Object::Dictionary{{"2026-12-14", kit::Object(3)}, {"2026-12-13", kit::Object("x")}}),
       {0, 4, 0, 6},
       "10",
       {{"2026-12-15", 10}}},
      {"fourteen days and a new one", std::nullopt, kit::Object(days(1, 14)), {0, 4, 0, 6}, "10", afterFourteen},
      {"twenty days stored", std::nullopt, kit::Object(days(11, 20)), {0, 4, 0, 6}, "10", newest14},
      {"lifetime saturates",
       kit::Object("18446744073709551610"),
       kit::Object(kit::Object::Dictionary{{"2026-12-15", kit::Object(maxBits - 3)}}),
       {0, 4, 0, 6},
       "18446744073709551615",
       {{"2026-12-15", maxBits}}},
      {"the pass's own total saturates", std::nullopt, std::nullopt, {0, kMax, 0, 6}, "18446744073709551615",
       {{"2026-12-15", maxBits}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto provider = makeWorkProvider();  // a new provider counts from (0, 0)
    // The store outlives the row, so a row without a value has to clear what the row before it
    // left. Otherwise the second row would find today's 10 and end at 20.
    store().setObject(row.lifetime, "lifetimeBytes");
    store().setObject(row.daily, "dailyBytes");
    fakeBridge.setCounters(row.counters);
    beat(*provider);
    EXPECT_EQ(store().stringForKey("lifetimeBytes"), row.lifetimeAfter);
    EXPECT_EQ(daily(), row.dailyAfter);
  }
}

// A pass moves its baseline forward even when it cannot save the result. The 2000 bytes seen while
// the store was gone become the new starting point, so the next pass counts only the growth of rx
// from 1000 to 1004.
TEST_F(Heartbeat, WithoutAStoreTheTrafficIsSkippedForGood) {
  auto provider = makeWorkProvider();
  directory->makeUnusable("gone for the test");
  ASSERT_EQ(brand->defaults(), nullptr);
  fakeBridge.setCounters({0, 1000, 0, 1000});
  EXPECT_EQ(send(*provider, "get-stats").data, "{\"tx\":1000,\"rx\":1000}");
  directory->makeUsable(dir_.path());
  // That traffic was seen without a store: it is never counted.
  fakeBridge.setCounters({0, 1000, 0, 1004});
  beat(*provider);
  EXPECT_EQ(store().stringForKey("lifetimeBytes"), "4");
}

// The clock never moves here, so the 30 + 12 bytes can only come from the pass that the stop runs.
// The heartbeat key has to go after that pass, which would otherwise write it again.
TEST_F(Heartbeat, StopRightAfterTheStartRunsOnePassAndRemovesTheKey) {
  auto provider = started();
  fakeBridge.setCounters({0, 30, 0, 12});
  stop(provider);
  EXPECT_EQ(store().stringForKey("lifetimeBytes"), "42");
  EXPECT_FALSE(store().objectForKey(kit::SharedKeys::tunnelHeartbeat.name));
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(Heartbeat, TimerBeatsEveryFifteenSecondsOnTheStatsQueue) {
  auto provider = started();
  fakeBridge.setCounters({0, 5, 0, 5});
  ASSERT_TRUE(advance(10s, 2));  // health check only
  // No lifetime after ten seconds shows that neither the start nor the health check makes a pass.
  // Five seconds more reach the first beat at 15 s, and the next comes at 30 s with 3 new bytes.
  EXPECT_FALSE(store().objectForKey("lifetimeBytes"));
  ASSERT_TRUE(advance(5s, 2));
  EXPECT_EQ(store().stringForKey("lifetimeBytes"), "10");
  fakeBridge.setCounters({0, 8, 0, 5});
  ASSERT_TRUE(advance(15s, 2));
  EXPECT_EQ(store().stringForKey("lifetimeBytes"), "13");
  stop(provider);
}

class AppMessages : public WorkFixture, public ::testing::Test {};

// Bytes that are not UTF-8, unknown words and the empty message still get their reply, only
// without data, so a waiting caller is not left hanging. An unknown message with the prefix
// \"guardian-\" answers with the snapshot. Without a wanted reply nothing is called back.
TEST_F(AppMessages, DispatchRepliesAsEachMessageAsks) {
  auto provider = makeWorkProvider();
  struct Row {
    std::string message;
    bool wantsReply;
    bool called;
    bool snapshot;  // the Guardian snapshot, else no data
  };
  const Row rows[] = {
      {"\xff\xfe", true, true, false},       {"\xff\xfe", false, false, false}, {"guardian-get", true, true, true},
      {"guardian-get", false, false, false}, {"guardian-", true, true, true},     {"hello", true, true, false},
      {"get-stats ", true, true, false},     {"", true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const auto r = send(*provider, row.message, row.wantsReply);
    EXPECT_EQ(r.called, row.called);
    if (row.snapshot) {
      ASSERT_TRUE(r.data);
      EXPECT_TRUE(kit::GuardianSnapshot::fromJSONText(*r.data)) << *r.data;
    } else {
      EXPECT_EQ(r.data, std::nullopt);
    }
  }
  // \"get-stats \" with its trailing space must not pass for \"get-stats\": a match would have run
  // a heartbeat and left this key.
  EXPECT_FALSE(store().objectForKey(kit::SharedKeys::tunnelHeartbeat.name));
}

TEST_F(AppMessages, OnlyTheSnapshotPollIsHandedOverWithoutAWorker) {
  auto provider = makeWorkProvider();
  // The others wait on a queue, which the control socket's own thread must never do.
  const std::pair<std::string, bool> rows[] = {
      {"guardian-get", true},          {"guardian-flows", false},          {"guardian-flows-clear", false},
      {"guardian-notes", false},       {"guardian-score-now", false},      {"guardian-profiles-sync", false},
      {"guardian-rule:deny:x", false}, {"guardian-rules:{}", false},       {"guardian-enabled:true", false},
      {"guardian-categories:3", false}, {"get-stats", false},              {"hello", false},
  };
  for (const auto& [message, queued] : rows) EXPECT_EQ(provider->queuesAppMessageOnly(message), queued) << message;
}

// Each \"get-stats\" reads the source twice, once for the reply and once for its heartbeat. The
// first message replies with (1000, 5000) and its pass counts (1100, 5001), so lifetime is 6101.
// The second takes reads three and four and ends at 1300 + 5003 = 6303. The direct pass is the
// fifth read: 1400 + 5004 = 6404.
TEST_F(AppMessages, GetStatsRepliesTheCountersReadBeforeItsHeartbeat) {
  auto provider = makeWorkProvider();
  // The source moves by (100, 1) on every read.
  fakeBridge.setCounters({0, 1000, 0, 5000}, {0, 100, 0, 1});
  EXPECT_EQ(send(*provider, "get-stats").data, "{\"tx\":1000,\"rx\":5000}");
  EXPECT_EQ(store().stringForKey("lifetimeBytes"), "6101");
  // Without a completion the heartbeat still runs.
  EXPECT_FALSE(send(*provider, "get-stats", false).called);
  EXPECT_EQ(store().stringForKey("lifetimeBytes"), "6303");
  // Those passes kept their figures beside the settings file; the timer's pass writes them into it.
  const auto durable = [&](const char* key) -> std::optional<platform::plist::Value> {
    std::ifstream in(store().file(), std::ios::binary);
    const auto parsed = platform::plist::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    const auto* root = parsed.value ? parsed.value->get<platform::plist::Dictionary>() : nullptr;
    if (!root || !root->contains(key)) return std::nullopt;
    return root->find(key)->second;
  };
  EXPECT_EQ(durable("lifetimeBytes"), std::nullopt);
  beat(*provider);
  EXPECT_EQ(store().stringForKey("lifetimeBytes"), "6404");
  EXPECT_EQ(durable("lifetimeBytes"), platform::plist::Value("6404"));
  EXPECT_EQ(durable(kit::SharedKeys::tunnelHeartbeat.name), platform::plist::Value(store().doubleForKey(kit::SharedKeys::tunnelHeartbeat.name)));
}

// The exit test through a recording SOCKS5 server that resolves the echo's name, to a local HTTPS
// echo trusted through a throw-away authority.
class ExitTest : public WorkFixture, public ::testing::Test {
 protected:
  // The order matters: the certificate files must exist before the HTTPS server loads them, and
  // both servers must run before their ports go into the core's state and the echo URL. Tests make
  // their provider afterwards and may still change options until then.
  ExitTest() {
    certs = platform::testing::TestCertificates::make(certDir.path(), {"echo.test"});
    echo = std::make_unique<platform::testing::TestWebServer<httplib::SSLServer>>(certs.certFile.c_str(),
                                                                                  certs.keyFile.c_str());
    // The handler reads body when the request arrives, so a test can replace it after the server
    // has started. agent stays empty until a request is served, which also makes it the sign that
    // the echo was contacted.
    echo->routes().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      agent = req.get_header_value("User-Agent");
      res.set_content(body, "text/plain");
    });
    echo->start();
    socks = std::make_unique<bridge::testing::Socks5TestServer>(
        bridge::testing::Socks5TestServer::Options{.hosts = {{"echo.test", "127.0.0.1"}}});
    fakecore::state().port = socks->port();
    // Keeps the real tunnel session and adds only the throw-away authority through the test hooks.
    // A session that cannot be made stays null, so the caller sees the same failure as without the
    // hook.
    options.session = [ca = certs.caFile](std::uint16_t port) -> std::unique_ptr<platform::HttpClient> {
      auto session = platform::HttpSession::tunnelSession(port);
      if (!session) return nullptr;
      return std::make_unique<platform::HttpSession>(session->withTestHooks({.caFile = ca}));
    };
    // The server has a route for \"/\" alone, so the fetch succeeds only if the path and query of
    // the configured URL are left out of the request.
    options.echoURL = "https://echo.test:" + std::to_string(echo->port()) + "/ignored?x=1";
  }
  // Real sockets and TLS are not driven by the manual clock, so the log is polled in real time,
  // for up to 30 seconds.
  bool loggedPrefix(const std::string& prefix) {
    return eventually([&] {
      const auto lines = logLines();
      return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
    }, 30s);
  }

  platform::testing::TempDir certDir{"sarn-echo"};
  platform::testing::TestCertificates certs;
  std::unique_ptr<platform::testing::TestWebServer<httplib::SSLServer>> echo;
  std::unique_ptr<bridge::testing::Socks5TestServer> socks;
  // The line ending belongs to the test: the logged address must come out without it.
  std::string body = "203.0.113.7\r\n";
  std::string agent;
};

TEST_F(ExitTest, FetchesTheEchoThroughTheSocksPortWithTheNameResolvedAtTheExit) {
  auto provider = started();
  ASSERT_TRUE(advance(2s, 4 - 1));  // the exit test's one tick
  ASSERT_TRUE(loggedPrefix("SOCKS5 EXIT IP: "));
  EXPECT_TRUE(logged("Testing SOCKS5 connectivity on port " + std::to_string(socks->port()) + "..."));
  EXPECT_TRUE(logged("SOCKS5 EXIT IP: 203.0.113.7"));
  // The proxy must see the name, not an address. Resolving it on this side would send the lookup
  // outside the tunnel.
  EXPECT_TRUE(socks->saw("CONNECT echo.test:" + std::to_string(echo->port()))) << "the name did not reach the exit";
  EXPECT_EQ(agent, "VPNClient/2.0");
  // The fields are tx packets, tx bytes, rx packets and rx bytes. With the two seconds already
  // passed, three more reach the five named in the statistics line.
  fakeBridge.setCounters({3, 300, 4, 400});
  clock->advance(3s);  // the statistics line
  EXPECT_TRUE(eventually([&] { return logged("[Tun2Socks] Stats after 5s: TX=3pkts/300B, RX=4pkts/400B"); }));
  stop(provider);
}

TEST_F(ExitTest, FailuresReachOnlyTheLog) {
  struct Row {
    const char* name;
    std::optional<std::string> url;
    std::string body;
    std::string line;  // a prefix
  };
  // The rows copy options.echoURL before the loop overwrites it, so the first row keeps the
  // address of the running echo.
  const Row rows[] = {
      {"a body too long", options.echoURL, std::string(5000, '1'), "SOCKS5 test FAILED: "},
      {"nobody listening", "https://echo.test:" + std::to_string(closedPort()) + "/", "x", "SOCKS5 test FAILED: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The log file is removed between rows, or the failure line of the row before would satisfy
    // the wait at once.
    std::filesystem::remove(logFile());
    options.echoURL = row.url;
    body = row.body;
    auto provider = makeWorkProvider();
    work->testSocks();
    EXPECT_TRUE(loggedPrefix(row.line));
    // Both lines come from the one completion: after a failure there is no address.
    const auto lines = logLines();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("SOCKS5 EXIT IP"); }));
  }
}

// An install without a usable echo endpoint: one calm line for all the daemon's connects (each
// connect's provider empties "extension.log"; the system log keeps them all), no request and no
// failure.
TEST_F(ExitTest, AMissingEndpointIsSaidOnceAndNothingIsTested) {
  const std::string notice = "SOCKS5 test not run: no exit echo endpoint is configured (SarnExitEchoURL, an https URL)";
  for (const std::optional<std::string>& url : {std::optional<std::string>(), std::optional<std::string>("http://echo.test/")}) {
    SCOPED_TRACE(url.value_or("none"));
    // The system log runs on through both URLs, so only the lines added from here on count for
    // this one.
    const std::size_t before = systemLog.all().size();
    options.echoURL = url;
    // The three providers below share this flag, which is how the notice is said once for them
    // all. A plain http URL is treated like a missing one and needs a fresh flag, or its notice
    // would be held back by the first round.
    options.echoMissingReported = std::make_shared<std::atomic<bool>>(false);  // a new daemon
    for (int connect = 0; connect < 3; ++connect) {
      auto provider = makeWorkProvider();
      work->testSocks();
      if (connect == 0) {
        EXPECT_TRUE(logged(notice));
      }
    }
    const auto all = systemLog.all();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Tunnel] " + notice), 1);
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const auto& l) {
      return l.starts_with("[Tunnel] SOCKS5 test FAILED") || l.starts_with("[Tunnel] Testing SOCKS5");
    }));
    EXPECT_EQ(agent, "") << "the echo was asked";
  }
}

// "get-stats" over the real control socket, the service hosting the real provider.
TEST(GetStatsOverTheControlSocket, RepliesTheCountersReadBeforeItsHeartbeat) {
  WorkFixture f;
  ServedTunnel served(f);
  auto c = served.connect();
  const std::string id = served.connectTunnel(c);
  // The source moves by (7, 3) on every read.
  f.fakeBridge.setCounters({0, 1000, 0, 5000}, {0, 7, 0, 3});
  const auto reply = c.request({{"op", "message"}, {"identifier", id}, {"data", "Z2V0LXN0YXRz"}, {"reply", true}});
  ASSERT_TRUE(reply && reply->value("ok", false)) << (reply ? reply->dump() : "no reply");
  // base64 of {"tx":1000,"rx":5000}
  EXPECT_EQ((*reply)["data"], "eyJ0eCI6MTAwMCwicngiOjUwMDB9");
  EXPECT_EQ(f.store().stringForKey("lifetimeBytes"), "6010");
}

}  // namespace
}  // namespace sarn::tunnel
