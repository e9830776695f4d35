// The SOCKS5 client side of the bridge over the shared wire codec (runtime/socks5_wire.hpp), in
// the bridge's own address type.
#pragma once

#include "packet_bridge/packet.hpp"

#include <runtime/socks5_wire.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::bridge::socks5 {

using sarn::socks5::kAtypDomain;
using sarn::socks5::kAtypV4;
using sarn::socks5::kAtypV6;
using sarn::socks5::kCmdConnect;
using sarn::socks5::kCmdUdpAssociate;
using sarn::socks5::kMaxName;
using sarn::socks5::kVersion;

// A destination: a domain name (when `domain` is not empty) with `ep.port`, else `ep`. A parsed
// name (even an empty one) leaves `ep.addr` with family AF_UNSPEC, so it is never read as an address.
struct Target {
  Endpoint ep;
  std::string domain;
};

// The address field a client writes for a host text: IPv4 text, else IPv6 text, else a name.
Target target_for_host(std::string_view host, uint16_t port);
// The host text of a parsed target: the name (ill-formed UTF-8 replaced) or the address.
std::string host_text(const Target& t);

// The client's greeting: version 5, one method, "no authentication".
std::vector<uint8_t> greeting();
// The server's method reply (exactly two bytes) accepts "no authentication": 05 00.
bool method_accepted(std::span<const uint8_t> reply);
std::vector<uint8_t> request(uint8_t cmd, const Target& t);

enum class ReplyStatus { need_more, ok, malformed };
struct Reply {
  uint8_t code = 0xff;  // REP: 0 = succeeded
  Target bound;
  size_t length = 0;    // bytes the reply took
};
// The reply header's reserved byte is ignored; a name of length 0 is an empty name.
ReplyStatus parse_reply(std::span<const uint8_t> in, Reply& out);

// The UDP request header (RSV, FRAG = 0, the address) followed by `payload`.
void udp_datagram(const Target& t, std::span<const uint8_t> payload, std::vector<uint8_t>& out);
// Reads a UDP reply datagram's header; false when malformed or fragmented.
bool parse_udp_datagram(std::span<const uint8_t> in, Target& from, size_t& payload_offset);

const char* reply_text(uint8_t code);

}  // namespace sarn::bridge::socks5
