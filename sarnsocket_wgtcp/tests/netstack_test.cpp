// NetStack without a network: what leaves through the device is parsed straight from pop_outbound.
#include "wgtcp/netstack.hpp"

#include "tcp_segments.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <stdexcept>

using namespace wgtcp;
using namespace wgtcp::testing;
using namespace std::chrono_literals;

namespace {

const auto kAddr4 = asio::ip::make_address("10.66.0.2");
const auto kGw4 = asio::ip::make_address("10.66.0.1");
const auto kAddr6 = asio::ip::make_address("fd00:66::2");
const auto kGw6 = asio::ip::make_address("fd00:66::1");

std::unique_ptr<NetStack> make_stack(const asio::ip::address& a, const asio::ip::address& g, StackTime t0,
                                     std::size_t mtu = 1380) {
  // Throws rather than return null: the test then fails there instead of crashing on a null stack.
  auto r = NetStack::create(a, a.is_v4() ? 24 : 64, g, mtu, t0);
  if (auto* err = std::get_if<std::string>(&r)) throw std::runtime_error("no stack: " + *err);
  return std::move(std::get<0>(r));
}

}  // namespace

TEST(NetStack, ConstructionErrors) {
  const auto t0 = StackTime{} + 1h;
  auto r = NetStack::create(kAddr4, 24, kGw6, 1380, t0);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "address 10.66.0.2 and gateway fd00:66::1 must be the same family");
  r = NetStack::create(kAddr6, 64, kGw4, 1380, t0);
  EXPECT_EQ(std::get<std::string>(r), "address fd00:66::2 and gateway 10.66.0.1 must be the same family");
  for (const char* bad : {"0.0.0.0", "224.0.0.1", "255.255.255.255", "::", "ff02::1"}) {
    const auto a = asio::ip::make_address(bad);
    r = NetStack::create(a, 24, a.is_v4() ? kGw4 : kGw6, 1380, t0);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << bad;
    EXPECT_NE(std::get<std::string>(r).find("not a unicast address"), std::string::npos);
  }
  // One stack per process: the second is refused while the first lives, accepted after.
  auto first = make_stack(kAddr4, kGw4, t0);
  ASSERT_TRUE(first);
  r = NetStack::create(kAddr4, 24, kGw4, 1380, t0);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  first.reset();
  EXPECT_TRUE(make_stack(kAddr4, kGw4, t0));
}

TEST(NetStack, SynLeavesWithLocalPortAndAddress) {
  for (const auto& [addr, gw, dst] : {std::tuple{kAddr4, kGw4, asio::ip::make_address("10.66.0.1")},
                                      std::tuple{kAddr6, kGw6, asio::ip::make_address("2001:db8::7")}}) {
    const auto t0 = StackTime{} + 2h;
    auto st = make_stack(addr, gw, t0);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->device().pop_outbound().has_value());
    auto h = st->connect({dst, 443});
    ASSERT_TRUE(std::holds_alternative<SocketHandle>(h));
    EXPECT_EQ(st->socket_mut(std::get<SocketHandle>(h)).state(), TcpState::SynSent);
    st->poll(t0);
    auto segs = drain(*st);
    ASSERT_EQ(segs.size(), 1u) << addr;
    EXPECT_EQ(segs[0].flags & (kSyn | kAck), kSyn);
    EXPECT_EQ(segs[0].src, addr);
    EXPECT_EQ(segs[0].dst, dst);
    EXPECT_EQ(segs[0].sport, 49152);
    EXPECT_EQ(segs[0].dport, 443);
    // Nothing else leaves on an idle pass (no router solicitation, no MLD, no DAD).
    st->poll(t0 + 10ms);
    EXPECT_TRUE(drain(*st).empty());
    // Timers run with an empty inbound queue: the SYN is sent again after the initial RTO.
    for (int i = 1; i <= 400; ++i) st->poll(t0 + i * 10ms);
    segs = drain(*st);
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0].flags & kSyn, kSyn);
  }
}

TEST(NetStack, RefusedConnectsAreUnaddressableAndKeepNoSocket) {
  const auto t0 = StackTime{} + 3h;
  auto st = make_stack(kAddr4, kGw4, t0);
  ASSERT_TRUE(st);
  struct Case {
    const char* addr;
    std::uint16_t port;
  };
  const Case cases[] = {{"2001:db8::1", 80}, {"10.66.0.1", 0}, {"0.0.0.0", 80}};
  std::uint16_t expect_port = 49152;
  for (const auto& c : cases) {
    auto r = st->connect({asio::ip::make_address(c.addr), c.port});
    ASSERT_TRUE(std::holds_alternative<ConnectError>(r)) << c.addr;
    EXPECT_EQ(std::get<ConnectError>(r), ConnectError::Unaddressable);
    EXPECT_STREQ(to_string(std::get<ConnectError>(r)), "unaddressable");
    EXPECT_EQ(st->socket_count(), 0u);
    EXPECT_EQ(st->next_port(), ++expect_port) << "the port is taken even when the connect fails";
  }
  st.reset();
  auto st6 = make_stack(kAddr6, kGw6, t0);
  auto r = st6->connect({asio::ip::make_address("10.66.0.1"), 80});
  ASSERT_TRUE(std::holds_alternative<ConnectError>(r));
  EXPECT_EQ(std::get<ConnectError>(r), ConnectError::Unaddressable);
  r = st6->connect({asio::ip::make_address("::"), 80});
  EXPECT_EQ(std::get<ConnectError>(r), ConnectError::Unaddressable);
  EXPECT_EQ(st6->socket_count(), 0u);
}

TEST(NetStack, LocalPortsWrapAfter65535EvenOntoOpenSockets) {
  const auto t0 = StackTime{} + 4h;
  auto st = make_stack(kAddr4, kGw4, t0);
  ASSERT_TRUE(st);
  const auto dst = asio::ip::make_address("10.66.0.1");
  std::vector<SocketHandle> handles;
  for (int i = 0; i < 16385; ++i) {
    // Destination ports vary so the wrapped port does not repeat a whole connection.
    auto r = st->connect({dst, static_cast<std::uint16_t>(1000 + i % 7)});
    ASSERT_TRUE(std::holds_alternative<SocketHandle>(r)) << i;
    handles.push_back(std::get<SocketHandle>(r));
    if (i % 512 == 0) drain(*st);
  }
  EXPECT_EQ(st->socket_mut(handles[0]).local_port(), 49152);
  EXPECT_EQ(st->socket_mut(handles[16383]).local_port(), 65535);
  EXPECT_EQ(st->socket_mut(handles[16384]).local_port(), 49152);
  EXPECT_EQ(st->socket_mut(handles[0]).state(), TcpState::SynSent) << "the first is still open";
  EXPECT_EQ(st->socket_count(), 16385u);
}

TEST(NetStack, SameConnectionTwiceIsRefusedAsAddressInUse) {
  // After the port sequence wraps, the same local port to the same destination would be a second
  // connection with the same four addresses; the stack refuses it instead of confusing both.
  const auto t0 = StackTime{} + 5h;
  auto st = make_stack(kAddr4, kGw4, t0);
  const auto dst = asio::ip::make_address("10.66.0.1");
  auto first = st->connect({dst, 80});
  ASSERT_TRUE(std::holds_alternative<SocketHandle>(first));
  for (int i = 1; i < 16384; ++i) {
    (void)st->connect({dst, 0});  // unaddressable, but takes a port
  }
  EXPECT_EQ(st->next_port(), 49152);
  auto again = st->connect({dst, 80});
  ASSERT_TRUE(std::holds_alternative<ConnectError>(again));
  EXPECT_EQ(std::get<ConnectError>(again), ConnectError::AddressInUse);
  EXPECT_EQ(st->socket_count(), 1u);
}

TEST(NetStack, TimeWaitGivesWayToANewConnectionWithTheSameAddresses) {
  const auto dst = asio::ip::make_address("10.66.0.1");
  // Drives one connection to time-wait: handshake, our FIN, their ACK and FIN.
  auto to_time_wait = [&](NetStack& st, StackTime t) {
    auto h = std::get<SocketHandle>(st.connect({dst, 80}));
    st.poll(t);
    auto syn = drain(st).at(0);
    st.device().push_inbound(make_segment(dst, kAddr4, 80, syn.sport, 500, syn.seq + 1, kSyn | kAck));
    st.poll(t + 1ms);
    drain(st);
    st.socket_mut(h).close();
    st.poll(t + 2ms);
    auto fin = drain(st).at(0);
    EXPECT_TRUE(fin.flags & kFin);
    st.device().push_inbound(make_segment(dst, kAddr4, 80, syn.sport, 501, fin.seq + 1, kAck | kFin));
    st.poll(t + 3ms);
    EXPECT_EQ(st.socket_mut(h).state(), TcpState::TimeWait);
    return h;
  };
  const auto t0 = StackTime{} + 14h;
  {
    auto st = make_stack(kAddr4, kGw4, t0);
    auto h = to_time_wait(*st, t0);
    // Same stack: after the ports wrap, 49152 to the same destination is free again.
    for (int i = 1; i < 16384; ++i) (void)st->connect({dst, 0});
    auto again = st->connect({dst, 80});
    ASSERT_TRUE(std::holds_alternative<SocketHandle>(again));
    EXPECT_EQ(st->socket_mut(std::get<SocketHandle>(again)).local_port(), 49152);
    EXPECT_EQ(st->socket_mut(h).state(), TcpState::TimeWait) << "our record of the old one stays";
    st->remove(std::get<SocketHandle>(again));
    drain(*st);
    to_time_wait(*st, t0 + 1s);  // port 49153
  }
  // A new stack (a new service run) starts without the old run's time-wait connections.
  auto st2 = make_stack(kAddr4, kGw4, t0 + 2s);
  auto fresh = st2->connect({dst, 80});
  ASSERT_TRUE(std::holds_alternative<SocketHandle>(fresh));
  auto second = st2->connect({dst, 80});
  ASSERT_TRUE(std::holds_alternative<SocketHandle>(second));
  EXPECT_EQ(st2->socket_mut(std::get<SocketHandle>(second)).local_port(), 49153);
}

TEST(NetStack, FreedSlotIsReused) {
  const auto t0 = StackTime{} + 6h;
  auto st = make_stack(kAddr4, kGw4, t0);
  const auto dst = asio::ip::make_address("10.66.0.1");
  auto a = std::get<SocketHandle>(st->connect({dst, 80}));
  auto b = std::get<SocketHandle>(st->connect({dst, 81}));
  auto c = std::get<SocketHandle>(st->connect({dst, 82}));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 2u);
  drain(*st);
  st->remove(b);
  EXPECT_FALSE(st->contains(b));
  st->poll(t0 + 10ms);
  EXPECT_TRUE(drain(*st).empty()) << "removal sends nothing";
  auto d = std::get<SocketHandle>(st->connect({dst, 83}));
  EXPECT_EQ(d, b);
  EXPECT_EQ(st->socket_mut(d).remote().port, 83);
  auto e = std::get<SocketHandle>(st->connect({dst, 84}));
  EXPECT_EQ(e, 3u);
}

TEST(NetStack, InboundPacketsWaitInOrderUntilPoll) {
  const auto t0 = StackTime{} + 7h;
  auto st = make_stack(kAddr4, kGw4, t0);
  const auto dst = asio::ip::make_address("10.66.0.1");
  auto h = std::get<SocketHandle>(st->connect({dst, 80}));
  st->poll(t0);
  auto syn = drain(*st).at(0);
  // SYN-ACK then data, pushed while nothing polls.
  const std::uint32_t iss = 1000;
  st->device().push_inbound(make_segment(dst, kAddr4, 80, syn.sport, iss, syn.seq + 1, kSyn | kAck));
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  st->device().push_inbound(make_segment(dst, kAddr4, 80, syn.sport, iss + 1, syn.seq + 1, kAck | 0x08, hello));
  EXPECT_EQ(st->device().inbound_len(), 2u);
  EXPECT_EQ(st->socket_mut(h).state(), TcpState::SynSent);
  EXPECT_TRUE(st->poll(t0 + 1s));
  EXPECT_EQ(st->device().inbound_len(), 0u);
  auto& s = st->socket_mut(h);
  EXPECT_EQ(s.state(), TcpState::Established);
  ASSERT_TRUE(s.can_recv());
  std::uint8_t buf[16];
  auto n = s.recv_slice(buf);
  ASSERT_EQ(std::get<std::size_t>(n), 5u);
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  EXPECT_FALSE(s.can_recv());
  EXPECT_EQ(std::get<std::size_t>(s.recv_slice(buf)), 0u);
  // Peer FIN: close-wait; close() makes it last-ack at once and the FIN leaves at the next poll.
  st->device().push_inbound(make_segment(dst, kAddr4, 80, syn.sport, iss + 6, syn.seq + 1, kAck | kFin));
  st->poll(t0 + 2s);
  EXPECT_EQ(s.state(), TcpState::CloseWait);
  EXPECT_TRUE(std::holds_alternative<SocketError>(s.recv_slice(buf)));
  drain(*st);
  s.close();
  EXPECT_EQ(s.state(), TcpState::LastAck);
  EXPECT_FALSE(s.can_send());
  st->poll(t0 + 2s + 10ms);
  auto segs = drain(*st);
  ASSERT_FALSE(segs.empty());
  EXPECT_TRUE(segs.back().flags & kFin);
  // Their ACK of our FIN closes the connection.
  st->device().push_inbound(make_segment(dst, kAddr4, 80, syn.sport, iss + 7, segs.back().seq + 1, kAck));
  st->poll(t0 + 2s + 20ms);
  EXPECT_EQ(s.state(), TcpState::Closed);
}

TEST(NetStack, ResetClosesAndDropsUnreadData) {
  const auto t0 = StackTime{} + 8h;
  auto st = make_stack(kAddr6, kGw6, t0);
  const auto dst = asio::ip::make_address("fd00:66::1");
  auto h = std::get<SocketHandle>(st->connect({dst, 80}));
  st->poll(t0);
  auto syn = drain(*st).at(0);
  st->device().push_inbound(make_segment(dst, kAddr6, 80, syn.sport, 5000, syn.seq + 1, kSyn | kAck));
  const std::uint8_t data[] = {1, 2, 3};
  st->device().push_inbound(make_segment(dst, kAddr6, 80, syn.sport, 5001, syn.seq + 1, kAck, data));
  st->poll(t0 + 1ms);
  auto& s = st->socket_mut(h);
  EXPECT_EQ(s.state(), TcpState::Established);
  EXPECT_EQ(s.recv_queue(), 3u);
  st->device().push_inbound(make_segment(dst, kAddr6, 80, syn.sport, 5004, syn.seq + 1, kRst | kAck));
  st->poll(t0 + 2ms);
  EXPECT_EQ(s.state(), TcpState::Closed);
  EXPECT_FALSE(s.can_recv());
  std::uint8_t buf[4];
  EXPECT_TRUE(std::holds_alternative<SocketError>(s.recv_slice(buf)));
  EXPECT_TRUE(std::holds_alternative<SocketError>(s.send_slice(buf)));
}

TEST(NetStack, RefusedConnectionCloses) {
  const auto t0 = StackTime{} + 9h;
  auto st = make_stack(kAddr4, kGw4, t0);
  const auto dst = asio::ip::make_address("10.66.0.1");
  auto h = std::get<SocketHandle>(st->connect({dst, 80}));
  st->poll(t0);
  auto syn = drain(*st).at(0);
  st->device().push_inbound(make_segment(dst, kAddr4, 80, syn.sport, 0, syn.seq + 1, kRst | kAck));
  st->poll(t0 + 1ms);
  EXPECT_EQ(st->socket_mut(h).state(), TcpState::Closed);
}

TEST(NetStack, SilentPeerIsAbortedAfterThirtySeconds) {
  // Polled steadily, and polled once after a long pause (a carrier outage).
  for (bool paused : {false, true}) {
    const auto t0 = StackTime{} + 10h;
    auto st = make_stack(kAddr4, kGw4, t0);
    const auto dst = asio::ip::make_address("10.66.0.1");
    auto h = std::get<SocketHandle>(st->connect({dst, 80}));
    st->poll(t0);
    auto syn = drain(*st).at(0);
    st->device().push_inbound(make_segment(dst, kAddr4, 80, syn.sport, 77, syn.seq + 1, kSyn | kAck));
    st->poll(t0 + 1s);
    ASSERT_EQ(st->socket_mut(h).state(), TcpState::Established);
    std::vector<TcpSeg> sent;
    if (!paused) {
      for (auto t = 1s + 100ms; t < 31s; t += 100ms) {
        st->poll(t0 + t);
        for (auto& s : drain(*st)) sent.push_back(s);
        ASSERT_EQ(st->socket_mut(h).state(), TcpState::Established) << (t - 1s).count();
      }
      // The keep-alive probe went out after 15 s of silence.
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0].flags & kAck, kAck);
      EXPECT_EQ(sent[0].payload, 0u);
    } else {
      st->poll(t0 + 30s);
      ASSERT_EQ(st->socket_mut(h).state(), TcpState::Established);
    }
    st->poll(t0 + 31s + (paused ? 5s : 0s));
    EXPECT_EQ(st->socket_mut(h).state(), TcpState::Closed);
    EXPECT_EQ(st->counters().timeouts, 1u);
  }
}

TEST(NetStack, PacketsHeardRestartTheInactivityTimeout) {
  const auto t0 = StackTime{} + 11h;
  auto st = make_stack(kAddr4, kGw4, t0);
  const auto dst = asio::ip::make_address("10.66.0.1");
  auto h = std::get<SocketHandle>(st->connect({dst, 80}));
  st->poll(t0);
  auto syn = drain(*st).at(0);
  st->device().push_inbound(make_segment(dst, kAddr4, 80, syn.sport, 77, syn.seq + 1, kSyn | kAck));
  st->poll(t0 + 1s);
  // A bare ACK at 25 s (what a keep-alive answer looks like) keeps it alive until 55 s.
  st->device().push_inbound(make_segment(dst, kAddr4, 80, syn.sport, 78, syn.seq + 1, kAck));
  st->poll(t0 + 25s);
  st->poll(t0 + 54s);
  EXPECT_EQ(st->socket_mut(h).state(), TcpState::Established);
  st->poll(t0 + 55s);
  EXPECT_EQ(st->socket_mut(h).state(), TcpState::Closed);
}

TEST(NetStack, BadInboundPacketsAreDroppedWithoutHarm) {
  const auto t0 = StackTime{} + 12h;
  auto st = make_stack(kAddr4, kGw4, t0);
  const auto dst = asio::ip::make_address("10.66.0.1");
  auto h = std::get<SocketHandle>(st->connect({dst, 80}));
  st->poll(t0);
  auto syn = drain(*st).at(0);
  auto good = make_segment(dst, kAddr4, 80, syn.sport, 1, syn.seq + 1, kSyn | kAck);
  std::vector<Packet> bad;
  bad.push_back({});
  bad.push_back({0x45});
  bad.push_back(Packet(good.begin(), good.begin() + 19));  // truncated header
  {
    auto p = good;
    p[0] = 0x44;  // IHL below 5
    bad.push_back(p);
  }
  {
    auto p = good;
    p[2] = 0xFF;  // total length past the end
    bad.push_back(p);
  }
  bad.push_back(make_segment(dst, asio::ip::make_address("10.66.0.9"), 80, syn.sport, 1, syn.seq + 1, kSyn | kAck));
  bad.push_back(make_segment(kGw6, kAddr6, 80, syn.sport, 1, syn.seq + 1, kSyn | kAck));  // other family
  bad.push_back(Packet(100, 0xAB));
  {
    // UDP-Lite whose checksum coverage (4000) runs past its 28 bytes: lwIP would abort on it.
    Packet p = {0x04, 0x00, 0x00, 0x35, 0x0F, 0xA0, 0x00, 0x00};  // ports, coverage, checksum
    p.insert(p.begin(), good.begin(), good.begin() + 20);
    p[2] = 0;
    p[3] = 28;
    p[9] = 136;
    bad.push_back(p);
  }
  std::mt19937 rng(42);
  for (int i = 0; i < 200; ++i) {
    Packet p(rng() % 80);
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    if (!p.empty()) p[0] = static_cast<std::uint8_t>(0x40 | (p[0] & 0x0F));
    bad.push_back(std::move(p));
  }
  for (auto& p : bad) st->device().push_inbound(p);
  st->poll(t0 + 1ms);
  EXPECT_GE(st->counters().packets_dropped, 9u);
  EXPECT_EQ(st->socket_mut(h).state(), TcpState::SynSent);
  // The real answer still works afterwards.
  st->device().push_inbound(good);
  st->poll(t0 + 2ms);
  EXPECT_EQ(st->socket_mut(h).state(), TcpState::Established);
}

// lwIP would answer these through its loopback queue, which needs a thread the stack never starts.
TEST(NetStack, PacketsFromOurOwnOrLoopbackAddressesAreDropped) {
  for (bool v6 : {false, true}) {
    const auto t0 = StackTime{} + 20h;
    const auto own = v6 ? kAddr6 : kAddr4;
    auto st = make_stack(own, v6 ? kGw6 : kGw4, t0);
    ASSERT_TRUE(st);
    for (const char* from : {v6 ? "fd00:66::2" : "10.66.0.2", v6 ? "::1" : "127.0.0.1", v6 ? "::1" : "127.3.2.1"}) {
      SCOPED_TRACE(from);
      const auto dropped = st->counters().packets_dropped;
      // A SYN to a port nobody uses: it would be answered with a reset.
      st->device().push_inbound(make_segment(asio::ip::make_address(from), own, 80, 40000, 1, 0, kSyn));
      st->poll(t0 + 1ms);
      EXPECT_EQ(st->counters().packets_dropped, dropped + 1);
      EXPECT_FALSE(st->device().pop_outbound().has_value());
    }
    // From the tunnel's side the same SYN gets its reset.
    st->device().push_inbound(make_segment(v6 ? kGw6 : kGw4, own, 80, 40000, 1, 0, kSyn));
    st->poll(t0 + 2ms);
    const auto out = drain(*st);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].flags & kRst);
  }
}

TEST(NetStack, FragmentedSegmentIsReassembled) {
  const auto t0 = StackTime{} + 13h;
  auto st = make_stack(kAddr4, kGw4, t0);
  const auto dst = asio::ip::make_address("10.66.0.1");
  auto h = std::get<SocketHandle>(st->connect({dst, 80}));
  st->poll(t0);
  auto syn = drain(*st).at(0);
  st->device().push_inbound(make_segment(dst, kAddr4, 80, syn.sport, 10, syn.seq + 1, kSyn | kAck));
  st->poll(t0 + 1ms);
  std::vector<std::uint8_t> data(600);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto whole = make_segment(dst, kAddr4, 80, syn.sport, 11, syn.seq + 1, kAck, data);
  // Split the IP payload at 312 bytes (a multiple of 8) into two fragments, second first.
  const std::size_t cut = 312;
  auto frag = [&](std::size_t off, std::size_t len, bool more) {
    Packet p(20 + len);
    std::copy(whole.begin(), whole.begin() + 20, p.begin());
    std::copy(whole.begin() + 20 + static_cast<std::ptrdiff_t>(off),
              whole.begin() + 20 + static_cast<std::ptrdiff_t>(off + len), p.begin() + 20);
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    const std::uint16_t fo = static_cast<std::uint16_t>((off / 8) | (more ? 0x2000 : 0));
    p[6] = static_cast<std::uint8_t>(fo >> 8);
    p[7] = static_cast<std::uint8_t>(fo);
    p[4] = 0x12;  // identification
    p[10] = p[11] = 0;
    std::uint32_t hs = 0;
    for (std::size_t i = 0; i < 20; i += 2) hs += std::uint32_t(p[i] << 8 | p[i + 1]);
    while (hs >> 16) hs = (hs & 0xFFFF) + (hs >> 16);
    p[10] = static_cast<std::uint8_t>(~hs >> 8);
    p[11] = static_cast<std::uint8_t>(~hs);
    return p;
  };
  const std::size_t payload = whole.size() - 20;
  st->device().push_inbound(frag(cut, payload - cut, false));
  st->device().push_inbound(frag(0, cut, true));
  st->poll(t0 + 2ms);
  auto& s = st->socket_mut(h);
  std::vector<std::uint8_t> got(1000);
  auto n = s.recv_slice(got);
  ASSERT_TRUE(std::holds_alternative<std::size_t>(n));
  ASSERT_EQ(std::get<std::size_t>(n), data.size());
  got.resize(data.size());
  EXPECT_EQ(got, data);
}

namespace {

// The far end of one connection of the stack, played by hand: it sends a stream whose byte at
// offset i is stream_byte(i), and checks what the stack delivers and emits.
class ScriptedPeer {
 public:
  // The peer's initial sequence number sits just below 2^32, so the stream wraps the sequence space.
  static constexpr std::uint32_t kIss = 0xFFFFF000;
  static std::uint8_t stream_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + 7); }

  explicit ScriptedPeer(bool v6, StackTime t0)
      : local_(v6 ? kAddr6 : kAddr4), peer_(v6 ? kGw6 : kGw4), t_(t0) {}

  // Connects and completes the handshake (MSS 1200 from the peer, no window scaling).
  void open() {
    st_ = make_stack(local_, peer_, t_);
    ASSERT_TRUE(st_);
    h_ = std::get<SocketHandle>(st_->connect({peer_, 80}));
    auto syn = poll().at(0);
    local_port_ = syn.sport;
    our_next_ = syn.seq + 1;
    const std::uint8_t mss[] = {2, 4, 0x04, 0xB0};
    push(make_segment(peer_, local_, 80, local_port_, kIss, our_next_, kSyn | kAck, {}, mss));
    const auto acks = poll();
    ASSERT_EQ(socket().state(), TcpState::Established);
    ASSERT_FALSE(acks.empty());
    window_ = acks.back().window;
  }

  NetStack& stack() { return *st_; }
  TcpSocket& socket() { return st_->socket_mut(h_); }
  // The sequence number of stream offset `off`, and the stack's receive point right now.
  std::uint32_t seq_of(std::size_t off) const { return kIss + 1 + static_cast<std::uint32_t>(off); }
  std::uint32_t rcv_next() const { return seq_of(sent_); }
  std::uint32_t our_next() const { return our_next_; }
  std::uint16_t window() const { return window_; }
  std::size_t sent() const { return sent_; }

  // Any segment: `len` bytes of filler at sequence number `seq`.
  Packet segment(std::uint32_t seq, std::size_t len, std::uint8_t flags = kAck,
                 std::span<const std::uint8_t> options = {}) const {
    std::vector<std::uint8_t> data(len, 0xEE);
    return make_segment(peer_, local_, 80, local_port_, seq, our_next_, flags, data, options);
  }
  // Stream bytes [off, off + len), wherever that lies relative to what was sent so far.
  Packet stream(std::size_t off, std::size_t len, std::uint8_t flags = kAck) const {
    std::vector<std::uint8_t> data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = stream_byte(off + i);
    return make_segment(peer_, local_, 80, local_port_, seq_of(off), our_next_, flags, data);
  }
  void push(Packet p) { st_->device().push_inbound(std::move(p)); }
  // Marks stream bytes up to `end` as sent: they are due to arrive in order.
  void sent_up_to(std::size_t end) { sent_ = std::max(sent_, end); }

  std::vector<TcpSeg> poll() {
    t_ += 1ms;
    st_->poll(t_);
    auto out = drain(*st_);
    for (const auto& s : out) {
      const std::uint32_t end = s.seq + static_cast<std::uint32_t>(s.payload) + ((s.flags & (kSyn | kFin)) ? 1 : 0);
      if (static_cast<std::int32_t>(end - our_next_) > 0) our_next_ = end;
      if (s.flags & kAck) window_ = s.window;
    }
    return out;
  }

  // Reads what the socket holds and checks it is the stream, in order, from where reading stopped.
  void expect_delivered_up_to(std::size_t end) {
    std::vector<std::uint8_t> buf(128 * 1024);
    while (socket().can_recv()) {
      const auto n = std::get<std::size_t>(socket().recv_slice(buf));
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(buf[i], stream_byte(read_ + i)) << "stream offset " << read_ + i;
      }
      read_ += n;
    }
    EXPECT_EQ(read_, end) << "bytes delivered";
  }

  // The connection still serves both ways: new bytes in order are delivered once and acknowledged,
  // and a write leaves with the next sequence number and is taken off the send queue by the ACK.
  void expect_serving() {
    push(stream(sent_, 100, kAck | kPsh));
    sent_up_to(sent_ + 100);
    auto out = poll();
    ASSERT_EQ(socket().state(), TcpState::Established);
    expect_delivered_up_to(sent_);
    const std::uint8_t msg[] = {'p', 'o', 'n', 'g'};
    const std::uint32_t at = our_next_;
    ASSERT_EQ(std::get<std::size_t>(socket().send_slice(msg)), sizeof msg);
    for (const auto& s : poll()) out.push_back(s);
    bool sent_pong = false;
    for (const auto& s : out) {
      EXPECT_EQ(s.ack, rcv_next()) << "the stack acknowledges exactly what arrived in order";
      sent_pong = sent_pong || (s.seq == at && s.payload == sizeof msg);
    }
    EXPECT_TRUE(sent_pong);
    push(make_segment(peer_, local_, 80, local_port_, rcv_next(), our_next_, kAck));
    poll();
    EXPECT_EQ(socket().send_queue(), 0u);
    EXPECT_EQ(socket().state(), TcpState::Established);
  }

 private:
  asio::ip::address local_, peer_;
  StackTime t_;
  std::unique_ptr<NetStack> st_;
  SocketHandle h_ = 0;
  std::uint16_t local_port_ = 0;
  std::uint32_t our_next_ = 0;
  std::uint16_t window_ = 0;
  std::size_t sent_ = 0;  // stream bytes sent in order so far
  std::size_t read_ = 0;  // stream bytes read from the socket so far
};

}  // namespace

// Segments a peer can craft: none may stop the process, none may disturb the connection.
TEST(NetStack, HostileSegmentsLeaveTheConnectionServing) {
  constexpr std::uint32_t kHalf = 0x80000000;
  struct Case {
    const char* name;
    bool refused;  // the stack counts at least one segment as refused by the connection's state
    std::function<void(ScriptedPeer&)> feed;
  };
  const Case cases[] = {
      {"FIN half the sequence space ahead", true,
       [](ScriptedPeer& p) { p.push(p.segment(p.rcv_next() + kHalf, 0, kAck | kFin)); }},
      {"one byte half the sequence space ahead, and either side of it", true,
       [](ScriptedPeer& p) {
         for (std::uint32_t off : {kHalf - 1, kHalf, kHalf + 1}) p.push(p.segment(p.rcv_next() + off, 1));
       }},
      {"absurd offsets either way", true,
       [](ScriptedPeer& p) {
         p.push(p.segment(p.rcv_next() + 0x12345678, 1000));
         p.push(p.segment(p.rcv_next() - 0x12345678, 1000));
         p.push(p.segment(p.rcv_next() + 0x7FFFFFFF, 1, kAck | kFin));
       }},
      {"bare ACKs and a reset far outside the window", true,
       [](ScriptedPeer& p) {
         p.push(p.segment(p.rcv_next() + kHalf, 0));
         p.push(p.segment(p.rcv_next() - 0x40000000, 0));
         p.push(p.segment(p.rcv_next() + kHalf, 0, kRst));
         p.push(p.segment(p.rcv_next() + 5000, 0, kRst));  // in the window: a challenge ACK
       }},
      {"beyond the right edge of any window this stack offers", true,
       [](ScriptedPeer& p) {
         p.push(p.segment(p.rcv_next() + 0x10000, 10));
         p.push(p.segment(p.rcv_next() + 0x10000 + 1000, 500, kAck | kFin));
       }},
      {"out of order and running past the window, then the gap filled", true,
       [](ScriptedPeer& p) {
         const std::size_t at = p.sent();
         p.push(p.stream(at + 1000, 65000));  // ends past the window's edge
         p.push(p.stream(at, 1000));
         p.sent_up_to(at + 1000);
       }},
      {"overlapping, duplicate, old and straddling segments", false,
       [](ScriptedPeer& p) {
         const std::size_t at = p.sent();
         for (auto [off, len] : {std::pair{300, 200}, {250, 150}, {450, 250}, {300, 200}, {600, 50}, {0, 260}}) {
           p.push(p.stream(at + off, len));
         }
         p.sent_up_to(at + 700);
         p.poll();
         p.push(p.stream(at + 100, 50));   // delivered long ago
         p.push(p.stream(at + 650, 150));  // straddles the receive point
         p.sent_up_to(at + 800);
       }},
      {"a SYN on the open connection", false,
       [](ScriptedPeer& p) { p.push(p.segment(p.rcv_next(), 0, kSyn | kAck)); }},
  };
  for (bool v6 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(v6 ? "IPv6: " : "IPv4: ") + c.name);
      ScriptedPeer peer(v6, StackTime{} + 15h);
      peer.open();
      if (::testing::Test::HasFatalFailure()) return;
      // Bring the stream across 2^32 first: 5000 bytes from an ISS 4096 below it.
      peer.push(peer.stream(0, 5000));
      peer.sent_up_to(5000);
      const std::uint32_t before = peer.rcv_next();
      c.feed(peer);
      const auto answers = peer.poll();
      if (c.refused) {
        EXPECT_GT(peer.stack().counters().segments_refused, 0u);
        ASSERT_FALSE(answers.empty()) << "refused segments are acknowledged";
      }
      for (const auto& a : answers) {
        EXPECT_FALSE(a.flags & kRst);
        // Never more than arrived in order, never less than before (ACKs of in-order data may be delayed).
        EXPECT_GE(static_cast<std::int32_t>(a.ack - before), 0) << a.ack;
        EXPECT_GE(static_cast<std::int32_t>(peer.rcv_next() - a.ack), 0) << a.ack;
      }
      peer.expect_delivered_up_to(peer.sent());
      peer.expect_serving();
    }
  }
}

// A FIN queued out of order fixes where the stream ends: data past it is refused, and the bytes
// before it are delivered once the gap fills.
TEST(NetStack, DataPastAnOutOfOrderFinIsRefused) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    ScriptedPeer p(v6, StackTime{} + 16h);
    p.open();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // 200,000 bytes nobody reads yet shrink the window below the largest segment, so one segment
    // can reach its right edge.
    for (std::size_t off = 0; off < 200000; off += 50000) p.push(p.stream(off, 50000));
    p.sent_up_to(200000);
    p.poll();
    const std::size_t r = p.sent(), w = p.window();
    ASSERT_LT(w, 65000u);
    p.push(p.stream(r + 10, 10, kAck | kFin));  // FIN after byte r + 19
    p.push(p.stream(r + 5, w - 5));              // within the window, but past the FIN
    p.push(p.stream(r + 15, 100));
    p.poll();
    EXPECT_EQ(p.stack().counters().segments_refused, 2u);
    p.push(p.stream(r, 10));
    p.sent_up_to(r + 20);
    const auto acks = p.poll();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().ack, p.seq_of(r + 20) + 1) << "data and FIN acknowledged";
    EXPECT_EQ(p.socket().state(), TcpState::CloseWait);
    p.expect_delivered_up_to(r + 20);
    std::uint8_t buf[8];
    EXPECT_TRUE(std::holds_alternative<SocketError>(p.socket().recv_slice(buf)));
    // Our direction stays open.
    const std::uint8_t msg[] = {'b', 'y', 'e'};
    EXPECT_EQ(std::get<std::size_t>(p.socket().send_slice(msg)), 3u);
    bool sent = false;
    for (const auto& s : p.poll()) sent = sent || s.payload == 3;
    EXPECT_TRUE(sent);
  }
}

// MSS is read from the handshake only: a smaller one later, while data waits to be sent, changes
// nothing (lwIP would take it and then abort on its next write).
TEST(NetStack, MssOptionOutsideTheHandshakeIsIgnored) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    ScriptedPeer p(v6, StackTime{} + 17h);
    p.open();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::vector<std::uint8_t> big(60000, 0x5A);
    ASSERT_EQ(std::get<std::size_t>(p.socket().send_slice(big)), big.size());
    std::size_t largest = 0;
    for (const auto& s : p.poll()) largest = std::max(largest, s.payload);
    EXPECT_EQ(largest, 1200u) << "segments of the handshake's MSS";
    const std::uint8_t small_mss[] = {1, 2, 4, 0, 100, 0};  // NOP, MSS 100, end
    p.push(p.segment(p.rcv_next(), 0, kAck, small_mss));
    p.poll();
    ASSERT_EQ(std::get<std::size_t>(p.socket().send_slice(big)), big.size());
    // The peer acknowledges everything so far; the rest leaves in segments of the old size.
    largest = 0;
    for (int i = 0; i < 200 && p.socket().send_queue() > 0; ++i) {
      p.push(p.segment(p.rcv_next(), 0));
      for (const auto& s : p.poll()) largest = std::max(largest, s.payload);
    }
    EXPECT_EQ(largest, 1200u);
    EXPECT_EQ(p.socket().send_queue(), 0u);
    p.expect_serving();
  }
}

// lwIP reads an option's length before checking that it lies within the header: a handshake reply
// whose last header byte is an option kind is refused (lwIP would read past the segment), and the
// proper reply after it still connects.
TEST(NetStack, OptionCutOffAtTheHeadersEndIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> options;
  };
  const Case cases[] = {
      {"MSS kind last", {1, 1, 1, 2}},
      {"window scale kind last", {1, 1, 1, 3}},
      {"unknown kind last", {1, 1, 1, 30}},
      {"after a whole option", {3, 3, 2, 30}},
  };
  for (bool v6 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(v6 ? "IPv6 " : "IPv4 ") + c.what);
      const auto local = v6 ? kAddr6 : kAddr4, peer = v6 ? kGw6 : kGw4;
      auto t = StackTime{} + 19h;
      auto st = make_stack(local, peer, t);
      ASSERT_TRUE(st);
      const auto h = std::get<SocketHandle>(st->connect({peer, 80}));
      st->poll(t += 1ms);
      const auto syn = drain(*st).at(0);
      st->device().push_inbound(make_segment(peer, local, 80, syn.sport, 5000, syn.seq + 1, kSyn | kAck, {}, c.options));
      st->poll(t += 1ms);
      EXPECT_EQ(st->counters().segments_refused, 1u);
      EXPECT_EQ(st->socket_mut(h).state(), TcpState::SynSent);
      const std::uint8_t mss[] = {2, 4, 0x04, 0xB0};
      st->device().push_inbound(make_segment(peer, local, 80, syn.sport, 5000, syn.seq + 1, kSyn | kAck, {}, mss));
      st->poll(t += 1ms);
      EXPECT_EQ(st->socket_mut(h).state(), TcpState::Established);
    }
  }
}

namespace {

// `p` with an 8-byte IPv6 extension header of `type` (`head`, whose next-header byte is filled in)
// in front of what followed the fixed header.
Packet with_v6_extension(const Packet& p, std::uint8_t type, std::array<std::uint8_t, 8> head) {
  head[0] = p[6];
  Packet out(p.begin(), p.begin() + 40);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), p.begin() + 40, p.end());
  out[6] = type;
  const std::size_t payload = out.size() - 40;
  out[4] = static_cast<std::uint8_t>(payload >> 8);
  out[5] = static_cast<std::uint8_t>(payload);
  return out;
}

// `p` as two IP fragments, the first carrying `cut` bytes of its IP payload (a multiple of 8).
std::vector<Packet> fragments(const Packet& p, std::size_t cut) {
  std::vector<Packet> out;
  if ((p[0] >> 4) == 4) {
    for (auto [off, end] : {std::pair{std::size_t{0}, cut}, {cut, p.size() - 20}}) {
      Packet f(p.begin(), p.begin() + 20);
      f.insert(f.end(), p.begin() + static_cast<std::ptrdiff_t>(20 + off), p.begin() + static_cast<std::ptrdiff_t>(20 + end));
      f[2] = static_cast<std::uint8_t>(f.size() >> 8);
      f[3] = static_cast<std::uint8_t>(f.size());
      const auto fo = static_cast<std::uint16_t>(off / 8 | (off == 0 ? 0x2000 : 0));
      f[4] = 0x77;
      f[6] = static_cast<std::uint8_t>(fo >> 8);
      f[7] = static_cast<std::uint8_t>(fo);
      f[10] = f[11] = 0;
      std::uint32_t hs = 0;
      for (std::size_t i = 0; i < 20; i += 2) hs += std::uint32_t(f[i] << 8 | f[i + 1]);
      while (hs >> 16) hs = (hs & 0xFFFF) + (hs >> 16);
      f[10] = static_cast<std::uint8_t>(~hs >> 8);
      f[11] = static_cast<std::uint8_t>(~hs);
      out.push_back(std::move(f));
    }
    return out;
  }
  for (auto [off, end] : {std::pair{std::size_t{0}, cut}, {cut, p.size() - 40}}) {
    const auto fo = static_cast<std::uint16_t>(off | (off == 0 ? 1 : 0));
    const std::array<std::uint8_t, 8> frag = {p[6], 0, static_cast<std::uint8_t>(fo >> 8), static_cast<std::uint8_t>(fo),
                                              0, 0, 0, 0x77};
    Packet f(p.begin(), p.begin() + 40);
    f.insert(f.end(), frag.begin(), frag.end());
    f.insert(f.end(), p.begin() + static_cast<std::ptrdiff_t>(40 + off), p.begin() + static_cast<std::ptrdiff_t>(40 + end));
    f[6] = 44;
    f[4] = static_cast<std::uint8_t>((f.size() - 40) >> 8);
    f[5] = static_cast<std::uint8_t>(f.size() - 40);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// The check sees whole segments: a crafted segment split into fragments is refused once
// reassembled, and a fragmented segment of the stream still arrives.
TEST(NetStack, SegmentsAreCheckedAfterReassembly) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    ScriptedPeer p(v6, StackTime{} + 18h);
    p.open();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (auto& f : fragments(p.segment(p.rcv_next() + 0x80000000, 600, kAck | kFin), 312)) p.push(std::move(f));
    p.poll();
    EXPECT_EQ(p.stack().counters().segments_refused, 1u);
    for (auto& f : fragments(p.stream(0, 600), 312)) p.push(std::move(f));
    p.sent_up_to(600);
    p.poll();
    p.expect_delivered_up_to(600);
    p.expect_serving();
  }
}

// TCP reaches the check only when the IPv6 header names it (directly or after reassembly), so
// other extension headers in front of it are refused; an atomic fragment is taken as it stands.
TEST(NetStack, Ipv6ExtensionHeadersInFrontOfTcp) {
  using Head = std::array<std::uint8_t, 8>;
  const Head pad = {0, 0, 1, 4, 0, 0, 0, 0};  // PadN over the 6 option bytes
  const Head atomic = {0, 0, 0, 0, 0, 0, 0, 0x42};
  struct Layer {
    std::uint8_t type;
    Head head;
  };
  struct Case {
    const char* name;
    std::vector<Layer> layers;  // innermost first
    bool arrives;
  };
  const Case cases[] = {
      {"hop-by-hop options", {{0, pad}}, false},
      {"destination options", {{60, pad}}, false},
      {"routing header", {{43, Head{}}}, false},
      {"atomic fragment in front of destination options", {{60, pad}, {44, atomic}}, false},
      {"atomic fragment", {{44, atomic}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer p(true, StackTime{} + 19h);
    p.open();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto dropped = p.stack().counters().packets_dropped;
    // A segment the check refuses, and one of the stream.
    for (Packet packet : {p.segment(p.rcv_next() + 0x80000000, 0, kAck | kFin), p.stream(0, 100)}) {
      for (const auto& l : c.layers) packet = with_v6_extension(packet, l.type, l.head);
      p.push(std::move(packet));
    }
    p.poll();
    if (c.arrives) {
      p.sent_up_to(100);
      EXPECT_EQ(p.stack().counters().packets_dropped, dropped);
      EXPECT_EQ(p.stack().counters().segments_refused, 1u);
    } else {
      EXPECT_EQ(p.stack().counters().packets_dropped, dropped + 2);
    }
    p.expect_delivered_up_to(p.sent());
    p.expect_serving();
  }
}

// Segments taken in one pass are acknowledged by one packet carrying the latest ACK, while each
// duplicate ACK (what the peer counts towards a fast retransmit) still leaves on its own.
TEST(NetStack, OnePassAcknowledgesABatchOnceButKeepsDuplicateAcks) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    ScriptedPeer p(v6, StackTime{} + 19h);
    p.open();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (std::size_t off = 0; off < 12000; off += 1000) p.push(p.stream(off, 1000));
    p.sent_up_to(12000);
    auto acks = p.poll();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ack, p.rcv_next());
    EXPECT_EQ(acks[0].payload, 0u);

    // Three segments past a gap: three duplicates of the same ACK.
    for (std::size_t off = 13000; off < 16000; off += 1000) p.push(p.stream(off, 1000));
    acks = p.poll();
    ASSERT_EQ(acks.size(), 3u);
    for (const auto& a : acks) EXPECT_EQ(a.ack, p.rcv_next());

    p.push(p.stream(12000, 1000));
    p.sent_up_to(16000);
    p.poll();
    p.expect_delivered_up_to(16000);
  }
}

TEST(ByteRing, WrapsAndRefusesBeyondCapacity) {
  ByteRing r(8);
  const std::uint8_t a[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(r.push(a), 6u);
  std::uint8_t out[4];
  EXPECT_EQ(r.pop(out), 4u);
  EXPECT_EQ(r.push(a), 6u);  // wraps
  EXPECT_EQ(r.push(a), 0u);  // full
  EXPECT_EQ(r.size(), 8u);
  std::uint8_t all[8];
  EXPECT_EQ(r.pop(all), 8u);
  const std::uint8_t expect[] = {5, 6, 1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(std::equal(all, all + 8, expect));
  EXPECT_TRUE(r.empty());
}
