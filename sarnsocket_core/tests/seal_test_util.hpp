// A test-side sealer: fresh key material and documents sealed the way the service seals them.
#pragma once

#include "sarnsocket/unseal.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sealtest {

struct Signer {
  std::vector<std::uint8_t> private_key;  // 32-byte Ed25519 seed
  std::array<std::uint8_t, 32> public_key{};
};

Signer make_signer();
// Random context label, secret halves; verifying key from the signer.
ss::unseal::SealKeys make_keys(const Signer& signer);
std::vector<std::uint8_t> random_bytes(std::size_t n);
std::vector<std::uint8_t> sign(const Signer& signer, std::span<const std::uint8_t> message);
// nonce || ChaCha20-Poly1305(key = BLAKE2s(context || secret || label), signature || doc) || tag.
std::vector<std::uint8_t> seal(const ss::unseal::SealKeys& keys, std::span<const std::uint8_t> label,
                               std::span<const std::uint8_t> plaintext);
std::vector<std::uint8_t> seal_document(const ss::unseal::SealKeys& keys, const Signer& signer,
                                        std::string_view doc, std::span<const std::uint8_t> label = {});
std::string base64(std::span<const std::uint8_t> bytes);
// The key file text for these keys.
std::string key_file(const ss::unseal::SealKeys& keys);

}  // namespace sealtest
