// The pieces of the Noise implementation its files share: the hash and key-agreement primitives, the
// AEAD on one message, each worker thread's cipher contexts and the cipher state of one direction.
#pragma once

#include "sarnsocket/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace ss::noise::detail {

constexpr std::size_t kHashLen = 32;
constexpr std::size_t kBlockLen = 64;
using Hash = std::array<std::uint8_t, kHashLen>;

// ---- key derivation (noise_keys.cpp) ----

// The first queued OpenSSL error after `what`, the queue cleared.
std::string openssl_text(const char* what);
// HASH(a || b || c) with BLAKE2s.
Hash hash3(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}, std::span<const std::uint8_t> c = {});
// HKDF(ck, ikm) with two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& ck, std::span<const std::uint8_t> ikm);

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// X25519; throws on an invalid key or a low-order public key.
Key dh(const Key& private_key, const Key& public_key);

// ---- one message's AEAD (noise_cipher.cpp) ----

// ChaCha20-Poly1305 with `ctx`: `key` sets the key first (a worker's context), null keeps the one set.
// Writes ciphertext + tag to out; false on an OpenSSL failure.
bool seal(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::uint64_t n, std::span<const std::uint8_t> ad,
          std::span<const std::uint8_t> plaintext, std::uint8_t* out, std::size_t& written);

enum class Opened { Ok, Short, Failed, Forged };

// The reverse of seal; `out` may be the ciphertext itself. A forged message leaves no plaintext.
Opened open(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::uint64_t n, std::span<const std::uint8_t> ad,
            std::span<const std::uint8_t> ciphertext, std::uint8_t* out);

// A worker thread's own cipher contexts, keyed per frame.
struct WorkerContexts {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~WorkerContexts() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

WorkerContexts& worker_contexts();

// CipherState: key k and counter n. The EVP context keeps the key schedule; each message only sets
// the nonce.
class CipherState {
 public:
  CipherState() = default;
  ~CipherState() {
    if (enc_) EVP_CIPHER_CTX_free(enc_);
    if (dec_) EVP_CIPHER_CTX_free(dec_);
    OPENSSL_cleanse(k_.data(), k_.size());
  }
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  void initialize_key(const Hash& k) {
    k_ = k;
    has_key_ = true;
    n_ = 0;
    if (!enc_) enc_ = EVP_CIPHER_CTX_new();
    if (!dec_) dec_ = EVP_CIPHER_CTX_new();
    if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, k_.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, k_.data(), nullptr) != 1)
      throw NoiseError(openssl_text("cipher initialisation failed"));
  }
  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return n_; }

  // Writes ciphertext + tag to out (plaintext.size() + 16 bytes). Without a key: copies.
  std::size_t encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                              std::uint8_t* out) {
    if (!has_key_) {
      if (!plaintext.empty()) std::memmove(out, plaintext.data(), plaintext.size());
      return plaintext.size();
    }
    if (n_ == UINT64_MAX) throw NoiseError("nonce exhausted");
    std::size_t written = 0;
    if (!seal(enc_, nullptr, n_, ad, plaintext, out, written)) throw NoiseError(openssl_text("encryption failed"));
    ++n_;
    return written;
  }

  std::size_t decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                              std::uint8_t* out) {
    if (!has_key_) {
      if (!ciphertext.empty()) std::memmove(out, ciphertext.data(), ciphertext.size());
      return ciphertext.size();
    }
    if (ciphertext.size() < kTagLen) throw NoiseError("message shorter than its authentication tag");
    if (n_ == UINT64_MAX) throw NoiseError("nonce exhausted");
    switch (open(dec_, nullptr, n_, ad, ciphertext, out)) {
      case Opened::Ok: break;
      case Opened::Short: throw NoiseError("message shorter than its authentication tag");
      case Opened::Failed: throw NoiseError(openssl_text("decryption failed"));
      case Opened::Forged: throw NoiseError("authentication failed");
    }
    ++n_;
    return ciphertext.size() - kTagLen;
  }

  // Frames of one batch, each on any thread with its own nonce: n .. n + count - 1 (2^64 - 1 is never
  // used); the counter then moves past the frames that succeeded only.
  bool nonces_left(std::size_t count) const { return count < UINT64_MAX - n_; }
  const Hash& key() const { return k_; }
  void advance(std::size_t count) { n_ += count; }

 private:
  Hash k_{};
  bool has_key_ = false;
  std::uint64_t n_ = 0;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};
}  // namespace ss::noise::detail
