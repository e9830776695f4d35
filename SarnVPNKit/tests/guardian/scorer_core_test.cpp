// The scorer's requests through the real tunnel core, started in this process on the exit
// simulator: the request leaves through the core's SOCKS port by name ("score.test", resolved by the
// exit's name map) and reaches the local scoring service over https. With the port closed nothing
// goes direct, whatever proxy variables the environment holds.
#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/guardian/scorer.hpp>
#include <SarnVPNKit/sarn_socket_client.hpp>
#include <platform/testing/test_certificates.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/scoped_env.hpp>

#include "../test_support.hpp"
#include "exitsim/exitsim.hpp"
#include "exitsim/mux_exit.hpp"
#include "scoring_service/scoring_service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace sarn::kit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::url_error::kCannotConnectToHost;
using platform::url_error::kNetworkConnectionLost;
using platform::url_error::kTimedOut;

// One https scoring service per process: the endpoints are fixed at their first use.
struct Service {
  platform::testing::TempDir dir{"sarn-scoring"};
  platform::testing::TestCertificates certs = platform::testing::TestCertificates::make(dir.path(), {"score.test"});
  scoring::ScoringService service{[this] {
    scoring::Options o;
    o.tls = scoring::Options::Tls{certs.certFile, certs.keyFile};
    o.verdicts["tracker.example"] = {{"verdict", "blocked"}, {"score", 91}, {"label", "Tracker"}};
    o.ttlSecs = 900;
    return o;
  }()};
  bool based = GuardianEndpoints::setBaseForTesting("https", "score.test", service.port());
};

Service& scoring() {
  static Service s;
  return s;
}

bool refusesConnections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return refused;
}

// The core on an exit simulator that relays "score.test" to the scoring service: the legacy relay,
// or with `mux` multiplexed carriers.
class CoreOnExit {
 public:
  CoreOnExit(std::uint16_t servicePort, bool mux) {
    const std::vector<exitsim::Destination> allow = {{"score.test", servicePort}};
    const exitsim::NameMap names = {{"score.test", "127.0.0.1"}};
    exitsim::Options o;
    o.relay_allow = allow;
    o.names = names;
    if (mux) {
      muxExit_.emplace(exitsim::MuxExitOptions{.relay_allow = allow, .names = names});
      o.handler = muxExit_->handler();
    }
    sim_.emplace(o);
    client().loadConfig(R"({"transport":{"sarnsocket":{"mux":)" + std::string(mux ? "true" : "false") + R"(,"pubkey":")" +
                        ss::noise::to_hex(sim_->public_key()) +
                        R"(","upgrade_hosts":["exit.test"],"entries":[{"host":"127.0.0.1","port":)" +
                        std::to_string(sim_->port()) + "}]}}}");
    const std::string started = client().start(0);
    EXPECT_EQ(started.rfind("ok:", 0), 0u) << started;
    port_ = client().socksPort();
  }
  ~CoreOnExit() {
    client().stop();
    if (muxExit_) muxExit_->drop_all();
  }
  static const SarnSocketClient& client() { return SarnSocketClient::shared(); }
  std::uint16_t socksPort() const { return port_; }
  // Stream requests the multiplexed exit received.
  std::size_t muxRequests() const { return muxExit_ ? muxExit_->requests().size() : 0; }

 private:
  std::optional<exitsim::MuxExit> muxExit_;
  std::optional<exitsim::ExitSim> sim_;
  std::uint16_t port_ = 0;
};

GuardianFlow flow(std::string host) {
  GuardianFlow f;
  f.host = std::move(host);
  f.ports = {443};
  return f;
}

std::optional<GuardianFlow> flowTo(const GuardianFlows& flows, const std::string& host) {
  for (const auto& f : flows.flows)
    if (f.host == host) return f;
  return std::nullopt;
}

TEST(GuardianScorerThroughCore, ScoreRequestReachesTheServiceByNameAndNeverGoesDirect) {
  auto& s = scoring();
  ASSERT_TRUE(s.based);
  test::InstalledBrand brand;
  const std::string mapEntry = "score.test:" + std::to_string(s.service.port()) + ":127.0.0.1";

  std::uint16_t socks = 0;
  std::optional<platform::HttpSession> session;
  for (const bool mux : {false, true}) {
    SCOPED_TRACE(mux ? "multiplexed exit" : "legacy exit");
    const std::size_t before = s.service.count(scoring::kScorePath);
    CoreOnExit core(s.service.port(), mux);
    socks = core.socksPort();
    ASSERT_NE(socks, 0);
    // The name map would let a direct request reach the service: only the proxy keeps it away.
    session = GuardianScorer::tunnelSession(socks)->withTestHooks({.caFile = s.certs.caFile, .nameMap = {mapEntry}});
    const auto request = GuardianScorer::scoreRequest("cid-5f1c", {flow("tracker.example"), flow("203.0.113.7")});
    ASSERT_TRUE(request);
    const auto result = session->perform(*request);
    ASSERT_TRUE(result.ok()) << result.error->description;
    ASSERT_EQ(result.response->status, 200) << result.response->body;

    ASSERT_EQ(s.service.count(scoring::kScorePath), before + 1);
    const auto seen = s.service.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, *request->body);
    EXPECT_EQ(seen.header("X-App-Key"), "orvalis");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(seen.body)["cid"], "cid-5f1c");
    EXPECT_EQ(core.muxRequests(), mux ? 1u : 0u);

    // The core saw the name, not an address.
    ASSERT_TRUE(sarn::testing::eventually([&] { return flowTo(core.client().flows(), "score.test").has_value(); }, 10s))
        << core.client().flowsJSON();
    EXPECT_EQ(flowTo(core.client().flows(), "score.test")->ports, std::vector<std::int64_t>{s.service.port()});

    // The reply merges into the cache: the service's blocked verdict comes back flagged.
    const auto reply = GuardianScoreResponse::fromJSONText(result.response->body);
    ASSERT_TRUE(reply);
    GuardianScoreCache cache;
    const auto now = platform::Date::now();
    const auto flagged = cache.merge(*reply, now, FirstPartySet::empty());
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_EQ(flagged[0].host, "tracker.example");
    EXPECT_EQ(flagged[0].label, "Tracker");
    EXPECT_EQ(cache.score("203.0.113.7")->verdict, "clear");
    EXPECT_EQ(cache.score("203.0.113.7")->expires, now.adding(900));
    core.client().clearFlows();
  }

  // The core is gone and its port closed: the request fails, even with every proxy variable set
  // (NO_PROXY=* would send it around a proxy taken from them).
  ASSERT_TRUE(sarn::testing::eventually([&] { return refusesConnections(socks); }, 10s));
  const std::size_t before = s.service.requests().size();
  const std::string trap = "socks5h://127.0.0.1:" + std::to_string(s.service.port());
  sarn::testing::ScopedEnv env({{"ALL_PROXY", trap}, {"all_proxy", trap}, {"HTTPS_PROXY", trap}, {"https_proxy", trap},
                                {"NO_PROXY", "*"}, {"no_proxy", "*"}});
  const auto request = GuardianScorer::scoreRequest("cid-5f1c", {flow("tracker.example")});
  const auto failed = session->perform(*request);
  ASSERT_FALSE(failed.ok()) << failed.response->status;
  EXPECT_EQ(failed.error->code, kCannotConnectToHost) << failed.error->description;
  EXPECT_EQ(s.service.requests().size(), before);
}

TEST(GuardianScorerThroughCore, TransportFailuresThroughTheTunnel) {
  auto& s = scoring();
  ASSERT_TRUE(s.based);
  test::InstalledBrand brand;
  CoreOnExit core(s.service.port(), false);
  ASSERT_NE(core.socksPort(), 0);
  const auto session = GuardianScorer::tunnelSession(core.socksPort())->withTestHooks({.caFile = s.certs.caFile});
  const std::string body = scoring::scoreReply(json::parse(R"({"hosts":[{"host":"a.example"}]})"), {}).dump();
  struct Case {
    const char* name;
    scoring::Reply reply;
    int code;
  };
  const std::vector<Case> cases = {
      {"a stalled service past the idle limit", scoring::Reply{.stall = true}, kTimedOut},
      {"a reply cut mid-body", scoring::Reply{.body = body, .cutAfter = body.size() / 2}, kNetworkConnectionLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.service.script(std::string(scoring::kScorePath), c.reply);
    auto request = GuardianScorer::scoreRequest("cid", {flow("a.example")});
    ASSERT_TRUE(request);
    request->limits.idle = 300ms;  // production's 15 s, shortened for the test
    request->limits.total = 5s;
    const auto result = session.perform(*request);
    ASSERT_FALSE(result.ok()) << result.response->status;
    EXPECT_EQ(result.error->code, c.code) << result.error->description;
  }
  // The service answers normally again afterwards.
  const auto request = GuardianScorer::scoreRequest("cid", {flow("a.example")});
  const auto ok = session.perform(*request);
  ASSERT_TRUE(ok.ok()) << ok.error->description;
  EXPECT_TRUE(GuardianScoreResponse::fromJSONText(ok.response->body));
}

}  // namespace
}  // namespace sarn::kit
