// The notification centre of the root daemons: requests go into the spool of the shared directory,
// and the relay in the user's session posts them. The relay's presence is the permission: none
// running (its lock free) is notDetermined, a relay without a notification server is denied, a
// relay with one is authorized. Both calls complete on the caller's thread before they return.
#pragma once

#include <platform/linux/notification_spool.hpp>
#include <platform/user_notification_center.hpp>

#include <filesystem>
#include <functional>
#include <optional>

namespace sarn::platform::linux_impl {

class SpoolNotificationCenter final : public UserNotificationCenter {
 public:
  struct Options {
    // The shared directory, resolved at each call; none while there is no usable one.
    std::function<std::optional<std::filesystem::path>()> sharedDirectory;
    // Seconds since 1970 for the entries' "at"; the system clock when empty.
    std::function<double()> now;
  };

  explicit SpoolNotificationCenter(Options options);

  void settings(SettingsHandler completion) override;
  void add(const std::string& identifier, const NotificationContent& content, AddHandler completion) override;

  AuthorizationStatus status() const;

 private:
  FileResult<SharedFiles> spool() const;

  Options options_;
};

}  // namespace sarn::platform::linux_impl
