/*
 * Translates between the bridge's Target, an endpoint with an optional domain, and the address
 * type of the sarn::socks5 codec, which does the byte-level work. Outgoing messages pass through
 * to_wire before the codec builds them. Incoming ones are parsed first and converted by from_wire
 * only on success, so a partial or malformed message leaves the caller's Reply or Target
 * untouched. Nothing here keeps state between calls.
 */
#include "packet_bridge/socks5_wire.hpp"

#include "runtime/utf8.hpp"

#include <cstring>

namespace sarn::bridge::socks5 {
namespace {

namespace wire = sarn::socks5;

// A non-empty domain wins over the address: a target holding both web.test and its mapped address
// goes out as the name alone, with the port.
wire::Address to_wire(const Target& t) {
  wire::Address a;
  a.port = t.ep.port;
  if (!t.domain.empty()) {
    a.atyp = kAtypDomain;
    a.name = t.domain;
  } else {
    a.atyp = t.ep.addr.is_v4() ? kAtypV4 : kAtypV6;
    std::memcpy(a.ip.data(), t.ep.addr.b.data(), t.ep.addr.size());
  }
  return a;
}

Target from_wire(const wire::Address& a) {
  Target t;
  t.ep.port = a.port;
  if (a.atyp == kAtypDomain) {
    t.domain = a.name;
    // AF_UNSPEC marks an endpoint whose port is valid but whose address is not; host_text tests
    // for it before printing an address.
    t.ep.addr.family = AF_UNSPEC;
  } else {
    t.ep.addr.family = a.atyp == kAtypV4 ? AF_INET : AF_INET6;
    std::memcpy(t.ep.addr.b.data(), a.ip.data(), a.atyp == kAtypV4 ? 4 : 16);
  }
  return t;
}

}  // namespace

std::vector<uint8_t> greeting() {
  const auto g = wire::client_greeting();
  return {g.begin(), g.end()};
}

bool method_accepted(std::span<const uint8_t> reply) { return wire::method_accepted(reply); }

Target target_for_host(std::string_view host, uint16_t port) {
  return from_wire(wire::address_for_host(std::string(host), port));
}

std::string host_text(const Target& t) {
  // A domain may hold arbitrary bytes from the peer, so it is made valid UTF-8 before use as text.
  if (t.ep.addr.family == AF_UNSPEC || !t.domain.empty()) return utf8::lossy(t.domain);
  return t.ep.addr.str();
}

std::vector<uint8_t> request(uint8_t cmd, const Target& t) { return wire::request(cmd, to_wire(t)); }

ReplyStatus parse_reply(std::span<const uint8_t> in, Reply& out) {
  wire::ServerReply r;
  switch (wire::parse_reply(in, r)) {
    case wire::Parse::need_more: return ReplyStatus::need_more;
    case wire::Parse::malformed: return ReplyStatus::malformed;
    case wire::Parse::ok: break;
  }
  out.code = r.code;
  out.bound = from_wire(r.bound);
  out.length = r.length;
  return ReplyStatus::ok;
}

void udp_datagram(const Target& t, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  wire::udp_datagram(to_wire(t), payload, out);
}

bool parse_udp_datagram(std::span<const uint8_t> in, Target& from, size_t& payload_offset) {
  wire::Address a;
  if (!wire::parse_udp_header(in, a, payload_offset)) return false;
  from = from_wire(a);
  return true;
}

const char* reply_text(uint8_t code) { return wire::reply_text(code); }

}  // namespace sarn::bridge::socks5
