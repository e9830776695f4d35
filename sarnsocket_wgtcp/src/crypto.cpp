/*
 * Supplies the hashing, key derivation, key agreement and authenticated encryption for the tunnel.
 * BLAKE2s and HChaCha20 are computed here, while X25519 and ChaCha20-Poly1305 go through OpenSSL.
 * hash, mac, hmac and kdf are layers over Blake2s. The counter functions build a 12-byte nonce and
 * the XChaCha ones derive a subkey first, and both then end in seal_nonce or open_nonce. Sealed
 * data is the ciphertext followed by a 16-byte tag.
 */
#include "wgtcp/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/random.h>

namespace wgtcp::crypto {

// OPENSSL_cleanse is not optimised away as a memset on dying memory may be. Null or zero length
// does nothing.
void wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getentropy refuses more than 256 bytes per call, so 600 bytes are fetched as 256, 256 and
    // 88. After a failure out may be partly filled and must not be used.
    std::size_t n = std::min<std::size_t>(256, out.size() - done);
    if (getentropy(out.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

// ---- BLAKE2s ----

namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

}  // namespace

// The first state word takes in digest length, key length, and a fanout and depth of 1: a 16-byte
// digest with a 32-byte key XORs in 0x01012010. The same data therefore hashes differently for
// each output length. A key fills a whole zero-padded block, left in the buffer because it is also
// the last block if no data follows.
Blake2s::Blake2s(std::size_t out_len, ByteView key) : out_len_(out_len) {
  if (out_len == 0 || out_len > 32 || key.size() > 32) throw std::invalid_argument("blake2s parameters");
  for (int i = 0; i < 8; ++i) h_[i] = kIv[i];
  h_[0] ^= 0x01010000u ^ (std::uint32_t(key.size()) << 8) ^ std::uint32_t(out_len);
  std::memset(buf_, 0, sizeof buf_);
  if (!key.empty()) {
    std::memcpy(buf_, key.data(), key.size());
    buf_len_ = 64;
  }
}

Blake2s::~Blake2s() {
  wipe(h_, sizeof h_);
  wipe(buf_, sizeof buf_);
}

// Mixes buf_ into h_. t_ must already count the bytes of this block, and last inverts v[14], which
// sets the final block apart from all others. Each round mixes the four columns, then the four
// diagonals. m and v are wiped because they may hold key bytes.
void Blake2s::compress(bool last) {
  std::uint32_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(buf_ + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
  };
  for (int r = 0; r < 10; ++r) {
    const std::uint8_t* s = kSigma[r];
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  wipe(m, sizeof m);
  wipe(v, sizeof v);
}

void Blake2s::update(ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    if (buf_len_ == 64) {
      // Only compress a full block once more input follows: the last block needs the final flag.
      t_[0] += 64;
      // A sum below 64 means the low word wrapped: 0xFFFFFFC0 + 64 gives 0, so the high word takes
      // the carry.
      if (t_[0] < 64) ++t_[1];
      compress(false);
      buf_len_ = 0;
    }
    std::size_t take = std::min<std::size_t>(64 - buf_len_, n);
    std::memcpy(buf_ + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    n -= take;
  }
}

// Counts only the real bytes in the buffer, not the zero padding. The state is not reset
// afterwards, so an object serves one message. A shorter out receives the leading digest bytes.
void Blake2s::final(std::span<std::uint8_t> out) {
  t_[0] += std::uint32_t(buf_len_);
  if (t_[0] < buf_len_) ++t_[1];
  std::memset(buf_ + buf_len_, 0, 64 - buf_len_);
  compress(true);
  std::uint8_t full[32];
  for (int i = 0; i < 8; ++i) store32(full + 4 * i, h_[i]);
  std::memcpy(out.data(), full, std::min(out.size(), out_len_));
  wipe(full, sizeof full);
}

void blake2s(std::span<std::uint8_t> out, ByteView data, ByteView key) {
  Blake2s b(out.size(), key);
  b.update(data);
  b.final(out);
}

// Parts are hashed as one run without separators, so {"ab", "c"} and {"a", "bc"} give the same
// digest.
Bytes32 hash(std::initializer_list<ByteView> parts) {
  Blake2s b(32);
  for (auto p : parts) b.update(p);
  Bytes32 out;
  b.final(out);
  return out;
}

// Keyed BLAKE2s with a 16-byte digest, which is not a cut-down 32-byte one. A key over 32 bytes
// makes the constructor throw.
std::array<std::uint8_t, 16> mac(ByteView key, ByteView data) {
  std::array<std::uint8_t, 16> out;
  blake2s(out, data, key);
  return out;
}

// Standard HMAC over the 64-byte BLAKE2s block: shorter keys are padded with zeros, longer ones
// hashed to 32 bytes first.
Bytes32 hmac(ByteView key, std::initializer_list<ByteView> parts) {
  std::uint8_t k[64] = {};
  if (key.size() > 64) {
    auto hk = hash({key});
    std::memcpy(k, hk.data(), 32);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  std::uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  Blake2s inner(32);
  inner.update(pad);
  for (auto p : parts) inner.update(p);
  Bytes32 ih;
  inner.final(ih);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  Blake2s outer(32);
  outer.update(pad);
  outer.update(ih);
  Bytes32 out;
  outer.final(out);
  wipe(k, sizeof k);
  wipe(pad, sizeof pad);
  wipe(ih.data(), ih.size());
  return out;
}

// HKDF: each output is an HMAC over the previous output and a counter byte, t1 over 01, t2 over t1
// and 02. out1 is required, and out3 is written only if out2 is given too. The inputs are not read
// after prk, so out1 may be the chaining_key buffer.
void kdf(ByteView chaining_key, ByteView input, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3) {
  Bytes32 prk = hmac(chaining_key, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  Bytes32 t1 = hmac(prk, {ByteView(&one, 1)});
  std::memcpy(out1, t1.data(), 32);
  if (out2 != nullptr) {
    Bytes32 t2 = hmac(prk, {ByteView(t1), ByteView(&two, 1)});
    std::memcpy(out2, t2.data(), 32);
    if (out3 != nullptr) {
      Bytes32 t3 = hmac(prk, {ByteView(t2), ByteView(&three, 1)});
      std::memcpy(out3, t3.data(), 32);
      wipe(t3.data(), 32);
    }
    wipe(t2.data(), 32);
  }
  wipe(t1.data(), 32);
  wipe(prk.data(), 32);
}

// ---- X25519 ----

bool x25519(std::uint8_t out[32], const std::uint8_t private_key[32], const std::uint8_t peer_public[32]) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, 32);
  EVP_PKEY_CTX* ctx = priv != nullptr ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
  std::size_t len = 32;
  // A null from any earlier step ends up here as false. OpenSSL's derive also fails for low-order
  // peer points, so callers must check the result.
  bool ok = ctx != nullptr && pub != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, pub) == 1 && EVP_PKEY_derive(ctx, out, &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);  // OpenSSL cleanses the private key when it frees it
  if (!ok) wipe(out, 32);
  return ok;
}

bool x25519_public(std::uint8_t out[32], const std::uint8_t private_key[32]) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, 32);
  std::size_t len = 32;
  bool ok = priv != nullptr && EVP_PKEY_get_raw_public_key(priv, out, &len) == 1 && len == 32;
  EVP_PKEY_free(priv);
  return ok;
}

// ---- ChaCha20-Poly1305 ----

namespace {
// Four zero bytes, then the counter in little-endian order: 1 gives 00 00 00 00 01 and seven more
// zeros.
inline void make_nonce(std::uint8_t nonce[12], std::uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = std::uint8_t(counter >> (8 * i));
}
}  // namespace

// Loads the key once into one context per direction; each message then sets only its nonce. The
// contexts change with every call, so one object must not seal on two threads at once.
ChaChaPoly::ChaChaPoly(const std::uint8_t key[32]) {
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  if (enc_ == nullptr || dec_ == nullptr ||
      EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1) {
    // A throwing constructor gets no destructor call, so both contexts are freed here; freeing
    // null is allowed.
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    throw std::bad_alloc();
  }
}

ChaChaPoly::~ChaChaPoly() {
  EVP_CIPHER_CTX_free(enc_);  // frees and cleanses the key schedule
  EVP_CIPHER_CTX_free(dec_);
}

// out needs room for plain.size() + 16 bytes. A nonce must not repeat under the same key. Passing
// a null output feeds ad to the tag without encrypting it.
void ChaChaPoly::seal_nonce(const std::uint8_t nonce[12], ByteView plain, ByteView ad, std::uint8_t* out) {
  int len = 0;
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce);
  if (!ad.empty()) EVP_EncryptUpdate(enc_, nullptr, &len, ad.data(), int(ad.size()));
  int total = 0;
  if (!plain.empty()) {
    EVP_EncryptUpdate(enc_, out, &len, plain.data(), int(plain.size()));
    total = len;
  }
  EVP_EncryptFinal_ex(enc_, out + total, &len);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, 16, out + plain.size());
}

// out needs sealed.size() - 16 bytes. Input of exactly 16 bytes is a bare tag over an empty
// message.
bool ChaChaPoly::open_nonce(const std::uint8_t nonce[12], ByteView sealed, ByteView ad, std::uint8_t* out) {
  if (sealed.size() < 16) return false;
  std::size_t n = sealed.size() - 16;
  std::uint8_t tag[16];
  std::memcpy(tag, sealed.data() + n, 16);
  int len = 0;
  EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce);
  if (!ad.empty()) EVP_DecryptUpdate(dec_, nullptr, &len, ad.data(), int(ad.size()));
  int total = 0;
  if (n > 0) {
    EVP_DecryptUpdate(dec_, out, &len, sealed.data(), int(n));
    total = len;
  }
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, 16, tag);
  bool ok = EVP_DecryptFinal_ex(dec_, out + total, &len) == 1;
  // The plaintext is written before the tag is checked, so it is wiped when the check fails.
  if (!ok && n > 0) wipe(out, n);
  return ok;
}

void ChaChaPoly::seal(std::uint64_t counter, ByteView plain, ByteView ad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  seal_nonce(nonce, plain, ad, out);
}

bool ChaChaPoly::open(std::uint64_t counter, ByteView sealed, ByteView ad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  return open_nonce(nonce, sealed, ad, out);
}

// Sets up and frees both contexts per call; for many messages under one key, keep a ChaChaPoly.
void aead_seal(const std::uint8_t key[32], std::uint64_t counter, ByteView plain, ByteView ad, std::uint8_t* out) {
  ChaChaPoly c(key);
  c.seal(counter, plain, ad, out);
}

bool aead_open(const std::uint8_t key[32], std::uint64_t counter, ByteView sealed, ByteView ad, std::uint8_t* out) {
  ChaChaPoly c(key);
  return c.open(counter, sealed, ad, out);
}

// ---- HChaCha20 / XChaCha20-Poly1305 ----

void hchacha20(std::uint8_t out[32], const std::uint8_t key[32], const std::uint8_t nonce[16]) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce + 4 * i);
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  };
  for (int i = 0; i < 10; ++i) {
    qr(0, 4, 8, 12);
    qr(1, 5, 9, 13);
    qr(2, 6, 10, 14);
    qr(3, 7, 11, 15);
    qr(0, 5, 10, 15);
    qr(1, 6, 11, 12);
    qr(2, 7, 8, 13);
    qr(3, 4, 9, 14);
  }
  // Unlike a ChaCha20 block, the starting state is not added back; words 0 to 3 and 12 to 15 are
  // the subkey.
  for (int i = 0; i < 4; ++i) store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32(out + 16 + 4 * i, x[12 + i]);
  wipe(x, sizeof x);
}

// The first 16 nonce bytes go into the subkey, the last 8 into bytes 4 to 11 of the inner nonce.
void xaead_seal(const std::uint8_t key[32], const std::uint8_t nonce[24], ByteView plain, ByteView ad,
                std::uint8_t* out) {
  std::uint8_t sub[32];
  hchacha20(sub, key, nonce);
  std::uint8_t n12[12] = {};
  std::memcpy(n12 + 4, nonce + 16, 8);
  ChaChaPoly c(sub);
  c.seal_nonce(n12, plain, ad, out);
  wipe(sub, sizeof sub);
}

bool xaead_open(const std::uint8_t key[32], const std::uint8_t nonce[24], ByteView sealed, ByteView ad,
                std::uint8_t* out) {
  std::uint8_t sub[32];
  hchacha20(sub, key, nonce);
  std::uint8_t n12[12] = {};
  std::memcpy(n12 + 4, nonce + 16, 8);
  ChaChaPoly c(sub);
  bool ok = c.open_nonce(n12, sealed, ad, out);
  wipe(sub, sizeof sub);
  return ok;
}

}  // namespace wgtcp::crypto
