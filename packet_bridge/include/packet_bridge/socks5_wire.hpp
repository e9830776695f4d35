// The SOCKS5 client side of the bridge (RFC 1928): requests, replies and UDP datagram headers.
#pragma once

#include "packet_bridge/packet.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sarn::bridge::socks5 {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kCmdUdpAssociate = 3;
constexpr uint8_t kAtypV4 = 1, kAtypDomain = 3, kAtypV6 = 4;

// A destination: a domain name (when `domain` is not empty) with `ep.port`, else `ep`.
struct Target {
  Endpoint ep;
  std::string domain;
};

// The client's greeting: version 5, one method, "no authentication".
std::vector<uint8_t> greeting();
std::vector<uint8_t> request(uint8_t cmd, const Target& t);

enum class ReplyStatus { need_more, ok, malformed };
struct Reply {
  uint8_t code = 0xff;  // REP: 0 = succeeded
  Target bound;
  size_t length = 0;    // bytes the reply took
};
ReplyStatus parse_reply(std::span<const uint8_t> in, Reply& out);

// The UDP request header (RSV, FRAG = 0, the address) followed by `payload`.
void udp_datagram(const Target& t, std::span<const uint8_t> payload, std::vector<uint8_t>& out);
// Reads a UDP reply datagram's header; false when malformed or fragmented.
bool parse_udp_datagram(std::span<const uint8_t> in, Target& from, size_t& payload_offset);

const char* reply_text(uint8_t code);

}  // namespace sarn::bridge::socks5
