// The app's keychain over the user's secret stores: the desktop's Secret Service where one runs,
// else a private file. A write goes to the Secret Service when it is reachable and takes it (and
// the file's copy is dropped), else to the file: no keyring, a locked one whose prompt was
// cancelled, or a refusal. Reads ask the file, whose copy is then the newer, then the Secret
// Service; a remove clears both.
#pragma once

#include <sarnvpn/settings/keychain.hpp>

#include <platform/secret_store.hpp>

#include <memory>

namespace sarn::app {

class SecretStoreKeychain final : public Keychain {
 public:
  // Either store may be null (no Secret Service support, no usable home directory).
  SecretStoreKeychain(std::shared_ptr<platform::SecretStore> service, std::shared_ptr<platform::SecretStore> file);

  std::optional<std::string> string(std::string_view account) const override;
  void set(std::string_view value, std::string_view account) override;
  void remove(std::string_view account) noexcept override;

 private:
  std::shared_ptr<platform::SecretStore> service_;
  std::shared_ptr<platform::SecretStore> file_;
};

// The user's keychain for the brand's keychain group ("BrandKeychainGroup").
std::unique_ptr<Keychain> makeUserKeychain(std::string_view keychainGroup);

}  // namespace sarn::app
