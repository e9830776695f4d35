// Secrets in the desktop's Secret Service (libsecret). Items carry the schema named by the brand's
// keychain group and the attribute "account", so another program's item with the same account name
// is never read, replaced or removed. Codes are GError codes; every call is bounded.
#pragma once

#include <platform/secret_store.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace sarn::platform::linux_impl {

inline constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

class SecretServiceStore final : public SecretStore {
 public:
  struct Options {
    std::string schemaName;                        // the brand's keychain group
    std::chrono::milliseconds timeout{5000};       // bound of each bus call
  };
  explicit SecretServiceStore(Options options);
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  // True when a session bus is configured and org.freedesktop.secrets is owned or activatable.
  bool reachable() override;
  SecretLookup lookup(std::string_view account) override;
  std::int32_t store(std::string_view account, std::string_view bytes) override;
  std::int32_t clear(std::string_view account) override;

  const std::string& schemaName() const { return options_.schemaName; }

 private:
  struct Schema;
  Options options_;
  std::unique_ptr<Schema> schema_;
};

}  // namespace sarn::platform::linux_impl
