/*
 * Reads, rewrites and builds IPv4 and IPv6 packets that carry TCP or UDP. parse_packet checks a
 * packet and records its offsets, addresses and ports; rewrite_packet uses that record to change
 * the endpoints in place and repairs the checksums from the differences alone. build_udp and
 * build_tcp_reset append new packets and sum them in full. Multi-byte fields are handled byte by
 * byte in big-endian order, so the buffers need no alignment.
 */
#include "packet_bridge/packet.hpp"

#include <arpa/inet.h>

namespace sarn::bridge {
namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void wr32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// RFC 1624 incremental update: HC' = ~(~HC + ~m + m') over 16-bit words.
struct Incremental {
  // Left unfolded until the end: a full IPv6 rewrite adds 36 terms of 16 bits, far from
  // overflowing 32 bits.
  uint32_t sum = 0;
  void replace(const uint8_t* old_bytes, const uint8_t* new_bytes, size_t n) {  // n even
    for (size_t i = 0; i < n; i += 2) {
      // The cast matters: ~ works on a promoted int, and without it the set upper bits would enter
      // the sum.
      sum += static_cast<uint16_t>(~rd16(old_bytes + i));
      sum += rd16(new_bytes + i);
    }
  }
  void replace16(uint16_t old_v, uint16_t new_v) {
    sum += static_cast<uint16_t>(~old_v);
    sum += new_v;
  }
  void apply(uint8_t* field) const {
    // Example: a word changes from 0x0a00 to 0x0a01, so sum is 0xf5ff + 0x0a01 = 0x10000. With a
    // field of 0xb1e6, s is 0x4e19 + 0x10000 = 0x14e19, folds to 0x4e1a, and the new field is
    // 0xb1e5.
    uint32_t s = static_cast<uint16_t>(~rd16(field)) + sum;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    wr16(field, static_cast<uint16_t>(~s));
  }
};

uint32_t pseudo_header_sum(const IpAddr& src, const IpAddr& dst, uint8_t proto, size_t l4_len) {
  uint32_t sum = 0;
  sum = checksum_add(sum, {src.b.data(), src.size()});
  sum = checksum_add(sum, {dst.b.data(), dst.size()});
  sum += proto;
  // The length enters as two 16-bit halves, since the IPv6 pseudo-header has a 32-bit length. For
  // IPv4 lengths the upper half is 0.
  sum += static_cast<uint32_t>(l4_len >> 16);
  sum += static_cast<uint32_t>(l4_len & 0xffff);
  return sum;
}

size_t write_ip_header(const IpAddr& src, const IpAddr& dst, uint8_t proto, size_t l4_len, uint8_t* h) {
  if (src.is_v4()) {
    std::memset(h, 0, 20);
    h[0] = 0x45;
    wr16(h + 2, static_cast<uint16_t>(20 + l4_len));
    h[6] = 0x40;  // don't fragment
    h[8] = 64;
    h[9] = proto;
    std::memcpy(h + 12, src.b.data(), 4);
    std::memcpy(h + 16, dst.b.data(), 4);
    // Summed while bytes 10 and 11 are still zero, because the checksum must not include itself.
    // IPv6 has no header checksum, so its branch has no such step.
    wr16(h + 10, checksum_fold(checksum_add(0, {h, 20})));
    return 20;
  }
  std::memset(h, 0, 40);
  h[0] = 0x60;
  wr16(h + 4, static_cast<uint16_t>(l4_len));
  h[6] = proto;
  h[7] = 64;
  std::memcpy(h + 8, src.b.data(), 16);
  std::memcpy(h + 24, dst.b.data(), 16);
  return 40;
}

}  // namespace

IpAddr IpAddr::v4(in_addr a) {
  IpAddr r;
  std::memcpy(r.b.data(), &a.s_addr, 4);
  return r;
}
IpAddr IpAddr::v4(uint32_t host_order) {
  IpAddr r;
  wr32(r.b.data(), host_order);
  return r;
}
IpAddr IpAddr::v6(const in6_addr& a) {
  IpAddr r;
  r.family = AF_INET6;
  std::memcpy(r.b.data(), a.s6_addr, 16);
  return r;
}
uint32_t IpAddr::v4_host() const { return rd32(b.data()); }
std::string IpAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, b.data(), buf, sizeof buf);
  return buf;
}

// Hashes all 16 address bytes for both families, so equal IPv4 endpoints must also agree in the 12
// bytes they do not use.
size_t EndpointHash::operator()(const Endpoint& e) const noexcept {
  uint64_t a, c;
  std::memcpy(&a, e.addr.b.data(), 8);
  std::memcpy(&c, e.addr.b.data() + 8, 8);
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (c + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= (static_cast<uint64_t>(e.port) << 8 | e.addr.family) * 0x165667B19E3779F9ull;
  return static_cast<size_t>(h ^ (h >> 29));
}
size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  EndpointHash h;
  // The factor makes the order count, so the two directions of a flow normally hash differently.
  return h(k.src) * 31 + h(k.dst);
}

const char* parse_status_name(ParseStatus s) {
  switch (s) {
    case ParseStatus::ok: return "ok";
    case ParseStatus::truncated: return "truncated";
    case ParseStatus::malformed: return "malformed";
    case ParseStatus::fragment: return "fragment";
    case ParseStatus::unsupported: return "unsupported";
  }
  return "?";
}

// Returns a folded but uninverted sum that can be passed in again. An odd last byte counts as the
// high half of a word, so when spans are chained only the last may have an odd length.
uint32_t checksum_add(uint32_t sum, std::span<const uint8_t> bytes) {
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += rd16(bytes.data() + i);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

uint16_t checksum_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The buffer may be longer than the packet: length comes from the IP header and bytes after it are
// ignored. Ports and payload are set only when the result is ok, while addresses may already be
// filled in on failure.
ParseStatus parse_packet(std::span<const uint8_t> bytes, Packet& out) {
  out = Packet{};
  if (bytes.empty()) return ParseStatus::truncated;
  const uint8_t* d = bytes.data();
  const uint8_t version = d[0] >> 4;
  size_t l4 = 0;
  size_t total = 0;
  uint8_t proto = 0;
  if (version == 4) {
    if (bytes.size() < 20) return ParseStatus::truncated;
    const size_t ihl = static_cast<size_t>(d[0] & 0x0f) * 4;
    total = rd16(d + 2);
    if (ihl < 20 || total < ihl) return ParseStatus::malformed;
    if (total > bytes.size() || ihl > bytes.size()) return ParseStatus::truncated;
    const uint16_t frag = rd16(d + 6);
    // Either the more-fragments flag or a nonzero offset is enough, so first fragments are refused
    // as well.
    if ((frag & 0x2000) || (frag & 0x1fff)) return ParseStatus::fragment;
    proto = d[9];
    l4 = ihl;
    out.src.family = out.dst.family = AF_INET;
    std::memcpy(out.src.b.data(), d + 12, 4);
    std::memcpy(out.dst.b.data(), d + 16, 4);
  } else if (version == 6) {
    if (bytes.size() < 40) return ParseStatus::truncated;
    total = 40 + static_cast<size_t>(rd16(d + 4));
    if (total > bytes.size()) return ParseStatus::truncated;
    out.src.family = out.dst.family = AF_INET6;
    std::memcpy(out.src.b.data(), d + 8, 16);
    std::memcpy(out.dst.b.data(), d + 24, 16);
    proto = d[6];
    l4 = 40;
    // Steps over IPv6 extension headers until TCP or UDP is reached. Each starts with the next
    // header's number and a length in 8-byte units that leaves out the first unit, so a length
    // byte of 1 means 16 bytes. A ninth such header is malformed.
    for (int hops = 0;; ++hops) {
      if (proto == kProtoTcp || proto == kProtoUdp) break;
      if (proto == 44) return ParseStatus::fragment;
      if (proto != 0 && proto != 43 && proto != 60) return ParseStatus::unsupported;
      if (hops >= 8) return ParseStatus::malformed;
      if (l4 + 8 > total) return ParseStatus::truncated;
      const size_t len = (static_cast<size_t>(d[l4 + 1]) + 1) * 8;
      proto = d[l4];
      l4 += len;
      if (l4 > total) return ParseStatus::truncated;
    }
  } else {
    return ParseStatus::malformed;
  }

  out.version = version;
  out.proto = proto;
  out.length = total;
  out.l4_offset = l4;
  const size_t l4_len = total - l4;
  const uint8_t* t = d + l4;
  if (proto == kProtoTcp) {
    if (l4_len < 20) return ParseStatus::truncated;
    const size_t doff = static_cast<size_t>(t[12] >> 4) * 4;
    if (doff < 20) return ParseStatus::malformed;
    if (doff > l4_len) return ParseStatus::truncated;
    out.sport = rd16(t);
    out.dport = rd16(t + 2);
    out.seq = rd32(t + 4);
    out.ack = rd32(t + 8);
    out.tcp_flags = t[13];
    out.payload_offset = l4 + doff;
    out.payload_length = l4_len - doff;
    return ParseStatus::ok;
  }
  if (proto == kProtoUdp) {
    if (l4_len < 8) return ParseStatus::truncated;
    // The payload ends where the UDP length says, even if the IP packet goes on: a length of 20
    // gives 12 payload bytes.
    const size_t ulen = rd16(t + 4);
    if (ulen < 8) return ParseStatus::malformed;
    if (ulen > l4_len) return ParseStatus::truncated;
    out.sport = rd16(t);
    out.dport = rd16(t + 2);
    out.payload_offset = l4 + 8;
    out.payload_length = ulen - 8;
    return ParseStatus::ok;
  }
  return ParseStatus::unsupported;
}

// p must come from parse_packet on these same bytes, unchanged since, because the old addresses
// and ports are taken from p. The new endpoints must be of the packet's family. p is not updated,
// so parse again before a second rewrite.
void rewrite_packet(std::span<uint8_t> bytes, const Packet& p, const Endpoint& new_src, const Endpoint& new_dst,
                    L4Checksum kind) {
  uint8_t* d = bytes.data();
  uint8_t* t = d + p.l4_offset;
  const size_t n = p.src.size();
  Incremental l4;
  l4.replace(p.src.b.data(), new_src.addr.b.data(), n);
  l4.replace(p.dst.b.data(), new_dst.addr.b.data(), n);
  if (kind == L4Checksum::partial) {
    // The field holds the pseudo-header's sum, uninverted: only the addresses are in it, and the
    // update adds instead of going through the complement. Ports are summed by the receiver.
    uint8_t* field = t + (p.proto == kProtoTcp ? 16 : 6);
    uint32_t s = rd16(field) + l4.sum;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    wr16(field, static_cast<uint16_t>(s));
    l4.sum = 0;
  }
  if (p.version == 4) {
    // The IPv4 header checksum is updated in the same way for both kinds; only the TCP or UDP
    // field depends on kind.
    Incremental ip;
    ip.replace(p.src.b.data(), new_src.addr.b.data(), 4);
    ip.replace(p.dst.b.data(), new_dst.addr.b.data(), 4);
    ip.apply(d + 10);
    std::memcpy(d + 12, new_src.addr.b.data(), 4);
    std::memcpy(d + 16, new_dst.addr.b.data(), 4);
  } else {
    std::memcpy(d + 8, new_src.addr.b.data(), 16);
    std::memcpy(d + 24, new_dst.addr.b.data(), 16);
  }
  wr16(t, new_src.port);
  wr16(t + 2, new_dst.port);
  if (kind == L4Checksum::partial) return;
  l4.replace16(p.sport, new_src.port);
  l4.replace16(p.dport, new_dst.port);
  if (p.proto == kProtoTcp) {
    l4.apply(t + 16);
  } else if (rd16(t + 6) != 0 || p.version == 6) {  // an IPv4 UDP checksum of 0 means none
    l4.apply(t + 6);
    // A result of 0 would read as no checksum. 0xffff has the same value in ones' complement
    // arithmetic.
    if (rd16(t + 6) == 0) wr16(t + 6, 0xffff);
  }
}

// Appends to out and keeps what is there. payload must not point into out, since resize may move
// the storage. The IPv4 total length has 16 bits, so an IPv4 payload may hold at most 65507 bytes.
void build_udp(const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  const size_t l4_len = 8 + payload.size();
  const size_t start = out.size();
  out.resize(start + (src.addr.is_v4() ? 20 : 40) + l4_len);
  uint8_t* h = out.data() + start;
  const size_t ip_len = write_ip_header(src.addr, dst.addr, kProtoUdp, l4_len, h);
  uint8_t* u = h + ip_len;
  wr16(u, src.port);
  wr16(u + 2, dst.port);
  wr16(u + 4, static_cast<uint16_t>(l4_len));
  wr16(u + 6, 0);
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  uint32_t sum = pseudo_header_sum(src.addr, dst.addr, kProtoUdp, l4_len);
  uint16_t c = checksum_fold(checksum_add(sum, {u, l4_len}));
  wr16(u + 6, c == 0 ? 0xffff : c);
}

void build_tcp_reset(const Packet& p, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  out.resize(start + (p.src.is_v4() ? 20 : 40) + 20);
  uint8_t* h = out.data() + start;
  const size_t ip_len = write_ip_header(p.dst, p.src, kProtoTcp, 20, h);
  uint8_t* t = h + ip_len;
  std::memset(t, 0, 20);
  wr16(t, p.dport);
  wr16(t + 2, p.sport);
  // If the packet has ACK, the reset takes that number as its own sequence number, which is the
  // one the sender expects next. Otherwise it has sequence 0 and acknowledges everything received:
  // a bare SYN with sequence 1000 is answered with 1001, since SYN and FIN each use up one number.
  if (p.tcp_flags & kTcpAck) {
    wr32(t + 4, p.ack);
    t[13] = kTcpRst;
  } else {
    uint32_t seg_len = static_cast<uint32_t>(p.payload_length);
    if (p.tcp_flags & kTcpSyn) ++seg_len;
    if (p.tcp_flags & kTcpFin) ++seg_len;
    wr32(t + 8, p.seq + seg_len);
    t[13] = kTcpRst | kTcpAck;
  }
  // The header length in 32-bit words: 5 * 4 = 20 bytes, so no options.
  t[12] = 5 << 4;
  uint32_t sum = pseudo_header_sum(p.dst, p.src, kProtoTcp, 20);
  wr16(t + 16, checksum_fold(checksum_add(sum, {t, 20})));
}

}  // namespace sarn::bridge
