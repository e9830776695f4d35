/*
 * Keeps one random client id in the keychain and in memory. current() loads or creates it on first
 * use and then answers from cache_; reset() drops both copies, so the next current() makes a new
 * id. lock_ covers both calls, and loadOrCreate() runs with it held.
 */
#include <sarnvpn/connection/client_id.hpp>

#include <runtime/hex.hpp>
#include <runtime/log.hpp>
#include <runtime/retry_eintr.hpp>

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <random>

namespace sarn::app {
namespace {

constexpr const char* kClientIdLog = "sarnvpn::cid";

}  // namespace

bool ClientID::secureRandom(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::array<std::uint8_t, 16> ClientID::randomUUID() {
  std::array<std::uint8_t, 16> b{};
  if (sarn::rt::fillRandom(b.data(), b.size()) != 0) {
    std::random_device device;  // the kernel refused: the library's own source
    for (auto& byte : b) byte = static_cast<std::uint8_t>(device());
  }
  // The masks overwrite six of the 128 bits: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

ClientID::ClientID(std::shared_ptr<Keychain> keychain, RandomSource random)
    : keychain_(std::move(keychain)), random_(std::move(random)) {}

std::string ClientID::generate() const {
  std::array<std::uint8_t, 16> bytes{};
  // A missing or failing source falls back to randomUUID(), so an id is still produced.
  if (!random_ || !random_(bytes)) bytes = randomUUID();
  return rt::hexText(bytes);
}

std::string ClientID::loadOrCreate() {
  // An empty stored string counts as no id and is replaced.
  if (auto stored = keychain_->string(kAccount); stored && !stored->empty()) {
    SARN_LOG_INFO(kClientIdLog, "[cid] loaded from keychain (survives reinstall)");
    return *stored;
  }
  std::string id = generate();
  try {
    keychain_->set(id, kAccount);
    SARN_LOG_INFO(kClientIdLog, "[cid] generated and stored");
  } catch (const std::exception& e) {
    // The id is still returned and cached, so it stays the same until this process ends.
    SARN_LOG_WARN(kClientIdLog, "[cid] COULD NOT PERSIST ({}) — this id will not survive a relaunch", e.what());
  }
  return id;
}

std::string ClientID::current() {
  std::lock_guard guard(lock_);
  if (!cache_) cache_ = loadOrCreate();
  return *cache_;
}

void ClientID::reset() {
  std::lock_guard guard(lock_);
  // The keychain goes first: if removal throws, the cache still matches what is stored.
  keychain_->remove(kAccount);
  cache_.reset();
  SARN_LOG_INFO(kClientIdLog, "[cid] erased locally");
}

}  // namespace sarn::app
