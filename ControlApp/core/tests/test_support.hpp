// Shared pieces of connection control's tests: an in-memory keychain, a settings store in a
// temporary directory, and the log lines written meanwhile.
#pragma once

#include <sarnvpn/secret_keychain.hpp>

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/memory_secret_store.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/log.hpp>

#include <memory>
#include <mutex>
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

// Log lines (messages only) written at any level while it lives.
class LogLines {
 public:
  LogLines() {
    log::set_max_level(log::Level::trace);
    log::set_sink([this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(message);
    });
  }
  ~LogLines() {
    log::set_sink({});
    log::set_max_level(log::Level::off);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that begin with the prefix (the component prefixes "[cid]", "[Config]", "[wgtcp]").
  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  std::string all() const {
    std::string out;
    for (auto& l : lines()) out += l + "\n";
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace sarn::app::test
