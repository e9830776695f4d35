#include <sarnvpn/settings/secret_keychain.hpp>

#include <platform/linux/secret_file_store.hpp>
#include <platform/linux/secret_service_store.hpp>
#include <platform/property_list.hpp>
#include <runtime/log.hpp>
#include <runtime/utf8.hpp>

#include <cerrno>

namespace sarn::app {
namespace {

constexpr const char* kLog = "sarnvpn::keychain";

std::optional<std::string> utf8Text(std::optional<std::string> bytes) {
  if (!bytes || !sarn::utf8::valid(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

SecretStoreKeychain::SecretStoreKeychain(std::shared_ptr<platform::SecretStore> service,
                                         std::shared_ptr<platform::SecretStore> file)
    : service_(std::move(service)), file_(std::move(file)) {}

std::optional<std::string> SecretStoreKeychain::string(std::string_view account) const {
  try {
    // The file holds a value only when it is newer than the keyring's: every write the keyring
    // takes drops the file's copy. So the file is asked first, which also spares a locked keyring
    // an unlock prompt.
    if (file_) {
      if (auto found = file_->lookup(account); found.value) return utf8Text(std::move(found.value));
    }
    if (service_ && service_->reachable()) {
      // A locked keyring or a time-out reads as nothing.
      return utf8Text(service_->lookup(account).value);
    }
  } catch (const std::exception& e) {
    SARN_LOG_WARN(kLog, "read failed: {}", e.what());
  }
  return std::nullopt;
}

void SecretStoreKeychain::set(std::string_view value, std::string_view account) {
  int refused = ENOENT;
  if (service_ && service_->reachable()) {
    refused = service_->store(account, value);
    if (refused == 0) {
      // The keyring holds it now; an older copy in the file would only go stale.
      if (file_) (void)file_->clear(account);
      return;
    }
    // A locked keyring whose unlock prompt was cancelled, or a refusal: the private file keeps
    // the value, as it does where no keyring runs, so that it survives a relaunch.
    SARN_LOG_WARN(kLog, "the Secret Service did not take {} (status {}); it goes to the private file", account,
                  refused);
  }
  if (!file_) throw KeychainError::unexpectedStatus(refused);
  if (const auto status = file_->store(account, value); status != 0) {
    SARN_LOG_WARN(kLog, "write to the keychain file failed: {}", status);
    throw KeychainError::unexpectedStatus(status);
  }
}

void SecretStoreKeychain::remove(std::string_view account) noexcept {
  try {
    if (service_ && service_->reachable()) (void)service_->clear(account);
    if (file_) (void)file_->clear(account);
  } catch (const std::exception& e) {
    SARN_LOG_WARN(kLog, "remove failed: {}", e.what());
  }
}

std::unique_ptr<Keychain> makeUserKeychain(std::string_view keychainGroup) {
  auto service = std::make_shared<platform::linux_impl::SecretServiceStore>(
      platform::linux_impl::SecretServiceStore::Options{.schemaName = std::string(keychainGroup)});
  std::shared_ptr<platform::SecretStore> file;
  if (auto dir = platform::linux_impl::SecretFileStore::defaultDirectory(keychainGroup)) {
    file = std::make_shared<platform::linux_impl::SecretFileStore>(
        platform::linux_impl::SecretFileStore::Options{.directory = *dir});
  } else {
    SARN_LOG_WARN(kLog, "no private keychain file: no usable home directory or keychain group");
  }
  return std::make_unique<SecretStoreKeychain>(std::move(service), std::move(file));
}

}  // namespace sarn::app
