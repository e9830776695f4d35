// The sealed-configuration opener on arbitrary input. The first byte picks the mode: raw sealed
// bytes (what an attacker controls), base64 and digest texts, or a plaintext sealed here with the
// fuzzer's own keys so the signature and UTF-8 checks see arbitrary data too.
#include "sarnsocket/unseal.hpp"
#include <runtime/base64.hpp>

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

struct Material {
  ss::unseal::SealKeys keys;
  Material() {
    keys.context = "fuzz-context!";
    for (int h = 0; h < 2; ++h)
      for (int i = 0; i < 16; ++i) {
        keys.secret_a[h][i] = static_cast<std::uint8_t>(h * 16 + i);
        keys.secret_b[h][i] = static_cast<std::uint8_t>(0xA5 ^ i);
      }
    // The Ed25519 base point: a valid verifying key nobody signs with here.
    keys.verifying_key = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                          0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                          0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  }
};

std::vector<std::uint8_t> seal(const ss::unseal::SealKeys& k, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> input(k.context.begin(), k.context.end());
  for (int i = 0; i < 32; ++i) input.push_back(static_cast<std::uint8_t>(k.secret_a[i / 16][i % 16] ^ k.secret_b[i / 16][i % 16]));
  std::uint8_t key[32];
  unsigned int klen = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_Digest(input.data(), input.size(), key, &klen, md, nullptr);
  EVP_MD_free(md);
  std::vector<std::uint8_t> out(12 + plain.size() + 16, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, out.data());
  EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Material m;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto r = ss::unseal::open_sealed_config(m.keys, rest, rest.first(rest.size() / 3));
      if (r.ok() || r.error.empty()) std::abort();  // nobody can forge the tag
      break;
    }
    case 1: {
      const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      const auto cut = text.find('|');
      (void)ss::unseal::digest_from_hex(cut == std::string_view::npos ? "" : text.substr(cut + 1));
      const auto b64 = text.substr(0, cut);
      if (auto bytes = sarn::base64::decode(b64)) {
        const std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
        if (bytes->size() != b64.size() / 4 * 3 - pad) std::abort();
        (void)ss::unseal::open_sealed_config(m.keys, *bytes, {});
      }
      break;
    }
    default: {
      const auto sealed = seal(m.keys, rest);
      const auto r = ss::unseal::open_sealed_config(m.keys, sealed, {});
      // Opens with the first key; nobody signed it, so the signature check refuses it.
      const char* want = rest.size() < 64 ? "sealed config too short" : "config signature does not verify -- refusing it";
      if (r.ok() || r.error != want) std::abort();
      break;
    }
  }
  return 0;
}
