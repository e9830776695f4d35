// The scoring switches and numbers that the remote configuration carries in its "sarnshield"
// section. Read leniently: anything missing or unreadable falls back to its default, member by member.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sarn::kit {

struct GuardianScoreSettings {
  bool enabled = true;
  std::int64_t intervalSecs = 600;  // 60 to 86400
  std::int64_t batch = 100;         // 1 to 100
  bool askServer = false;

  static constexpr GuardianScoreSettings defaults() { return {}; }

  // The settings of a remote configuration document's JSON text (none: the defaults). A flag is a
  // JSON boolean or the number 0 or 1; a number is any JSON number or boolean (false 0, true 1), cut
  // toward zero and clamped to its range.
  static GuardianScoreSettings from(std::optional<std::string_view> configJSON);
  // The settings of the configuration in the settings store now (key "config"); read afresh at
  // every call.
  static GuardianScoreSettings current();

  friend bool operator==(const GuardianScoreSettings&, const GuardianScoreSettings&) = default;
};

}  // namespace sarn::kit
