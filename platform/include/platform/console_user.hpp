// Who is logged in at the console: the user whose desktop session is in front. Root daemons ask
// it which user the desktop belongs to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace sarn::platform {

struct ConsoleUserInfo {
  uid_t uid = 0;
  std::string name;  // the account name, or the uid as text when it has none
  friend bool operator==(const ConsoleUserInfo&, const ConsoleUserInfo&) = default;
};

class ConsoleUser {
 public:
  virtual ~ConsoleUser() = default;
  // None when nobody is logged in at the console and the installation names nobody.
  virtual std::optional<ConsoleUserInfo> current() const = 0;
};

}  // namespace sarn::platform
