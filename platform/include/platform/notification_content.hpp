// The content of a user notification before it is posted (freedesktop notifications on Linux):
// the category selects the actions, the user info travels back with an action.
#pragma once

#include <map>
#include <string>

namespace sarn::platform {

struct NotificationContent {
  std::string title;
  std::string body;
  std::string categoryIdentifier;
  std::string threadIdentifier;
  std::map<std::string, std::string, std::less<>> userInfo;

  friend bool operator==(const NotificationContent&, const NotificationContent&) = default;
};

}  // namespace sarn::platform
