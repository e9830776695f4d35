// A console user fixed by the test.
#pragma once

#include <platform/console_user.hpp>

namespace sarn::platform::testing {

// Gives back the stored value, none by default, until set() replaces it. There is no lock, so
// set() must not run alongside current().
class FixedConsoleUser final : public ConsoleUser {
 public:
  explicit FixedConsoleUser(std::optional<ConsoleUserInfo> user = std::nullopt) : user_(std::move(user)) {}
  std::optional<ConsoleUserInfo> current() const override { return user_; }
  void set(std::optional<ConsoleUserInfo> user) { user_ = std::move(user); }

 private:
  std::optional<ConsoleUserInfo> user_;
};

}  // namespace sarn::platform::testing
