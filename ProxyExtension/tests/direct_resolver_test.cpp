#include <ProxyExtension/direct_resolver.hpp>

#include <runtime/testing/eventually.hpp>
#include <runtime/testing/peers.hpp>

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

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sarn-proxy-dns.XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(DirectResolverTest, ServersComeFromTheTunnelsRecordElseResolvConfWithoutTheTunnel) {
  TempDir dir;
  const auto upstream = dir.path / "upstream-dns";
  const auto resolv = dir.path / "resolv.conf";
  std::ofstream(resolv) << "# comment\nnameserver 198.18.0.2\nnameserver 192.0.2.53\nsearch example\n"
                           "nameserver 2001:db8::53\nnameserver not-an-address\n";
  EXPECT_EQ(directDnsServers(upstream, resolv, "198.18.0.2"), (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  std::ofstream(upstream) << "203.0.113.53\n\n198.18.0.2\n 203.0.113.54 \n";
  EXPECT_EQ(directDnsServers(upstream, resolv, "198.18.0.2"), (std::vector<std::string>{"203.0.113.53", "203.0.113.54"}));
  std::ofstream(upstream, std::ios::trunc) << "garbage\n";
  EXPECT_EQ(directDnsServers(upstream, resolv, "198.18.0.2").size(), 2u) << "an unusable record falls back";
  EXPECT_TRUE(directDnsServers(dir.path / "none", dir.path / "none", "198.18.0.2").empty());
}

TEST(DirectResolverTest, AsksTheGivenServerOnTheGivenLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding to a link needs root";
  if (std::system("command -v dnsmasq >/dev/null") != 0) {
    SARN_MISSING_PEER("needs dnsmasq");
  }
  const std::uint16_t port = static_cast<std::uint16_t>(20000 + ::getpid() % 20000);
  const std::string portArg = "--port=" + std::to_string(port);
  const char* argv[] = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
                        "--listen-address=127.0.0.1", portArg.c_str(), "--address=/direct.test/192.0.2.77",
                        "--pid-file=", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "dnsmasq", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  DirectLookup lookup{"direct.test", "lo", {"127.0.0.1:" + std::to_string(port)}, 0x53524e, std::chrono::seconds(2)};
  std::optional<asio::ip::address> found;
  // dnsmasq answers once it has bound its port.
  ASSERT_TRUE(sarn::testing::eventually([&] { return (found = resolveDirect(lookup)).has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(found->to_string(), "192.0.2.77");
  lookup.name = "unknown.test";
  EXPECT_FALSE(resolveDirect(lookup));
  lookup.name = "direct.test";
  lookup.interface = "no-such-link0";
  EXPECT_FALSE(resolveDirect(lookup)) << "a question that cannot leave by its link gets no answer elsewhere";
}

}  // namespace
}  // namespace sarn::proxy
