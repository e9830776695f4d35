/*
 * Checks the routing rules as plain function calls: values go in, the returned value is compared,
 * and no socket or thread takes part. The route decision receives as arguments what other
 * functions tested here work out: whether the tunnel carries everything, which physical interface
 * there is, and the SOCKS port. Each table row holds its inputs and the expected result, and one
 * loop asserts them all, so the failure messages print the inputs or the row number to tell rows
 * apart.
 */
#include <ProxyExtension/route.hpp>

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace sarn::proxy {
namespace {

using A = RouteDecision::Action;
// A fixed clock makes heartbeat ages exact. A double of this size still resolves well under a
// microsecond, so ages of 44.9 s and 45 s stay distinct.
constexpr double kNow = 1'800'000'000;
const PhysicalInterface kEth{"eth0", 2};

TEST(Route, TableOfRoutesModesInterfacesAndKinds) {
  struct Case {
    Route route;
    bool carriesAll;
    bool hasInterface;
    FlowKind kind;
    // A row ending in {} expects a default-constructed decision, the table's way to write a flow
    // left to the system.
    RouteDecision want;
  };
  const std::vector<Case> cases{
      // auto is left to the system whatever else holds
      {Route::auto_, true, true, FlowKind::tcp, {}},
      {Route::auto_, false, false, FlowKind::udp, {}},
      {Route::auto_, true, false, FlowKind::other, {}},
      // direct with an interface: relayed over it; other kinds left alone
      {Route::direct, true, true, FlowKind::tcp, {A::tcpDirect, kEth, 0}},
      {Route::direct, false, true, FlowKind::udp, {A::udpDirect, kEth, 0}},
      {Route::direct, true, true, FlowKind::other, {}},
      // direct without one: closed only while the tunnel carries everything
      {Route::direct, true, false, FlowKind::tcp, {A::close, std::nullopt, 0}},
      {Route::direct, true, false, FlowKind::other, {A::close, std::nullopt, 0}},
      {Route::direct, false, false, FlowKind::tcp, {}},
      // vpn: the tunnel takes it by itself, else the SOCKS port
      {Route::vpn, true, true, FlowKind::tcp, {}},
      {Route::vpn, false, true, FlowKind::tcp, {A::tcpSocks, std::nullopt, 4242}},
      {Route::vpn, false, false, FlowKind::udp, {A::udpSocks, std::nullopt, 4242}},
      {Route::vpn, false, false, FlowKind::other, {}},
  };
  for (const auto& c : cases) {
    const auto iface = c.hasInterface ? std::optional(kEth) : std::nullopt;
    // Port 4242 goes into every call, so the rows that expect 0 also show that the port is
    // reported for the SOCKS actions and not for direct or closed flows.
    EXPECT_EQ(decideRoute(c.route, c.carriesAll, iface, c.kind, 4242), c.want)
        << "route " << static_cast<int>(c.route) << " all " << c.carriesAll << " iface " << c.hasInterface << " kind "
        << static_cast<int>(c.kind);
  }
}

TEST(Route, TunnelCarriesAllFromModeAndHeartbeat) {
  struct Case {
    // An absent mode behaves like "all": the first row expects true with a heartbeat 10 s old.
    std::optional<std::string> mode;
    std::optional<double> heartbeat;
    bool want;
  };
  const std::vector<Case> cases{
      {std::nullopt, kNow - 10, true},
      {"all", kNow - 44.9, true},
      {"all", kNow - 45, false},  // exactly 45 s old: down
      {"all", kNow + 300, true},  // a future heartbeat is fresh
      {"all", std::nullopt, false},
      {"APPS", kNow, true},       // only "apps" exactly means apps
      {"apps", kNow, false},
  };
  for (const auto& c : cases) {
    const RouteSettings s{std::nullopt, c.mode, c.heartbeat};
    EXPECT_EQ(tunnelCarriesAll(&s, kNow), c.want) << c.mode.value_or("<none>") << " " << c.heartbeat.value_or(-1);
  }
  // No settings at all gives false, whereas settings that merely lack a mode give true while the
  // heartbeat is fresh.
  EXPECT_FALSE(tunnelCarriesAll(nullptr, kNow));
}

TEST(Route, SocksPortKeepsTheLastValidValue) {
  // Columns are the current port, the stored value and the result. The stored value is 64 bits
  // wide so that an oversized number can be recognised: 70000 cut to 16 bits would pass as port
  // 4464. Accepted values run from 1 to 65535, and anything else keeps the current port.
  const std::vector<std::tuple<std::uint16_t, std::optional<std::int64_t>, std::uint16_t>> cases{
      {kDefaultSocksPort, std::nullopt, kDefaultSocksPort}, {kDefaultSocksPort, 0, kDefaultSocksPort},
      {kDefaultSocksPort, -5, kDefaultSocksPort},           {2000, 70000, 2000},
      {2000, 65536, 2000},                                  {2000, 1, 1},
      {2000, 65535, 65535},                                 {2000, 1080, 1080},
  };
  for (const auto& [current, stored, want] : cases) {
    EXPECT_EQ(refreshedSocksPort(current, stored), want) << current << " " << stored.value_or(-999);
  }
}

TEST(Route, OwnAppsAndMappedAddresses) {
  const std::string_view own = "com.sarnvpn.app";
  EXPECT_TRUE(isOwnApp("com.sarnvpn.app", own));
  // An identifier that continues after a dot belongs to the app; the next case shares the same
  // leading letters but goes on without a dot, and is foreign.
  EXPECT_TRUE(isOwnApp("com.sarnvpn.app.helper", own));
  EXPECT_FALSE(isOwnApp("com.sarnvpn.application", own));
  EXPECT_FALSE(isOwnApp("com.sarnvpn", own));
  // The match starts at the first character, so a prefix put before the app's identifier makes it
  // a different app.
  EXPECT_FALSE(isOwnApp("path:/usr/bin/com.sarnvpn.app", own));
  EXPECT_FALSE(isOwnApp("unverified:com.sarnvpn.app", own));

  // The mapped block is a /10: the first octet and the top two bits of the second are fixed, so
  // the second octet runs from 64 to 127. Both ends of the block are in the list.
  for (const char* h : {"100.64.0.0", "100.64.3.4", "100.127.255.255", "100.100.1.1"}) EXPECT_TRUE(isMappedAddress(h)) << h;
  // The first two entries lie just outside each end of the block; the rest are spellings or names
  // that do not count even when they contain a mapped address.
  for (const char* h : {"100.63.255.255", "100.128.0.1", "10.64.0.1", "::ffff:100.64.0.1", "100.64.0", "host.test", ""})
    EXPECT_FALSE(isMappedAddress(h)) << h;
}

}  // namespace
}  // namespace sarn::proxy

namespace sarn::proxy {
namespace {

using platform::NetworkPath;
using platform::PathInterface;
using T = PathInterface::Type;

TEST(PathChoice, TheFirstPhysicalInterfaceInPathOrder) {
  const PathInterface lo{"lo", 1, T::loopback}, tun{"utun0", 9, T::other}, eth{"eth0", 2, T::wired},
      wlan{"wlan0", 3, T::wifi}, wwan{"wwan0", 4, T::cellular};
  struct Case {
    NetworkPath path;
    std::optional<PhysicalInterface> previous;
    std::optional<PhysicalInterface> want;
  };
  // This interface is on none of the paths below, so a result of old0 can only have come from the
  // previous value.
  const PhysicalInterface old{"old0", 7};
  // The status matters only when the path lists no physical interface: the unsatisfied path with
  // wwan0 still yields wwan0.
  const std::vector<Case> cases{
      // the path's order decides, not a preference of types
      {{NetworkPath::Status::satisfied, {lo, eth, wlan}}, old, PhysicalInterface{"eth0", 2}},
      {{NetworkPath::Status::satisfied, {tun, wlan, eth}}, std::nullopt, PhysicalInterface{"wlan0", 3}},
      {{NetworkPath::Status::unsatisfied, {wwan}}, std::nullopt, PhysicalInterface{"wwan0", 4}},
      // only loopback and the tunnel: satisfied keeps the last, unsatisfied clears it
      {{NetworkPath::Status::satisfied, {lo, tun}}, old, old},
      {{NetworkPath::Status::requiresConnection, {tun}}, old, old},
      {{NetworkPath::Status::unsatisfied, {lo, tun}}, old, std::nullopt},
      {{NetworkPath::Status::unsatisfied, {}}, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(nextPhysical(cases[i].previous, cases[i].path), cases[i].want) << "case " << i;
  // This function sees the path alone, with no previous value to fall back on, so a satisfied path
  // without a physical interface gives none.
  EXPECT_EQ(physicalInterface({NetworkPath::Status::satisfied, {lo, tun}}), std::nullopt);
}

}  // namespace
}  // namespace sarn::proxy
