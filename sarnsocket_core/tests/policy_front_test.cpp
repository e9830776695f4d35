// The policy seen through the core's SOCKS5 front on loopback: a destination blocked through each
// source gets reply 2, a refused flow, a history event and a count in the statistics.
#include "policy_test_util.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sarnsocket/socks5.hpp"
#include "loopback_front.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

namespace ss::blocklist {
namespace {

using ss::testing::GeoDoc;
using ss::testing::PolicyTest;
using ss::testing::stats;
using Bytes = std::vector<std::uint8_t>;
using tcp = asio::ip::tcp;

// The front on an ephemeral loopback port. Its upstream has no endpoint: a refused destination
// never reaches it.
class Front : public ss::testing::Front {
 public:
  explicit Front(sarn::rt::Runtime& rt)
      : ss::testing::Front(rt, std::make_shared<socks5::Upstream>(std::vector<config::Endpoint>{}, noise::Key{}, 0, false)) {}
};

// CONNECT by name or by IPv4/IPv6 address; the reply bytes after the method choice.
Bytes connect_through(std::uint16_t port, const std::string& host, std::uint16_t dport) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes req{5, 1, 0, 5, 1, 0};
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    req.push_back(1);
    auto b = addr.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!ec && addr.is_v6()) {
    req.push_back(4);
    auto b = addr.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    req.push_back(3);
    req.push_back(static_cast<std::uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<std::uint8_t>(dport >> 8));
  req.push_back(static_cast<std::uint8_t>(dport & 0xFF));
  asio::write(s, asio::buffer(req));
  Bytes reply(12);
  asio::read(s, asio::buffer(reply), ec);
  if (ec) return {};
  return Bytes(reply.begin() + 2, reply.end());
}

class PolicyThroughFront : public PolicyTest {
 protected:
  sarn::rt::Runtime rt{2, 1, "policy-front"};
};

TEST_F(PolicyThroughFront, EachSourceIsRefusedWithReplyTwo) {
  auto clock = std::make_shared<sarn::rt::ManualClock>();
  set_clock(clock);
  set_blocking_enabled(true);
  ASSERT_EQ(install_json(R"({"block":{"Ads":["list.test"]}})"), "ok:1:0:0");
  ASSERT_EQ(set_user_rule("deny.test", "deny"), "ok:deny");
  ASSERT_EQ(set_auto_rules(R"({"rules":[{"host":"auto.test","ttl_secs":60,"label":"score"}]})"), "ok:1");
  ASSERT_EQ(set_profile("custom:1", "domains", "profile.test\n"), "ok:1:0");
  GeoDoc g;
  g.v4 = {{"192.0.2.0", 24, "FR"}};
  g.v6 = {{"2001:db8::", 32, "FR"}};
  auto doc = g.bytes();
  ASSERT_TRUE(std::holds_alternative<geo::Counts>(geo::install(doc)));
  ASSERT_EQ(set_profile("country:fr", "cc", ""), "ok:1:0");

  Front front(rt);
  const Bytes refused{5, 2, 0, 1, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* host;
    const char* key;  // the normalised host in the history and the flow table
    const char* category;
    const char* reason;
  } cases[] = {
      {"www.list.test", "www.list.test", "ads", ""},
      {"Deny.Test.", "deny.test", "user", ""},
      {"auto.test", "auto.test", "auto", "score"},
      {"a.profile.test", "a.profile.test", "profile", "custom:1"},
      {"192.0.2.9", "192.0.2.9", "profile", "country:fr"},
      {"2001:db8::7", "2001:db8::7", "profile", "country:fr"},
  };
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(connect_through(front.port(), c.host, 443), refused) << c.host;
    ++n;
    auto s = stats();
    EXPECT_EQ(s["blocked_total"], n);
    EXPECT_EQ(s["recent"][0]["host"], c.key);
    EXPECT_EQ(s["recent"][0]["port"], 443);
    EXPECT_EQ(s["recent"][0]["category"], c.category);
    EXPECT_EQ(s["recent"][0]["reason"], c.reason);
    auto flows = nlohmann::json::parse(flows::to_json());
    bool found = false;
    for (const auto& f : flows["flows"])
      if (f["host"] == c.key) {
        found = true;
        EXPECT_EQ(f["blocked"], 1) << c.key;
        EXPECT_EQ(f["connections"], 0) << c.key;
      }
    EXPECT_TRUE(found) << c.key;
  }
  EXPECT_EQ(stats()["by_category"], (nlohmann::json{{"ads", 1}, {"auto", 1}, {"profile", 3}, {"user", 1}}));

  // The automatic rule lapses; the switch off stops the rest. Neither reaches the (absent) exit
  // as a refusal: the reply is no longer 2.
  clock->advance(std::chrono::seconds(60));
  EXPECT_NE(connect_through(front.port(), "auto.test", 443), refused);
  set_blocking_enabled(false);
  EXPECT_NE(connect_through(front.port(), "list.test", 443), refused);
  EXPECT_EQ(stats()["blocked_total"], n);
}

}  // namespace
}  // namespace ss::blocklist
