// Packet builders for tests, computing checksums from scratch (the reference for the bridge's
// incremental updates).
#pragma once

#include "packet_bridge/packet.hpp"

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace sarn::bridge::testing {

inline IpAddr ip(const std::string& text) {
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return IpAddr::v4(a4);
  inet_pton(AF_INET6, text.c_str(), &a6);
  return IpAddr::v6(a6);
}

inline Endpoint ep(const std::string& text, uint16_t port) { return {ip(text), port}; }

inline uint16_t l4_checksum(const std::vector<uint8_t>& pkt) {
  Packet p;
  parse_packet(pkt, p);
  const size_t l4_len = p.length - p.l4_offset;
  uint32_t sum = 0;
  sum = checksum_add(sum, {p.src.b.data(), p.src.size()});
  sum = checksum_add(sum, {p.dst.b.data(), p.dst.size()});
  sum += p.proto;
  sum += static_cast<uint32_t>(l4_len);
  return checksum_fold(checksum_add(sum, {pkt.data() + p.l4_offset, l4_len}));  // 0 when valid
}

inline bool ipv4_header_ok(const std::vector<uint8_t>& pkt) {
  return checksum_fold(checksum_add(0, {pkt.data(), static_cast<size_t>((pkt[0] & 0xf) * 4)})) == 0;
}

inline std::vector<uint8_t> tcp_packet(const Endpoint& src, const Endpoint& dst, uint8_t flags, uint32_t seq,
                                       uint32_t ack, const std::vector<uint8_t>& payload = {}) {
  // A UDP packet of the right size gives the IP header; the TCP header is then written over it.
  std::vector<uint8_t> pkt;
  std::vector<uint8_t> body(12 + payload.size(), 0);
  std::copy(payload.begin(), payload.end(), body.begin() + 12);
  build_udp(src, dst, body, pkt);
  const size_t l4 = src.addr.is_v4() ? 20 : 40;
  if (src.addr.is_v4()) {
    pkt[9] = kProtoTcp;
    pkt[10] = pkt[11] = 0;
    uint16_t c = checksum_fold(checksum_add(0, {pkt.data(), 20}));
    pkt[10] = static_cast<uint8_t>(c >> 8);
    pkt[11] = static_cast<uint8_t>(c);
  } else {
    pkt[6] = kProtoTcp;
  }
  uint8_t* t = pkt.data() + l4;
  std::fill(t, t + 20, 0);
  t[0] = static_cast<uint8_t>(src.port >> 8);
  t[1] = static_cast<uint8_t>(src.port);
  t[2] = static_cast<uint8_t>(dst.port >> 8);
  t[3] = static_cast<uint8_t>(dst.port);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xff;
  t[15] = 0xff;
  std::copy(payload.begin(), payload.end(), t + 20);
  uint16_t c = l4_checksum(pkt);
  t[16] = static_cast<uint8_t>(c >> 8);
  t[17] = static_cast<uint8_t>(c);
  return pkt;
}

inline std::vector<uint8_t> udp_packet(const Endpoint& src, const Endpoint& dst, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> pkt;
  build_udp(src, dst, payload, pkt);
  return pkt;
}

// A DNS query message for `name` with type `qtype`.
inline std::vector<uint8_t> dns_query(uint16_t id, const std::string& name, uint16_t qtype) {
  std::vector<uint8_t> q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (!name.empty() && start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(qtype >> 8));
  q.push_back(static_cast<uint8_t>(qtype));
  q.push_back(0);
  q.push_back(1);
  return q;
}

}  // namespace sarn::bridge::testing
