/*
 * Builds a notification client on the session bus and a relay that posts through it, and takes
 * both down in reverse order.
 */
#include "shell/notification_relay_host.hpp"

#include <runtime/log.hpp>

#include <QDBusConnection>
#include <QDBusError>

namespace sarn::app {

NotificationRelayHost::NotificationRelayHost(std::shared_ptr<kit::BrandRuntime> brand, Options options)
    : brand_(std::move(brand)), options_(options) {}

NotificationRelayHost::~NotificationRelayHost() {
  relay_.reset();  // it posts through the client
  notifier_.reset();
}

bool NotificationRelayHost::start() {
  // The relay is made last, so its presence means an earlier start succeeded and a repeated call
  // changes nothing.
  if (relay_) return true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    SARN_LOG_WARN("sarnvpn::notifications", "no session bus, so no desktop notifications: {}",
                  bus.lastError().message().toStdString());
    return false;
  }
  platform::qt::DesktopNotifier::Options client;
  client.appName = QString::fromStdString(brand_->displayName());
  client.appIcon = QString::fromLatin1(kDesktopEntry);
  client.desktopEntry = QString::fromLatin1(kDesktopEntry);
  notifier_ = std::make_unique<platform::qt::DesktopNotifier>(bus, client);

  platform::qt::NotificationRelay::Options relay;
  // The closure holds its own share of the brand and asks for the directory at each call, so it
  // does not depend on this host's members.
  relay.sharedDirectory = [brand = brand_] { return brand->sharedDirectory(); };
  relay.retryInterval = options_.retryInterval;
  relay_ = std::make_unique<platform::qt::NotificationRelay>(*notifier_, relay);
  relay_->start();
  return true;
}

}  // namespace sarn::app
