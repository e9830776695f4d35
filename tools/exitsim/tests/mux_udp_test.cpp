// The multiplexed exit simulator's UDP associations, driven through the core's SOCKS5 front: real
// UDP destinations on loopback, the allow list, the SOCKS5 UDP header both ways.
#include "exitsim/exitsim.hpp"
#include "exitsim/mux_exit.hpp"
#include "loopback_front.hpp"
#include "socket_wait.hpp"
#include "runtime/runtime.hpp"
#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/flows.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

const asio::ip::address kLoopback = asio::ip::address_v4::loopback();

using ss::testing::readable_within;
using ss::testing::set_timeouts;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RSV RSV FRAG ATYP DST.ADDR DST.PORT DATA.
Bytes datagram(const udp::endpoint& to, std::string_view data, std::uint8_t frag = 0) {
  Bytes d{0, 0, frag};
  if (to.address().is_v4()) {
    d.push_back(1);
    const auto b = to.address().to_v4().to_bytes();
    d.insert(d.end(), b.begin(), b.end());
  } else {
    d.push_back(4);
    const auto b = to.address().to_v6().to_bytes();
    d.insert(d.end(), b.begin(), b.end());
  }
  d.push_back(static_cast<std::uint8_t>(to.port() >> 8));
  d.push_back(static_cast<std::uint8_t>(to.port() & 0xFF));
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

Bytes named_datagram(const std::string& host, std::uint16_t port, std::string_view data) {
  Bytes d{0, 0, 0, 3, static_cast<std::uint8_t>(host.size())};
  d.insert(d.end(), host.begin(), host.end());
  d.push_back(static_cast<std::uint8_t>(port >> 8));
  d.push_back(static_cast<std::uint8_t>(port & 0xFF));
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

// A UDP socket that waits at most five seconds for a datagram.
struct Peer {
  Peer(asio::io_context& io, udp::endpoint at) : socket(io, at) { set_timeouts(socket.native_handle()); }
  udp::endpoint at() const { return socket.local_endpoint(); }
  // The next datagram and its sender; empty when none comes within `limit`.
  std::optional<std::pair<Bytes, udp::endpoint>> receive(std::chrono::milliseconds limit = 5s) {
    if (!readable_within(socket.native_handle(), limit)) return std::nullopt;
    Bytes b(65536);
    udp::endpoint from;
    b.resize(socket.receive_from(asio::buffer(b), from));
    return std::pair{b, from};
  }
  udp::socket socket;
};

class MuxExitUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ss::blocklist::reset_for_testing();
    ss::flows::clear();
  }

  // Starts the exit with `allow` and the front over it; returns the relay endpoint of a new
  // association whose control connection is `control`.
  udp::endpoint start(std::vector<sarn::exitsim::Destination> allow) {
    sarn::exitsim::MuxExitOptions mo;
    mo.relay_allow = allow;
    mux_exit.emplace(mo);
    sarn::exitsim::Options so;
    so.relay_allow = allow;
    so.handler = mux_exit->handler();
    sim.emplace(so);
    auto up = std::make_shared<ss::socks5::Upstream>(std::vector{sim->endpoint()}, sim->public_key(), 0, true);
    front.emplace(rt, up);
    control.emplace(io);
    control->connect({kLoopback, front->port()});
    set_timeouts(control->native_handle());
    const Bytes hello = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    asio::write(*control, asio::buffer(hello));
    Bytes rep(12);
    asio::read(*control, asio::buffer(rep));
    EXPECT_EQ(Bytes(rep.begin(), rep.begin() + 6), (Bytes{5, 0, 5, 0, 0, 1}));
    return {kLoopback, static_cast<std::uint16_t>(rep[10] << 8 | rep[11])};
  }

  void TearDown() override {
    control.reset();
    front.reset();
    if (mux_exit) mux_exit->drop_all();
    sim.reset();
  }

  sarn::rt::Runtime rt{4};
  asio::io_context io;
  std::optional<sarn::exitsim::MuxExit> mux_exit;
  std::optional<sarn::exitsim::ExitSim> sim;
  std::optional<ss::testing::Front> front;
  std::optional<tcp::socket> control;
};

TEST_F(MuxExitUdpTest, RelaysToAllowedDestinationsOnlyAndAnswersWithTheSource) {
  Peer dest(io, {kLoopback, 0});
  Peer other(io, {kLoopback, 0});  // not on the allow list
  const auto relay = start({{"127.0.0.1", dest.at().port()}});
  Peer client(io, {kLoopback, 0});

  // Not allowed, and a fragment to an allowed destination: both dropped at the exit.
  client.socket.send_to(asio::buffer(datagram(other.at(), "nope")), relay);
  client.socket.send_to(asio::buffer(datagram(dest.at(), "frag", 1)), relay);
  client.socket.send_to(asio::buffer(datagram(dest.at(), "query")), relay);
  auto got = dest.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, text("query"));  // the header is gone: plain UDP at the destination
  EXPECT_FALSE(other.receive(200ms));
  EXPECT_FALSE(dest.receive(200ms));  // the fragment never came
  const udp::endpoint exit_socket = got->second;

  dest.socket.send_to(asio::buffer(text("answer")), exit_socket);
  auto back = client.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, datagram(dest.at(), "answer"));
  EXPECT_EQ(back->second, relay);

  // A sender the association never contacted is not let through, even from loopback.
  other.socket.send_to(asio::buffer(text("unsolicited")), exit_socket);
  EXPECT_FALSE(client.receive(300ms));
  EXPECT_EQ(mux_exit->udp_associations(), 1u);
  EXPECT_TRUE(mux_exit->requests().empty());  // no CONNECT request was recorded for it

  // Closing the control connection ends the association; the exit's socket goes with it.
  // (A connected socket hears the port unreachable answer of a closed one.)
  control->close();
  udp::socket probe(io, {kLoopback, 0});
  probe.connect(exit_socket);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::error_code ec;
    probe.send(asio::buffer(text("late")), 0, ec);
    if (!ec && readable_within(probe.native_handle(), 50ms)) {
      std::array<std::uint8_t, 16> b{};
      probe.receive(asio::buffer(b), 0, ec);
    }
    gone = ec == asio::error::connection_refused;
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(client.receive(100ms));
}

TEST_F(MuxExitUdpTest, IPv6AndNamedDestinations) {
  Peer v4(io, {kLoopback, 0});
  std::optional<Peer> v6;
  try {
    v6.emplace(io, udp::endpoint(asio::ip::address_v6::loopback(), v4.at().port()));
  } catch (const std::system_error&) {
    GTEST_SKIP() << "no ::1 for UDP port " << v4.at().port() << " here";
  }
  const auto relay = start({{"::1", v4.at().port()}, {"localhost", v4.at().port()}});
  Peer client(io, {kLoopback, 0});

  client.socket.send_to(asio::buffer(datagram(v6->at(), "six")), relay);
  auto got = v6->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, text("six"));
  v6->socket.send_to(asio::buffer(text("6")), got->second);
  auto back = client.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, datagram(v6->at(), "6"));  // ATYP 4 and [::1]

  // A name resolves at the exit; the answer carries the address it came from.
  client.socket.send_to(asio::buffer(named_datagram("localhost", v4.at().port(), "name")), relay);
  Peer* answered = &v4;
  auto named = v4.receive(2s);
  if (!named) {
    answered = &*v6;
    named = v6->receive(2s);
  }
  ASSERT_TRUE(named);
  EXPECT_EQ(named->first, text("name"));
  answered->socket.send_to(asio::buffer(text("n")), named->second);
  back = client.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, datagram(answered->at(), "n"));
  // 127.0.0.1 (not on the list as an address) was reached only through the listed name.
  client.socket.send_to(asio::buffer(datagram(v4.at(), "literal")), relay);
  EXPECT_FALSE(v4.receive(200ms));
}

}  // namespace
