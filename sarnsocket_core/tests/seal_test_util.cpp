/*
 * Produces key material and sealed documents by calling OpenSSL directly, so tests can check
 * unsealing against an independent sealer. A Signer is made first and its public key goes into the
 * SealKeys; seal_document then signs the text, puts the signature in front and passes both to seal
 * for encryption. base64 and key_file turn the results into text for files and output.
 */
#include "seal_test_util.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

namespace sealtest {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // For n = 0 the result is empty and the generator is not called; a generator failure throws.
  if (n > 0 && RAND_bytes(v.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
  return v;
}

Signer make_signer() {
  Signer s;
  s.private_key = random_bytes(32);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, s.private_key.data(), 32);
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, s.public_key.data(), &len);
  EVP_PKEY_free(k);
  return s;
}

ss::unseal::SealKeys make_keys(const Signer& signer) {
  ss::unseal::SealKeys k;
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  // sizeof counts the terminating NUL, hence the - 1, which leaves 37 characters. A random byte of
  // 40 gives 40 % 37 = 3, the letter d.
  for (auto b : random_bytes(ss::unseal::CONTEXT_BYTES)) k.context += alphabet[b % (sizeof alphabet - 1)];
  for (auto* halves : {&k.secret_a, &k.secret_b})
    for (auto& h : *halves) {
      auto r = random_bytes(16);
      std::copy(r.begin(), r.end(), h.begin());
    }
  k.verifying_key = signer.public_key;
  return k;
}

std::vector<std::uint8_t> sign(const Signer& signer, std::span<const std::uint8_t> message) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, signer.private_key.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<std::uint8_t> sig(64);
  std::size_t len = 64;
  // The digest argument is null because Ed25519 hashes internally; it also needs the one-shot
  // EVP_DigestSign instead of update calls.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
  EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return sig;
}

std::vector<std::uint8_t> seal(const ss::unseal::SealKeys& keys, std::span<const std::uint8_t> label,
                               std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> input(keys.context.begin(), keys.context.end());
  // The 32-byte secret is the XOR of secret_a and secret_b, each stored as two 16-byte halves.
  // Index 20 is byte 4 of the second half.
  for (int i = 0; i < 32; ++i)
    input.push_back(static_cast<std::uint8_t>(keys.secret_a[i / 16][i % 16] ^ keys.secret_b[i / 16][i % 16]));
  input.insert(input.end(), label.begin(), label.end());
  std::uint8_t key[32];
  unsigned int klen = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_Digest(input.data(), input.size(), key, &klen, md, nullptr);
  EVP_MD_free(md);

  // The nonce fills the first 12 bytes, and resize keeps it while making room for ciphertext and
  // tag. A 10-byte plaintext gives 38 bytes, with the tag at offset 22.
  auto out = random_bytes(12);
  out.resize(12 + plaintext.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, out.data());
  EVP_EncryptUpdate(ctx, out.data() + 12, &len, plaintext.data(), static_cast<int>(plaintext.size()));
  // Adds no ciphertext for this cipher but completes the tag, so it has to run before the tag is
  // fetched.
  EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::vector<std::uint8_t> seal_document(const ss::unseal::SealKeys& keys, const Signer& signer,
                                        std::string_view doc, std::span<const std::uint8_t> label) {
  std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size());
  // The signature covers the document alone. The label enters just the key derivation, so another
  // label gives another key and the tag no longer matches.
  auto plain = sign(signer, body);
  plain.insert(plain.end(), body.begin(), body.end());
  return seal(keys, label, plain);
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // Rounds up to whole groups of three: 10 bytes give 16 characters. EVP_EncodeBlock also writes a
  // closing NUL, which lands on the string's own terminator, and leaves it out of the returned
  // length.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string key_file(const ss::unseal::SealKeys& keys) {
  auto hex = [](auto&& halves) {
    std::string s;
    for (const auto& h : halves)
      for (auto b : h) s += fmt::format("{:02x}", b);
    return s;
  };
  std::string vk;
  for (auto b : keys.verifying_key) vk += fmt::format("{:02x}", b);
  return "context=" + keys.context + "\nsecret_a=" + hex(keys.secret_a) + "\nsecret_b=" + hex(keys.secret_b) +
         "\nverifying_key=" + vk + "\n";
}

}  // namespace sealtest
