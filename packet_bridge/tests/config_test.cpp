/*
 * Checks how parse_config turns YAML text into either a Config or a ConfigError, held in one
 * variant. Two tests read the fields of accepted texts, one full and one short; the others feed
 * texts that must be refused. The table of refusals compares messages word for word, so a change
 * of wording in the parser has to be made here as well. Each test parses its own text and shares
 * only constants and a small formatting helper, so order does not matter.
 */
#include "packet_bridge/config.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace sarn::bridge {
namespace {

// The text the tunnel provider writes (17 lines, no final line feed).
const char* kProviderYaml =
    "tunnel:\n"
    "  mtu: 1500\n"
    "  ipv4: 198.18.0.1\n"
    "  ipv6: 'fd3e:91c7:0b5a::1'\n"
    "\n"
    "socks5:\n"
    "  address: '127.0.0.1'\n"
    "  port: 1085\n"
    "  udp: 'udp'\n"
    "mapdns:\n"
    "  address: 198.18.0.2\n"
    "  port: 53\n"
    "  network: 100.64.0.0\n"
    "  netmask: 255.192.0.0\n"
    "  cache-size: 10000\n"
    "misc:\n"
    "  log-level: 'info'";

// The address is in network byte order, as inet_ntop expects. Returning a std::string copies the
// text out of the local buffer.
std::string ip(in_addr a) {
  char b[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

TEST(Config, ReadsTheProviderText) {
  auto r = parse_config(kProviderYaml);
  // The message is read only when the check fails. On success the variant holds a Config, and
  // std::get<ConfigError> would throw.
  ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<ConfigError>(r).message;
  const Config& c = std::get<Config>(r);
  EXPECT_EQ(c.mtu, 1500u);
  EXPECT_EQ(ip(c.ipv4), "198.18.0.1");
  ASSERT_TRUE(c.ipv6);
  char b6[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &*c.ipv6, b6, sizeof b6);
  // inet_ntop prints the short form, so the group written as 0b5a comes back as b5a.
  EXPECT_STREQ(b6, "fd3e:91c7:b5a::1");
  EXPECT_EQ(c.socks_address, "127.0.0.1");
  EXPECT_EQ(c.socks_port, 1085);
  EXPECT_TRUE(c.udp_relay);
  ASSERT_TRUE(c.mapdns);
  EXPECT_EQ(ip(c.mapdns->address), "198.18.0.2");
  EXPECT_EQ(c.mapdns->port, 53);
  EXPECT_EQ(ip(c.mapdns->network), "100.64.0.0");
  EXPECT_EQ(ip(c.mapdns->netmask), "255.192.0.0");
  EXPECT_EQ(c.mapdns->cache_size, 10000u);
  EXPECT_EQ(c.log_level, "info");
}

// ipv6 and mapdns may be left out and then stay empty. Unknown keys and sections are skipped, even
// one that holds a list. Port 40000 is above 32767, so it would not survive a signed 16-bit field.
TEST(Config, ShortFormWithoutIpv6AndMapdns) {
  auto r = parse_config("tunnel:\n  mtu: 1500\n  ipv4: 198.18.0.1\n\nsocks5:\n  address: '127.0.0.1'\n  port: 40000\n"
                        "  udp: 'udp'\nmisc:\n  log-level: 'info'\n  unknown-key: 3\nextra:\n  - 1\n");
  ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<ConfigError>(r).message;
  const Config& c = std::get<Config>(r);
  EXPECT_FALSE(c.ipv6);
  EXPECT_FALSE(c.mapdns);
  EXPECT_EQ(c.socks_port, 40000);
}

TEST(Config, RefusesWithAClearMessage) {
  const std::string base_tunnel = "tunnel:\n  mtu: 1500\n  ipv4: 198.18.0.1\n";
  // Ends inside the socks5 mapping, so a row can append an indented line such as "  udp: 'tcp'" to
  // add a key to that section.
  const std::string base_socks = "socks5:\n  address: '127.0.0.1'\n  port: 1085\n";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "the configuration is empty"},
      {"just text", "the configuration must be a mapping of sections"},
      {base_tunnel, "the socks5 section is missing"},
      {base_socks, "the tunnel section is missing"},
      {base_tunnel + "socks5:\n  address: '127.0.0.1'\n", "socks5.port is missing"},
      {base_tunnel + "socks5:\n  port: 1085\n", "socks5.address is missing"},
      {base_tunnel + "socks5:\n  address: '127.0.0.1'\n  port: x\n", "socks5.port must be a number from 1 to 65535 (got 'x')"},
      {base_tunnel + "socks5:\n  address: '127.0.0.1'\n  port: 70000\n", "socks5.port must be a number from 1 to 65535 (got '70000')"},
      {base_tunnel + "socks5:\n  address: '127.0.0.1'\n  port: -1\n", "socks5.port must be a number from 1 to 65535 (got '-1')"},
      {base_tunnel + "socks5:\n  address: localhost\n  port: 1\n", "socks5.address must be an IP address (got 'localhost')"},
      {base_tunnel + "socks5:\n  address: '127.0.0.1'\n  port: [1]\n", "socks5.port must be a single value"},
      {base_tunnel + base_socks + "  udp: 'tcp'\n", "socks5.udp must be 'udp' (got 'tcp')"},
      {"tunnel:\n  mtu: 1500\n" + base_socks, "tunnel.ipv4 is missing"},
      {"tunnel:\n  mtu: 10\n  ipv4: 198.18.0.1\n" + base_socks, "tunnel.mtu must be a number from 576 to 65535 (got '10')"},
      {"tunnel:\n  ipv4: 198.18.0.1\n  ipv6: nope\n" + base_socks, "tunnel.ipv6 must be an IPv6 address (got 'nope')"},
      {"tunnel: 5\n" + base_socks, "tunnel must be a mapping"},
      {base_tunnel + base_socks + "mapdns:\n  address: 198.18.0.2\n  network: 100.64.0.0\n", "mapdns.netmask is missing"},
      {base_tunnel + base_socks + "mapdns:\n  address: 198.18.0.2\n  network: 100.64.0.0\n  netmask: 255.0.255.0\n",
       "mapdns.netmask must be a contiguous, non-empty mask"},
      {base_tunnel + base_socks + "mapdns:\n  address: 198.18.0.2\n  network: 100.64.0.1\n  netmask: 255.192.0.0\n",
       "mapdns.network has bits outside mapdns.netmask"},
      {base_tunnel + base_socks + "mapdns:\n  address: 198.18.0.2\n  network: 100.64.0.0\n  netmask: 255.192.0.0\n"
                                  "  cache-size: 0\n",
       "mapdns.cache-size must be a number from 1 to 4194304 (got '0')"},
      {"a: &x 1\nb: *x\n", "YAML aliases are not accepted"},
      {"a: 1\n---\nb: 2\n", "the configuration holds more than one document"},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    // Must come before std::get, which throws on the wrong alternative. The text is printed to
    // show which row failed.
    ASSERT_TRUE(std::holds_alternative<ConfigError>(r)) << c.text;
    EXPECT_EQ(std::get<ConfigError>(r).message, c.message) << c.text;
  }
}

TEST(Config, SyntaxErrorsNameTheLine) {
  // The last line is indented less than mtu but more than tunnel, and its bracket is never closed.
  // Only fragments of the message are checked, which leaves the rest of the wording free.
  auto r = parse_config("tunnel:\n  mtu: 1500\n ipv4: [\n");
  ASSERT_TRUE(std::holds_alternative<ConfigError>(r));
  EXPECT_NE(std::get<ConfigError>(r).message.find("YAML syntax error"), std::string::npos);
  EXPECT_NE(std::get<ConfigError>(r).message.find("line"), std::string::npos);
}

}  // namespace
}  // namespace sarn::bridge
