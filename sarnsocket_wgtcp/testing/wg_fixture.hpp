// Two in-process WireGuard tunnels on one manual clock, for protocol and timer tests.
#pragma once

#include "wgtcp/crypto.hpp"
#include "wgtcp/keys.hpp"
#include "wgtcp/tunnel.hpp"

#include <runtime/clock.hpp>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace wgtcp::test {

inline Key random_key() {
  // The array is filled by the random call before it is read, so it needs no initial value.
  std::array<std::uint8_t, 32> b;
  crypto::random_bytes(b);
  return Key{std::span<const std::uint8_t, 32>(b)};
}

// An IPv4 packet from `src` (last octet) with `payload_len` payload bytes.
inline std::vector<std::uint8_t> ipv4_packet(std::uint8_t src_last, std::size_t payload_len, std::uint8_t fill = 0x5A) {
  // Header and payload both start as `fill`, so each header byte has to be overwritten below.
  std::vector<std::uint8_t> p(20 + payload_len, fill);
  p[0] = 0x45;
  p[1] = 0;
  // The total length is big-endian and includes the 20 header bytes: a payload of 1000 gives 1020,
  // stored as 0x03 and 0xFC.
  p[2] = std::uint8_t((20 + payload_len) >> 8);
  p[3] = std::uint8_t(20 + payload_len);
  // Clears bytes 4 to 11, which include the TTL and protocol, so those two must be set afterwards.
  // The checksum stays zero.
  std::memset(p.data() + 4, 0, 8);
  p[8] = 64;
  p[9] = 17;
  p[12] = 10; p[13] = 66; p[14] = 0; p[15] = src_last;
  p[16] = 10; p[17] = 66; p[18] = 0; p[19] = 1;
  return p;
}

inline std::vector<std::uint8_t> ipv6_packet(std::size_t payload_len) {
  std::vector<std::uint8_t> p(40 + payload_len, 0x33);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  // Unlike IPv4, this length leaves out the header: a payload of 300 is stored as 1 and 44.
  p[4] = std::uint8_t(payload_len >> 8);
  p[5] = std::uint8_t(payload_len);
  p[6] = 17;
  p[7] = 64;
  // Zeroes both addresses, after which four bytes make them fd00::2 and fd00::1.
  std::memset(p.data() + 8, 0, 32);
  p[8] = 0xfd;
  p[23] = 2;
  p[24] = 0xfd;
  p[39] = 1;
  return p;
}

// Members initialise in declaration order, so the private keys must stay above the public keys
// derived from them.
struct Pair {
  std::shared_ptr<sarn::rt::ManualClock> clock = std::make_shared<sarn::rt::ManualClock>();
  Key a_priv = random_key();
  Key b_priv = random_key();
  Key a_pub = wg::public_key(a_priv);
  Key b_pub = wg::public_key(b_priv);
  std::unique_ptr<wg::Tunnel> a, b;
  std::vector<std::uint8_t> abuf = std::vector<std::uint8_t>(wg::MAX_OUTPUT);
  std::vector<std::uint8_t> bbuf = std::vector<std::uint8_t>(wg::MAX_OUTPUT);

  // The two ends take separate preshared keys so that a test can make them differ; the keepalive
  // applies to a alone.
  explicit Pair(std::optional<std::uint16_t> a_keepalive = std::nullopt, std::optional<Key> psk_a = std::nullopt,
                std::optional<Key> psk_b = std::nullopt, std::shared_ptr<wg::RateLimiter> b_limiter = nullptr,
                std::uint32_t a_index = 0, std::uint32_t b_index = 7) {
    a = std::make_unique<wg::Tunnel>(a_priv, b_pub, psk_a, a_keepalive, a_index, nullptr, wg::TunnelClock{clock, {}});
    b = std::make_unique<wg::Tunnel>(b_priv, a_pub, psk_b, std::nullopt, b_index, std::move(b_limiter),
                                     wg::TunnelClock{clock, {}});
  }

  static std::vector<std::uint8_t> copy(const wg::TunnResult& r) { return {r.data.begin(), r.data.end()}; }

  // Full handshake started by a; returns true when both ends hold a confirmed session.
  bool handshake() {
    // The initiation, the response and the confirming packet must each produce output for the
    // network, and the last step must produce none.
    auto init = a->format_handshake_initiation(abuf, true);
    if (init.kind != wg::TunnResult::Kind::WriteToNetwork) return false;
    auto resp = b->decapsulate(copy(init), bbuf);
    if (resp.kind != wg::TunnResult::Kind::WriteToNetwork) return false;
    auto confirm = a->decapsulate(copy(resp), abuf);
    if (confirm.kind != wg::TunnResult::Kind::WriteToNetwork) return false;
    auto fin = b->decapsulate(copy(confirm), bbuf);
    return fin.kind == wg::TunnResult::Kind::Done;  // a keep-alive
  }
};

}  // namespace wgtcp::test
