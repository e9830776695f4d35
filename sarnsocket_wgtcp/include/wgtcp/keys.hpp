// WireGuard keys: 32-byte X25519 keys shown as standard Base64 (44 characters) and also read as
// 64 hexadecimal digits. Key buffers are wiped when released, whether they hold secrets or not.
#pragma once

#include "wgtcp/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wgtcp {

class Key {
 public:
  static constexpr std::size_t kSize = 32;
  Key() { bytes_.fill(0); }
  explicit Key(std::span<const std::uint8_t, kSize> bytes);
  Key(const Key& other) : bytes_(other.bytes_) {}
  Key& operator=(const Key& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~Key();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kSize; }
  std::span<const std::uint8_t, kSize> span() const { return bytes_; }
  std::span<std::uint8_t, kSize> span() { return bytes_; }
  bool is_zero() const;
  // Constant-time comparison.
  friend bool operator==(const Key& a, const Key& b);

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

struct KeyPairText {
  std::string private_key;  // 44-character Base64
  std::string public_key;   // 44-character Base64
  ~KeyPairText();
};

// A fresh key pair from the system's entropy. Throws std::runtime_error
// ("OS randomness unavailable: <system error>") only when the system has no randomness to give.
KeyPairText generate_keypair();

namespace wg {

std::string key_to_base64(const Key& key);
// Trims white space; 64 hex digits or strict Base64. Errors: "decode hex key", "decode base64 key"
// (each with a cause), "key must be 32 bytes, got <n>". Error texts never contain the key text.
Result<Key> parse_key(std::string_view text);
// X25519 public key of a private key (clamped at use; the stored private key stays unclamped).
Key public_key(const Key& private_key);

}  // namespace wg
}  // namespace wgtcp
