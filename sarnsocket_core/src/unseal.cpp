/*
 * Opens a sealed configuration: a key hashed from stored secrets decrypts it, an Ed25519 signature
 * inside the plaintext is verified, and the text is returned once it also proves to be UTF-8. Keys
 * come from the host, from a key file or from the build, in that order, and the file and build
 * sources share one parser. A mutex guards the host's keys, the one piece of state kept between
 * calls. Failures come back as fixed messages in the result, and buffers that held key material or
 * plaintext are wiped on the way out.
 */
#include "sarnsocket/unseal.hpp"

#include "sarnsocket/text.hpp"

#include <runtime/utf8.hpp>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#if __has_include("sarn_seal_keys.h")
#include "sarn_seal_keys.h"  // generated at configure time from a file outside the repository
#endif

namespace ss::unseal {
namespace {

const char* const kTooShort = "sealed config too short";
const char* const kNoKey = "cfgseal-v2-dualkey: config did not decrypt with either key";
const char* const kBadVerifyingKey = "bad verifying key";
const char* const kBadSignature = "config signature does not verify -- refusing it";
const char* const kNotUtf8 = "config is not valid UTF-8";
const char* const kNotConfigured = "sealing keys not configured";

constexpr std::size_t kMaxKeyFileBytes = 4096;

// Wipes a buffer when the scope ends. It keeps a raw pointer and length, so declare it after the
// buffer, once that has its final size: a later reallocation would leave the pointer stale.
struct Cleanse {
  void* p;
  std::size_t n;
  ~Cleanse() { OPENSSL_cleanse(p, n); }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// False when the library offers no BLAKE2s or the hash fails; `out` must not be used as a key
// then.
bool blake2s_256(std::span<const std::uint8_t> data, std::uint8_t (&out)[32]) {
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr));
  if (!md) return false;
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out, &len, md.get(), nullptr) == 1 && len == 32;
}

// ChaCha20-Poly1305 open; false on a tag mismatch.
bool aead_open(const std::uint8_t (&key)[32], std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // Layout: 12 bytes nonce, ciphertext, 16 bytes tag. The caller must have checked the length,
  // because below 28 bytes the subtraction for the body would wrap.
  const auto nonce = sealed.first(12);
  const auto body = sealed.subspan(12, sealed.size() - 12 - 16);
  const auto tag = sealed.last(16);
  plain.assign(body.size(), 0);
  int len = 0;
  // The cipher is chosen first without key or nonce, so that the nonce length can be set before
  // the nonce itself is loaded.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) return false;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce.data()) != 1) return false;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body.data(), static_cast<int>(body.size())) != 1) return false;
  // The tag has to be in place before the final step, which compares it. Until that succeeds, the
  // bytes in `plain` are unauthenticated.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1)
    return false;
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return false;
  }
  return true;
}

// Surrounding space is trimmed, then exactly 64 hex digits of either case are required; one bad
// digit rejects the whole value. For example, "1f" becomes 1 * 16 + 15 = 31.
std::optional<std::array<std::uint8_t, 32>> hex32(std::string_view s) {
  s = sarn::utf8::trim_space(s);
  if (s.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

void split(const std::array<std::uint8_t, 32>& whole, std::array<Half, 2>& halves) {
  std::copy(whole.begin(), whole.begin() + 16, halves[0].begin());
  std::copy(whole.begin() + 16, whole.end(), halves[1].begin());
}

std::mutex g_keys_mutex;
// Empty means the host supplied nothing, and the lookup goes on to the other sources.
std::optional<SealKeys> g_keys;  // set by the host

std::optional<SealKeys> keys_from_env() {
  const char* path = std::getenv("SARN_SEAL_KEYS_FILE");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit, so an oversized file shows itself: 4097 bytes read means it is
  // too long, while exactly 4096 is accepted.
  std::string text(kMaxKeyFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxKeyFileBytes) return std::nullopt;
  auto keys = parse_key_file(text);
  OPENSSL_cleanse(text.data(), text.size());
  return keys;
}

std::optional<SealKeys> keys_from_build() {
#ifdef SARN_SEAL_KEYS_TEXT
  return parse_key_file(SARN_SEAL_KEYS_TEXT);
#else
  return std::nullopt;
#endif
}

}  // namespace

// Reads name=value lines. Blank lines and # lines are skipped, unknown names are ignored, and a
// repeated name overwrites the earlier value. A line without '=' or a malformed hex value rejects
// the whole text.
std::optional<SealKeys> parse_key_file(std::string_view text) {
  std::optional<std::string> context;
  std::optional<std::array<std::uint8_t, 32>> a, b, vk;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    // The first '=' separates, so a value may contain more of them: "context=a=b" gives "a=b". The
    // context is not trimmed, and stray spaces count towards its required length.
    const auto eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (name == "context") {
      context = value;
    } else if (name == "secret_a") {
      a = hex32(value);
      if (!a) return std::nullopt;
    } else if (name == "secret_b") {
      b = hex32(value);
      if (!b) return std::nullopt;
    } else if (name == "verifying_key") {
      vk = hex32(value);
      if (!vk) return std::nullopt;
    }
  }
  OPENSSL_cleanse(line.data(), line.size());
  if (!context || context->size() != CONTEXT_BYTES || !a || !b || !vk) return std::nullopt;
  SealKeys k;
  k.context = *context;
  split(*a, k.secret_a);
  split(*b, k.secret_b);
  k.verifying_key = *vk;
  OPENSSL_cleanse(a->data(), a->size());
  OPENSSL_cleanse(b->data(), b->size());
  return k;
}

// Passing no keys removes the host's choice, so later lookups use the key file or the build again.
void set_keys(std::optional<SealKeys> keys) {
  std::lock_guard lock(g_keys_mutex);
  g_keys = std::move(keys);
}

// Returns a copy, so a caller may wipe its own without touching the host's. The lock is released
// before any file is read, and a key file that is absent or malformed falls through to the build's
// keys.
std::optional<SealKeys> configured_keys() {
  {
    std::lock_guard lock(g_keys_mutex);
    if (g_keys) return g_keys;
  }
  if (auto k = keys_from_env()) return k;
  return keys_from_build();
}

// Checks that 32 bytes encode a curve point: the low 255 bits are y, little-endian, and the top
// bit is the sign of x. The curve equation gives x^2 from y, and the point exists when that value
// has a square root mod p.
bool valid_ed25519_point(std::span<const std::uint8_t, 32> encoded) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  std::uint8_t le[32];
  std::copy(encoded.begin(), encoded.end(), le);
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  Bn y(BN_lebin2bn(le, 32, nullptr));
  Bn p(BN_new()), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), e(BN_new());
  if (!y || !p || !d || !t || !u || !v || !x2 || !e) return false;
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // A y of p or more is a second spelling of a smaller value (p itself would stand for 0), so it
  // is refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  if (BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_sub(d.get(), p.get(), d.get());
  // u = y^2 - 1, v = d y^2 + 1, x^2 = u / v
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_copy(u.get(), t.get());
  BN_set_word(e.get(), 1);
  BN_mod_sub(u.get(), u.get(), e.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), e.get(), p.get(), ctx.get());
  if (BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // Zero has to be handled before Euler's test, which yields 1 for nonzero squares alone. With y =
  // 1, u is 0 and x is 0; zero has no negative, so a set sign bit is invalid.
  if (BN_is_zero(x2.get())) return !sign;
  // Euler's criterion: x^2 is a square when x2^((p-1)/2) == 1.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get()) != 0;
}

Result open_sealed_config(const SealKeys& keys, std::span<const std::uint8_t> sealed,
                          std::span<const std::uint8_t> digest) {
  auto fail = [](const char* text) { return Result{std::nullopt, text}; };
  if (sealed.size() < MIN_SEALED_BYTES) return fail(kTooShort);

  std::vector<std::uint8_t> plain;
  bool opened = false;
  // The first try hashes no label, the second appends the digest; without a digest there is no
  // second try.
  const std::span<const std::uint8_t> labels[2] = {{}, digest};
  for (int i = 0; i < 2 && !opened; ++i) {
    if (i == 1 && digest.empty()) break;
    std::vector<std::uint8_t> input;
    // Reserving the full length keeps the vector from reallocating while it fills, which would
    // leave unwiped copies of the secret in freed memory.
    input.reserve(keys.context.size() + 32 + labels[i].size());
    input.insert(input.end(), keys.context.begin(), keys.context.end());
    for (std::size_t k = 0; k < 32; ++k) {
      // Undoes split(): byte 20 is half 1, offset 4. The two secrets are XORed, so neither alone
      // yields the key.
      const std::size_t h = k / 16, o = k % 16;
      input.push_back(static_cast<std::uint8_t>(keys.secret_a[h][o] ^ keys.secret_b[h][o]));
    }
    input.insert(input.end(), labels[i].begin(), labels[i].end());
    Cleanse wipe_input{input.data(), input.size()};
    std::uint8_t key[32];
    Cleanse wipe_key{key, sizeof key};
    if (!blake2s_256(input, key)) continue;
    opened = aead_open(key, sealed, plain);
  }
  // Also reached when the hash or cipher could not be set up, not just on a wrong key.
  if (!opened) return fail(kNoKey);
  Cleanse wipe_plain{plain.data(), plain.size()};

  // The raw key import below checks the length but not the point, so a bad key would otherwise
  // surface as a bad signature.
  if (!valid_ed25519_point(keys.verifying_key)) return fail(kBadVerifyingKey);
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keys.verifying_key.data(), 32));
  if (!pkey) return fail(kBadVerifyingKey);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> mctx(EVP_MD_CTX_new());
  if (!mctx || EVP_DigestVerifyInit(mctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return fail(kBadSignature);
  // The first 64 decrypted bytes are the signature and the rest is the document it covers: 100
  // sealed bytes leave 72 of plaintext, 8 of them document.
  const std::uint8_t* doc = plain.data() + 64;
  const std::size_t doc_len = plain.size() - 64;
  if (EVP_DigestVerify(mctx.get(), plain.data(), 64, doc, doc_len) != 1) return fail(kBadSignature);

  std::string_view text(reinterpret_cast<const char*>(doc), doc_len);
  if (!sarn::utf8::valid(text)) return fail(kNotUtf8);
  // The text is copied out before `wipe_plain` clears the buffer it points into.
  return Result{std::string(text), {}};
}

// Lenient, unlike hex32(): a pair that is not hex is skipped, a lone last character is dropped,
// and '+' before a digit counts as zero. "1fzz+a3" gives 31 and 10.
std::vector<std::uint8_t> digest_from_hex(std::string_view text) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  const auto chars = text::code_points(text);
  for (std::size_t i = 0; i + 1 < chars.size(); i += 2) {
    if (chars[i].size() != 1 || chars[i + 1].size() != 1) continue;
    const char a = chars[i][0], b = chars[i + 1][0];
    if (a == '+' && nib(b) >= 0) {
      out.push_back(static_cast<std::uint8_t>(nib(b)));
    } else if (nib(a) >= 0 && nib(b) >= 0) {
      out.push_back(static_cast<std::uint8_t>(nib(a) * 16 + nib(b)));
    }
  }
  return out;
}

Result open_sealed_config(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> digest) {
  // Checked before the key lookup, so short input is reported as such even when no keys are
  // configured.
  if (sealed.size() < MIN_SEALED_BYTES) return Result{std::nullopt, kTooShort};
  auto keys = configured_keys();
  if (!keys) return Result{std::nullopt, kNotConfigured};
  auto r = open_sealed_config(*keys, sealed, digest);
  for (auto& h : keys->secret_a) OPENSSL_cleanse(h.data(), h.size());
  for (auto& h : keys->secret_b) OPENSSL_cleanse(h.data(), h.size());
  return r;
}

}  // namespace ss::unseal
