// The console user on Linux: the user of logind's active session on seat0, else the user the
// bundle property list names under "SarnConsoleUser" (an account name or a uid), else none.
#pragma once

#include <platform/bundle_info.hpp>
#include <platform/console_user.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace sarn::platform::linux_impl {

class LinuxConsoleUser final : public ConsoleUser {
 public:
  static constexpr std::string_view kSettingKey = "SarnConsoleUser";
  // The uid of the active session on seat0, none without one (or without logind).
  using SeatLookup = std::function<std::optional<uid_t>()>;
  static std::optional<uid_t> activeSeatUser();

  explicit LinuxConsoleUser(std::shared_ptr<const BundleInfo> bundle, SeatLookup seat = activeSeatUser)
      : bundle_(std::move(bundle)), seat_(std::move(seat)) {}

  std::optional<ConsoleUserInfo> current() const override;

  // The account of a name or a decimal uid; none for a name no account has.
  static std::optional<ConsoleUserInfo> lookup(std::string_view user);

 private:
  std::shared_ptr<const BundleInfo> bundle_;
  SeatLookup seat_;
};

}  // namespace sarn::platform::linux_impl
