// Where the app hosts the notification relay, which turns the root daemons' alerts (the spool in
// the shared directory) into desktop notifications while the app runs; `sarn-notify-relay` hosts
// the same relay alone. Without a session bus the host stays idle and says so.
#pragma once

#include <SarnVPNKit/brand_runtime.hpp>
#include <platform/qt/desktop_notifier.hpp>
#include <platform/qt/notification_relay.hpp>

#include <chrono>
#include <memory>

namespace sarn::app {

class NotificationRelayHost {
 public:
  // The app's desktop entry (sarnvpn.desktop) and icon, which the server shows with each alert.
  static constexpr const char* kDesktopEntry = "sarnvpn";

  struct Options {
    std::chrono::milliseconds retryInterval{std::chrono::seconds(2)};
  };

  explicit NotificationRelayHost(std::shared_ptr<kit::BrandRuntime> brand) : NotificationRelayHost(std::move(brand), Options()) {}
  NotificationRelayHost(std::shared_ptr<kit::BrandRuntime> brand, Options options);
  ~NotificationRelayHost();

  // Starts the client and the relay on the session bus; false (logged) when there is none.
  bool start();

  // The process's notification client; null until started.
  platform::qt::DesktopNotifier* notifier() { return notifier_.get(); }
  platform::qt::NotificationRelay* relay() { return relay_.get(); }

 private:
  std::shared_ptr<kit::BrandRuntime> brand_;
  Options options_;
  std::unique_ptr<platform::qt::DesktopNotifier> notifier_;
  std::unique_ptr<platform::qt::NotificationRelay> relay_;
};

}  // namespace sarn::app
