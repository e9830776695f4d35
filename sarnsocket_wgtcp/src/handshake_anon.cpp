// Parse of an initiation without knowing its peer, up to the initiator's static key; and the shared
// first half of every initiation's parse.
#include "messages.hpp"

#include <openssl/crypto.h>

namespace wgtcp::wg {

namespace detail {

// Consumes an initiation up to the static key; with `static_shared` (precomputed DH of our static
// and the expected peer's static) it also opens the timestamp.
std::optional<WgError> consume_init(const Key& own_private, const Key& own_public, ByteView m, InitConsumed& st,
                                    const Key* expected_peer, const Secret* static_shared) {
  st.sender = load_le32(m.data() + 4);
  std::memcpy(st.peer_ephemeral, m.data() + 8, 32);
  st.chaining_key = initial().chaining_key;
  st.hash = initial().hash;
  mix_hash(st.hash, own_public.span());
  crypto::kdf(st.chaining_key, ByteView(st.peer_ephemeral, 32), st.chaining_key.data());
  mix_hash(st.hash, ByteView(st.peer_ephemeral, 32));
  Secret dh, k;
  if (!crypto::x25519(dh.b, own_private.data(), st.peer_ephemeral)) return WgError::WrongKey;
  crypto::kdf(st.chaining_key, dh.view(), st.chaining_key.data(), k.b);
  std::uint8_t peer_static[32];
  if (!crypto::aead_open(k.b, 0, ByteView(m.data() + 40, 48), st.hash, peer_static)) return WgError::InvalidAeadTag;
  st.peer_static = Key(std::span<const std::uint8_t, 32>(peer_static, 32));
  mix_hash(st.hash, ByteView(m.data() + 40, 48));
  if (expected_peer == nullptr) return std::nullopt;
  if (!(st.peer_static == *expected_peer)) return WgError::WrongKey;
  crypto::kdf(st.chaining_key, static_shared->view(), st.chaining_key.data(), k.b);
  if (!crypto::aead_open(k.b, 0, ByteView(m.data() + 88, 28), st.hash, st.timestamp.data()))
    return WgError::InvalidAeadTag;
  mix_hash(st.hash, ByteView(m.data() + 88, 28));
  return std::nullopt;
}


}  // namespace detail

using namespace detail;

std::variant<HalfHandshake, WgError> parse_handshake_anon(const Key& static_private, const Key& static_public,
                                                           std::span<const std::uint8_t> m) {
  std::uint32_t type = 0;
  if (!message_type(m, type) || type != kTypeInit) return WgError::WrongPacketType;
  auto mac1_key = crypto::hash({sv(kLabelMac1), static_public.span()});
  auto mac1 = crypto::mac(mac1_key, m.first(kInitMac1));
  if (CRYPTO_memcmp(mac1.data(), m.data() + kInitMac1, 16) != 0) return WgError::InvalidMac;
  InitConsumed st;
  if (auto e = consume_init(static_private, static_public, m, st, nullptr, nullptr)) return *e;
  HalfHandshake h;
  h.sender_index = st.sender;
  h.peer_static_public = st.peer_static;
  return h;
}

}  // namespace wgtcp::wg
