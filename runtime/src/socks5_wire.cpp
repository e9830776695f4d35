/*
 * Encodes and decodes SOCKS5 messages over byte buffers, for both the client and the server side,
 * without doing any I/O. The stream parsers look at the bytes received so far and answer
 * need_more, malformed or ok; they consume nothing, so a caller calls again with a longer buffer
 * and, on ok, drops the reported length. Requests, replies and UDP headers share read_address for
 * decoding, and put_address writes the same layout for requests and datagrams.
 */
#include "runtime/socks5_wire.hpp"

#include "runtime/utf8.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace sarn::socks5 {
namespace {

// Network byte order, high byte first: 0x1F 0x90 gives 8080.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// Parses type, address and port from the start of `in`; bytes after them are left alone. `out` and
// `used` are written only on ok, once the whole address is known to be there. An IPv4 address uses
// 1 + 4 + 2 = 7 bytes, an 11-byte name 2 + 11 + 2 = 15.
Parse read_address(std::span<const std::uint8_t> in, Address& out, std::size_t& used) {
  if (in.empty()) return Parse::need_more;
  std::size_t addr_len = 0;
  std::size_t off = 1;
  switch (in[0]) {
    case kAtypV4: addr_len = 4; break;
    case kAtypV6: addr_len = 16; break;
    case kAtypDomain:
      if (in.size() < 2) return Parse::need_more;
      addr_len = in[1];
      off = 2;
      break;
    default: return Parse::malformed;
  }
  if (in.size() < off + addr_len + 2) return Parse::need_more;
  out = Address{};
  out.atyp = in[0];
  if (out.atyp == kAtypDomain)
    out.name.assign(reinterpret_cast<const char*>(in.data() + off), addr_len);
  else
    std::memcpy(out.ip.data(), in.data() + off, addr_len);
  out.port = be16(in.data() + off + addr_len);
  used = off + addr_len + 2;
  return Parse::ok;
}

// How many more bytes to read before read_address can get further, so a reader need not take bytes
// that follow the address. With only the type and a name length of 11 present it gives 15 - 2 =
// 13. Zero means complete or an unknown type; read_address tells the two apart.
std::size_t address_missing(std::span<const std::uint8_t> in) {
  if (in.empty()) return 1;
  std::size_t whole = 0;
  switch (in[0]) {
    case kAtypV4: whole = 1 + 4 + 2; break;
    case kAtypV6: whole = 1 + 16 + 2; break;
    case kAtypDomain:
      // The total depends on the length byte, so only that byte is asked for first.
      if (in.size() < 2) return 1;
      whole = 2 + std::size_t{in[1]} + 2;
      break;
    default: return 0;
  }
  return in.size() < whole ? whole - in.size() : 0;
}

namespace {

// Requests and replies share a shape: VER, one byte (CMD or REP), RSV (not checked), an address.
Parse parse_message(std::span<const std::uint8_t> in, std::uint8_t& second, Address& address, std::size_t& length) {
  // Checked before the size, so a wrong version is refused from the first byte instead of waiting
  // for more.
  if (!in.empty() && in[0] != kVersion) return Parse::malformed;
  // Four bytes reach up to the address type, so read_address has at least one byte to look at.
  if (in.size() < 4) return Parse::need_more;
  std::size_t used = 0;
  const Parse p = read_address(in.subspan(3), address, used);
  if (p != Parse::ok) return p;
  second = in[1];
  length = 3 + used;
  return Parse::ok;
}

}  // namespace

void put_address(const Address& a, std::vector<std::uint8_t>& out) {
  out.push_back(a.atyp);
  if (a.atyp == kAtypDomain) {
    // The length byte and the bytes copied come from the same clamped count, so the two agree for
    // an overlong name.
    const std::size_t n = std::min(a.name.size(), kMaxName);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), a.name.begin(), a.name.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    const std::size_t n = a.atyp == kAtypV4 ? 4 : 16;
    out.insert(out.end(), a.ip.begin(), a.ip.begin() + static_cast<std::ptrdiff_t>(n));
  }
  out.push_back(static_cast<std::uint8_t>(a.port >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port & 0xFF));
}

Address address_for_host(const std::string& host, std::uint16_t port) {
  Address a;
  a.port = port;
  if (inet_pton(AF_INET, host.c_str(), a.ip.data()) == 1) {
    a.atyp = kAtypV4;
  } else if (inet_pton(AF_INET6, host.c_str(), a.ip.data()) == 1) {
    a.atyp = kAtypV6;
  } else {
    // A failed conversion may have left bytes here; a domain address carries an all-zero ip.
    a.ip = {};
    a.atyp = kAtypDomain;
    a.name = host.substr(0, kMaxName);
  }
  return a;
}

std::string ipv6_text(std::span<const std::uint8_t, 16> addr) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, addr.data(), buf, sizeof buf)) return {};
  return buf;
}

std::string host_text(const Address& a) {
  switch (a.atyp) {
    // The name is raw bytes from the wire and need not be UTF-8.
    case kAtypDomain: return utf8::lossy(a.name);
    case kAtypV6: return ipv6_text(std::span<const std::uint8_t, 16>(a.ip.data(), 16));
    default: {
      char buf[INET_ADDRSTRLEN];
      if (!inet_ntop(AF_INET, a.ip.data(), buf, sizeof buf)) return {};
      return buf;
    }
  }
}

// The second byte counts the methods that follow: a count of 2 makes need 4 and scans bytes 2 and
// 3. A count of 0 still parses, with both flags false.
Parse parse_greeting(std::span<const std::uint8_t> in, Greeting& out) {
  if (in.empty()) return Parse::need_more;
  if (in[0] != kVersion) return Parse::malformed;
  if (in.size() < 2) return Parse::need_more;
  const std::size_t need = 2 + static_cast<std::size_t>(in[1]);
  if (in.size() < need) return Parse::need_more;
  out = Greeting{};
  for (std::size_t i = 2; i < need; ++i) {
    out.offers_none |= in[i] == kMethodNone;
    out.offers_userpass |= in[i] == kMethodUserPass;
  }
  out.length = need;
  return Parse::ok;
}

std::array<std::uint8_t, 2> method_choice(std::uint8_t method) { return {kVersion, method}; }

Parse parse_userpass(std::span<const std::uint8_t> in, UserPass& out) {
  if (in.size() < 2) return Parse::need_more;
  const std::size_t ulen = in[1];
  // The 3 covers the version and the two length bytes, so this also proves that in[2 + ulen] can
  // be read. A 4-byte name and 6-byte password put the second length at index 6 and make the
  // message 13 bytes.
  if (in.size() < ulen + 3) return Parse::need_more;
  const std::size_t plen = in[2 + ulen];
  if (in.size() < ulen + plen + 3) return Parse::need_more;
  out.username.assign(reinterpret_cast<const char*>(in.data() + 2), ulen);
  out.length = ulen + plen + 3;
  return Parse::ok;
}

std::array<std::uint8_t, 2> userpass_accepted() { return {0x01, 0x00}; }

Parse parse_request(std::span<const std::uint8_t> in, Request& out) {
  return parse_message(in, out.command, out.dest, out.length);
}

Reply reply(std::uint8_t rep, std::array<std::uint8_t, 4> addr, std::uint16_t port) {
  return {kVersion, rep, 0x00, kAtypV4, addr[0], addr[1], addr[2], addr[3], static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xFF)};
}

std::array<std::uint8_t, 3> client_greeting() { return {kVersion, 1, kMethodNone}; }

// `reply` must be exactly the two-byte answer; a longer buffer is refused too.
bool method_accepted(std::span<const std::uint8_t> reply) {
  return reply.size() == 2 && reply[0] == kVersion && reply[1] == kMethodNone;
}

std::vector<std::uint8_t> request(std::uint8_t command, const Address& dest) {
  std::vector<std::uint8_t> out{kVersion, command, 0x00};
  put_address(dest, out);
  return out;
}

Parse parse_reply(std::span<const std::uint8_t> in, ServerReply& out) {
  return parse_message(in, out.code, out.bound, out.length);
}

// Replaces the contents of `out`, so a buffer can be reused between datagrams; `payload` must not
// point into it.
void udp_datagram(const Address& a, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);  // FRAG: datagrams are never fragmented here
  put_address(a, out);
  out.insert(out.end(), payload.begin(), payload.end());
}

// A datagram arrives whole, so a short header is a plain failure here, as is a fragment (third
// byte not 0). After an IPv4 address the payload starts at 3 + 7 = 10; it may be empty.
bool parse_udp_header(std::span<const std::uint8_t> in, Address& from, std::size_t& payload_offset) {
  if (in.size() < 4 || in[0] != 0 || in[1] != 0 || in[2] != 0) return false;
  std::size_t used = 0;
  if (read_address(in.subspan(3), from, used) != Parse::ok) return false;
  payload_offset = 3 + used;
  return true;
}

const char* reply_text(std::uint8_t code) {
  switch (code) {
    case 0: return "succeeded";
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

}  // namespace sarn::socks5
