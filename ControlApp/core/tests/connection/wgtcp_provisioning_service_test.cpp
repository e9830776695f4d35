// The profile made by provisioning, with the real key generator, started in the real
// WireGuard-over-TCP service against the project's WireGuard-over-TCP test server, all in a network
// namespace of the test's own (root): curl through the service's SOCKS port reaches a web server
// behind the test server's inner address.
#include <sarnvpn/connection/engine_clients.hpp>
#include <sarnvpn/connection/wgtcp_provisioning.hpp>

#include "test_support.hpp"

#include "support/test_peers.hpp"
#include "wg_netns.hpp"

#include <SarnVPNKit/wgtcp_client.hpp>
#include <platform/testing/web_server.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>

#include <fstream>

namespace sarn::app {
namespace {

using namespace wgtcp::test;

// Starts the test server in the calling thread's namespace; its pid once it reports ready.
pid_t startServer(const std::filesystem::path& config, std::string& banner) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(WGTCP_TEST_SERVER_BIN, "wgtcp-test-server", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (banner.find("ready\n") == std::string::npos && ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1)
    banner += c;
  ::close(out[0]);
  return pid;
}

TEST(WgtcpProvisioningService, TheServiceStartsFromTheProfileAndCarriesTraffic) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
  if (!have("ip") || !have("curl")) GTEST_SKIP() << "ip or curl is not installed";
  const std::string id = std::to_string(::getpid() % 100000);
  Netns ns("sarn-prov-" + id);
  if (!ns.ok) GTEST_SKIP() << "ip netns is unavailable";
  NetnsEnter inside(ns.name);  // every socket and thread made from here on lives in the namespace
  ASSERT_TRUE(inside.ok);

  test::MemoryKeychain keychain;
  test::TempStore store;
  auto serverKeys = kit::WgtcpClient::shared().generateKeypair();
  ASSERT_TRUE(serverKeys);

  // The account service assigns the profile for whatever public key it is asked about.
  platform::testing::TestWebServer<> service;
  std::string askedFor;
  service.routes().Post("/api/v1/wgtcp/profile", [&](const httplib::Request& req, httplib::Response& res) {
    askedFor = nlohmann::json::parse(req.body)["pubkey"];
    res.set_content(nlohmann::json{{"server_public_key", serverKeys->publicKey},
                                   {"address", "10.66.0.2"},
                                   {"gateway", "10.66.0.1"},
                                   {"endpoints", {"127.0.0.1:7443"}},
                                   {"persistent_keepalive", 0}}
                        .dump(),
                    "application/json");
  });
  service.start();

  WgtcpProvisioning::Dependencies deps;
  deps.keychain = keychain.keychain;
  deps.generateKeypair = generateWgtcpKeypair;
  deps.store = store.provider();
  deps.clientId = [] { return std::string("00112233445566778899aabbccddeeff"); };
  deps.direct = std::make_shared<platform::HttpSession>(platform::HttpSession::direct());
  WgtcpProvisioning provisioning({.base = service.base(), .apiKey = "k"}, std::move(deps));
  auto profile = provisioning.currentProfileJSON(0, true);
  ASSERT_TRUE(profile);
  const auto clientPublic = keychain.keychain->string(WgtcpProvisioning::kPublicKeyAccount);
  ASSERT_TRUE(clientPublic);
  EXPECT_EQ(askedFor, *clientPublic);

  const std::string tun = "wpv" + id;
  const auto config = store.dir.path() / "server.toml";
  std::ofstream(config) << "private_key = \"" << serverKeys->privateKey << "\"\ntun = \"" << tun << "\"\n"
                        << "[[listen]]\naddr = \"127.0.0.1:7443\"\ntransport = \"tcp\"\n"
                        << "[[peer]]\npublic_key = \"" << *clientPublic << "\"\ninner_ip = \"10.66.0.2\"\n";
  std::string banner;
  Child server{startServer(config, banner)};
  ASSERT_NE(banner.find("ready"), std::string::npos) << banner;
  ASSERT_EQ(sh("ip -n " + ns.name + " addr add 10.66.0.1/24 dev " + tun), 0);
  ASSERT_EQ(sh("ip -n " + ns.name + " link set " + tun + " up"), 0);
  bridge::testing::HttpTestServer web("10.66.0.1", 8080);

  struct Stop {
    ~Stop() { kit::WgtcpClient::shared().stop(); }
  } stop;
  ASSERT_EQ(kit::WgtcpClient::shared().start(profile->view(), 1085), "ok");
  const std::string got = sh_out("ip netns exec " + ns.name +
                                 " curl -s --max-time 10 --socks5-hostname 127.0.0.1:1085 http://10.66.0.1:8080/");
  EXPECT_EQ(got, "hello from sarn test web");
}

}  // namespace
}  // namespace sarn::app
