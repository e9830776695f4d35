// The UDP relay behind real TPROXY rules, IPv4 and IPv6: the app, the relay and the SOCKS5 front in
// a client namespace, an echo server behind a veth link (the physical interface).
#include <ProxyExtension/udp_relay.hpp>

#include "support/fixed_resolver.hpp"
#include "support/udp_world.hpp"

#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <support/test_peers.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sarn::proxy {
namespace {

using namespace testing;

// The look-ups the relay asked for, as "name on interface".
struct Asked {
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class UdpRelayNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = UdpWorld::unavailable(); !why.empty()) GTEST_SKIP() << why;
    world.emplace();
    ASSERT_EQ(world->failure(), "");
    ASSERT_TRUE(world->enterClient());
    rt.emplace(1);
    socks.emplace(bridge::testing::Socks5TestServer::Options{.mark = kOwnMark});
    UdpRelayOptions o;
    o.mark = kOwnMark;
    o.maxDirectSockets = 3;
    o.resolve = testing::fixedResolver(
        [asked = resolved](const std::string& name, const PhysicalInterface& interface) -> std::optional<asio::ip::address> {
          asked->add(name + " on " + interface.name);
          if (name != "echo.test") return std::nullopt;
          return asio::ip::make_address("10.9.0.2");
        });
    std::error_code ec;
    relay = UdpRelay::open(rt->executor(), "127.0.0.1", 0, o,
                           [this](const std::string&, std::uint16_t sp, const std::string& da, std::uint16_t dp) {
                             return lookup(sp, da, dp);
                           },
                           ec);
    ASSERT_TRUE(relay) << ec.message();
    ASSERT_FALSE(relay->listenAlso("::1", relay->port()));
    relay->start();
    ASSERT_EQ(world->sendTakenTo(relay->port()), "");
  }
  void TearDown() override {
    relay.reset();
    rt.reset();
    socks.reset();
    UdpWorld::leave();
  }

  std::optional<UdpTaken> lookup(std::uint16_t srcPort, const std::string& dstAddress, std::uint16_t dstPort) {
    std::lock_guard lock(mutex);
    lookups.push_back(dstAddress + " " + std::to_string(dstPort));
    UdpTaken taken{viaSocks ? Via::socks(socks->port()) : Via::direct({"uc0", 0}), ""};
    if (srcPort == namedPort) taken.hostName = dstAddress == "100.64.0.10" ? "nowhere.test" : "echo.test";
    return taken;
  }
  void setNamedPort(int fd) {
    SocketAddress a;
    a.len = sizeof a.ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len);
    std::lock_guard lock(mutex);
    namedPort = ntohs(reinterpret_cast<sockaddr_in&>(a.ss).sin_port);
  }
  static void sendTo(int fd, const std::string& host, std::string_view data, std::uint16_t port = kEchoPort) {
    const auto to = SocketAddress::of(host, port);
    ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, to.get(), to.len), static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
  }

  std::optional<UdpWorld> world;
  std::optional<rt::Runtime> rt;
  std::optional<bridge::testing::Socks5TestServer> socks;
  std::unique_ptr<UdpRelay> relay;
  std::mutex mutex;
  std::vector<std::string> lookups;
  bool viaSocks = false;
  std::uint16_t namedPort = 0;
  std::shared_ptr<Asked> resolved = std::make_shared<Asked>();
};

TEST_F(UdpRelayNetnsTest, Ipv6DatagramsAreRelayedDirectAndThroughAnAssociation) {
  // Direct over the physical link: the echo sees the link's address, the app a reply from where it sent.
  auto a = UdpWorld::app("2001:db8:9::1", true);
  ASSERT_TRUE(a);
  sendTo(a.get(), "2001:db8:9::2", "one");
  auto got = receiveDatagram(a.get());
  ASSERT_TRUE(got) << ::testing::PrintToString(lookups);
  EXPECT_EQ(got->data, "echo:one");
  EXPECT_EQ(got->from, "[2001:db8:9::2]:5399");
  EXPECT_EQ(world->echoed(), std::vector<std::string>{"2001:db8:9::1 one"});
  // The same flow goes on over the same socket; an empty datagram is a datagram.
  sendTo(a.get(), "2001:db8:9::2", "");
  got = receiveDatagram(a.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "echo:");
  EXPECT_EQ(relay->flows(), 1u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(lookups, std::vector<std::string>{"2001:db8:9::2 5399"});
    viaSocks = true;
  }

  // Through the SOCKS front: the header carries the IPv6 address, the reply's header names the sender.
  auto b = UdpWorld::app("2001:db8:9::1", true);
  sendTo(b.get(), "2001:db8:9::2", "two");
  got = receiveDatagram(b.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "echo:two");
  EXPECT_EQ(got->from, "[2001:db8:9::2]:5399");
  EXPECT_TRUE(socks->saw("UDP-TO [2001:db8:9::2]:5399")) << ::testing::PrintToString(socks->requests());
  EXPECT_EQ(relay->flows(), 2u);
}

TEST_F(UdpRelayNetnsTest, AFullTableOfDirectSocketsIsEmptiedByTheNextDatagram) {
  auto a = UdpWorld::app("10.9.0.1", true);
  // Three destinations fill the table; a fourth datagram, even to the first of them, empties it
  // and goes out on a new socket (the echo sees another source port); replies go on.
  for (const std::uint16_t to : {5399, 5400, 5401, 5399, 5399}) {
    sendTo(a.get(), "10.9.0.2", "x", to);
    const auto got = receiveDatagram(a.get());
    ASSERT_TRUE(got) << to;
    EXPECT_EQ(got->from, "10.9.0.2:" + std::to_string(to));
  }
  const auto seen = world->echoed(true);
  ASSERT_EQ(seen.size(), 5u);
  const auto port = [&](std::size_t i) { return seen[i].substr(0, seen[i].rfind(' ')); };
  EXPECT_NE(port(0), port(3)) << ::testing::PrintToString(seen);
  EXPECT_EQ(port(3), port(4)) << "the new socket stays in the table: " << ::testing::PrintToString(seen);
  EXPECT_EQ(relay->flows(), 1u);
}

TEST_F(UdpRelayNetnsTest, DirectDatagramsToAMappedAddressGoToTheFlowsName) {
  // No name: nothing outside the tunnel answers for the address; dropped without a look-up.
  auto nameless = UdpWorld::app("10.9.0.1", true);
  sendTo(nameless.get(), "100.64.0.9", "lost");
  // With a name: resolved on the physical interface, sent there, answered as the mapped address.
  auto named = UdpWorld::app("10.9.0.1", true);
  setNamedPort(named.get());
  sendTo(named.get(), "100.64.0.9", "first");
  sendTo(named.get(), "100.64.0.9", "second");
  for (const char* want : {"echo:first", "echo:second"}) {
    const auto got = receiveDatagram(named.get());
    ASSERT_TRUE(got) << want;
    EXPECT_EQ(got->data, want);
    EXPECT_EQ(got->from, "100.64.0.9:5399");
  }
  EXPECT_EQ(world->echoed(), (std::vector<std::string>{"::ffff:10.9.0.1 first", "::ffff:10.9.0.1 second"}));
  EXPECT_EQ(resolved->get(), std::vector<std::string>{"echo.test on uc0"}) << "one look-up for the flow's destination";
  EXPECT_FALSE(receiveDatagram(nameless.get(), std::chrono::milliseconds(0)));

  // A name that does not resolve: nothing is sent, and the next datagram asks again.
  auto unknown = UdpWorld::app("10.9.0.1", true);
  setNamedPort(unknown.get());
  sendTo(unknown.get(), "100.64.0.10", "x");
  ASSERT_TRUE(sarn::testing::eventually([&] { return resolved->get().size() == 2; }));
  sendTo(unknown.get(), "100.64.0.10", "y");
  EXPECT_TRUE(sarn::testing::eventually([&] { return resolved->get().size() == 3; })) << "a failed look-up is not kept";
  EXPECT_EQ(resolved->get().back(), "nowhere.test on uc0");
  EXPECT_EQ(world->echoed().size(), 2u);
}

TEST_F(UdpRelayNetnsTest, ABurstLongerThanOneTurnIsRelayedWhole) {
  // The relay's only thread is held while the app's burst queues up on the listener, past the
  // datagrams the relay reads in one turn: all of them are relayed, none waits for a later arrival.
  constexpr int kBurst = 150;
  std::promise<void> release;
  std::promise<void> held;
  asio::post(rt->executor(), [&release, &held] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto a = UdpWorld::app("10.9.0.1", true);
  ASSERT_TRUE(a);
  for (int i = 0; i < kBurst; ++i) sendTo(a.get(), "10.9.0.2", std::to_string(i));
  release.set_value();
  int replies = 0;
  while (replies < kBurst && receiveDatagram(a.get(), std::chrono::seconds(2))) ++replies;
  EXPECT_EQ(replies, kBurst);
  EXPECT_EQ(world->echoed().size(), static_cast<std::size_t>(kBurst));
}

}  // namespace
}  // namespace sarn::proxy
