// Shared pieces of connection control's tests: an in-memory keychain, a settings store in a
// temporary directory, and the log lines written meanwhile.
#pragma once

#include <sarnvpn/settings/secret_keychain.hpp>

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/memory_secret_store.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/log_capture.hpp>

#include <memory>
#include <string>
#include <vector>

namespace sarn::app::test {

// The app's keychain over a store held in memory (no Secret Service), with its switches.
struct MemoryKeychain {
  std::shared_ptr<platform::testing::MemorySecretStore> items = std::make_shared<platform::testing::MemorySecretStore>();
  std::shared_ptr<Keychain> keychain = std::make_shared<SecretStoreKeychain>(nullptr, items);
};

// A settings store over a fresh temporary directory; `provider` hands it out, or none once
// `available` is false.
struct TempStore {
  platform::testing::TempDir dir{"sarn-connctl"};
  std::shared_ptr<kit::SharedDefaults> store = kit::SharedDefaults::create(dir.path(), "group.test.connctl");
  bool available = true;
  std::function<std::shared_ptr<kit::SharedDefaults>()> provider() {
    return [this]() -> std::shared_ptr<kit::SharedDefaults> { return available ? store : nullptr; };
  }
};

// Every line logged while it lives, at any level.
class AppLog : public sarn::testing::LogCapture {
 public:
  AppLog() : LogCapture(sarn::log::Level::trace) {}
  // The messages that begin with the prefix (the component prefixes "[cid]", "[Config]", "[wgtcp]").
  std::vector<std::string> starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.message.starts_with(prefix)) out.push_back(l.message);
    return out;
  }
  std::string all() { return dump(); }
};

}  // namespace sarn::app::test
