// ClientID: this install's client id, 32 lower-case hexadecimal characters from 16 random bytes,
// kept in the keychain so that it survives reinstalls, and cached for the life of the process.
// Any thread may call it; the first creation happens once.
#pragma once

#include <sarnvpn/settings/keychain.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace sarn::app {

class ClientID {
 public:
  static constexpr std::string_view kAccount = "com.sarnvpn.cid";

  // Fills the bytes from a secure random source; false when the source fails.
  using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
  static bool secureRandom(std::span<std::uint8_t> out);
  // A new random (version 4) UUID's 16 bytes, in the UUID's byte order.
  static std::array<std::uint8_t, 16> randomUUID();

  explicit ClientID(std::shared_ptr<Keychain> keychain, RandomSource random = secureRandom);

  // The cached id, else the keychain's or a new one (then cached). Never fails.
  std::string current();
  // A new id; touches neither the keychain nor the cache.
  std::string generate() const;
  // The keychain's id, or a new one stored there (returned also when storing failed).
  std::string loadOrCreate();
  // Removes the keychain item and empties the cache; the next current() makes a new id.
  void reset();

 private:
  std::shared_ptr<Keychain> keychain_;
  RandomSource random_;
  std::mutex lock_;
  std::optional<std::string> cache_;
};

}  // namespace sarn::app
