#include "sarnsocket/socks5_wire.hpp"

#include "sarnsocket/text.hpp"
#include <runtime/utf8.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>

namespace ss::socks5 {
namespace {

IoError invalid(const std::string& text) { return IoError(ErrorKind::InvalidData, text); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string ipv4_text(const std::uint8_t* p) { return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]); }

}  // namespace

Reply reply(std::uint8_t rep, std::array<std::uint8_t, 4> addr, std::uint16_t port) {
  return {0x05, rep, 0x00, 0x01, addr[0], addr[1], addr[2], addr[3], static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xFF)};
}

std::variant<Greeting, NeedMore, IoError> parse_greeting(std::span<const std::uint8_t> b, bool at_end) {
  if (b.empty()) return NeedMore{};
  if (b[0] != 0x05) return invalid(fmt::format("not SOCKS5: version byte 0x{:02x}", b[0]));
  if (b.size() < 2) {
    if (at_end) return invalid("greeting too short");
    return NeedMore{};
  }
  const std::size_t need = 2 + static_cast<std::size_t>(b[1]);
  if (b.size() < need) {
    if (at_end) return invalid("greeting incomplete");
    return NeedMore{};
  }
  bool has00 = false, has02 = false;
  for (std::size_t i = 2; i < need; ++i) {
    has00 |= b[i] == 0x00;
    has02 |= b[i] == 0x02;
  }
  return Greeting{has02 && !has00, need};
}

std::variant<UserPass, NeedMore> parse_userpass(std::span<const std::uint8_t> b) {
  if (b.size() < 2) return NeedMore{};
  const std::size_t ulen = b[1];
  if (b.size() < ulen + 3) return NeedMore{};
  const std::size_t plen = b[2 + ulen];
  if (b.size() < ulen + plen + 3) return NeedMore{};
  return UserPass{std::string(reinterpret_cast<const char*>(b.data() + 2), ulen), ulen + plen + 3};
}

std::optional<std::string> origin_tag(const std::string& username) {
  if (username.size() < 2 || username.compare(0, 2, "o:") != 0) return std::nullopt;
  const std::string text = sarn::utf8::lossy(std::string_view(username).substr(2));
  // Cut at 128 scalar values: count lead bytes.
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
      if (chars == kOriginTagChars) break;
      ++chars;
    }
  }
  return text.substr(0, i);
}

std::variant<ConnectRequest, IoError> parse_connect(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return invalid("CONNECT too short");
  if (b[0] != 0x05) return invalid("bad SOCKS5 version in request");
  switch (b[3]) {
    case 0x01:
      if (b.size() < 10) return invalid("IPv4 CONNECT truncated");
      return ConnectRequest{ipv4_text(&b[4]), be16(&b[8]), 10};
    case 0x03: {
      if (b.size() == 4) return invalid("missing domain length");
      const std::size_t n = b[4];
      if (n == 0) return invalid("empty domain");
      if (b.size() < n + 7) return invalid("domain CONNECT truncated");
      return ConnectRequest{sarn::utf8::lossy(b.subspan(5, n)), be16(&b[5 + n]), n + 7};
    }
    case 0x04:
      if (b.size() < 22) return invalid("IPv6 CONNECT truncated");
      return ConnectRequest{ipv6_text(std::span<const std::uint8_t, 16>(b.data() + 4, 16)), be16(&b[20]), 22};
    default:
      return invalid(fmt::format("unsupported address type 0x{:02x}", b[3]));
  }
}

bool connect_truncated(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return true;
  if (b[0] != 0x05) return false;
  switch (b[3]) {
    case 0x01: return b.size() < 10;
    case 0x03: return b.size() == 4 || (b[4] != 0 && b.size() < std::size_t(b[4]) + 7);
    case 0x04: return b.size() < 22;
    default: return false;
  }
}

std::optional<UdpDest> udp_dest(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[2] != 0) return std::nullopt;
  switch (d[3]) {
    case 0x01:
      if (d.size() < 10) return std::nullopt;
      return UdpDest{ipv4_text(&d[4]), be16(&d[8])};
    case 0x04:
      if (d.size() < 22) return std::nullopt;
      return UdpDest{ipv6_text(std::span<const std::uint8_t, 16>(d.data() + 4, 16)), be16(&d[20])};
    case 0x03: {
      if (d.size() == 4) return std::nullopt;
      const std::size_t n = d[4];
      if (d.size() < n + 7) return std::nullopt;
      return UdpDest{sarn::utf8::lossy(d.subspan(5, n)), be16(&d[5 + n])};
    }
    default:
      return std::nullopt;
  }
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += "]";
  return out;
}

std::string ipv6_text(std::span<const std::uint8_t, 16> addr) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, addr.data(), buf, sizeof buf)) return {};
  return buf;
}

}  // namespace ss::socks5
