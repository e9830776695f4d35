// IP packets as they cross the TUN device: parsing, address and port rewriting with incremental
// checksum updates, and the few packets the bridge writes itself (UDP replies, TCP resets).
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sarn::bridge {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;

// An IPv4 or IPv6 address; IPv4 uses the first four bytes, the rest stay zero.
struct IpAddr {
  uint8_t family = AF_INET;
  std::array<uint8_t, 16> b{};

  static IpAddr v4(in_addr a);
  static IpAddr v4(uint32_t host_order);
  static IpAddr v6(const in6_addr& a);
  bool is_v4() const { return family == AF_INET; }
  size_t size() const { return is_v4() ? 4 : 16; }
  uint32_t v4_host() const;  // IPv4 only
  std::string str() const;
  bool operator==(const IpAddr&) const = default;
};

struct Endpoint {
  IpAddr addr;
  uint16_t port = 0;  // host order
  bool operator==(const Endpoint&) const = default;
};

struct EndpointHash {
  size_t operator()(const Endpoint& e) const noexcept;
};

struct FlowKey {
  Endpoint src;
  Endpoint dst;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept;
};

enum class ParseStatus { ok, truncated, malformed, fragment, unsupported };

const char* parse_status_name(ParseStatus s);

// Offsets into the packet bytes; valid only while those bytes are.
struct Packet {
  uint8_t version = 0;
  uint8_t proto = 0;
  size_t length = 0;     // bytes of the IP packet (trailing bytes past the IP length are not part of it)
  size_t l4_offset = 0;  // start of the TCP or UDP header
  IpAddr src, dst;
  uint16_t sport = 0, dport = 0;
  // TCP
  uint8_t tcp_flags = 0;
  uint32_t seq = 0, ack = 0;
  // TCP or UDP payload
  size_t payload_offset = 0;
  size_t payload_length = 0;

  Endpoint source() const { return {src, sport}; }
  Endpoint destination() const { return {dst, dport}; }
};

// Parses an IPv4 or IPv6 packet carrying TCP or UDP. Fragments, other protocols, lengths that do not
// fit the bytes and malformed headers are refused; the checksums are not verified (the kernel drops a
// packet with a bad one after the rewrite, whose incremental update keeps it bad).
ParseStatus parse_packet(std::span<const uint8_t> bytes, Packet& out);

// How the TCP/UDP checksum field of a packet is filled: complete, or (a packet the kernel handed over
// with checksum offload) only the pseudo-header's sum, which the receiver completes.
enum class L4Checksum { complete, partial };

// Rewrites the source and destination of a parsed TCP or UDP packet in place (same family), updating
// the IPv4 header checksum and the TCP/UDP checksum incrementally.
void rewrite_packet(std::span<uint8_t> bytes, const Packet& p, const Endpoint& new_src, const Endpoint& new_dst,
                    L4Checksum kind = L4Checksum::complete);

// A UDP datagram from `src` to `dst` (same family) with full checksums, appended to `out`.
void build_udp(const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload, std::vector<uint8_t>& out);

// The reset answering TCP segment `p` (which must not itself be a reset), appended to `out`.
void build_tcp_reset(const Packet& p, std::vector<uint8_t>& out);

// One's-complement checksum arithmetic.
uint32_t checksum_add(uint32_t sum, std::span<const uint8_t> bytes);
uint16_t checksum_fold(uint32_t sum);

}  // namespace sarn::bridge
