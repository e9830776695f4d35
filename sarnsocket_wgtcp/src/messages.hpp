// What the WireGuard engine's files share: message types and layout, little-endian fields, the
// Noise construction's initial state, wiped secrets, and the first half of an initiation's parse.
#pragma once

#include "wgtcp/crypto.hpp"
#include "wgtcp/tunnel.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace wgtcp::wg::detail {

using crypto::ByteView;
using Clock = sarn::rt::Clock;
using TimePoint = Clock::time_point;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr std::uint32_t kTypeInit = 1, kTypeResp = 2, kTypeCookie = 3, kTypeData = 4;

// Message offsets.
inline constexpr std::size_t kInitMac1 = 116, kInitMac2 = 132;
inline constexpr std::size_t kRespMac1 = 60, kRespMac2 = 76;

inline ByteView sv(const char* s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)); }

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

struct Initial {
  crypto::Bytes32 chaining_key;
  crypto::Bytes32 hash;
};
inline const Initial& initial() {
  static const Initial v = [] {
    Initial i;
    i.chaining_key = crypto::hash({sv(kConstruction)});
    i.hash = crypto::hash({ByteView(i.chaining_key), sv(kIdentifier)});
    return i;
  }();
  return v;
}

// Secret 32-byte buffer wiped on release.
struct Secret {
  std::uint8_t b[32] = {};
  ~Secret() { crypto::wipe(b, sizeof b); }
  ByteView view() const { return ByteView(b, 32); }
};

inline void mix_hash(crypto::Bytes32& h, ByteView data) { h = crypto::hash({ByteView(h), data}); }

inline bool message_type(ByteView m, std::uint32_t& type) {
  if (m.size() < 4) return false;
  type = load_le32(m.data());
  switch (type) {
    case kTypeInit: return m.size() == HANDSHAKE_INIT_SIZE;
    case kTypeResp: return m.size() == HANDSHAKE_RESP_SIZE;
    case kTypeCookie: return m.size() == COOKIE_REPLY_SIZE;
    case kTypeData: return m.size() >= DATA_OVERHEAD;
    default: return false;
  }
}

// An initiation consumed up to the static key (and, for a known peer, the timestamp).
struct InitConsumed {
  crypto::Bytes32 chaining_key;
  crypto::Bytes32 hash;
  Key peer_static;
  std::array<std::uint8_t, 12> timestamp;
  std::uint32_t sender = 0;
  std::uint8_t peer_ephemeral[32];
  ~InitConsumed() {
    crypto::wipe(chaining_key.data(), 32);
    crypto::wipe(hash.data(), 32);
  }
};

// Consumes an initiation up to the static key; with `static_shared` (precomputed DH of our static
// and the expected peer's static) it also opens the timestamp.
std::optional<WgError> consume_init(const Key& own_private, const Key& own_public, ByteView m, InitConsumed& st,
                                    const Key* expected_peer, const Secret* static_shared);

}  // namespace wgtcp::wg::detail
