#include "wgtcp_server/tun_offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace wgtcp::server::tun {

namespace {

// From linux/virtio_net.h, which C++ cannot include (a field named `class`).
constexpr std::uint8_t kNeedsCsum = 1;
constexpr std::uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t host16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);  // virtio-net fields are in the host's order on a TUN device
  return v;
}

// The one's-complement sum of `d` (which starts at an even offset of the packet) added to `acc`.
// Summed four bytes at a time in the host's order and swapped once at the end: the sum does not
// depend on byte order, and a byte-wise loop was the server's costliest step per segment.
std::uint32_t sum16(std::span<const std::uint8_t> d, std::uint32_t acc = 0) {
  const std::uint8_t* p = d.data();
  const std::size_t n = d.size();
  std::uint64_t s = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    s += w;
  }
  if (i + 2 <= n) {
    std::uint16_t w;
    std::memcpy(&w, p + i, 2);
    s += w;
    i += 2;
  }
  if (i < n) {
    // The odd last byte is the high byte of its big-endian word.
    std::uint8_t last[2] = {p[i], 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    s += w;
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  auto folded = static_cast<std::uint16_t>(s);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
  return acc + folded;
}
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

// The TCP checksum of a whole IPv4 or IPv6 packet, written into its header.
void tcp_checksum(std::span<std::uint8_t> p, std::size_t ip_len) {
  const bool v4 = (p[0] >> 4) == 4;
  const std::size_t tcp_len = p.size() - ip_len;
  std::uint32_t acc = v4 ? sum16(p.subspan(12, 8)) : sum16(p.subspan(8, 32));
  acc += 6 + static_cast<std::uint32_t>(tcp_len >> 16) + static_cast<std::uint32_t>(tcp_len & 0xFFFF);
  put16(p.data() + ip_len + 16, 0);
  put16(p.data() + ip_len + 16, fold(sum16(p.subspan(ip_len), acc)));
}

}  // namespace

bool split(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& scratch,
           const std::function<void(std::span<const std::uint8_t>)>& emit) {
  if (frame.size() <= kVnetHeader) return false;
  const std::uint8_t flags = frame[0];
  const std::uint8_t gso = frame[1] & static_cast<std::uint8_t>(~kGsoEcn);
  const std::size_t gso_size = host16(frame.data() + 4);
  const std::size_t csum_start = host16(frame.data() + 6);
  const std::size_t csum_offset = host16(frame.data() + 8);
  const auto pkt = frame.subspan(kVnetHeader);

  if (gso == kGsoNone) {
    if (!(flags & kNeedsCsum)) {
      emit(pkt);
      return true;
    }
    // The kernel left the pseudo-header sum in the field: the sum from csum_start on finishes it.
    if (csum_start + csum_offset + 2 > pkt.size()) return false;
    scratch.assign(pkt.begin(), pkt.end());
    const std::uint16_t c = fold(sum16(std::span<const std::uint8_t>(scratch).subspan(csum_start)));
    put16(scratch.data() + csum_start + csum_offset, c);
    emit(scratch);
    return true;
  }
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6) return false;

  const bool v4 = gso == kGsoTcpV4;
  std::size_t ip_len = 0;
  if (v4) {
    if (pkt.size() < 20 || (pkt[0] >> 4) != 4 || pkt[9] != 6) return false;
    ip_len = std::size_t{pkt[0] & 0x0Fu} * 4;
  } else {
    if (pkt.size() < 40 || (pkt[0] >> 4) != 6 || pkt[6] != 6) return false;  // no extension headers
    ip_len = 40;
  }
  if (ip_len < 20 || pkt.size() < ip_len + 20) return false;
  const std::size_t hdr_len = ip_len + std::size_t{pkt[ip_len + 12]} / 16 * 4;
  if (hdr_len < ip_len + 20 || hdr_len > pkt.size() || gso_size == 0) return false;

  const auto headers = pkt.first(hdr_len);
  const auto payload = pkt.subspan(hdr_len);
  const std::uint32_t seq0 = std::uint32_t{be16(pkt.data() + ip_len + 4)} << 16 | be16(pkt.data() + ip_len + 6);
  const std::uint16_t id0 = v4 ? be16(pkt.data() + 4) : 0;
  const std::uint8_t tcp_flags = pkt[ip_len + 13];
  std::size_t index = 0;
  for (std::size_t off = 0; off < payload.size() || (off == 0 && payload.empty()); off += gso_size, ++index) {
    const std::size_t n = std::min(gso_size, payload.size() - off);
    const bool last = off + n >= payload.size();
    scratch.assign(headers.begin(), headers.end());
    scratch.insert(scratch.end(), payload.begin() + static_cast<std::ptrdiff_t>(off),
                   payload.begin() + static_cast<std::ptrdiff_t>(off + n));
    std::uint8_t* ip = scratch.data();
    std::uint8_t* tcp = ip + ip_len;
    if (v4) {
      put16(ip + 2, static_cast<std::uint16_t>(scratch.size()));
      put16(ip + 4, static_cast<std::uint16_t>(id0 + index));
      put16(ip + 10, 0);
      put16(ip + 10, fold(sum16(std::span<const std::uint8_t>(scratch).first(ip_len))));
    } else {
      put16(ip + 4, static_cast<std::uint16_t>(scratch.size() - 40));
    }
    const std::uint32_t seq = seq0 + static_cast<std::uint32_t>(off);
    put16(tcp + 4, static_cast<std::uint16_t>(seq >> 16));
    put16(tcp + 6, static_cast<std::uint16_t>(seq));
    std::uint8_t f = tcp_flags;
    if (!last) f &= static_cast<std::uint8_t>(~0x09);  // FIN and PSH only on the last segment
    if (index > 0) f &= static_cast<std::uint8_t>(~0x80);  // CWR only on the first
    tcp[13] = f;
    tcp_checksum(scratch, ip_len);
    emit(scratch);
    if (payload.empty()) break;
  }
  return true;
}

}  // namespace wgtcp::server::tun
