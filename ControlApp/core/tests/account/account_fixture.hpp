// Shared pieces of the account tests: the local account service over real HTTP, the account
// service client pointed at it, the private-file keychain in a temporary folder (or one held in
// memory, with its switches), the app's defaults and the shared settings store in temporary
// folders, a manual main queue, a worker the test runs by hand, and the log.
#pragma once

#include <sarnvpn/account/live_account_store.hpp>
#include <sarnvpn/settings/app_defaults.hpp>
#include <sarnvpn/settings/secret_keychain.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <account_service/account_service.hpp>
#include <platform/http_session.hpp>
#include <platform/linux/secret_file_store.hpp>
#include <platform/testing/memory_secret_store.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/log_capture.hpp>

#include <memory>
#include <string>

namespace sarn::app::test {

inline constexpr const char* kBrand = "sarnvpn";
inline constexpr const char* kCode = "424242";

inline bool isLowerHex32(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct AccountWorld {
  platform::testing::TempDir dir{"sarn-account"};
  account_service::AccountService service{[] {
    account_service::Options o;
    o.code = kCode;
    return o;
  }()};
  std::shared_ptr<const platform::HttpClient> http = std::make_shared<platform::HttpSession>(platform::HttpSession::direct());
  std::shared_ptr<const CashierApi> cashier = makeCashier(service.base());
  // The private-file keychain, as on a desktop without a Secret Service.
  std::shared_ptr<platform::SecretStore> file = std::make_shared<platform::linux_impl::SecretFileStore>(
      platform::linux_impl::SecretFileStore::Options{.directory = dir.path() / "data" / "keychain"});
  std::shared_ptr<Keychain> keychain = std::make_shared<SecretStoreKeychain>(nullptr, file);
  std::shared_ptr<kit::SharedDefaults> defaults = AppDefaults::open(dir.path() / "config" / "com.sarnvpn.app");
  std::shared_ptr<kit::SharedDefaults> settings = kit::SharedDefaults::create(dir.path(), "group.test.account");
  bool settingsAvailable = true;
  std::shared_ptr<ClientID> clientID = std::make_shared<ClientID>(keychain);
  testing::ManualMainQueue main;
  // The worker's jobs wait on a queue of their own until the test runs them.
  testing::ManualMainQueue worker;
  std::shared_ptr<const kit::Localizer> texts =
      std::make_shared<kit::Localizer>(dir.path() / "no-strings", std::vector<std::string>{"en"});

  std::shared_ptr<const CashierApi> makeCashier(std::string base) const {
    return std::make_shared<CashierApi>(CashierApi::Settings{.base = std::move(base), .appKey = kBrand}, http);
  }

  LiveAccountStore::Dependencies deps() {
    return {.defaults = defaults,
            .keychain = keychain,
            .clientID = clientID,
            .cashier = cashier,
            .settings = [this]() -> std::shared_ptr<kit::SharedDefaults> { return settingsAvailable ? settings : nullptr; },
            .worker = workerQueue(),
            .main = &main,
            .brandID = kBrand,
            .texts = texts,
            .displayName = "SarnVPN"};
  }
  BlockingQueue workerQueue() {
    return [this](std::function<void()> job) { worker.post(std::move(job)); };
  }
  std::unique_ptr<LiveAccountStore> makeStore() { return std::make_unique<LiveAccountStore>(deps()); }

  // Runs the worker and the main queue until both are idle.
  void settle() {
    while (worker.drain() + main.drain() > 0) {
    }
  }

  std::optional<std::string> storedEmail() { return defaults->stringForKey(LiveAccountStore::emailKey(kBrand)); }
  std::optional<std::string> storedCode() { return keychain->string(LiveAccountStore::codeAccount(kBrand)); }
  nlohmann::json lastBody(std::string_view path) {
    const auto all = service.http().requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->path == path) return nlohmann::json::parse(it->body, nullptr, false);
    return nullptr;
  }
};

// The lines logged while it lives.
class AccountLog : public sarn::testing::LogCapture {
 public:
  AccountLog() : LogCapture(sarn::log::Level::trace) {}
  // The account's and the client id's lines.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.message.starts_with("[account]") || l.message.starts_with("[cid]")) out.push_back(l.message);
    return out;
  }
};

}  // namespace sarn::app::test
