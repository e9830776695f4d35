// The parsers that read bytes from outside: IP packets from the TUN (with the rewrite and reset the
// bridge builds from them), DNS questions to the mapped DNS address, and SOCKS5 replies and UDP
// datagrams from the SOCKS5 server.
#include "packet_bridge/mapped_dns.hpp"
#include "packet_bridge/packet.hpp"
#include "packet_bridge/socks5_wire.hpp"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace sarn::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  Packet p;
  if (parse_packet(bytes, p) == ParseStatus::ok) {
    if (p.length > bytes.size() || p.payload_offset + p.payload_length > p.length) __builtin_trap();
    Endpoint a{p.dst, 1}, b{p.src, 2};
    rewrite_packet(bytes, p, a, b, size % 2 ? L4Checksum::partial : L4Checksum::complete);
    Packet q;
    if (parse_packet({bytes.data(), p.length}, q) != ParseStatus::ok) __builtin_trap();
    if (p.proto == kProtoTcp && !(p.tcp_flags & kTcpRst)) {
      std::vector<uint8_t> rst;
      build_tcp_reset(p, rst);
      if (parse_packet(rst, q) != ParseStatus::ok) __builtin_trap();
    }
  }

  static MappedDns* dns = [] {
    MapDnsConfig c;
    inet_pton(AF_INET, "198.18.0.2", &c.address);
    inet_pton(AF_INET, "100.64.0.0", &c.network);
    inet_pton(AF_INET, "255.255.255.0", &c.netmask);
    c.cache_size = 50;
    return new MappedDns(c);
  }();
  std::vector<uint8_t> reply;
  if (dns->answer(bytes, reply) == MappedDns::Outcome::answered && reply.size() < 12) __builtin_trap();

  socks5::Reply r;
  if (socks5::parse_reply(bytes, r) == socks5::ReplyStatus::ok && r.length > size) __builtin_trap();
  socks5::Target t;
  size_t off = 0;
  if (socks5::parse_udp_datagram(bytes, t, off) && off > size) __builtin_trap();
  return 0;
}
