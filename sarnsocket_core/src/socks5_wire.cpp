/*
 * Puts the front's result types and error texts over the shared SOCKS5 parser. The parsers look at
 * the bytes received so far and keep no state, so a caller can repeat a call with a longer buffer
 * after NeedMore. parse_connect gives the final verdict on a request, while connect_truncated says
 * whether more bytes could still complete it. Both treat an empty domain as final.
 */
#include "sarnsocket/socks5_wire.hpp"

#include <runtime/socks5_wire.hpp>
#include <runtime/utf8.hpp>

#include <fmt/format.h>

namespace ss::socks5 {
namespace {

namespace wire = ::sarn::socks5;

IoError invalid(const std::string& text) { return IoError(ErrorKind::InvalidData, text); }

// The front's text for a request the shared parser found short or malformed (version 5 checked).
std::string connect_error(std::span<const std::uint8_t> b) {
  switch (b[3]) {
    case wire::kAtypV4: return "IPv4 CONNECT truncated";
    case wire::kAtypV6: return "IPv6 CONNECT truncated";
    case wire::kAtypDomain: return b.size() == 4 ? "missing domain length" : "domain CONNECT truncated";
    default: return fmt::format("unsupported address type 0x{:02x}", b[3]);
  }
}

// For example 05 01 00 03 00: type 3 followed by a zero length. The size test keeps b[4] in range.
bool empty_domain(std::span<const std::uint8_t> b) {
  return b.size() > 4 && b[3] == wire::kAtypDomain && b[4] == 0;
}

}  // namespace

Reply reply(std::uint8_t rep, std::array<std::uint8_t, 4> addr, std::uint16_t port) {
  return wire::reply(rep, addr, port);
}

std::variant<Greeting, NeedMore, IoError> parse_greeting(std::span<const std::uint8_t> b, bool at_end) {
  wire::Greeting g;
  switch (wire::parse_greeting(b, g)) {
    // The flag is set only when the client offers user/password without offering "none". A client
    // offering both goes on without credentials.
    case wire::Parse::ok: return Greeting{g.offers_userpass && !g.offers_none, g.length};
    case wire::Parse::malformed: return invalid(fmt::format("not SOCKS5: version byte 0x{:02x}", b[0]));
    case wire::Parse::need_more: break;
  }
  // No bytes at all stays NeedMore even at the end, so a caller must itself handle a connection
  // that closes silently.
  if (!at_end || b.empty()) return NeedMore{};
  return invalid(b.size() < 2 ? "greeting too short" : "greeting incomplete");
}

std::variant<UserPass, NeedMore> parse_userpass(std::span<const std::uint8_t> b) {
  wire::UserPass u;
  if (wire::parse_userpass(b, u) != wire::Parse::ok) return NeedMore{};
  // Hands on the user name and the length; no password is compared here.
  return UserPass{std::move(u.username), u.length};
}

std::optional<std::string> origin_tag(const std::string& username) {
  // A bare "o:" passes and yields an empty tag, not nullopt.
  if (username.size() < 2 || username.compare(0, 2, "o:") != 0) return std::nullopt;
  const std::string text = sarn::utf8::lossy(std::string_view(username).substr(2));
  // Cut at 128 scalar values: count lead bytes.
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte after the last allowed character, so continuation bytes of that
      // character are kept and no sequence is split.
      if (chars == kOriginTagChars) break;
      ++chars;
    }
  }
  return text.substr(0, i);
}

std::variant<ConnectRequest, IoError> parse_connect(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return invalid("CONNECT too short");
  if (b[0] != wire::kVersion) return invalid("bad SOCKS5 version in request");
  if (empty_domain(b)) return invalid("empty domain");
  wire::Request rq;
  if (wire::parse_request(b, rq) != wire::Parse::ok) return invalid(connect_error(b));
  return ConnectRequest{wire::host_text(rq.dest), rq.dest.port, rq.length};
}

bool connect_truncated(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return true;
  // More bytes cannot mend a zero length, so the request goes to parse_connect for its error
  // instead of waiting.
  if (empty_domain(b)) return false;
  wire::Request rq;
  return wire::parse_request(b, rq) == wire::Parse::need_more;
}

std::optional<UdpDest> udp_dest(std::span<const std::uint8_t> d) {
  // Only names the flow for its byte counts: the reserved bytes are not examined, FRAG is.
  if (d.size() < 4 || d[2] != 0) return std::nullopt;
  wire::Address from;
  std::size_t used = 0;
  if (wire::read_address(d.subspan(3), from, used) != wire::Parse::ok) return std::nullopt;
  return UdpDest{wire::host_text(from), from.port};
}

// Bytes 05 and 01 become "[05, 01]".
std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += "]";
  return out;
}

std::string ipv6_text(std::span<const std::uint8_t, 16> addr) { return wire::ipv6_text(addr); }

}  // namespace ss::socks5
