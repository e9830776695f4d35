// LiveAccountStore: the app's one account store. The e-mail address lives in the app's own
// defaults and alone decides whether someone is signed in; the account code lives in the keychain
// and is never logged. Keychain calls may wait on the desktop's secret store, so they run on the
// worker, one after another in the order they were asked for; the account is published on the main
// thread at once and its code once read. Deleting the account on the service signs out and gives
// the install a new client id, which also goes to the shared settings store's "cid".
#pragma once

#include <sarnvpn/connection/client_id.hpp>
#include <sarnvpn/settings/keychain.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/main_hop.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/web/cashier_api.hpp>

#include <SarnVPNKit/localizer.hpp>
#include <SarnVPNKit/shared_defaults.hpp>

#include <memory>
#include <optional>
#include <string>

namespace sarn::app {

class LiveAccountStore final : public AccountStore {
 public:
  struct Dependencies {
    std::shared_ptr<kit::SharedDefaults> defaults;  // the app's own; none: the address lasts this run
    std::shared_ptr<Keychain> keychain;             // none: no code is kept
    std::shared_ptr<ClientID> clientID;
    std::shared_ptr<const CashierApi> cashier;
    StoreProvider settings;                         // the shared settings store, for "cid"
    BlockingQueue worker;
    MainQueue* main = nullptr;                      // must outlive the store
    std::string brandID;
    std::shared_ptr<const kit::Localizer> texts;
    std::string displayName;
  };
  // "account." + brand id + ".email" in the defaults; "com.sarnvpn.account." + brand id + ".code"
  // in the keychain.
  static std::string emailKey(std::string_view brandID);
  static std::string codeAccount(std::string_view brandID);

  // Publishes a stored address at once; its code follows from the keychain.
  explicit LiveAccountStore(Dependencies deps);
  ~LiveAccountStore() override;

  const std::optional<Account>& account() const override { return account_; }
  void save(const Account& account) override;
  void apply(const nlohmann::json& verifyReply, const std::string& sentEmail) override;
  void signOut() override;
  void deleteAccount(DeleteCompletion completion) override;
  void refreshStatus() override;
  // The end of a deletion: 2xx or 404 sign out and replace the client id, anything else gives the
  // user's message. Main thread.
  void finishDelete(long status, const nlohmann::json& reply, DeleteCompletion completion);

 private:
  struct Serial;
  void publish(std::optional<Account> account);
  // Runs `job` on the worker after every keychain job asked for before it.
  void serial(std::function<void()> job);

  Dependencies deps_;
  std::string emailKey_;
  std::string codeAccount_;
  std::optional<Account> account_;
  std::shared_ptr<Serial> serial_;
  MainHop hop_;
};

}  // namespace sarn::app
