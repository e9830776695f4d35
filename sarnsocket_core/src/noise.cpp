#include "sarnsocket/noise.hpp"

#include "sarnsocket/error.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace ss::noise {
namespace detail {
namespace {

constexpr std::size_t kHashLen = 32;
constexpr std::size_t kBlockLen = 64;
using Hash = std::array<std::uint8_t, kHashLen>;

std::string openssl_text(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + " (" + buf + ")";
}

const EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!md) throw NoiseError("BLAKE2s-256 is not available");
  return md;
}

struct MdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(p); }
};

// HASH(a || b || c)
Hash hash3(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}, std::span<const std::uint8_t> c = {}) {
  thread_local MdCtx ctx;
  Hash out{};
  unsigned len = 0;
  if (!ctx.p || EVP_DigestInit_ex2(ctx.p, blake2s(), nullptr) != 1 || EVP_DigestUpdate(ctx.p, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.p, b.data(), b.size()) != 1 || EVP_DigestUpdate(ctx.p, c.data(), c.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.p, out.data(), &len) != 1 || len != kHashLen)
    throw NoiseError(openssl_text("BLAKE2s failed"));
  return out;
}

// HMAC-HASH with the 64-byte block of BLAKE2s, as the Noise framework defines it (keys are 32 bytes).
Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> data2 = {}) {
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

// HKDF(ck, ikm) with two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& ck, std::span<const std::uint8_t> ikm) {
  Hash temp = hmac(ck, ikm);
  const std::uint8_t one = 1, two = 2;
  Hash out1 = hmac(temp, {&one, 1});
  Hash out2 = hmac(temp, out1, {&two, 1});
  OPENSSL_cleanse(temp.data(), temp.size());
  return {out1, out2};
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Key dh(const Key& private_key, const Key& public_key) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!priv || !pub) throw NoiseError(openssl_text("invalid X25519 key"));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv.get(), nullptr);
  if (!ctx) throw NoiseError(openssl_text("X25519 context"));
  Key out{};
  std::size_t len = out.size();
  const bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub.get()) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  // OpenSSL refuses an all-zero shared secret (a low-order public key).
  if (!ok) throw NoiseError(openssl_text("X25519 key agreement failed"));
  return out;
}

// The nonce: 4 zero bytes, then n as 64-bit little-endian.
std::array<std::uint8_t, 12> nonce_iv(std::uint64_t n) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

// ChaCha20-Poly1305 with `ctx`: `key` sets the key first (a worker's context), null keeps the one set.
// Writes ciphertext + tag to out; false on an OpenSSL failure.
bool seal(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::uint64_t n, std::span<const std::uint8_t> ad,
          std::span<const std::uint8_t> plaintext, std::uint8_t* out, std::size_t& written) {
  const auto iv = nonce_iv(n);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, key ? EVP_chacha20_poly1305() : nullptr, nullptr, key, iv.data()) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1))
    return false;
  int total = 0;
  // Whole 512-byte runs first, then the tail: OpenSSL runs its widest SIMD path only over the former.
  const std::size_t bulk = plaintext.size() & ~std::size_t{511};
  for (const auto& part : {plaintext.first(bulk), plaintext.subspan(bulk)}) {
    if (part.empty()) continue;
    if (EVP_EncryptUpdate(ctx, out + total, &len, part.data(), static_cast<int>(part.size())) != 1) return false;
    total += len;
  }
  if (EVP_EncryptFinal_ex(ctx, out + total, &len) != 1) return false;
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + total) != 1) return false;
  written = static_cast<std::size_t>(total) + kTagLen;
  return true;
}

enum class Opened { Ok, Short, Failed, Forged };

// The reverse of seal; `out` may be the ciphertext itself. A forged message leaves no plaintext.
Opened open(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::uint64_t n, std::span<const std::uint8_t> ad,
            std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  if (ciphertext.size() < kTagLen) return Opened::Short;
  const auto iv = nonce_iv(n);
  const std::size_t body = ciphertext.size() - kTagLen;
  int len = 0;
  std::array<std::uint8_t, kTagLen> tag;
  std::memcpy(tag.data(), ciphertext.data() + body, kTagLen);
  if (EVP_DecryptInit_ex(ctx, key ? EVP_chacha20_poly1305() : nullptr, nullptr, key, iv.data()) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1))
    return Opened::Failed;
  int total = 0;
  const std::size_t bulk = body & ~std::size_t{511};
  for (const auto& part : {ciphertext.first(bulk), ciphertext.subspan(bulk, body - bulk)}) {
    if (part.empty()) continue;
    if (EVP_DecryptUpdate(ctx, out + total, &len, part.data(), static_cast<int>(part.size())) != 1) return Opened::Failed;
    total += len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag.data()) != 1) return Opened::Failed;
  if (EVP_DecryptFinal_ex(ctx, out + total, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out, body);
    return Opened::Forged;
  }
  return Opened::Ok;
}

// A worker thread's own cipher contexts, keyed per frame.
struct WorkerContexts {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~WorkerContexts() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

WorkerContexts& worker_contexts() {
  thread_local WorkerContexts contexts;
  return contexts;
}

}  // namespace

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

class SymmetricState {
 public:
  SymmetricState() {
    // The name is longer than the hash, so h = HASH(name).
    h_ = hash3({reinterpret_cast<const std::uint8_t*>(kProtocolName.data()), kProtocolName.size()});
    ck_ = h_;
    mix_hash({});  // empty prologue
  }
  ~SymmetricState() { OPENSSL_cleanse(ck_.data(), ck_.size()); }

  void mix_hash(std::span<const std::uint8_t> data) { h_ = hash3(h_, data); }
  void mix_key(std::span<const std::uint8_t> ikm) {
    auto [ck, k] = hkdf2(ck_, ikm);
    ck_ = ck;
    cs_.initialize_key(k);
    OPENSSL_cleanse(k.data(), k.size());
  }
  void encrypt_and_hash(std::span<const std::uint8_t> plaintext, Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + plaintext.size() + (cs_.has_key() ? kTagLen : 0));
    const std::size_t n = cs_.encrypt_with_ad(h_, plaintext, out.data() + at);
    out.resize(at + n);
    mix_hash({out.data() + at, n});
  }
  Bytes decrypt_and_hash(std::span<const std::uint8_t> ciphertext, bool check = true) {
    Bytes out(ciphertext.size());
    std::size_t n = 0;
    try {
      n = cs_.decrypt_with_ad(h_, ciphertext, out.data());
    } catch (const NoiseError&) {
      if (check) throw;
    }
    out.resize(n);
    mix_hash(ciphertext);
    return out;
  }
  NoiseSession split(bool initiator) {
    auto [k1, k2] = hkdf2(ck_, {});
    auto c1 = std::make_unique<CipherState>();
    auto c2 = std::make_unique<CipherState>();
    c1->initialize_key(k1);
    c2->initialize_key(k2);
    OPENSSL_cleanse(k1.data(), k1.size());
    OPENSSL_cleanse(k2.data(), k2.size());
    return initiator ? NoiseSession(std::move(c1), std::move(c2)) : NoiseSession(std::move(c2), std::move(c1));
  }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cs_;
};

}  // namespace detail

// ---- frames ----

asio::awaitable<Bytes> read_frame(ByteStream& in) {
  std::uint8_t len[2];
  co_await read_exact(in, {len, 2});
  const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
  Bytes body(n);
  if (n > 0) co_await read_exact(in, body);
  co_return body;
}

asio::awaitable<void> write_frame(ByteStream& out, std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrame) throw IoError(ErrorKind::InvalidInput, "frame too large");
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  co_await out.write_all({len, 2});
  if (!body.empty()) co_await out.write_all(body);
}

// ---- keys ----

KeyPair KeyPair::generate() {
  Key priv{};
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) throw NoiseError("no randomness for a key");
  return from_private(priv);
}

KeyPair KeyPair::from_private(const Key& private_key) {
  detail::Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  KeyPair kp;
  kp.private_key = private_key;
  std::size_t len = kp.public_key.size();
  if (!p || EVP_PKEY_get_raw_public_key(p.get(), kp.public_key.data(), &len) != 1 || len != kKeyLen)
    throw NoiseError(detail::openssl_text("invalid X25519 private key"));
  return kp;
}

// ---- session ----

NoiseSession::NoiseSession(std::unique_ptr<detail::CipherState> send, std::unique_ptr<detail::CipherState> recv)
    : send_(std::move(send)), recv_(std::move(recv)) {}
NoiseSession::NoiseSession(NoiseSession&&) noexcept = default;
NoiseSession& NoiseSession::operator=(NoiseSession&&) noexcept = default;
NoiseSession::~NoiseSession() = default;

std::size_t NoiseSession::encrypt_into(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (plaintext.size() > kMaxPlaintext) throw IoError(ErrorKind::InvalidInput, "plaintext exceeds one Noise frame");
  if (out.size() < plaintext.size() + kTagLen) throw IoError(ErrorKind::Other, "noise encrypt: output buffer too small");
  try {
    return send_->encrypt_with_ad({}, plaintext, out.data());
  } catch (const NoiseError& e) {
    throw IoError(ErrorKind::Other, std::string("noise encrypt: ") + e.what());
  }
}

std::size_t NoiseSession::decrypt_into(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() >= kTagLen && out.size() < ciphertext.size() - kTagLen)
    throw IoError(ErrorKind::Other, "noise decrypt: output buffer too small");
  try {
    return recv_->decrypt_with_ad({}, ciphertext, out.data());
  } catch (const NoiseError& e) {
    throw IoError(ErrorKind::Other, std::string("noise decrypt: ") + e.what());
  }
}

Bytes NoiseSession::encrypt(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxPlaintext) throw IoError(ErrorKind::InvalidInput, "plaintext exceeds one Noise frame");
  Bytes out(plaintext.size() + kTagLen);
  out.resize(encrypt_into(plaintext, out));
  return out;
}

Bytes NoiseSession::decrypt(std::span<const std::uint8_t> ciphertext) {
  Bytes out(ciphertext.size());
  out.resize(decrypt_into(ciphertext, out));
  return out;
}

std::uint64_t NoiseSession::send_nonce() const { return send_->nonce(); }
std::uint64_t NoiseSession::recv_nonce() const { return recv_->nonce(); }

std::vector<std::size_t> NoiseSession::encrypt_frames(std::span<const std::span<const std::uint8_t>> plaintexts,
                                                      std::span<std::uint8_t* const> outs, CryptoWorkers& workers) {
  const std::size_t count = plaintexts.size();
  std::vector<std::size_t> written(count, 0);
  for (const auto& p : plaintexts)
    if (p.size() > kMaxPlaintext) throw IoError(ErrorKind::InvalidInput, "plaintext exceeds one Noise frame");
  if (!send_->has_key()) {
    for (std::size_t i = 0; i < count; ++i) written[i] = encrypt_into(plaintexts[i], {outs[i], plaintexts[i].size() + kTagLen});
    return written;
  }
  if (!send_->nonces_left(count)) throw IoError(ErrorKind::Other, "noise encrypt: nonce exhausted");
  const std::uint8_t* key = send_->key().data();
  const std::uint64_t first = send_->nonce();
  std::vector<char> ok(count, 0);
  workers.run(count, [&](std::size_t i) {
    ok[i] = detail::seal(detail::worker_contexts().enc, key, first + i, {}, plaintexts[i], outs[i], written[i]);
  });
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) {
    ERR_clear_error();
    throw IoError(ErrorKind::Other, "noise encrypt: encryption failed");
  }
  send_->advance(count);
  return written;
}

std::size_t NoiseSession::decrypt_frames(std::span<const std::span<std::uint8_t>> frames, std::span<std::size_t> lengths,
                                         CryptoWorkers& workers, std::string& error) {
  const std::size_t count = frames.size();
  if (!recv_->has_key() || !recv_->nonces_left(count)) {
    // Nothing to spread (or the counter's end is near): one by one, with the single frame's errors.
    for (std::size_t i = 0; i < count; ++i) {
      try {
        lengths[i] = decrypt_into(frames[i], frames[i]);
      } catch (const IoError& e) {
        error = e.what();
        return i;
      }
    }
    return count;
  }
  const std::uint8_t* key = recv_->key().data();
  const std::uint64_t first = recv_->nonce();
  std::vector<detail::Opened> opened(count, detail::Opened::Failed);
  workers.run(count, [&](std::size_t i) {
    opened[i] = detail::open(detail::worker_contexts().dec, key, first + i, {}, frames[i], frames[i].data());
    if (opened[i] == detail::Opened::Ok) lengths[i] = frames[i].size() - kTagLen;
  });
  std::size_t good = 0;
  while (good < count && opened[good] == detail::Opened::Ok) ++good;
  recv_->advance(good);
  if (good < count) {
    ERR_clear_error();
    switch (opened[good]) {
      case detail::Opened::Short: error = "noise decrypt: message shorter than its authentication tag"; break;
      case detail::Opened::Forged: error = "noise decrypt: authentication failed"; break;
      default: error = "noise decrypt: decryption failed"; break;
    }
    // Frames after the first failure are never handed out: wipe what they opened to.
    for (std::size_t i = good + 1; i < count; ++i) OPENSSL_cleanse(frames[i].data(), frames[i].size());
  }
  return good;
}

// ---- crypto workers ----

struct CryptoWorkers::State {
  struct Batch {
    const std::function<void(std::size_t)>* job = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;  // first index not yet claimed
    std::size_t done = 0;
  };
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<Batch*> queue;  // batches with indexes left to claim, oldest first
  bool stopping = false;

  // Under mu: claims the next index of `b`, and takes the batch off the queue with its last one.
  std::size_t claim(Batch* b) {
    const std::size_t i = b->next++;
    if (b->next == b->count) queue.erase(std::find(queue.begin(), queue.end(), b));
    return i;
  }
};

CryptoWorkers::CryptoWorkers(unsigned threads) : state_(std::make_shared<State>()) {
  for (unsigned t = 0; t < threads; ++t) {
    threads_.emplace_back([s = state_] {
      std::unique_lock lock(s->mu);
      for (;;) {
        s->work.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
        if (s->stopping) return;
        State::Batch* b = s->queue.front();
        const std::size_t i = s->claim(b);
        lock.unlock();
        (*b->job)(i);
        lock.lock();
        if (++b->done == b->count) s->finished.notify_all();
      }
    });
  }
}

CryptoWorkers::~CryptoWorkers() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->work.notify_all();
  for (auto& t : threads_) t.join();
}

void CryptoWorkers::run(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (threads_.empty() || count < 2) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    return;
  }
  State& s = *state_;
  State::Batch batch;
  batch.job = &job;
  batch.count = count;
  std::unique_lock lock(s.mu);
  s.queue.push_back(&batch);
  // Only as many workers as there are frames besides the caller's: a worker woken for nothing
  // costs two context switches.
  const std::size_t helpers = std::min<std::size_t>(count - 1, threads_.size());
  for (std::size_t i = 0; i < helpers; ++i) s.work.notify_one();
  // The caller works on its own batch as well, then waits for the frames still on other threads.
  while (batch.next < batch.count) {
    const std::size_t i = s.claim(&batch);
    lock.unlock();
    job(i);
    lock.lock();
    ++batch.done;
  }
  s.finished.wait(lock, [&] { return batch.done == batch.count; });
}

CryptoWorkers* shared_crypto_workers() {
  static const std::unique_ptr<CryptoWorkers> workers = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const unsigned n = static_cast<unsigned>(std::clamp(cores - 1, 0, 7));
    return n == 0 ? nullptr : std::make_unique<CryptoWorkers>(n);
  }();
  return workers.get();
}

// ---- handshake ----

NkInitiator::NkInitiator(const Key& responder_static) : NkInitiator(responder_static, KeyPair::generate()) {}

NkInitiator::NkInitiator(const Key& responder_static, const KeyPair& ephemeral)
    : ss_(std::make_unique<detail::SymmetricState>()), rs_(responder_static), e_(ephemeral) {
  // Pre-message: <- s
  ss_->mix_hash(rs_);
}
NkInitiator::~NkInitiator() { OPENSSL_cleanse(e_.private_key.data(), e_.private_key.size()); }
NkInitiator::NkInitiator(NkInitiator&&) noexcept = default;

Bytes NkInitiator::write_message1(std::span<const std::uint8_t> payload) {
  if (step_ != 0) throw NoiseError("message 1 out of order");
  if (payload.size() > kMaxFrame - kKeyLen - kTagLen) throw NoiseError("payload too large");
  Bytes msg(e_.public_key.begin(), e_.public_key.end());
  ss_->mix_hash(e_.public_key);                 // -> e
  ss_->mix_key(detail::dh(e_.private_key, rs_));  // es
  ss_->encrypt_and_hash(payload, msg);
  step_ = 1;
  return msg;
}

Bytes NkInitiator::read_message2(std::span<const std::uint8_t> message) {
  if (step_ != 1) throw NoiseError("message 2 out of order");
  if (message.size() < kKeyLen + kTagLen) throw NoiseError("message 2 too short");
  std::copy_n(message.begin(), kKeyLen, re_.begin());
  ss_->mix_hash(re_);                             // <- e
  ss_->mix_key(detail::dh(e_.private_key, re_));  // ee
  Bytes payload = ss_->decrypt_and_hash(message.subspan(kKeyLen));
  step_ = 2;
  return payload;
}

NoiseSession NkInitiator::into_session() {
  if (step_ != 2) throw NoiseError("handshake not finished");
  step_ = 3;
  return ss_->split(true);
}

NkResponder::NkResponder(const KeyPair& static_key)
    : ss_(std::make_unique<detail::SymmetricState>()), s_(static_key) {
  ss_->mix_hash(s_.public_key);
}
NkResponder::NkResponder(const KeyPair& static_key, const KeyPair& ephemeral) : NkResponder(static_key) {
  e_ = ephemeral;
  fixed_e_ = true;
}
NkResponder::~NkResponder() {
  OPENSSL_cleanse(e_.private_key.data(), e_.private_key.size());
  OPENSSL_cleanse(s_.private_key.data(), s_.private_key.size());
}
NkResponder::NkResponder(NkResponder&&) noexcept = default;

Bytes NkResponder::read_message1(std::span<const std::uint8_t> message, bool check_payload) {
  if (step_ != 0) throw NoiseError("message 1 out of order");
  if (message.size() < kKeyLen + kTagLen) throw NoiseError("message 1 too short");
  std::copy_n(message.begin(), kKeyLen, re_.begin());
  ss_->mix_hash(re_);                             // -> e
  ss_->mix_key(detail::dh(s_.private_key, re_));  // es
  Bytes payload = ss_->decrypt_and_hash(message.subspan(kKeyLen), check_payload);
  step_ = 1;
  return payload;
}

Bytes NkResponder::write_message2(std::span<const std::uint8_t> payload) {
  if (step_ != 1) throw NoiseError("message 2 out of order");
  if (payload.size() > kMaxFrame - kKeyLen - kTagLen) throw NoiseError("payload too large");
  if (!fixed_e_) e_ = KeyPair::generate();
  Bytes msg(e_.public_key.begin(), e_.public_key.end());
  ss_->mix_hash(e_.public_key);                   // <- e
  ss_->mix_key(detail::dh(e_.private_key, re_));  // ee
  ss_->encrypt_and_hash(payload, msg);
  step_ = 2;
  return msg;
}

NoiseSession NkResponder::into_session() {
  if (step_ != 2) throw NoiseError("handshake not finished");
  step_ = 3;
  return ss_->split(false);
}

// ---- stream ----

namespace {
// Room for several whole frames, so one read from the socket usually brings many.
constexpr std::size_t kReceiveBuffer = 4 * (2 + kMaxFrame);
}  // namespace

NoiseStream::NoiseStream(std::unique_ptr<ByteStream> io, NoiseSession session)
    : io_(std::move(io)), session_(std::move(session)) {}
NoiseStream::~NoiseStream() = default;

asio::awaitable<bool> NoiseStream::fill(std::size_t need, bool& partial) {
  if (!in_) {
    // With workers, room for a batch of frames to open together.
    in_size_ = workers_ ? 4 * kReceiveBuffer : kReceiveBuffer;
    in_.reset(new std::uint8_t[in_size_]);
  }
  while (in_end_ - in_pos_ < need) {
    if (in_size_ - in_pos_ < need) {
      std::memmove(in_.get(), in_.get() + in_pos_, in_end_ - in_pos_);
      in_end_ -= in_pos_;
      in_pos_ = 0;
    }
    const auto n = co_await io_->read_some({in_.get() + in_end_, in_size_ - in_end_});
    if (n == 0) {
      partial = in_end_ > in_pos_;
      co_return false;
    }
    in_end_ += n;
  }
  co_return true;
}

std::optional<std::span<const std::uint8_t>> NoiseStream::open_batch() {
  std::vector<std::span<std::uint8_t>> frames;
  for (std::size_t at = in_pos_; in_end_ - at >= 2;) {
    const std::size_t n = (std::size_t{in_[at]} << 8) | in_[at + 1];
    if (in_end_ - at < 2 + n) break;
    frames.emplace_back(in_.get() + at + 2, n);
    at += 2 + n;
  }
  if (frames.size() < 2) return std::nullopt;  // a lone frame is opened here, on the short path
  in_pos_ = static_cast<std::size_t>(frames.back().data() + frames.back().size() - in_.get());
  std::vector<std::size_t> lengths(frames.size(), 0);
  std::string error;
  const std::size_t good = session_.decrypt_frames(frames, lengths, *workers_, error);
  opened_.clear();
  for (std::size_t i = 0; i < good; ++i) opened_.emplace_back(frames[i].data(), lengths[i]);
  opened_next_ = 0;
  if (good < frames.size()) open_error_ = error;
  if (good == 0) {
    failed_ = true;
    throw IoError(ErrorKind::Other, error);
  }
  return opened_[opened_next_++];
}

asio::awaitable<std::optional<std::span<const std::uint8_t>>> NoiseStream::next_message() {
  if (failed_) throw IoError(ErrorKind::InvalidData, "noise decrypt: stream failed earlier");
  plain_ = {};
  if (opened_next_ < opened_.size()) co_return opened_[opened_next_++];
  if (!open_error_.empty()) {
    failed_ = true;
    throw IoError(ErrorKind::Other, open_error_);
  }
  bool partial = false;
  // A clean end of stream may only come between frames.
  if (!co_await fill(2, partial)) {
    if (!partial) co_return std::nullopt;
    throw IoError(ErrorKind::UnexpectedEof, "early eof");
  }
  const std::size_t n = (std::size_t{in_[in_pos_]} << 8) | in_[in_pos_ + 1];
  if (!co_await fill(2 + n, partial)) throw IoError(ErrorKind::UnexpectedEof, "early eof");
  if (workers_ != nullptr) {
    if (auto batch = open_batch()) co_return *batch;
  }
  std::uint8_t* frame = in_.get() + in_pos_ + 2;
  in_pos_ += 2 + n;
  std::size_t len = 0;
  try {
    len = session_.decrypt_into({frame, n}, {frame, n});  // in place
  } catch (...) {
    failed_ = true;
    throw;
  }
  co_return std::span<const std::uint8_t>(frame, len);
}

asio::awaitable<Bytes> NoiseStream::read_message() {
  auto next = next_message();
  const auto message = co_await std::move(next);
  if (!message) throw IoError(ErrorKind::UnexpectedEof, "early eof");
  co_return Bytes(message->begin(), message->end());
}

asio::awaitable<std::size_t> NoiseStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  while (plain_.empty()) {
    auto next = next_message();
    const auto message = co_await std::move(next);
    if (!message) co_return 0;
    plain_ = *message;
  }
  const std::size_t n = std::min(buffer.size(), plain_.size());
  std::memcpy(buffer.data(), plain_.data(), n);
  plain_ = plain_.subspan(n);
  co_return n;
}

asio::awaitable<void> NoiseStream::write_message(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxPlaintext) throw IoError(ErrorKind::InvalidInput, "plaintext exceeds one Noise frame");
  co_await write_frames(plaintext);
}

asio::awaitable<void> NoiseStream::write_all(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return;
  co_await write_frames(data);
}

asio::awaitable<void> NoiseStream::write_frames(std::span<const std::uint8_t> data) {
  // Every chunk becomes one frame (an empty text one empty message); the frames leave in one write.
  const std::size_t chunks = data.empty() ? 1 : (data.size() + kMaxPlaintext - 1) / kMaxPlaintext;
  out_.resize(data.size() + chunks * (2 + kTagLen));
  std::size_t at = 0;
  std::size_t off = 0;
  if (workers_ != nullptr && chunks > 1) {
    std::vector<std::span<const std::uint8_t>> plain(chunks);
    std::vector<std::uint8_t*> outs(chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
      plain[i] = data.subspan(off, std::min(kMaxPlaintext, data.size() - off));
      outs[i] = out_.data() + at + 2;
      at += 2 + plain[i].size() + kTagLen;
      off += plain[i].size();
    }
    const auto written = session_.encrypt_frames(plain, outs, *workers_);
    at = 0;
    for (const std::size_t n : written) {
      out_[at] = static_cast<std::uint8_t>(n >> 8);
      out_[at + 1] = static_cast<std::uint8_t>(n);
      at += 2 + n;
    }
    co_await io_->write_all({out_.data(), at});
    co_return;
  }
  for (std::size_t i = 0; i < chunks; ++i) {
    const auto chunk = data.subspan(off, std::min(kMaxPlaintext, data.size() - off));
    const std::size_t n = session_.encrypt_into(chunk, {out_.data() + at + 2, chunk.size() + kTagLen});
    out_[at] = static_cast<std::uint8_t>(n >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(n);
    at += 2 + n;
    off += chunk.size();
  }
  co_await io_->write_all({out_.data(), at});
}

asio::awaitable<void> NoiseStream::shutdown_write() { co_await io_->shutdown_write(); }

void NoiseStream::close() { io_->close(); }

// ---- hex ----

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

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
