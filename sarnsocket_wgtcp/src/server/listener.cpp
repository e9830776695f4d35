/*
 * Turns configured listen addresses into checked listeners. Each text is parsed strictly as a
 * numeric IPv4 address or a bracketed IPv6 address with a port, with no name lookup, and the
 * resulting list is then searched for duplicates. Errors quote the configured text with its
 * control characters escaped, so a bad entry stays readable on one line.
 */
#include "wgtcp/server/listener.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <set>
#include <utility>

namespace wgtcp::server {

std::string_view to_string(Transport t) { return t == Transport::tcp ? "tcp" : "udp"; }

std::string SocketAddr::to_string() const {
  if (address.is_v4()) return address.to_string() + ":" + std::to_string(port);
  auto v6 = address.to_v6();
  asio::ip::address_v6 plain(v6.to_bytes());  // the scope id is not part of the standard text
  return "[" + plain.to_string() + "]:" + std::to_string(port);
}

namespace {

// Text as a quoted literal: quotes and backslashes escaped, control characters as escapes.
std::string quoted(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    // The unsigned value keeps bytes from 0x80 up out of the control range below, so UTF-8 text
    // passes through unchanged.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\u{";
      if (u >= 16) out += hex[u >> 4];
      out += hex[u & 15];
      out += '}';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool parse_port(std::string_view s, std::uint16_t& port) {
  // Five digits reach at most 99999, so v cannot overflow before the range check. Leading zeros
  // are accepted, and port is written only on success.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return false;
  port = std::uint16_t(v);
  return true;
}

}  // namespace

Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  Error syntax("invalid socket address syntax");
  SocketAddr out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:80" the bracket closes at index 4, a colon must follow at 5, and the port text
    // starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return syntax;
    std::string host(text.substr(1, close - 1));
    in6_addr a6;
    if (host.find('%') != std::string::npos || inet_pton(AF_INET6, host.c_str(), &a6) != 1) return syntax;
    if (!parse_port(text.substr(close + 2), out.port)) return syntax;
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &a6, 16);
    out.address = asio::ip::address_v6(b);
    return out;
  }
  // Unbracketed text must be IPv4. "::1:80" splits at its last colon into "::1" and "80", and the
  // host part then fails the IPv4 parse.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return syntax;
  std::string host(text.substr(0, colon));
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return syntax;
  if (!parse_port(text.substr(colon + 1), out.port)) return syntax;
  asio::ip::address_v4::bytes_type b;
  // inet_pton writes network byte order, which is also the order of asio's byte array, so no swap
  // is needed.
  std::memcpy(b.data(), &a4, 4);
  out.address = asio::ip::address_v4(b);
  return out;
}

Result<SocketAddr> ListenerConfig::socket_addr() const {
  auto r = SocketAddr::parse(addr);
  if (!r) return Error("parse listen address " + quoted(addr), r.error());
  return r;
}

namespace listener {

// All entries are parsed before duplicates are sought, so a syntax error is reported ahead of a
// duplicate.
Result<std::vector<Listener>> validate(const std::vector<ListenerConfig>& entries) {
  if (entries.empty()) return Error("at least one [[listen]] entry is required");
  std::vector<Listener> out;
  for (const auto& e : entries) {
    auto a = e.socket_addr();
    if (!a) return a.error();
    out.push_back(Listener{*a, e.transport});
  }
  // Parsed values are compared, not text, so ports "80" and "080" on one address collide. The
  // transport is part of the key, which lets TCP and UDP share an address and port.
  std::set<std::pair<SocketAddr, int>> seen;
  for (const auto& l : out) {
    if (!seen.insert({l.addr, int(l.transport)}).second) {
      return Error("duplicate listener " + l.addr.to_string() + "/" + std::string(to_string(l.transport)));
    }
  }
  return out;
}

}  // namespace listener
}  // namespace wgtcp::server
