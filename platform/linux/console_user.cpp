/*
 * Finds the account that the console belongs to. current asks its seat callback first and falls
 * back to a configured setting, which lookup reads as a uid or as an account name; both ways
 * search the password database through fromPasswd.
 */
#include <platform/linux/console_user.hpp>

#include <runtime/log.hpp>

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace sarn::platform::linux_impl {
namespace {

constexpr const char* kLog = "platform::console_user";

std::optional<ConsoleUserInfo> fromPasswd(bool byName, std::string_view user, uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 for no fixed limit, hence the fallback size. A buffer that is too small
  // fails the call and reads as no such account.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry {};
  passwd* found = nullptr;
  const std::string name(user);
  const int rc = byName ? ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)
                        : ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found) return std::nullopt;
  return ConsoleUserInfo{found->pw_uid, found->pw_name};
}

}  // namespace

std::optional<uid_t> LinuxConsoleUser::activeSeatUser() {
  uid_t uid = 0;
  // Reads logind's record of seat0; fails where no logind runs (containers, servers).
  if (::sd_seat_get_active("seat0", nullptr, &uid) < 0) return std::nullopt;
  return uid;
}

std::optional<ConsoleUserInfo> LinuxConsoleUser::lookup(std::string_view user) {
  if (user.empty()) return std::nullopt;
  unsigned long long number = 0;
  const auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), number);
  // Digits are taken as a uid before a name is tried. 4294967295 is left out because it is
  // (uid_t)-1, the system's mark for no user; it goes on to the name lookup, as do "12a" and "-5".
  if (ec == std::errc() && end == user.data() + user.size() && number < static_cast<uid_t>(-1)) {
    const auto uid = static_cast<uid_t>(number);
    if (auto info = fromPasswd(false, {}, uid)) return info;
    // A uid without an account is still an answer, with the given digits as its name.
    return ConsoleUserInfo{uid, std::string(user)};
  }
  return fromPasswd(true, user, 0);
}

std::optional<ConsoleUserInfo> LinuxConsoleUser::current() const {
  if (auto uid = seat_ ? seat_() : std::nullopt) {
    if (auto info = fromPasswd(false, {}, *uid)) return info;
    return ConsoleUserInfo{*uid, std::to_string(*uid)};
  }
  const auto configured = bundle_ ? bundle_->text(kSettingKey) : std::nullopt;
  if (!configured || configured->empty()) return std::nullopt;
  auto info = lookup(*configured);
  if (!info) SARN_LOG_WARN(kLog, "{} names \"{}\", which is no account here", kSettingKey, *configured);
  return info;
}

}  // namespace sarn::platform::linux_impl
