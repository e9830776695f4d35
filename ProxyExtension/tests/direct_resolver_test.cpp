/*
 * Checks how DNS servers are chosen for lookups that bypass the tunnel, and that such lookups
 * really go to the given server over the given link. The first two tests write small configuration
 * files into a temporary directory and compare the resulting lists. The last two run a local
 * dnsmasq and query it over loopback; they need root and are skipped without it. The final test
 * joins both halves, feeding a list read from files into a real lookup.
 */
#include <ProxyExtension/direct_resolver.hpp>

#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/testing/peers.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace sarn::proxy {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using Servers = std::vector<std::string>;

TEST(DirectResolverTest, ServersComeFromTheTunnelsRecordElseResolvConfWithoutTheTunnel) {
  TempDir dir("sarn-proxy-dns");
  const auto upstream = dir / "upstream-dns";
  const auto resolv = dir / "resolv.conf";
  const auto servers = [&](const fs::path& record, const fs::path& conf) {
    return directDnsServers({.upstreamDns = record, .resolvConf = conf, .resolvedState = dir / "resolve"}, 3, "198.18.0.2");
  };
  std::ofstream(resolv) << "# comment\nnameserver 198.18.0.2\nnameserver 192.0.2.53\nsearch example\n"
                           "nameserver 2001:db8::53\nnameserver not-an-address\n";
  // No record exists yet, so resolv.conf decides. Of its four nameserver lines the tunnel's
  // address and the one that is not an address drop out, leaving two.
  EXPECT_EQ(servers(upstream, resolv), (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // it is read. The blank line, the tunnel's address and the spaces around the last entry must not
  // reach the result.
  std::ofstream(upstream) << "203.0.113.53\n\n198.18.0.2\n 203.0.113.54 \n";
  EXPECT_EQ(servers(upstream, resolv), (std::vector<std::string>{"203.0.113.53", "203.0.113.54"}));
  std::ofstream(upstream, std::ios::trunc) << "garbage\n";
  EXPECT_EQ(servers(upstream, resolv).size(), 2u) << "an unusable record falls back";
  EXPECT_TRUE(servers(dir / "none", dir / "none").empty());
}

// Where resolv.conf hands every question to systemd-resolved's stub, the link's own servers come
// from resolved's state, in the forms resolved writes them.
TEST(DirectResolverTest, BehindResolvedsStubTheLinksOwnServersComeFirst) {
  constexpr const char* kStub = "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
  struct Case {
    const char* what;
    std::string resolvConf;
    unsigned link;             // whose state is written (the lookups leave by link 3)
    std::string linkState;     // "" writes no state
    std::string record;        // sarn-tunneld's; "" writes none
    std::string resolvedList;  // resolved's own resolv.conf; "" writes none
    Servers expected;
  };
  const std::vector<Case> cases{
      {"the link's servers, every form resolved writes", kStub, 3,
       "# This is private data. Do not parse.\nLLMNR=yes\nMDNS=no\n"
       "SERVERS=192.0.2.1 192.0.2.2:5353 2001:db8::1 [2001:db8::2]:5353 fe80::1%3 [fe80::2]:53%3 192.0.2.3#dns.example "
       "[2001:db8::4]:853%3#dns.example [fe80::3%3]:5353 198.18.0.2 127.0.0.53\nDOMAINS=example\n",
       "203.0.113.53\n", "nameserver 203.0.113.99\n",
       {"192.0.2.1", "192.0.2.2:5353", "2001:db8::1", "[2001:db8::2]:5353", "fe80::1", "fe80::2", "192.0.2.3",
        "[2001:db8::4]:853", "[fe80::3]:5353"}},
      {"malformed entries are dropped", kStub, 3,
       "SERVERS=garbage 192.0.2.1:0 192.0.2.1:65536 192.0.2.1: 192.0.2.1:x [2001:db8::1 [2001:db8::1]: [2001:db8::1]x "
       "2001:db8::zz [192.0.2.1]:53x 192.0.2.9\n",
       "", "", {"192.0.2.9"}},
      {"a link without servers: the tunnel's record", kStub, 3, "LLMNR=yes\nSERVERS=\n", "203.0.113.53\n", "",
       {"203.0.113.53"}},
      {"another link's servers play no part", kStub, 4, "SERVERS=192.0.2.1\n", "203.0.113.53\n", "", {"203.0.113.53"}},
      {"nothing recorded: resolved's own list without the tunnel's", kStub, 3, "", "",
       "nameserver 198.18.0.2\nnameserver 192.0.2.7\nnameserver fe80::7%2\nnameserver 127.0.0.53\n", {"192.0.2.7", "fe80::7"}},
      {"the stub alone: no server (it would ask the tunnel)", kStub, 3, "", "", "", {}},
      {"no stub: resolved's state plays no part", "nameserver 192.0.2.53\n", 3, "SERVERS=192.0.2.1\n", "", "",
       {"192.0.2.53"}},
      {"no stub: the tunnel's record before resolv.conf", "nameserver 192.0.2.53\n", 3, "SERVERS=192.0.2.1\n",
       "203.0.113.53\n", "", {"203.0.113.53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new directory, so no file from an earlier case can supply a server.
    TempDir dir("sarn-proxy-dns");
    const auto write = [](const fs::path& path, const std::string& text) {
      // An empty text leaves the file absent, which is a different input from a file without
      // servers; the case with SERVERS= covers the latter.
      if (text.empty()) return;
      fs::create_directories(path.parent_path());
      std::ofstream(path) << text;
    };
    write(dir / "resolv.conf", c.resolvConf);
    // The state file is named after the link's index, so link 3 is read from netif/3.
    write(dir / "resolve" / "netif" / std::to_string(c.link), c.linkState);
    write(dir / "upstream-dns", c.record);
    write(dir / "resolve" / "resolv.conf", c.resolvedList);
    EXPECT_EQ(directDnsServers({.upstreamDns = dir / "upstream-dns", .resolvConf = dir / "resolv.conf", .resolvedState = dir / "resolve"},
                               3, "198.18.0.2"),
              c.expected);
  }
}

// dnsmasq answering "direct.test" on `address`:`port` until the end of the test.
class Dnsmasq {
 public:
  Dnsmasq(const std::string& address, std::uint16_t port) {
    const std::string portArg = "--port=" + std::to_string(port);
    const std::string listenArg = "--listen-address=" + address;
    // Staying in the foreground keeps pid_ the server's own process, which the destructor must
    // signal. Without resolv.conf and the hosts file it has no other source of answers than the
    // one address given here.
    const char* argv[] = {"dnsmasq",         "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
                          listenArg.c_str(), portArg.c_str(), "--address=/direct.test/192.0.2.77", "--pid-file=", nullptr};
    // posix_spawnp reports failure by its return value and may leave pid_ undefined, so it is
    // reset to keep the destructor from signalling an unrelated process.
    if (::posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
  }
  ~Dnsmasq() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same process a second time.
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;
  // Tells only that the process was launched, not that it is listening yet; the tests therefore
  // repeat their first query.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A port on `address` free for both UDP and TCP at the moment of asking (dnsmasq binds both), as the
// kernel hands it out: a port derived from the pid can already be in use by another test or service.
std::uint16_t freePort(const std::string& address) {
  const auto addr = asio::ip::make_address(address);
  asio::io_context io;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Port 0 lets the kernel choose for UDP, and the same number is then tried for TCP. If TCP has
    // it in use, the next round asks again, up to 100 times. Both sockets close on return, which
    // frees the port for dnsmasq; 0 means that none was found.
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(addr, 0));
    const std::uint16_t port = udp.local_endpoint().port();
    asio::ip::tcp::acceptor tcp(io);
    asio::error_code ec;
    tcp.open(addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    if (!ec) tcp.bind(asio::ip::tcp::endpoint(addr, port), ec);
    if (!ec) return port;
  }
  return 0;
}

TEST(DirectResolverTest, AsksTheGivenServerOnTheGivenLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding to a link needs root";
  if (std::system("command -v dnsmasq >/dev/null") != 0) {
    SARN_MISSING_PEER("needs dnsmasq");
  }
  const std::uint16_t port = freePort("127.0.0.1");
  ASSERT_NE(port, 0) << "no port free for both UDP and TCP on 127.0.0.1";
  Dnsmasq dnsmasq("127.0.0.1", port);
  ASSERT_TRUE(dnsmasq.started());
  DirectLookup lookup{"direct.test", "lo", {"127.0.0.1:" + std::to_string(port)}, 0x53524e, std::chrono::seconds(2)};
  std::optional<asio::ip::address> found;
  // dnsmasq answers once it has bound its port.
  ASSERT_TRUE(sarn::testing::eventually([&] { return (found = resolveDirect(lookup)).has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(found->to_string(), "192.0.2.77");
  // The server has already answered by this point, so an empty result means the name is unknown
  // and not that dnsmasq is still starting.
  lookup.name = "unknown.test";
  EXPECT_FALSE(resolveDirect(lookup));
  lookup.name = "direct.test";
  // The name and server are the ones that worked above, so only the missing link can cause the
  // failure.
  lookup.interface = "no-such-link0";
  EXPECT_FALSE(resolveDirect(lookup)) << "a question that cannot leave by its link gets no answer elsewhere";
}

// An IPv6 server with its own port, as resolved keeps it for the link, is asked as c-ares reads it.
TEST(DirectResolverTest, AsksAnIpv6ServerWithAPortFromResolvedsState) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding to a link needs root";
  if (std::system("command -v dnsmasq >/dev/null") != 0) {
    SARN_MISSING_PEER("needs dnsmasq");
  }
  const std::uint16_t port = freePort("::1");
  ASSERT_NE(port, 0) << "no port free for both UDP and TCP on ::1";
  TempDir dir("sarn-proxy-dns");
  fs::create_directories(dir / "resolve" / "netif");
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.53\n";
  // Link 1 is the loopback on Linux, matching the lo used in the lookup below. The name after #
  // must be dropped while the port is kept, since the server does not listen on the default one.
  std::ofstream(dir / "resolve" / "netif" / "1") << "SERVERS=[::1]:" << port << "#local.test\n";
  const auto servers =
      directDnsServers({.upstreamDns = dir / "none", .resolvConf = dir / "resolv.conf", .resolvedState = dir / "resolve"}, 1,
                       "198.18.0.2");
  ASSERT_EQ(servers, (Servers{"[::1]:" + std::to_string(port)}));

  Dnsmasq dnsmasq("::1", port);
  ASSERT_TRUE(dnsmasq.started());
  const DirectLookup lookup{"direct.test", "lo", servers, 0x53524e, std::chrono::seconds(2)};
  std::optional<asio::ip::address> found;
  ASSERT_TRUE(sarn::testing::eventually([&] { return (found = resolveDirect(lookup)).has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(found->to_string(), "192.0.2.77");
}

}  // namespace
}  // namespace sarn::proxy
