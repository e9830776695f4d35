// Keychain: one text value per account name in the user's secret store. The app's only way to its
// secrets (client id, account code, WireGuard keys). Callers serialise their own read-then-write.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sarn::app {

// The one error `Keychain::set` throws: the store's status code of the failed call.
class KeychainError : public std::runtime_error {
 public:
  static KeychainError unexpectedStatus(std::int32_t code) {
    return KeychainError(code, "unexpectedStatus(" + std::to_string(code) + ")");
  }
  std::int32_t code() const { return code_; }

 private:
  KeychainError(std::int32_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
  std::int32_t code_;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored text, or nothing (no item, store unreachable, bad data). Never throws.
  virtual std::optional<std::string> string(std::string_view account) const = 0;
  // Stores `value` as the account's only item; throws KeychainError on failure.
  virtual void set(std::string_view value, std::string_view account) = 0;
  // Removes the account's item if any. Never throws.
  virtual void remove(std::string_view account) noexcept = 0;
};

}  // namespace sarn::app
