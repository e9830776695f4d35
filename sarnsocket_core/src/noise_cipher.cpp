// The cipher side of the Noise implementation: ChaCha20-Poly1305 on one message, the transport
// session of a finished handshake and the length-prefixed frames.
#include "noise_detail.hpp"
#include "sarnsocket/error.hpp"

#include <openssl/err.h>

namespace ss::noise {
namespace detail {
namespace {

// The nonce: 4 zero bytes, then n as 64-bit little-endian.
std::array<std::uint8_t, 12> nonce_iv(std::uint64_t n) {
  // Zero-initialising the array supplies the four leading zero bytes, so the loop fills only bytes
  // 4 to 11. For n = 0x0102, byte 4 is 0x02, byte 5 is 0x01 and the rest stay zero.
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

}  // namespace

// ChaCha20-Poly1305 with `ctx`: `key` sets the key first (a worker's context), null keeps the one set.
// Writes ciphertext + tag to out; false on an OpenSSL failure.
bool seal(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::uint64_t n, std::span<const std::uint8_t> ad,
          std::span<const std::uint8_t> plaintext, std::uint8_t* out, std::size_t& written) {
  const auto iv = nonce_iv(n);
  int len = 0;
  // Cipher and key are given together or not at all: with a null key only the IV changes, so the
  // context must have been keyed before. Associated data goes in with a null output, which
  // authenticates it without writing anything.
  if (EVP_EncryptInit_ex(ctx, key ? EVP_chacha20_poly1305() : nullptr, nullptr, key, iv.data()) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1))
    return false;
  int total = 0;
  // Whole 512-byte runs first, then the tail: OpenSSL runs its widest SIMD path only over the former.
  const std::size_t bulk = plaintext.size() & ~std::size_t{511};
  // A 1300-byte plaintext is split into 1024 and 276 bytes. The cipher carries its state across
  // updates, so the split does not alter the result. With an empty plaintext both parts are
  // skipped and only the tag is written.
  for (const auto& part : {plaintext.first(bulk), plaintext.subspan(bulk)}) {
    if (part.empty()) continue;
    if (EVP_EncryptUpdate(ctx, out + total, &len, part.data(), static_cast<int>(part.size())) != 1) return false;
    total += len;
  }
  // The tag can be fetched only once the final call has completed it.
  if (EVP_EncryptFinal_ex(ctx, out + total, &len) != 1) return false;
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + total) != 1) return false;
  written = static_cast<std::size_t>(total) + kTagLen;
  return true;
}

// The reverse of seal; `out` may be the ciphertext itself. A forged message leaves no plaintext.
Opened open(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::uint64_t n, std::span<const std::uint8_t> ad,
            std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  // Must come before the subtraction below, which would wrap around for a shorter message.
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
  // Plaintext reaches out before the tag is checked, so callers may use it only when the result is
  // Ok.
  for (const auto& part : {ciphertext.first(bulk), ciphertext.subspan(bulk, body - bulk)}) {
    if (part.empty()) continue;
    if (EVP_DecryptUpdate(ctx, out + total, &len, part.data(), static_cast<int>(part.size())) != 1) return Opened::Failed;
    total += len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag.data()) != 1) return Opened::Failed;
  if (EVP_DecryptFinal_ex(ctx, out + total, &len) != 1) {
    // OpenSSL's error queue belongs to the thread, so an entry left here could be mistaken for the
    // failure of a later call. When opening in place, the wipe also destroys the ciphertext, so
    // the message cannot be tried again.
    ERR_clear_error();
    OPENSSL_cleanse(out, body);
    return Opened::Forged;
  }
  return Opened::Ok;
}

WorkerContexts& worker_contexts() {
  // One set per thread, so no lock is needed. Different streams share it, which is why the workers
  // pass their key on every call.
  thread_local WorkerContexts contexts;
  return contexts;
}

}  // namespace detail

// ---- frames ----

asio::awaitable<Bytes> read_frame(ByteStream& in) {
  // The length is big-endian: bytes 0x01 0x2C announce 300 bytes. Two bytes also cap the
  // allocation at 65535, and a zero length returns an empty body without a second read.
  std::uint8_t len[2];
  co_await read_exact(in, {len, 2});
  const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
  Bytes body(n);
  if (n > 0) co_await read_exact(in, body);
  co_return body;
}

asio::awaitable<void> write_frame(ByteStream& out, std::span<const std::uint8_t> body) {
  // A size beyond two bytes would lose its high bits in the prefix, and the peer would cut frames
  // at the wrong places.
  if (body.size() > kMaxFrame) throw IoError(ErrorKind::InvalidInput, "frame too large");
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  // Prefix and body are separate writes, so no other write to this stream may come between them.
  co_await out.write_all({len, 2});
  if (!body.empty()) co_await out.write_all(body);
}
// ---- session ----

NoiseSession::NoiseSession(std::unique_ptr<detail::CipherState> send, std::unique_ptr<detail::CipherState> recv)
    : send_(std::move(send)), recv_(std::move(recv)) {}
// A moved-from session has no cipher states left; it may only be destroyed or assigned to.
NoiseSession::NoiseSession(NoiseSession&&) noexcept = default;
NoiseSession& NoiseSession::operator=(NoiseSession&&) noexcept = default;
NoiseSession::~NoiseSession() = default;

std::size_t NoiseSession::encrypt_into(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (plaintext.size() > kMaxPlaintext) throw IoError(ErrorKind::InvalidInput, "plaintext exceeds one Noise frame");
  // The cipher state receives a bare pointer, so the room for the tag has to be checked here.
  if (out.size() < plaintext.size() + kTagLen) throw IoError(ErrorKind::Other, "noise encrypt: output buffer too small");
  try {
    return send_->encrypt_with_ad({}, plaintext, out.data());
  } catch (const NoiseError& e) {
    throw IoError(ErrorKind::Other, std::string("noise encrypt: ") + e.what());
  }
}

std::size_t NoiseSession::decrypt_into(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
  // A message shorter than its tag skips this check, as the subtraction would wrap, and is left to
  // the cipher state.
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
  // Sized for the whole ciphertext, which needs no subtraction for short input; the resize then
  // drops the excess.
  Bytes out(ciphertext.size());
  out.resize(decrypt_into(ciphertext, out));
  return out;
}

// NoiseStream advances these counters itself when pipelining: sending when a frame is queued,
// receiving when an opened frame is handed to the reader.
std::uint64_t NoiseSession::send_nonce() const { return send_->nonce(); }
std::uint64_t NoiseSession::recv_nonce() const { return recv_->nonce(); }
}  // namespace ss::noise
