#include "packet_bridge/socks5_wire.hpp"

#include "runtime/utf8.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace sarn::bridge::socks5 {
namespace {

void put_target(const Target& t, std::vector<uint8_t>& out) {
  if (!t.domain.empty()) {
    const size_t n = std::min(t.domain.size(), kMaxName);
    out.push_back(kAtypDomain);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), t.domain.begin(), t.domain.begin() + static_cast<std::ptrdiff_t>(n));
  } else if (t.ep.addr.is_v4()) {
    out.push_back(kAtypV4);
    out.insert(out.end(), t.ep.addr.b.begin(), t.ep.addr.b.begin() + 4);
  } else {
    out.push_back(kAtypV6);
    out.insert(out.end(), t.ep.addr.b.begin(), t.ep.addr.b.end());
  }
  out.push_back(static_cast<uint8_t>(t.ep.port >> 8));
  out.push_back(static_cast<uint8_t>(t.ep.port));
}

// Reads ATYP, address and port at `in[0]`; returns the bytes used, 0 when more are needed, -1 when
// malformed.
long read_target(std::span<const uint8_t> in, Target& t) {
  if (in.empty()) return 0;
  size_t addr_len;
  size_t off = 1;
  switch (in[0]) {
    case kAtypV4: addr_len = 4; break;
    case kAtypV6: addr_len = 16; break;
    case kAtypDomain:
      if (in.size() < 2) return 0;
      addr_len = in[1];
      off = 2;
      break;
    default: return -1;
  }
  if (in.size() < off + addr_len + 2) return 0;
  t = Target{};
  if (in[0] == kAtypDomain) {
    t.domain.assign(reinterpret_cast<const char*>(in.data() + off), addr_len);
    t.ep.addr.family = AF_UNSPEC;
  } else {
    t.ep.addr.family = in[0] == kAtypV4 ? AF_INET : AF_INET6;
    std::memcpy(t.ep.addr.b.data(), in.data() + off, addr_len);
  }
  t.ep.port = static_cast<uint16_t>(in[off + addr_len] << 8 | in[off + addr_len + 1]);
  return static_cast<long>(off + addr_len + 2);
}

}  // namespace

std::vector<uint8_t> greeting() { return {kVersion, 1, 0}; }

bool method_accepted(std::span<const uint8_t> reply) {
  return reply.size() == 2 && reply[0] == kVersion && reply[1] == 0;
}

Target target_for_host(std::string_view host, uint16_t port) {
  Target t;
  t.ep.port = port;
  const std::string text(host);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    t.ep.addr = IpAddr::v4(a4);
  } else if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    t.ep.addr = IpAddr::v6(a6);
  } else {
    t.domain = text.substr(0, kMaxName);
  }
  return t;
}

std::string host_text(const Target& t) {
  if (t.ep.addr.family == AF_UNSPEC || !t.domain.empty()) return utf8::lossy(t.domain);
  return t.ep.addr.str();
}

std::vector<uint8_t> request(uint8_t cmd, const Target& t) {
  std::vector<uint8_t> out{kVersion, cmd, 0};
  put_target(t, out);
  return out;
}

ReplyStatus parse_reply(std::span<const uint8_t> in, Reply& out) {
  if (in.size() < 4) {
    if (!in.empty() && in[0] != kVersion) return ReplyStatus::malformed;
    return ReplyStatus::need_more;
  }
  if (in[0] != kVersion) return ReplyStatus::malformed;
  long n = read_target(in.subspan(3), out.bound);
  if (n < 0) return ReplyStatus::malformed;
  if (n == 0) return ReplyStatus::need_more;
  out.code = in[1];
  out.length = 3 + static_cast<size_t>(n);
  return ReplyStatus::ok;
}

void udp_datagram(const Target& t, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  out.clear();
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);  // FRAG: the bridge never fragments
  put_target(t, out);
  out.insert(out.end(), payload.begin(), payload.end());
}

bool parse_udp_datagram(std::span<const uint8_t> in, Target& from, size_t& payload_offset) {
  if (in.size() < 4 || in[0] != 0 || in[1] != 0 || in[2] != 0) return false;
  long n = read_target(in.subspan(3), from);
  if (n <= 0) return false;
  payload_offset = 3 + static_cast<size_t>(n);
  return true;
}

const char* reply_text(uint8_t code) {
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

}  // namespace sarn::bridge::socks5
