#include "sarnsocket/noise.hpp"

#include "sarnsocket/error.hpp"

#include <runtime/hex.hpp>
#include <runtime/wait_queue.hpp>

#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// ---- crypto workers ----

namespace {

// A worker's own wake-up word (a futex): only the thread that took the worker off the pool's sleeper
// list wakes it, so a wake-up is never shared or contended, and a poster never wakes a thread that
// is awake.
struct Sleeper {
  std::atomic<std::uint32_t> woken{0};

  void sleep() {
    while (woken.exchange(0, std::memory_order_acquire) == 0)
      ::syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  void wake() {
    woken.store(1, std::memory_order_release);
    ::syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
};

}  // namespace

struct CryptoWorkers::State {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;  // oldest first
  std::vector<Sleeper*> asleep;            // workers parked on their own word, the latest last
  bool stopping = false;
  bool newest_first = false;
  std::unique_ptr<Sleeper[]> sleepers;

  // Under mu, after jobs were queued: the worker to wake, if any sleeps.
  Sleeper* to_wake() {
    if (jobs.empty() || asleep.empty()) return nullptr;
    Sleeper* s = asleep.back();  // the most recent sleeper: its caches are the warmest
    asleep.pop_back();
    return s;
  }

  void run(Sleeper& me) {
    std::unique_lock lock(mu);
    for (;;) {
      if (!jobs.empty()) {
        std::function<void()> job;
        if (newest_first) {
          job = std::move(jobs.back());
          jobs.pop_back();
        } else {
          job = std::move(jobs.front());
          jobs.pop_front();
        }
        // Wakes pass from worker to worker: the poster pays for one wake-up, not one per job.
        Sleeper* next = to_wake();
        lock.unlock();
        if (next) next->wake();
        job();
        job = nullptr;  // its captures go before the lock is taken again
        lock.lock();
        continue;
      }
      // Jobs still queued ran first: a stream waits for every frame it handed over.
      if (stopping) return;
      asleep.push_back(&me);
      lock.unlock();
      me.sleep();
      lock.lock();
    }
  }
};

CryptoWorkers::CryptoWorkers(unsigned threads, Order order) : state_(std::make_shared<State>()) {
  state_->newest_first = order == Order::NewestFirst;
  state_->sleepers = std::make_unique<Sleeper[]>(threads);
  for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([s = state_, t] { s->run(s->sleepers[t]); });
}

CryptoWorkers::~CryptoWorkers() {
  std::vector<Sleeper*> asleep;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    asleep.swap(state_->asleep);
  }
  for (auto* s : asleep) s->wake();
  for (auto& t : threads_) t.join();
}

void CryptoWorkers::post(std::function<void()> job) {
  if (threads_.empty()) {
    job();
    return;
  }
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    wake = state_->to_wake();
  }
  if (wake) wake->wake();
}

void CryptoWorkers::post(std::vector<std::function<void()>>& jobs) {
  if (threads_.empty()) {
    for (auto& job : jobs) job();
    jobs.clear();
    return;
  }
  if (jobs.empty()) return;
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(state_->mu);
    for (auto& job : jobs) state_->jobs.push_back(std::move(job));
    // At most one wake-up from the poster (often the carrier's busy thread), none when no worker
    // sleeps; each worker that takes a job wakes the next while jobs are left.
    wake = state_->to_wake();
  }
  jobs.clear();
  if (wake) wake->wake();
}

CryptoWorkers* shared_crypto_workers() {
  // Never destroyed: run-time threads that outlive main (a host that exits with a carrier up) may
  // still hand frames over while static destructors run. Its idle threads end with the process.
  static CryptoWorkers* const workers = []() -> CryptoWorkers* {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const unsigned n = static_cast<unsigned>(std::clamp(cores - 1, 0, 7));
    return n == 0 ? nullptr : new CryptoWorkers(n);
  }();
  return workers;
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

// What a pipeline task ends with, kept for the stream's next caller.
IoError as_io_error(const std::exception& e) {
  if (const auto* io = dynamic_cast<const IoError*>(&e)) return *io;
  return IoError(ErrorKind::Other, e.what());
}

// Room for several whole frames, so one read from the socket usually brings many (see
// set_receive_frames).
constexpr std::size_t kReceiveFrames = 4;
// Frames a pipelined read takes off the connection ahead of the reader: the bound on what a carrier
// holds for a slow reader (at most 4 MiB).
constexpr std::size_t kReadAheadFrames = 64;
// One read of the read-ahead task: room for many whole frames, enough for every worker.
constexpr std::size_t kReadAheadStage = 16 * (2 + kMaxFrame);
// Frames a pipelined write accepts ahead of the connection before writes wait (at most 4 MiB).
constexpr std::size_t kSealAheadFrames = 64;
// Frames up to this size with nothing else on its way are sealed or opened on the calling thread:
// a hand-over to a worker would cost more than the crypto.
constexpr std::size_t kLoneFrame = 16384 + 64;

// Parks the calling task unless `done()` holds (checked under the queue's mutex); any wake ends the
// wait, so callers check again. While it is parked, `waiter` holds its executor as outstanding work:
// only a worker may end the wait, and a worker that wakes it keeps a copy until its hand-over has
// returned, so the context can neither run out of work nor go away under that hand-over.
template <typename Pred>
asio::awaitable<void> park_for_workers(std::shared_ptr<sarn::rt::WaitQueue> q, asio::any_io_executor& waiter,
                                       Pred done) {
  const auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(*q->mutex);
    waiter = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  }
  std::exception_ptr failure;
  try {
    co_await sarn::rt::async_park(q, std::move(done), 0, asio::use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(*q->mutex);
    waiter = asio::any_io_executor();
  }
  if (failure) std::rethrow_exception(failure);
}

// Under the pipeline's lock, once the workers finished frame `f`: whether to wake the task parked on
// the frames (it takes every finished frame at the front in one go). Not while an earlier frame is
// still out (the one that finishes last wakes it), nor while the next unfinished frame is already
// with a worker: that worker wakes the task once, for the longer run, a frame's crypto later.
template <typename Frames, typename Frame, typename Done>
bool wake_for_run(const Frames& frames, const Frame* f, Done done) {
  auto it = frames.begin();
  for (; it != frames.end() && it->get() != f; ++it)
    if (!done(**it)) return false;
  if (it == frames.end()) return true;
  for (++it; it != frames.end(); ++it)
    if (!done(**it)) return !(*it)->started.load(std::memory_order_relaxed);
  return true;
}

const char* open_failure_text(detail::Opened opened) {
  switch (opened) {
    case detail::Opened::Short: return "noise decrypt: message shorter than its authentication tag";
    case detail::Opened::Forged: return "noise decrypt: authentication failed";
    default: return "noise decrypt: decryption failed";
  }
}
}  // namespace

// Frames taken off the connection and handed to the workers, in nonce order. One read-ahead task
// at a time fills it (started again by the reader when it stopped for room).
struct NoiseStream::ReadAhead {
  struct Frame {
    std::unique_ptr<std::uint8_t[]> body{new std::uint8_t[kMaxFrame]};
    std::size_t size = 0;  // ciphertext bytes
    std::uint64_t nonce = 0;
    bool done = false;
    std::atomic<bool> started{false};  // a worker is opening it (set without the lock)
    detail::Opened opened = detail::Opened::Failed;
  };

  ReadAhead() { ready->mutex = &mu; }
  ~ReadAhead() { OPENSSL_cleanse(key.data(), key.size()); }

  std::mutex mu;
  std::shared_ptr<sarn::rt::WaitQueue> ready = std::make_shared<sarn::rt::WaitQueue>();  // the reader
  std::deque<std::unique_ptr<Frame>> frames;  // received, not yet handed out
  std::vector<std::unique_ptr<Frame>> spare;
  std::unique_ptr<Frame> current;  // the frame whose plaintext the reader holds
  bool running = false;            // a read-ahead task is on its way
  bool ended = false;              // the connection ended (`partial`: inside a frame)
  bool partial = false;
  bool stopped = false;  // the stream is gone or failed: no more reading
  std::optional<IoError> error;
  std::uint64_t done_early = 0;  // frames opened while an earlier one was still being opened
  asio::any_io_executor waiter;   // the parked reader's, as outstanding work
  std::array<std::uint8_t, 32> key{};
  std::uint64_t next_nonce = 0;
  std::shared_ptr<ByteStream> io;
  CryptoWorkers* workers = nullptr;
  // Received bytes not yet cut into frames; touched only by the running task.
  std::unique_ptr<std::uint8_t[]> stage{new std::uint8_t[kReadAheadStage]};
  std::size_t stage_pos = 0;
  std::size_t stage_end = 0;

  // Under mu: a frame to fill, from the spares when there is one.
  std::unique_ptr<Frame> take_frame() {
    if (spare.empty()) return std::make_unique<Frame>();
    auto f = std::move(spare.back());
    spare.pop_back();
    f->done = false;
    f->started.store(false, std::memory_order_relaxed);
    return f;
  }
};

namespace {

using ReadAhead = NoiseStream::ReadAhead;

void finish_open(ReadAhead& ra, ReadAhead::Frame& f, detail::Opened opened) {
  asio::any_io_executor hold;  // goes last: after the wake-up's hand-over has returned
  sarn::rt::Ready ready;
  std::lock_guard lock(ra.mu);
  hold = ra.waiter;
  f.opened = opened;
  f.done = true;
  if (ra.frames.empty()) return;
  if (ra.frames.front().get() != &f && !ra.frames.front()->done) ++ra.done_early;
  if (wake_for_run(ra.frames, &f, [](const ReadAhead::Frame& g) { return g.done; })) ra.ready->wake_all(ready);
}

// Reads from the connection and cuts what arrived into frames until kReadAheadFrames are waiting,
// the connection ends or fails, or the stream stops. A lone frame is opened here; more go to the
// workers, each with the next nonce.
asio::awaitable<void> read_ahead(std::shared_ptr<ReadAhead> ra) {
  // Marks the task gone however it ends, so the reader can start another or see the end.
  struct Running {
    ReadAhead& ra;
    ~Running() {
      sarn::rt::Ready ready;
      std::lock_guard lock(ra.mu);
      ra.running = false;
      ra.ready->wake_all(ready);
    }
  } running{*ra};
  std::vector<ReadAhead::Frame*> fresh;
  std::vector<std::function<void()>> jobs;
  for (;;) {
    {
      std::lock_guard lock(ra->mu);
      if (ra->stopped || ra->frames.size() >= kReadAheadFrames) co_return;
    }
    if (ra->stage_pos > 0) {
      std::memmove(ra->stage.get(), ra->stage.get() + ra->stage_pos, ra->stage_end - ra->stage_pos);
      ra->stage_end -= ra->stage_pos;
      ra->stage_pos = 0;
    }
    std::size_t n = 0;
    try {
      n = co_await ra->io->read_some({ra->stage.get() + ra->stage_end, kReadAheadStage - ra->stage_end});
    } catch (const std::exception& e) {
      std::lock_guard lock(ra->mu);
      ra->error = as_io_error(e);
      co_return;
    }
    if (n == 0) {
      std::lock_guard lock(ra->mu);
      ra->ended = true;
      ra->partial = ra->stage_end > ra->stage_pos;
      co_return;
    }
    ra->stage_end += n;
    fresh.clear();
    bool lone = false;
    {
      sarn::rt::Ready ready;
      std::lock_guard lock(ra->mu);
      const bool queue_empty = ra->frames.empty();
      while (ra->stage_end - ra->stage_pos >= 2) {
        const std::uint8_t* at = ra->stage.get() + ra->stage_pos;
        const std::size_t len = (std::size_t{at[0]} << 8) | at[1];
        if (ra->stage_end - ra->stage_pos < 2 + len) break;
        auto f = ra->take_frame();
        std::memcpy(f->body.get(), at + 2, len);
        f->size = len;
        f->nonce = ra->next_nonce++;
        fresh.push_back(f.get());
        ra->frames.push_back(std::move(f));
        ra->stage_pos += 2 + len;
      }
      lone = queue_empty && fresh.size() == 1 && fresh.front()->size <= kLoneFrame;
    }
    if (lone) {
      // Nothing else on its way: the short path, on this thread.
      auto& f = *fresh.front();
      finish_open(*ra, f, detail::open(detail::worker_contexts().dec, ra->key.data(), f.nonce, {}, {f.body.get(), f.size},
                                       f.body.get()));
      continue;
    }
    jobs.clear();
    for (auto* f : fresh) {
      jobs.emplace_back([ra, f] {
        f->started.store(true, std::memory_order_relaxed);
        const auto opened =
            detail::open(detail::worker_contexts().dec, ra->key.data(), f->nonce, {}, {f->body.get(), f->size}, f->body.get());
        if (opened != detail::Opened::Ok) ERR_clear_error();
        finish_open(*ra, *f, opened);
      });
    }
    ra->workers->post(jobs);
  }
}

}  // namespace

// Frames of pipelined writes, in nonce order: sealed in place by the workers, written by one writer
// task at a time (started by a write when none runs) as soon as the first of them is sealed.
struct NoiseStream::SealLane {
  // Each frame is sealed in its nonce's slot of one arena (at most kSealAheadFrames are accepted
  // and not yet written, so the slot is free): full frames of consecutive nonces lie back to back
  // and leave in one write.
  static constexpr std::size_t kSlot = 2 + kMaxFrame;
  struct Frame {
    std::uint8_t* wire = nullptr;  // length, then body: the slot of its nonce
    std::size_t size = 0;          // of the body
    std::uint64_t nonce = 0;
    int state = 0;                     // 0 being sealed, 1 sealed, 2 failed
    std::atomic<bool> started{false};  // a worker is sealing it (set without the lock)
  };

  SealLane() {
    ready->mutex = &mu;
    room->mutex = &mu;
  }
  ~SealLane() { OPENSSL_cleanse(key.data(), key.size()); }

  std::mutex mu;
  std::shared_ptr<sarn::rt::WaitQueue> ready = std::make_shared<sarn::rt::WaitQueue>();  // the writer task
  std::shared_ptr<sarn::rt::WaitQueue> room = std::make_shared<sarn::rt::WaitQueue>();   // writes and flushes
  std::deque<std::unique_ptr<Frame>> frames;  // accepted, not yet written
  std::vector<std::unique_ptr<Frame>> spare;
  bool running = false;  // a writer task is on its way
  std::optional<IoError> error;
  std::uint64_t done_early = 0;  // frames sealed while an earlier one was still being sealed
  asio::any_io_executor waiter;   // the parked writer task's, as outstanding work
  std::array<std::uint8_t, 32> key{};
  std::shared_ptr<ByteStream> io;
  std::unique_ptr<std::uint8_t[]> arena{new std::uint8_t[kSealAheadFrames * kSlot]};

  // Under mu: a frame for `nonce`, in its slot.
  std::unique_ptr<Frame> take_frame(std::uint64_t nonce) {
    std::unique_ptr<Frame> f;
    if (spare.empty()) {
      f = std::make_unique<Frame>();
    } else {
      f = std::move(spare.back());
      spare.pop_back();
    }
    f->state = 0;
    f->started.store(false, std::memory_order_relaxed);
    f->nonce = nonce;
    f->wire = arena.get() + (nonce % kSealAheadFrames) * kSlot;
    return f;
  }
};

namespace {

using SealLane = NoiseStream::SealLane;

// Writes the sealed frames in order until none is left; a frame that cannot be sealed, or a failed
// write, ends the connection (the frames after it must never leave) and fails later writes.
asio::awaitable<void> write_sealed(std::shared_ptr<SealLane> lane) {
  // Gives up the writer's role however the task ends; a write that comes after sees no writer and
  // starts one.
  struct Running {
    SealLane& lane;
    bool held = true;
    ~Running() {
      if (!held) return;
      sarn::rt::Ready ready;
      std::lock_guard lock(lane.mu);
      lane.running = false;
      lane.room->wake_all(ready);
    }
  } running{*lane};
  std::vector<SealLane::Frame*> run;
  for (;;) {
    run.clear();
    bool failed = false;
    {
      sarn::rt::Ready ready;
      std::lock_guard lock(lane->mu);
      if (lane->frames.empty() || lane->error) {
        lane->running = running.held = false;
        lane->room->wake_all(ready);
        co_return;
      }
      for (auto& f : lane->frames) {
        if (f->state != 1) {
          failed = run.empty() && f->state == 2;
          break;
        }
        run.push_back(f.get());
      }
    }
    if (failed) {
      lane->io->close();
      std::lock_guard lock(lane->mu);
      lane->error = IoError(ErrorKind::Other, "noise encrypt: encryption failed");
      co_return;
    }
    if (run.empty()) {
      co_await park_for_workers(lane->ready, lane->waiter, [&l = *lane] { return l.frames.front()->state != 0; });
      continue;
    }
    try {
      // Frames that lie back to back in the arena leave together.
      for (std::size_t k = 0; k < run.size();) {
        const std::uint8_t* start = run[k]->wire;
        std::size_t len = 2 + run[k]->size;
        for (++k; k < run.size() && run[k]->wire == start + len; ++k) len += 2 + run[k]->size;
        co_await lane->io->write_all({start, len});
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(lane->mu);
      lane->error = as_io_error(e);
      co_return;
    }
    sarn::rt::Ready ready;
    std::lock_guard lock(lane->mu);
    for (std::size_t i = 0; i < run.size(); ++i) {
      lane->spare.push_back(std::move(lane->frames.front()));
      lane->frames.pop_front();
    }
    lane->room->wake_all(ready);
  }
}

}  // namespace

NoiseStream::NoiseStream(std::unique_ptr<ByteStream> io, NoiseSession session)
    : io_(std::move(io)), session_(std::move(session)) {}

NoiseStream::~NoiseStream() {
  if (ahead_) {
    bool reading = false;
    {
      std::lock_guard lock(ahead_->mu);
      ahead_->stopped = true;
      reading = ahead_->running;
    }
    // A task still waiting on the connection holds it: closing ends that wait.
    if (reading) io_->close();
  }
}

asio::awaitable<bool> NoiseStream::fill(std::size_t need, bool& partial) {
  if (!in_) {
    in_size_ = (receive_frames_ ? receive_frames_ : kReceiveFrames) * (2 + kMaxFrame);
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

asio::awaitable<std::optional<std::span<const std::uint8_t>>> NoiseStream::next_message() {
  if (failed_) throw IoError(ErrorKind::InvalidData, "noise decrypt: stream failed earlier");
  plain_ = {};
  if (workers_ != nullptr && workers_->threads() > 0 && session_.recv_->has_key()) {
    auto next = next_pipelined();
    co_return co_await std::move(next);
  }
  bool partial = false;
  // A clean end of stream may only come between frames.
  if (!co_await fill(2, partial)) {
    if (!partial) co_return std::nullopt;
    throw IoError(ErrorKind::UnexpectedEof, "early eof");
  }
  const std::size_t n = (std::size_t{in_[in_pos_]} << 8) | in_[in_pos_ + 1];
  if (!co_await fill(2 + n, partial)) throw IoError(ErrorKind::UnexpectedEof, "early eof");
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

asio::awaitable<std::optional<std::span<const std::uint8_t>>> NoiseStream::next_pipelined() {
  if (!ahead_) {
    ahead_ = std::make_shared<ReadAhead>();
    const auto& key = session_.recv_->key();
    std::copy(key.begin(), key.end(), ahead_->key.begin());
    ahead_->next_nonce = session_.recv_->nonce();
    ahead_->io = io_;
    ahead_->workers = workers_;
    // Bytes an earlier read took off the connection are the first to cut into frames.
    if (in_end_ > in_pos_) {
      std::memcpy(ahead_->stage.get(), in_.get() + in_pos_, in_end_ - in_pos_);
      ahead_->stage_end = in_end_ - in_pos_;
      in_pos_ = in_end_ = 0;
    }
  }
  ReadAhead& ra = *ahead_;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    bool start = false;
    std::optional<std::span<const std::uint8_t>> message;
    {
      std::lock_guard lock(ra.mu);
      if (ra.current) ra.spare.push_back(std::move(ra.current));
      if (!ra.frames.empty() && ra.frames.front()->done) {
        auto f = std::move(ra.frames.front());
        ra.frames.pop_front();
        if (f->opened != detail::Opened::Ok) {
          failed_ = true;
          ra.stopped = true;
          // Frames after the failed one are never handed out: wipe what the workers opened.
          for (auto& later : ra.frames)
            if (later->done) OPENSSL_cleanse(later->body.get(), later->size);
          throw IoError(ErrorKind::Other, open_failure_text(f->opened));
        }
        session_.recv_->advance(1);
        ra.current = std::move(f);
        message = std::span<const std::uint8_t>(ra.current->body.get(), ra.current->size - kTagLen);
      } else if (ra.frames.empty() && ra.error) {
        throw IoError(*ra.error);
      } else if (ra.frames.empty() && ra.ended) {
        if (ra.partial) throw IoError(ErrorKind::UnexpectedEof, "early eof");
        co_return std::nullopt;
      }
      // The read-ahead task stops when enough frames wait; it starts again once half of them are out.
      if (!ra.running && !ra.ended && !ra.error && ra.frames.size() < kReadAheadFrames / 2) start = ra.running = true;
    }
    if (start) asio::co_spawn(ex, read_ahead(ahead_), asio::detached);
    if (message) co_return message;
    co_await park_for_workers(ra.ready, ra.waiter, [&ra] {
      return ra.frames.empty() ? (ra.ended || ra.error || !ra.running) : ra.frames.front()->done;
    });
  }
}

asio::awaitable<Bytes> NoiseStream::read_message() {
  auto next = next_message();
  const auto message = co_await std::move(next);
  if (!message) throw IoError(ErrorKind::UnexpectedEof, "early eof");
  co_return Bytes(message->begin(), message->end());
}

asio::awaitable<std::size_t> NoiseStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  auto op = read_view(buffer.size());
  const auto view = co_await std::move(op);
  if (!view.empty()) std::memcpy(buffer.data(), view.data(), view.size());
  co_return view.size();
}

asio::awaitable<std::span<const std::uint8_t>> NoiseStream::read_view(std::size_t max) {
  if (max == 0) co_return std::span<const std::uint8_t>{};
  while (plain_.empty()) {
    auto next = next_message();
    const auto message = co_await std::move(next);
    if (!message) co_return std::span<const std::uint8_t>{};
    plain_ = *message;
  }
  const auto view = plain_.first(std::min(max, plain_.size()));
  plain_ = plain_.subspan(view.size());
  co_return view;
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
  // Every chunk becomes one frame (an empty text one empty message).
  const std::size_t chunks = data.empty() ? 1 : (data.size() + kMaxPlaintext - 1) / kMaxPlaintext;
  if (workers_ != nullptr && workers_->threads() > 0 && session_.send_->has_key()) {
    bool queued = false;
    if (seal_) {
      std::lock_guard lock(seal_->mu);
      queued = !seal_->frames.empty() || seal_->running;
    }
    // A lone small frame with nothing queued is sealed and written here, without a hand-over.
    if (queued || chunks > 1 || data.size() > kLoneFrame) {
      co_await write_pipelined(data, chunks);
      co_return;
    }
  }
  // A lone frame (or no workers): sealed here, and all frames leave in one write.
  out_.resize(data.size() + chunks * (2 + kTagLen));
  std::size_t at = 0;
  std::size_t off = 0;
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

asio::awaitable<void> NoiseStream::write_pipelined(std::span<const std::uint8_t> data, std::size_t chunks) {
  detail::CipherState& send = *session_.send_;
  if (!seal_) {
    seal_ = std::make_shared<SealLane>();
    const auto& key = send.key();
    std::copy(key.begin(), key.end(), seal_->key.begin());
    seal_->io = io_;
  }
  SealLane& lane = *seal_;
  const auto ex = co_await asio::this_coro::executor;
  // The frames of this write go to the workers together, before any wait and at the end.
  std::vector<std::function<void()>> jobs;
  jobs.reserve(std::min(chunks, kSealAheadFrames));
  bool start = false;
  std::size_t off = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    const auto plain = data.subspan(off, std::min(kMaxPlaintext, data.size() - off));
    off += plain.size();
    SealLane::Frame* f = nullptr;
    for (;;) {
      {
        std::lock_guard lock(lane.mu);
        if (lane.error) throw IoError(*lane.error);
        if (lane.frames.size() < kSealAheadFrames) {
          if (!send.nonces_left(1)) throw IoError(ErrorKind::Other, "noise encrypt: nonce exhausted");
          auto fresh = lane.take_frame(send.nonce());
          fresh->size = plain.size() + kTagLen;
          send.advance(1);  // nonces are taken in order, here
          f = fresh.get();
          lane.frames.push_back(std::move(fresh));
          if (!lane.running) start = lane.running = true;
          break;
        }
      }
      workers_->post(jobs);
      if (start) asio::co_spawn(ex, write_sealed(seal_), asio::detached);
      start = false;
      // The writer is behind by kSealAheadFrames: wait for it (back-pressure).
      co_await sarn::rt::async_park(
          lane.room, [&lane] { return lane.frames.size() < kSealAheadFrames || lane.error; }, 0, asio::use_awaitable);
    }
    f->wire[0] = static_cast<std::uint8_t>(f->size >> 8);
    f->wire[1] = static_cast<std::uint8_t>(f->size);
    std::memcpy(f->wire + 2, plain.data(), plain.size());
    jobs.emplace_back([seal = seal_, f] {
      f->started.store(true, std::memory_order_relaxed);
      std::size_t written = 0;
      const bool ok = detail::seal(detail::worker_contexts().enc, seal->key.data(), f->nonce, {},
                                   {f->wire + 2, f->size - kTagLen}, f->wire + 2, written);
      if (!ok) ERR_clear_error();
      asio::any_io_executor hold;  // goes last: after the wake-up's hand-over has returned
      sarn::rt::Ready ready;
      std::lock_guard lock(seal->mu);
      hold = seal->waiter;
      f->state = ok ? 1 : 2;
      if (seal->frames.front().get() != f && seal->frames.front()->state == 0) ++seal->done_early;
      if (wake_for_run(seal->frames, f, [](const SealLane::Frame& g) { return g.state != 0; })) seal->ready->wake_all(ready);
    });
  }
  workers_->post(jobs);
  if (start) asio::co_spawn(ex, write_sealed(seal_), asio::detached);
}

std::uint64_t NoiseStream::frames_done_early() const {
  std::uint64_t n = 0;
  if (seal_) {
    std::lock_guard lock(seal_->mu);
    n += seal_->done_early;
  }
  if (ahead_) {
    std::lock_guard lock(ahead_->mu);
    n += ahead_->done_early;
  }
  return n;
}

asio::awaitable<void> NoiseStream::flush() {
  if (!seal_) co_return;
  SealLane& lane = *seal_;
  for (;;) {
    {
      std::lock_guard lock(lane.mu);
      if (lane.error) throw IoError(*lane.error);
      if (lane.frames.empty() && !lane.running) co_return;
    }
    // Woken by the writer task, which holds the context's work while it waits for the workers.
    co_await sarn::rt::async_park(
        lane.room, [&lane] { return (lane.frames.empty() && !lane.running) || lane.error; }, 0, asio::use_awaitable);
  }
}

asio::awaitable<void> NoiseStream::shutdown_write() {
  co_await flush();
  co_await io_->shutdown_write();
}

void NoiseStream::close() { io_->close(); }

// ---- hex ----

std::string to_hex(std::span<const std::uint8_t> bytes) { return sarn::rt::hexText(bytes); }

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
