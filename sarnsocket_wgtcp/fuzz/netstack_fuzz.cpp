// Inbound IP packets from the tunnel are outside input: the stack must drop or handle anything.
// Input: a mode byte, then [u16 length][packet] items fed to one stack with an open connection.
// Mode bit 0 picks IPv6; bit 1 makes the harness repair IPv4 checksums and point TCP segments at
// the open connection with a plausible acknowledgement, so the fuzzer reaches TCP's states
// instead of stopping at checksum checks.
#include "wgtcp/netstack.hpp"

#include <cstddef>
#include <cstdint>

namespace {

std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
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

// Rewrites an IPv4 TCP segment towards the stack's connection and fixes both checksums.
void repair_v4(wgtcp::Packet& p, std::uint32_t next_ack) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return;
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || ihl > p.size()) return;
  wr16(&p[2], static_cast<std::uint32_t>(p.size()));
  const std::uint8_t src[4] = {10, 66, 0, 1}, dst[4] = {10, 66, 0, 2};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  p[10] = p[11] = 0;
  wr16(&p[10], fold(sum16(p.data(), ihl)));
  if (p[9] != 6 || p.size() < ihl + 20) return;
  std::uint8_t* t = &p[ihl];
  wr16(t, 80);
  wr16(t + 2, 49152);
  wr32(t + 8, next_ack);
  t[16] = t[17] = 0;
  const std::size_t len = p.size() - ihl;
  std::uint32_t s = sum16(src, 4) + sum16(dst, 4) + 6 + static_cast<std::uint32_t>(len);
  wr16(t + 16, fold(sum16(t, len, s)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wgtcp;
  if (size == 0) return 0;
  const auto t0 = StackTime{} + std::chrono::hours(1);
  const bool v6 = data[0] & 1;
  const bool repair = (data[0] & 2) && !v6;
  auto r = NetStack::create(asio::ip::make_address(v6 ? "fd00:66::2" : "10.66.0.2"), v6 ? 64 : 24,
                            asio::ip::make_address(v6 ? "fd00:66::1" : "10.66.0.1"), 1380, t0);
  auto& stack = *std::get<0>(r);
  auto h = std::get<SocketHandle>(stack.connect({asio::ip::make_address(v6 ? "fd00:66::1" : "10.66.0.1"), 80}));
  std::uint32_t next_ack = 0;
  auto drain = [&] {
    while (auto out = stack.device().pop_outbound()) {
      const auto& o = *out;
      if (o.size() >= 40 && (o[0] >> 4) == 4 && o[9] == 6) {
        const std::size_t ihl = std::size_t{o[0] & 0x0Fu} * 4;
        const std::uint8_t* t = &o[ihl];
        const std::uint32_t seq = std::uint32_t{rd16(t + 4)} << 16 | rd16(t + 6);
        const std::size_t payload = rd16(&o[2]) - ihl - static_cast<std::size_t>(t[12] >> 4) * 4;
        next_ack = seq + static_cast<std::uint32_t>(payload) + ((t[13] & 0x03) ? 1 : 0);
      }
    }
  };
  drain();
  std::size_t i = 1;
  int step = 0;
  while (i + 2 <= size) {
    const std::size_t n = std::min<std::size_t>(size - i - 2, std::size_t(data[i]) << 8 | data[i + 1]);
    Packet p(data + i + 2, data + i + 2 + n);
    if (repair) repair_v4(p, next_ack);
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
