#include "sarnsocket/socks5_wire.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

namespace ss::socks5 {
namespace {

IoError invalid(const std::string& text) { return IoError(ErrorKind::InvalidData, text); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string ipv4_text(const std::uint8_t* p) { return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]); }

// Length of the valid UTF-8 sequence at `p` (1-4), or 0 when it is not one.
std::size_t utf8_seq(const std::uint8_t* p, std::size_t left) {
  const std::uint8_t b = p[0];
  std::size_t n;
  std::uint32_t min;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) {
    // A cut sequence: the valid prefix counts as one maximal invalid subpart.
    return 0;
  }
  std::uint32_t cp = b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Bytes of the maximal prefix of an ill-formed sequence (replaced by one U+FFFD), at least 1.
std::size_t invalid_run(const std::uint8_t* p, std::size_t left) {
  const std::uint8_t b = p[0];
  std::size_t n = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < n && i < left; ++i) {
    const std::uint8_t lower = i == 1 ? lo : 0x80;
    const std::uint8_t upper = i == 1 ? hi : 0xBF;
    if (p[i] < lower || p[i] > upper) break;
  }
  return i;
}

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
  const auto* p = reinterpret_cast<const std::uint8_t*>(username.data()) + 2;
  const std::string text = utf8_lossy({p, username.size() - 2});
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
      return ConnectRequest{utf8_lossy(b.subspan(5, n)), be16(&b[5 + n]), n + 7};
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
      return UdpDest{utf8_lossy(d.subspan(5, n)), be16(&d[5 + n])};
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

std::string utf8_lossy(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const std::size_t n = utf8_seq(&b[i], b.size() - i);
    if (n) {
      out.append(reinterpret_cast<const char*>(&b[i]), n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_run(&b[i], b.size() - i);
    }
  }
  return out;
}

std::string ipv6_text(std::span<const std::uint8_t, 16> addr) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, addr.data(), buf, sizeof buf)) return {};
  return buf;
}

}  // namespace ss::socks5
