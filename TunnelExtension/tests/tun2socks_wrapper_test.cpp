/*
 * Checks how the wrapper turns a SOCKS address, an MTU and two optional features into the bridge's
 * configuration text, and how it starts and stops the bridge on a descriptor. The order exercised
 * is initialize(), setTunnelFD(), start(), stopAndJoin(). A fake bridge records its runs in one
 * event list while the wrapper's log lines go to another, and tests wait on these lists because
 * the bridge runs on its own thread. The last test uses the real bridge.
 */
#include "provider_fixture.hpp"

#include <gtest/gtest.h>

namespace sarn::tunnel {
namespace {

using namespace testing;

// The event lists are declared first because the bridge and the wrapper's log callback refer to
// them, so they are destroyed last. The destructor stops a bridge that a test left running before
// those members go.
struct WrapperFixture {
  Events events;
  Events systemLog;
  FakeBridge bridge{events};
  Tun2SocksWrapper wrapper{bridge, [this](std::string_view line) { systemLog.add(std::string(line)); }};
  ~WrapperFixture() { wrapper.stopAndJoin(10s); }
};

TEST(Tun2SocksWrapper, ConfigurationTextLineByLine) {
  WrapperFixture f;
  f.wrapper.initialize("127.0.0.1:1085", 1500, true, "fd3e:91c7:0b5a::1");
  EXPECT_EQ(f.wrapper.configString(),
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
            "  log-level: 'info'");
  // The port is parsed as a number and written back plainly: "+0041085" becomes 41085. With the
  // flag false the mapdns section is gone, and without an IPv6 address so is its line.
  f.wrapper.initialize("127.0.0.1:+0041085", 9000, false, std::nullopt);
  EXPECT_EQ(f.wrapper.configString(),
            "tunnel:\n  mtu: 9000\n  ipv4: 198.18.0.1\n\nsocks5:\n  address: '127.0.0.1'\n  port: 41085\n"
            "  udp: 'udp'\nmisc:\n  log-level: 'info'");
}

TEST(Tun2SocksWrapper, InvalidSocksAddressesKeepTheEarlierText) {
  WrapperFixture f;
  f.wrapper.initialize("127.0.0.1:1085", 1500, true, std::nullopt);
  const std::string earlier = f.wrapper.configString();
  // In turn: no host, too many colons, a port that is not a number, an empty port, a space inside
  // the port, and too many colons again.
  for (const char* address : {"1085", "::1:1085", "127.0.0.1:x", "127.0.0.1:", "127.0.0.1:10 85", "a:b:c"}) {
    try {
      f.wrapper.initialize(address, 1500, true, std::nullopt);
      // Reached only when initialize() did not throw. It records the failure without leaving the
      // loop, so the remaining addresses are still tried.
      ADD_FAILURE() << address << " was taken";
    } catch (const Tun2SocksWrapper::Error& e) {
      EXPECT_EQ(e.error(), Tun2SocksWrapper::TunnelError::invalidConfig) << address;
      EXPECT_STREQ(e.what(), "Invalid configuration");
    }
    EXPECT_EQ(f.wrapper.configString(), earlier) << address;
  }
}

TEST(Tun2SocksWrapper, StartRefusals) {
  WrapperFixture f;
  // Calls start() for real and returns the error it threw; an empty result means the tunnel was
  // started.
  const auto refusal = [&] {
    try {
      f.wrapper.start();
    } catch (const Tun2SocksWrapper::Error& e) {
      return std::optional(e.error());
    }
    return std::optional<Tun2SocksWrapper::TunnelError>();
  };
  EXPECT_EQ(refusal(), Tun2SocksWrapper::TunnelError::invalidConfig);  // nothing initialised
  f.wrapper.initialize("127.0.0.1:1085", 1500, true, std::nullopt);
  EXPECT_EQ(refusal(), Tun2SocksWrapper::TunnelError::initFailed);  // no descriptor yet
  EXPECT_TRUE(f.systemLog.has("[Tun2Socks] ERROR: Invalid TUN FD: -1"));
  f.wrapper.setTunnelFD(5);
  EXPECT_EQ(refusal(), std::nullopt);
  // The bridge is entered on another thread, so the test waits for it before checking the running
  // state.
  ASSERT_TRUE(f.events.waitFor("bridge-running"));
  EXPECT_TRUE(f.wrapper.running());
  EXPECT_EQ(refusal(), Tun2SocksWrapper::TunnelError::alreadyRunning);
  EXPECT_TRUE(f.systemLog.has("[Tun2Socks] Starting tunnel with TUN FD: 5"));
  EXPECT_TRUE(f.systemLog.has("[Tun2Socks] Config:\n" + f.wrapper.configString()));
  EXPECT_TRUE(f.systemLog.has("[Tun2Socks] Thread started, calling hev_socks5_tunnel_main_from_str..."));

  EXPECT_TRUE(f.wrapper.stopAndJoin(10s));
  EXPECT_FALSE(f.wrapper.running());
  // Stopping forgets the descriptor, so another start needs setTunnelFD() first.
  EXPECT_EQ(f.wrapper.tunFD(), -1);
  EXPECT_TRUE(f.systemLog.has("[Tun2Socks] Tunnel exited normally"));
  // The configuration stays; a new descriptor starts the bridge again.
  f.wrapper.setTunnelFD(6);
  EXPECT_EQ(refusal(), std::nullopt);
  ASSERT_TRUE(f.bridge.waitRuns(2));
  EXPECT_EQ(f.bridge.fds(), (std::vector<int>{5, 6}));
}

TEST(Tun2SocksWrapper, ABridgeThatIgnoresTheQuitIsReportedNotJoined) {
  WrapperFixture f;
  f.bridge.ignoreQuit(true);
  f.wrapper.initialize("127.0.0.1:1085", 1500, true, std::nullopt);
  f.wrapper.setTunnelFD(5);
  f.wrapper.start();
  ASSERT_TRUE(f.events.waitFor("bridge-running"));
  // The time-out leaves the wrapper's state alone: it still counts as running and still holds
  // descriptor 5, so a later stop can finish the job.
  EXPECT_FALSE(f.wrapper.stopAndJoin(50ms));
  EXPECT_TRUE(f.wrapper.running());
  EXPECT_EQ(f.wrapper.tunFD(), 5);
  // Without this the bridge would go on ignoring the quit, both in the next stop and in the
  // fixture's destructor.
  f.bridge.ignoreQuit(false);
  EXPECT_TRUE(f.wrapper.stopAndJoin(10s));
}

// The real bridge: a descriptor that is no TUN device ends the run at once with an error code.
TEST(Tun2SocksWrapper, RealBridgeOnABadDescriptorExitsWithAnErrorCode) {
  Events systemLog;
  Tun2SocksWrapper wrapper(hevPacketBridge(), [&](std::string_view line) { systemLog.add(std::string(line)); });
  wrapper.initialize("127.0.0.1:1085", 1500, true, std::nullopt);
  wrapper.setTunnelFD(1 << 20);
  // The descriptor set above is 1048576, far beyond what a test process normally has open. start()
  // itself does not refuse it; the failure shows up later, in the log.
  wrapper.start();
  EXPECT_TRUE(systemLog.waitFor("[Tun2Socks] Tunnel exited with error code: -1")) << ::testing::PrintToString(systemLog.all());
  // Stopping succeeds even though the bridge has already returned by itself.
  EXPECT_TRUE(wrapper.stopAndJoin(10s));
}

}  // namespace
}  // namespace sarn::tunnel
