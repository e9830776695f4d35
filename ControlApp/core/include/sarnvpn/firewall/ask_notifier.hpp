// The firewall's open questions as desktop notifications: one per app, with four answers, withdrawn
// once the app has no open question and kept back while the main window shows the Apps page.
// AskNotificationPlan decides what to post and withdraw; LiveAskNotifier does it on the main queue.
#pragma once

#include <sarnvpn/firewall/ask_groups.hpp>
#include <sarnvpn/shell/app_notifications.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/navigation.hpp>

#include <FirewallModel/records.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

struct AskNotificationPlan {
  // One notification to post: an app's open questions, oldest first.
  using Item = AskGroup;
  // App id → the question ids its notification carries, oldest first. Ordered by app id.
  using Shown = std::map<std::string, std::vector<std::string>, std::less<>>;
  struct Result {
    std::vector<Item> post;
    std::vector<std::string> withdraw;  // request ids, apps in ascending order
    Shown shown;
  };

  static constexpr std::string_view kCategory = "firewall-ask";
  static constexpr std::string_view kRequestPrefix = "firewall-ask-";

  static Result plan(const std::vector<firewall::FWAsk>& asks, const Shown& shown, bool suppressed);
  static std::string requestId(std::string_view app) { return std::string(kRequestPrefix) + std::string(app); }
  // "<name> wants to reach <host of the oldest question>".
  static std::string title(std::string_view appName, const Item& item, const kit::Localizer& texts);
  static std::string body(const Item& item, const kit::Localizer& texts);
  static std::vector<std::string> ids(const Item& item);
  // The ids as the "ids" user-info value (a JSON array of strings), and back: anything but a list
  // of strings gives none.
  static std::string idsText(const std::vector<std::string>& ids);
  static std::vector<std::string> parseIds(std::string_view text);
};

class LiveAskNotifier final : public MacAskNotifier {
 public:
  enum class Action { allowOnce, blockOnce, allowApp, blockApp };
  struct ActionInfo {
    Action action;
    std::string_view key;
    std::string_view title;
    firewall::FWVerdict verdict;
    firewall::FWAnswer::Scope scope;
  };
  static const std::vector<ActionInfo>& actions();
  static constexpr std::string_view kDefaultAction = "default";

  struct Services {
    MainQueue* queue = nullptr;
    AppNotifications* notifications = nullptr;
    WindowPresence* presence = nullptr;
    Navigation* navigation = nullptr;
    // The firewall controller, made after the notifier; none: nothing to answer.
    std::function<MacFirewall*()> firewall;
    std::shared_ptr<const kit::Localizer> texts;  // none: the English texts
  };

  explicit LiveAskNotifier(Services services);
  ~LiveAskNotifier() override;

  void start() override;
  Authorization authorization() const override { return authorization_; }
  void requestAuthorization() override;
  void refreshAuthorization() override;
  void setAsks(std::vector<firewall::FWAsk> asks) override { asks_ = std::move(asks); }
  void reconcile() override;
  bool isMainWindowVisible() const override;

  std::string actionTitle(Action action) const;
  void handleResponse(const AppNotifications::Response& response);

  const AskNotificationPlan::Shown& shown() const { return shown_; }
  const std::vector<firewall::FWAsk>& asks() const { return asks_; }

 private:
  void post(const AskNotificationPlan::Item& item);
  const kit::Localizer& texts() const { return s_.texts ? *s_.texts : kit::Localizer::shared(); }

  Services s_;
  Authorization authorization_ = Authorization::notDetermined;
  AskNotificationPlan::Shown shown_;
  std::vector<firewall::FWAsk> asks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<Signal::Subscription> subscriptions_;
};

}  // namespace sarn::app
