// HandOffController: "Manage on the web". A press asks the account service for a sign-in link for
// this install's client id and opens it in the browser, so the user is signed in on the web site
// without typing; when no usable link comes back, the site's sign-in page opens instead. One
// request at a time: a press while one is in flight does nothing.
#pragma once

#include <sarnvpn/web/cashier_api.hpp>
#include <sarnvpn/shell/desktop_services.hpp>
#include <sarnvpn/shell/main_hop.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/signal.hpp>
#include <sarnvpn/web/web_link_router.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace sarn::app {

class HandOffController {
 public:
  static constexpr std::string_view kPath = "/api/v1/auth/handoff";

  struct Dependencies {
    std::shared_ptr<const WebLinkRouter> router;
    std::function<std::string()> clientID;  // may block (keychain): called on the worker
    std::shared_ptr<const CashierApi> cashier;
    BlockingQueue worker;
    MainQueue* main = nullptr;  // must outlive the controller
    UrlOpener* opener = nullptr;
  };

  explicit HandOffController(Dependencies deps);
  // A reply that arrives afterwards is dropped.
  ~HandOffController() = default;
  HandOffController(const HandOffController&) = delete;
  HandOffController& operator=(const HandOffController&) = delete;

  // Whether the row is shown at all: there is a site host.
  bool available() const { return deps_.router && !deps_.router->allowedHosts().empty(); }
  bool busy() const { return busy_; }

  // Main thread. Nothing without a site host or while busy; else busy, and the request runs on the
  // worker; its outcome comes back through finishHandOff on the main queue.
  void handOff();
  // Main thread: clears busy and opens the reply's "url" when the status is 2xx and the router
  // allows it, else logs why and opens "https://<site host>/login".
  void finishHandOff(long status, const nlohmann::json& reply, const std::string& siteHost);

  Signal& changed() { return changed_; }

 private:
  Dependencies deps_;
  MainHop hop_;
  bool busy_ = false;
  Signal changed_;
};

}  // namespace sarn::app
