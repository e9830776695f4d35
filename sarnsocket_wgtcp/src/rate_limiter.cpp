// Handshake rate limiting: MAC1 check, load counting and cookie replies under load.
#include "messages.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace wgtcp::wg {

using namespace detail;

// The mutex guards the secret and the counting window. The limit, the clock and the two derived
// keys are set in the constructor and only read afterwards, so verify uses the keys without
// locking.
struct RateLimiter::State {
  std::shared_ptr<Clock> clock;
  std::uint64_t limit;
  crypto::Bytes32 mac1_key;
  crypto::Bytes32 cookie_key;
  std::mutex mutex;
  Secret secret;
  TimePoint secret_made;
  bool have_secret = false;
  TimePoint window_start;
  std::uint64_t count = 0;

  // Call with the mutex held. The flag forces a secret on the first call, when secret_made holds
  // no real time yet. Once the secret is replaced, cookies made from the old one no longer match.
  void refresh_secret(TimePoint now) {
    if (!have_secret || now - secret_made >= COOKIE_REFRESH_TIME) {
      crypto::random_bytes(std::span<std::uint8_t>(secret.b, 32));
      secret_made = now;
      have_secret = true;
    }
  }
};

RateLimiter::RateLimiter(const Key& own_public_key, std::uint64_t limit, std::shared_ptr<Clock> clock)
    : s_(std::make_unique<State>()) {
  s_->clock = clock ? std::move(clock) : sarn::rt::steady_clock();
  s_->limit = limit;
  s_->mac1_key = crypto::hash({sv(kLabelMac1), own_public_key.span()});
  s_->cookie_key = crypto::hash({sv(kLabelCookie), own_public_key.span()});
  s_->window_start = s_->clock->now();
}

RateLimiter::~RateLimiter() = default;

// Load is counted in fixed windows that restart on the first call at least one second after the
// last start. With a limit of 100 and calls in sequence, the first 100 counted messages see false
// and the next sees true. It locks the mutex itself, so the caller must not hold it.
bool RateLimiter::under_load() {
  std::lock_guard lock(s_->mutex);
  TimePoint now = s_->clock->now();
  if (now - s_->window_start >= std::chrono::seconds(1)) {
    s_->window_start = now;
    s_->count = 0;
  }
  return s_->count >= s_->limit;
}

// An empty result lets the handshake go on; otherwise the caller gets an error or a cookie reply
// built in dst. The message size must be checked beforehand, because any length other than an
// initiation's is read with the response offsets.
std::optional<TunnResult> RateLimiter::verify(std::span<const std::uint8_t> m, std::span<std::uint8_t> dst,
                                              const asio::ip::address& source) {
  std::size_t mac1_at = m.size() == HANDSHAKE_INIT_SIZE ? kInitMac1 : kRespMac1;
  std::size_t mac2_at = m.size() == HANDSHAKE_INIT_SIZE ? kInitMac2 : kRespMac2;
  auto mac1 = crypto::mac(s_->mac1_key, m.first(mac1_at));
  if (CRYPTO_memcmp(mac1.data(), m.data() + mac1_at, 16) != 0) return TunnResult::err(WgError::InvalidMac);
  bool loaded = under_load();
  {
    // Counting comes after the MAC1 check, so messages that fail it do not push the server into
    // load.
    std::lock_guard lock(s_->mutex);
    ++s_->count;
  }
  if (!loaded) return std::nullopt;

  // Under load: only messages carrying a MAC2 made with our current cookie for this source pass.
  std::uint8_t src_bytes[18] = {};
  std::size_t src_len = 0;
  if (source.is_v4()) {
    auto b = source.to_v4().to_bytes();
    std::memcpy(src_bytes, b.data(), 4);
    src_len = 4;
  } else {
    auto b = source.to_v6().to_bytes();
    std::memcpy(src_bytes, b.data(), 16);
    src_len = 16;
  }
  std::array<std::uint8_t, 16> cookie;
  {
    std::lock_guard lock(s_->mutex);
    s_->refresh_secret(s_->clock->now());
    // The cookie is recomputed from the secret and the source address, so no state is kept per
    // source.
    cookie = crypto::mac(s_->secret.view(), ByteView(src_bytes, src_len));
  }
  auto mac2 = crypto::mac(cookie, m.first(mac2_at));
  if (CRYPTO_memcmp(mac2.data(), m.data() + mac2_at, 16) == 0) return std::nullopt;

  if (dst.size() < COOKIE_REPLY_SIZE) return TunnResult::err(WgError::DestinationBufferTooSmall);
  std::uint8_t* out = dst.data();
  std::memset(out, 0, COOKIE_REPLY_SIZE);
  store_le32(out, kTypeCookie);
  std::memcpy(out + 4, m.data() + 4, 4);  // the sender index of the message answered
  crypto::random_bytes(std::span<std::uint8_t>(out + 8, 24));
  // The received MAC1 is the additional data, which ties the reply to the message it answers. The
  // random nonce sits at byte 8 and the sealed cookie at byte 32.
  crypto::xaead_seal(s_->cookie_key.data(), out + 8, cookie, ByteView(m.data() + mac1_at, 16), out + 32);
  crypto::wipe(cookie.data(), cookie.size());
  return TunnResult::network(dst.first(COOKIE_REPLY_SIZE));
}

}  // namespace wgtcp::wg
