// The user-notification centre as alert posters see it: whether notifications may be posted now,
// and posting one. On Linux a root daemon reaches the user's desktop only through the relay in the
// user's session, so the answers come from that relay's presence.
#pragma once

#include <platform/notification_content.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace sarn::platform {

class UserNotificationCenter {
 public:
  enum class AuthorizationStatus { notDetermined, denied, authorized, provisional };
  static std::string_view rawValue(AuthorizationStatus status);

  using SettingsHandler = std::function<void(AuthorizationStatus)>;
  // The error text is empty when the request was handed on.
  using AddHandler = std::function<void(const std::string& error)>;

  virtual ~UserNotificationCenter() = default;

  // Calls `completion` once, on the centre's completion thread (which may be the caller's).
  virtual void settings(SettingsHandler completion) = 0;
  // Posts at once; a later request with the same identifier replaces the earlier one.
  virtual void add(const std::string& identifier, const NotificationContent& content, AddHandler completion = {}) = 0;
};

inline std::string_view UserNotificationCenter::rawValue(AuthorizationStatus status) {
  switch (status) {
    case AuthorizationStatus::denied: return "denied";
    case AuthorizationStatus::authorized: return "authorized";
    case AuthorizationStatus::provisional: return "provisional";
    case AuthorizationStatus::notDetermined: break;
  }
  return "notDetermined";
}

}  // namespace sarn::platform
