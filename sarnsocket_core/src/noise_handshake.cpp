// The NK handshake of the Noise implementation: the symmetric state and both roles.
#include "noise_detail.hpp"

namespace ss::noise {
namespace detail {

// Both roles have to feed in the same bytes in the same order. h_ is the running transcript hash
// and serves as associated data, while ck_ is the chaining key that each DH result goes into. A
// step left out or swapped on one side gives other keys or another h_, and the next tag check
// fails.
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
  // A DH result replaces both the chaining key and the cipher key. initialize_key puts the nonce
  // back to 0, which repeats no pair of key and nonce because the key is new.
  void mix_key(std::span<const std::uint8_t> ikm) {
    auto [ck, k] = hkdf2(ck_, ikm);
    ck_ = ck;
    cs_.initialize_key(k);
    OPENSSL_cleanse(k.data(), k.size());
  }
  // Appends to out, which already holds the sender's public key. With 32 bytes in front and a
  // 10-byte payload, at is 32 and out grows to 32 + 10 + 16 = 58. The associated data is h_ before
  // this ciphertext is mixed in, an order decrypt_and_hash repeats.
  void encrypt_and_hash(std::span<const std::uint8_t> plaintext, Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + plaintext.size() + (cs_.has_key() ? kTagLen : 0));
    const std::size_t n = cs_.encrypt_with_ad(h_, plaintext, out.data() + at);
    out.resize(at + n);
    mix_hash({out.data() + at, n});
  }
  // With check false, a failed decryption gives an empty payload instead of a throw. The
  // ciphertext is mixed in either way, so the transcript still matches the sender's and the
  // handshake can go on.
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
  // The two ciphers are handed over in opposite order to the two roles, so that what one end
  // encrypts with is what the other decrypts with.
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

// ---- handshake ----

NkInitiator::NkInitiator(const Key& responder_static) : NkInitiator(responder_static, KeyPair::generate()) {}

// The static key is not part of any message: both roles hash it in their constructors, so ends
// that disagree on it fail at the first tag.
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

// re_ is mixed in before the tag is checked. After a throw from that check step_ is still 1 but
// the symmetric state has moved on, so another message 2 would not verify.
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
  // Allows a single split: a second one would give ciphers with the same keys and their counters
  // at 0 again, and nonces would repeat.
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
}  // namespace ss::noise
