// NetStack without a network: what leaves through the device is parsed straight from pop_outbound.
#include "wgtcp/netstack.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using namespace wgtcp;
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

struct TcpSeg {
  asio::ip::address src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0, ack = 0;
  std::size_t payload = 0;
};

std::uint16_t rd16(const Packet& p, std::size_t o) { return static_cast<std::uint16_t>(p[o] << 8 | p[o + 1]); }
std::uint32_t rd32(const Packet& p, std::size_t o) { return std::uint32_t{rd16(p, o)} << 16 | rd16(p, o + 2); }

std::optional<TcpSeg> parse_tcp(const Packet& p) {
  TcpSeg s;
  std::size_t l4 = 0, total = 0;
  if ((p[0] >> 4) == 4) {
    if (p[9] != 6) return std::nullopt;
    l4 = (p[0] & 15) * 4;
    total = rd16(p, 2);
    asio::ip::address_v4::bytes_type a, b;
    std::copy(p.begin() + 12, p.begin() + 16, a.begin());
    std::copy(p.begin() + 16, p.begin() + 20, b.begin());
    s.src = asio::ip::address_v4(a);
    s.dst = asio::ip::address_v4(b);
  } else {
    if (p[6] != 6) return std::nullopt;
    l4 = 40;
    total = 40 + rd16(p, 4);
    asio::ip::address_v6::bytes_type a, b;
    std::copy(p.begin() + 8, p.begin() + 24, a.begin());
    std::copy(p.begin() + 24, p.begin() + 40, b.begin());
    s.src = asio::ip::address_v6(a);
    s.dst = asio::ip::address_v6(b);
  }
  s.sport = rd16(p, l4);
  s.dport = rd16(p, l4 + 2);
  s.seq = rd32(p, l4 + 4);
  s.ack = rd32(p, l4 + 8);
  s.flags = p[l4 + 13];
  s.payload = total - l4 - (p[l4 + 12] >> 4) * 4;
  return s;
}

std::vector<TcpSeg> drain(NetStack& st) {
  std::vector<TcpSeg> out;
  while (auto p = st.device().pop_outbound()) {
    if (auto s = parse_tcp(*p)) out.push_back(*s);
  }
  return out;
}

constexpr std::uint8_t kSyn = 0x02, kRst = 0x04, kAck = 0x10, kFin = 0x01;

// A TCP segment from `src:sport` to the stack, checksummed.
Packet make_segment(const asio::ip::address& src, const asio::ip::address& dst, std::uint16_t sport,
                    std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                    std::span<const std::uint8_t> data = {}) {
  const bool v4 = src.is_v4();
  const std::size_t ih = v4 ? 20 : 40;
  Packet p(ih + 20 + data.size());
  auto put16 = [&](std::size_t o, std::uint32_t v) {
    p[o] = static_cast<std::uint8_t>(v >> 8);
    p[o + 1] = static_cast<std::uint8_t>(v);
  };
  auto put32 = [&](std::size_t o, std::uint32_t v) {
    put16(o, v >> 16);
    put16(o + 2, v & 0xFFFF);
  };
  std::uint32_t sum = 0;
  auto add = [&](const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(b[i] << 8 | b[i + 1]);
    if (n & 1) sum += std::uint32_t(b[n - 1] << 8);
  };
  const std::size_t tcplen = 20 + data.size();
  if (v4) {
    p[0] = 0x45;
    put16(2, static_cast<std::uint32_t>(p.size()));
    p[8] = 64;
    p[9] = 6;
    auto a = src.to_v4().to_bytes(), b = dst.to_v4().to_bytes();
    std::copy(a.begin(), a.end(), p.begin() + 12);
    std::copy(b.begin(), b.end(), p.begin() + 16);
    std::uint32_t hs = 0;
    for (std::size_t i = 0; i < 20; i += 2) hs += std::uint32_t(p[i] << 8 | p[i + 1]);
    while (hs >> 16) hs = (hs & 0xFFFF) + (hs >> 16);
    put16(10, ~hs & 0xFFFF);
    add(a.data(), 4);
    add(b.data(), 4);
  } else {
    p[0] = 0x60;
    put16(4, static_cast<std::uint32_t>(tcplen));
    p[6] = 6;
    p[7] = 64;
    auto a = src.to_v6().to_bytes(), b = dst.to_v6().to_bytes();
    std::copy(a.begin(), a.end(), p.begin() + 8);
    std::copy(b.begin(), b.end(), p.begin() + 24);
    add(a.data(), 16);
    add(b.data(), 16);
  }
  sum += 6 + static_cast<std::uint32_t>(tcplen);
  put16(ih, sport);
  put16(ih + 2, dport);
  put32(ih + 4, seq);
  put32(ih + 8, ack);
  p[ih + 12] = 0x50;
  p[ih + 13] = flags;
  put16(ih + 14, 65535);
  std::copy(data.begin(), data.end(), p.begin() + static_cast<std::ptrdiff_t>(ih + 20));
  add(p.data() + ih, tcplen);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put16(ih + 16, ~sum & 0xFFFF);
  return p;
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
