// Key derivation of the Noise implementation: BLAKE2s, HMAC, HKDF, X25519, key pairs and their hex.
#include "noise_detail.hpp"

#include <runtime/hex.hpp>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>

namespace ss::noise {
namespace detail {

// ERR_get_error gives 0 when OpenSSL queued nothing, for instance when a length comparison failed
// and not a call; the text is then `what` alone.
std::string openssl_text(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + " (" + buf + ")";
}

namespace {

// Fetched once for the process and never freed; initialisation of a function static is
// thread-safe. A failed fetch is remembered as null, so later calls throw as well.
const EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!md) throw NoiseError("BLAKE2s-256 is not available");
  return md;
}

struct MdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(p); }
};

}  // namespace

// HASH(a || b || c)
Hash hash3(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> c) {
  // One context per thread saves an allocation per hash, and the init call resets it, so a hash
  // that failed halfway leaves nothing behind. The parts go in back to back with no lengths
  // between them, and an empty part adds nothing.
  thread_local MdCtx ctx;
  Hash out{};
  unsigned len = 0;
  if (!ctx.p || EVP_DigestInit_ex2(ctx.p, blake2s(), nullptr) != 1 || EVP_DigestUpdate(ctx.p, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.p, b.data(), b.size()) != 1 || EVP_DigestUpdate(ctx.p, c.data(), c.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.p, out.data(), &len) != 1 || len != kHashLen)
    throw NoiseError(openssl_text("BLAKE2s failed"));
  return out;
}

namespace {

// HMAC-HASH with the 64-byte block of BLAKE2s, as the Noise framework defines it (keys are 32 bytes).
Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> data2 = {}) {
  // Zero-filled first, so a shorter key is padded as HMAC requires: a 32-byte key leaves bytes 32
  // to 63 at zero, and ipad holds 0x36 there.
  std::array<std::uint8_t, kBlockLen> k{};
  if (key.size() > kBlockLen) {
    const Hash kh = hash3(key);
    std::copy(kh.begin(), kh.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<std::uint8_t, kBlockLen> ipad{}, opad{};
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  const Hash inner = hash3(ipad, data, data2);
  const Hash out = hash3(opad, inner);
  OPENSSL_cleanse(k.data(), k.size());
  return out;
}

}  // namespace

// HKDF(ck, ikm) with two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& ck, std::span<const std::uint8_t> ikm) {
  // The first HMAC condenses ck and ikm into temp, and the outputs are then HMAC(temp, 0x01) and
  // HMAC(temp, out1 || 0x02). An empty ikm is valid input, which split relies on.
  Hash temp = hmac(ck, ikm);
  const std::uint8_t one = 1, two = 2;
  Hash out1 = hmac(temp, {&one, 1});
  Hash out2 = hmac(temp, out1, {&two, 1});
  OPENSSL_cleanse(temp.data(), temp.size());
  return {out1, out2};
}

Key dh(const Key& private_key, const Key& public_key) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!priv || !pub) throw NoiseError(openssl_text("invalid X25519 key"));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv.get(), nullptr);
  if (!ctx) throw NoiseError(openssl_text("X25519 context"));
  Key out{};
  // Goes in as the room in out and comes back as the length written, hence the comparison
  // afterwards.
  std::size_t len = out.size();
  const bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub.get()) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  // The context has no owning wrapper, so the outcome is kept in ok and the context freed before
  // the throw.
  EVP_PKEY_CTX_free(ctx);
  // OpenSSL refuses an all-zero shared secret (a low-order public key).
  if (!ok) throw NoiseError(openssl_text("X25519 key agreement failed"));
  return out;
}
}  // namespace detail

// ---- keys ----

KeyPair KeyPair::generate() {
  // Any 32 random bytes will do as a private key, because X25519 clamps the scalar when it is
  // used.
  Key priv{};
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) throw NoiseError("no randomness for a key");
  return from_private(priv);
}

// The public half is computed by OpenSSL from the private bytes, so the two cannot disagree. The
// private key is stored as given, without clamping.
KeyPair KeyPair::from_private(const Key& private_key) {
  detail::Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  KeyPair kp;
  kp.private_key = private_key;
  std::size_t len = kp.public_key.size();
  if (!p || EVP_PKEY_get_raw_public_key(p.get(), kp.public_key.data(), &len) != 1 || len != kKeyLen)
    throw NoiseError(detail::openssl_text("invalid X25519 private key"));
  return kp;
}
// ---- hex ----

std::string to_hex(std::span<const std::uint8_t> bytes) { return sarn::rt::hexText(bytes); }

// Takes exactly two digits per byte, in either case, high digit first: "1f" gives 1 * 16 + 15 =
// 31. out is written only after the last digit has parsed, so a false return leaves the caller's
// key as it was.
bool key_from_hex(std::string_view hex, Key& out) {
  if (hex.size() != 2 * kKeyLen) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key k{};
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    const int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    k[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  out = k;
  return true;
}

}  // namespace ss::noise
