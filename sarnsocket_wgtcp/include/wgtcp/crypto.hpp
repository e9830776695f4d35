// Cryptographic building blocks of the WireGuard engine. X25519 and ChaCha20-Poly1305 come from
// OpenSSL; BLAKE2s (any digest length, keyed or not) and HChaCha20 are written here because
// OpenSSL 3.0 offers neither a chosen-length BLAKE2s nor XChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace wgtcp::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

void wipe(void* p, std::size_t n);
// false when the system cannot give randomness.
bool random_bytes(std::span<std::uint8_t> out);

// BLAKE2s (RFC 7693) with a digest of 1..32 bytes and an optional key of up to 32 bytes.
class Blake2s {
 public:
  explicit Blake2s(std::size_t out_len = 32, ByteView key = {});
  ~Blake2s();
  void update(ByteView data);
  void final(std::span<std::uint8_t> out);  // out.size() == out_len

 private:
  void compress(bool last);
  std::uint32_t h_[8];
  std::uint32_t t_[2] = {0, 0};
  std::uint8_t buf_[64];
  std::size_t buf_len_ = 0;
  std::size_t out_len_;
};

void blake2s(std::span<std::uint8_t> out, ByteView data, ByteView key = {});
// HASH(a || b || ...) with a 32-byte digest.
Bytes32 hash(std::initializer_list<ByteView> parts);
// Keyed BLAKE2s with a 16-byte digest (WireGuard's MAC).
std::array<std::uint8_t, 16> mac(ByteView key, ByteView data);
// HMAC over BLAKE2s-256.
Bytes32 hmac(ByteView key, std::initializer_list<ByteView> parts);
// HKDF as WireGuard uses it: n (1..3) outputs from chaining key and input.
void kdf(ByteView chaining_key, ByteView input, std::uint8_t* out1, std::uint8_t* out2 = nullptr,
         std::uint8_t* out3 = nullptr);

// X25519. false when OpenSSL refuses (e.g. an all-zero shared secret).
bool x25519(std::uint8_t out[32], const std::uint8_t private_key[32], const std::uint8_t peer_public[32]);
bool x25519_public(std::uint8_t out[32], const std::uint8_t private_key[32]);

// ChaCha20-Poly1305 (RFC 8439) with a fixed key and WireGuard's nonce: 4 zero bytes, then a
// little-endian 64-bit counter. The OpenSSL contexts are made once and reused for every message.
class ChaChaPoly {
 public:
  explicit ChaChaPoly(const std::uint8_t key[32]);
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;
  // Writes plain.size() + 16 bytes to out (may alias plain).
  void seal(std::uint64_t counter, ByteView plain, ByteView ad, std::uint8_t* out);
  // Writes sealed.size() - 16 bytes to out (may alias sealed); false when it does not authenticate.
  bool open(std::uint64_t counter, ByteView sealed, ByteView ad, std::uint8_t* out);
  // The same with a full 12-byte nonce.
  void seal_nonce(const std::uint8_t nonce[12], ByteView plain, ByteView ad, std::uint8_t* out);
  bool open_nonce(const std::uint8_t nonce[12], ByteView sealed, ByteView ad, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// One-shot forms for the handshake (counter 0 and fresh keys each time).
void aead_seal(const std::uint8_t key[32], std::uint64_t counter, ByteView plain, ByteView ad, std::uint8_t* out);
bool aead_open(const std::uint8_t key[32], std::uint64_t counter, ByteView sealed, ByteView ad, std::uint8_t* out);

void hchacha20(std::uint8_t out[32], const std::uint8_t key[32], const std::uint8_t nonce[16]);
void xaead_seal(const std::uint8_t key[32], const std::uint8_t nonce[24], ByteView plain, ByteView ad,
                std::uint8_t* out);
bool xaead_open(const std::uint8_t key[32], const std::uint8_t nonce[24], ByteView sealed, ByteView ad,
                std::uint8_t* out);

}  // namespace wgtcp::crypto
