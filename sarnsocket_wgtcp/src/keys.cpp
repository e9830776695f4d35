/*
 * Stores 32-byte keys, makes new pairs and converts keys to and from text. Text comes in through
 * parse_key as hex or base64 and goes out as base64 only. A Key wipes itself on destruction, so
 * functions that pass key bytes through a plain buffer wipe that buffer once a Key holds the copy.
 */
#include "wgtcp/keys.hpp"

#include "wgtcp/crypto.hpp"
#include <runtime/base64.hpp>
#include <runtime/utf8.hpp>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace wgtcp {

Key::Key(std::span<const std::uint8_t, kSize> bytes) { std::memcpy(bytes_.data(), bytes.data(), kSize); }

Key::~Key() { crypto::wipe(bytes_.data(), kSize); }

bool Key::is_zero() const {
  std::uint8_t acc = 0;
  for (auto b : bytes_) acc |= b;
  return acc == 0;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much of
// a key matched.
bool operator==(const Key& a, const Key& b) { return CRYPTO_memcmp(a.data(), b.data(), Key::kSize) == 0; }

KeyPairText::~KeyPairText() {
  crypto::wipe(private_key.data(), private_key.size());
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

KeyPairText generate_keypair() {
  std::uint8_t secret[32];
  if (getentropy(secret, sizeof secret) != 0) {
    // Saved first, because building the message string may change errno.
    int e = errno;
    throw std::runtime_error("OS randomness unavailable: " + std::system_category().message(e));
  }
  Key priv{std::span<const std::uint8_t, 32>(secret, 32)};
  crypto::wipe(secret, sizeof secret);
  KeyPairText out;
  out.private_key = wg::key_to_base64(priv);
  out.public_key = wg::key_to_base64(wg::public_key(priv));
  return out;
}

namespace wg {

std::string key_to_base64(const Key& key) { return sarn::base64::encode({key.data(), Key::kSize}); }

Result<Key> parse_key(std::string_view text) {
  std::string_view t = sarn::utf8::trim_space(text);
  std::vector<std::uint8_t> bytes;
  // Hex digits are also base64 symbols, but 64 of them would decode to 48 bytes, never 32, so
  // trying hex first hides no valid base64 key.
  bool all_hex = t.size() == 64;
  for (std::size_t i = 0; all_hex && i < t.size(); ++i) all_hex = hex_value(t[i]) >= 0;
  if (all_hex) {
    bytes.resize(32);
    // Two digits make a byte, high half first: "7f" gives 7 << 4 | 15 = 127.
    for (std::size_t i = 0; i < 32; ++i) bytes[i] = std::uint8_t(hex_value(t[2 * i]) << 4 | hex_value(t[2 * i + 1]));
  } else {
    // The error names positions and kinds only, never characters: the text may be a secret.
    sarn::base64::DecodeError e{};
    auto decoded = sarn::base64::decode(t, &e);
    if (!decoded) {
      using Kind = sarn::base64::DecodeError::Kind;
      const std::string why = e.kind == Kind::length ? "invalid length " + std::to_string(e.offset)
                              : e.kind == Kind::symbol ? "invalid symbol at offset " + std::to_string(e.offset)
                                                       : "invalid last symbol at offset " + std::to_string(e.offset);
      return Error("decode base64 key", Error(why));
    }
    bytes = std::move(*decoded);
  }
  // Only the base64 branch can fail here; the check must precede the span below, which reads
  // exactly 32 bytes.
  if (bytes.size() != 32) {
    std::size_t n = bytes.size();
    crypto::wipe(bytes.data(), bytes.size());
    return Error("key must be 32 bytes, got " + std::to_string(n));
  }
  Key k{std::span<const std::uint8_t, 32>(bytes.data(), 32)};
  crypto::wipe(bytes.data(), bytes.size());
  return k;
}

Key public_key(const Key& private_key) {
  Key pub;
  if (!crypto::x25519_public(pub.data(), private_key.data())) throw std::bad_alloc();
  return pub;
}

}  // namespace wg
}  // namespace wgtcp
