// Inbound IP packets from the tunnel are outside input: the stack must drop or handle anything.
// Input: a mode byte, then [u16 length][packet] items fed to one stack with an open connection.
// Mode bit 0 picks IPv6. Bit 1 makes the harness point TCP segments at the open connection and
// repair the checksums, so the fuzzer reaches TCP's states instead of stopping at checksum checks;
// the acknowledgement number becomes the stack's next sequence number. Bit 2 (with bit 1) makes
// both numbers offsets instead: the sequence number from the point the stack has acknowledged, the
// acknowledgement number from the stack's next sequence number, so windows and their edges are a
// few bits away. Bit 3 (with bit 1) repairs ICMP, ICMPv6 and UDP checksums as well, so the
// fuzzer gets past them into echo, neighbour discovery and the port-unreachable answers.
#include "wgtcp/netstack.hpp"

#include <cstddef>
#include <cstdint>

namespace {

std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t rd32(const std::uint8_t* p) { return std::uint32_t{rd16(p)} << 16 | rd16(p + 2); }
void wr16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void wr32(std::uint8_t* p, std::uint32_t v) {
  wr16(p, v >> 16);
  wr16(p + 2, v & 0xFFFF);
}
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += rd16(p + i);
  if (n & 1) s += std::uint32_t(p[n - 1]) << 8;
  return s;
}
std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s & 0xFFFF);
}

// What the stack has told its peer: its next sequence number and the point it has acknowledged.
struct Seen {
  std::uint32_t next_seq = 0;
  std::uint32_t acked = 0;
};

// Fixes the checksum at `at` of the transport message at `l4` (ICMPv4 has no pseudo-header).
void fix_transport_checksum(wgtcp::Packet& p, std::size_t l4, std::size_t at, std::uint32_t pseudo) {
  if (p.size() < l4 + at + 2) return;
  std::uint8_t* t = &p[l4];
  t[at] = t[at + 1] = 0;
  const std::size_t len = p.size() - l4;
  wr16(t + at, fold(sum16(t, len, pseudo)));
}

// Points a TCP segment at the stack's connection (peer port 80, local port 49152), sets its
// numbers and fixes the checksums; with `other`, fixes ICMP, ICMPv6 and UDP checksums too.
void repair(wgtcp::Packet& p, bool v6, bool relative, bool other, const Seen& seen) {
  static const std::uint8_t src4[4] = {10, 66, 0, 1}, dst4[4] = {10, 66, 0, 2};
  static const std::uint8_t src6[16] = {0xfd, 0, 0, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const std::uint8_t dst6[16] = {0xfd, 0, 0, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  std::size_t l4 = 0;
  std::uint32_t pseudo = 0;
  if (!v6) {
    if (p.size() < 20 || (p[0] >> 4) != 4) return;
    l4 = std::size_t{p[0] & 0x0Fu} * 4;
    if (l4 < 20 || l4 > p.size()) return;
    wr16(&p[2], static_cast<std::uint32_t>(p.size()));
    std::copy(src4, src4 + 4, p.begin() + 12);
    std::copy(dst4, dst4 + 4, p.begin() + 16);
    p[10] = p[11] = 0;
    wr16(&p[10], fold(sum16(p.data(), l4)));
    pseudo = sum16(src4, 4) + sum16(dst4, 4);
    const std::uint32_t len = static_cast<std::uint32_t>(p.size() - l4);
    if (other && p[9] == 1) fix_transport_checksum(p, l4, 2, 0);
    if (other && p[9] == 17) fix_transport_checksum(p, l4, 6, pseudo + 17 + len);
    if (p[9] != 6) return;
  } else {
    if (p.size() < 40 || (p[0] >> 4) != 6) return;
    l4 = 40;
    wr16(&p[4], static_cast<std::uint32_t>(p.size() - 40));
    std::copy(src6, src6 + 16, p.begin() + 8);
    std::copy(dst6, dst6 + 16, p.begin() + 24);
    pseudo = sum16(src6, 16) + sum16(dst6, 16);
    const std::uint32_t len = static_cast<std::uint32_t>(p.size() - l4);
    if (other && p[6] == 58) fix_transport_checksum(p, l4, 2, pseudo + 58 + len);
    if (other && p[6] == 17) fix_transport_checksum(p, l4, 6, pseudo + 17 + len);
    if (p[6] != 6) return;
  }
  if (p.size() < l4 + 20) return;
  std::uint8_t* t = &p[l4];
  wr16(t, 80);
  wr16(t + 2, 49152);
  if (relative) {
    wr32(t + 4, seen.acked + rd32(t + 4));
    wr32(t + 8, seen.next_seq + rd32(t + 8));
  } else {
    wr32(t + 8, seen.next_seq);
  }
  t[16] = t[17] = 0;
  const std::size_t len = p.size() - l4;
  wr16(t + 16, fold(sum16(t, len, pseudo + 6 + static_cast<std::uint32_t>(len))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wgtcp;
  if (size == 0) return 0;
  const auto t0 = StackTime{} + std::chrono::hours(1);
  const bool v6 = data[0] & 1;
  // IPv6 repair is new: keep the meaning of existing IPv6 inputs with bit 1 set but not bit 2.
  const bool fix = (data[0] & 2) && (!v6 || (data[0] & 4));
  const bool relative = fix && (data[0] & 4);
  const bool other = fix && (data[0] & 8);
  auto r = NetStack::create(asio::ip::make_address(v6 ? "fd00:66::2" : "10.66.0.2"), v6 ? 64 : 24,
                            asio::ip::make_address(v6 ? "fd00:66::1" : "10.66.0.1"), 1380, t0);
  auto& stack = *std::get<0>(r);
  auto h = std::get<SocketHandle>(stack.connect({asio::ip::make_address(v6 ? "fd00:66::1" : "10.66.0.1"), 80}));
  Seen seen;
  auto drain = [&] {
    while (auto out = stack.device().pop_outbound()) {
      const auto& o = *out;
      std::size_t l4 = 0, total = 0;
      if (o.size() >= 40 && (o[0] >> 4) == 4 && o[9] == 6) {
        l4 = std::size_t{o[0] & 0x0Fu} * 4;
        total = rd16(&o[2]);
      } else if (o.size() >= 60 && (o[0] >> 4) == 6 && o[6] == 6) {
        l4 = 40;
        total = 40 + std::size_t{rd16(&o[4])};
      } else {
        continue;
      }
      const std::uint8_t* t = &o[l4];
      const std::size_t payload = total - l4 - static_cast<std::size_t>(t[12] >> 4) * 4;
      seen.next_seq = rd32(t + 4) + static_cast<std::uint32_t>(payload) + ((t[13] & 0x03) ? 1 : 0);
      if (t[13] & 0x10) seen.acked = rd32(t + 8);
    }
  };
  drain();
  std::size_t i = 1;
  int step = 0;
  while (i + 2 <= size) {
    const std::size_t n = std::min<std::size_t>(size - i - 2, std::size_t(data[i]) << 8 | data[i + 1]);
    Packet p(data + i + 2, data + i + 2 + n);
    if (fix) repair(p, v6, relative, other, seen);
    stack.device().push_inbound(std::move(p));
    i += 2 + n;
    stack.poll(t0 + std::chrono::milliseconds(100 * ++step));
    drain();
    // Exercise the socket side too: read what arrived, write a little, half-close now and then.
    if (stack.contains(h)) {
      auto& s = stack.socket_mut(h);
      std::uint8_t buf[512];
      (void)s.recv_slice(buf);
      if (s.can_send()) (void)s.send_slice({data, std::min<std::size_t>(size, 64)});
      if ((step & 7) == 7) s.close();
    }
  }
  return 0;
}
