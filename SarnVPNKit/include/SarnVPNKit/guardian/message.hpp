// The texts of the app's Guardian messages to the tunnel daemon and the settings keys of the user's
// Guardian choices, defined once for sender and receiver, with two helpers for merging user rules.
#pragma once

#include <SarnVPNKit/shared_keys.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::kit {

struct GuardianMessage {
  static constexpr std::string_view get = "guardian-get";
  static constexpr std::string_view notes = "guardian-notes";
  static constexpr std::string_view flows = "guardian-flows";
  static constexpr std::string_view flowsClear = "guardian-flows-clear";
  static constexpr std::string_view scoreNow = "guardian-score-now";
  static constexpr std::string_view profilesSync = "guardian-profiles-sync";

  // Verdicts of rule(): "clear" takes the host out of both lists.
  static constexpr std::string_view allow = "allow";
  static constexpr std::string_view deny = "deny";
  static constexpr std::string_view clear = "clear";

  static constexpr std::string_view rulesKey = kit::SharedKeys::guardianUserRules.name;
  static constexpr std::string_view rulesUpdatedKey = "guardianRulesUpdated";
  static constexpr std::string_view enabledKey = kit::SharedKeys::guardianEnabled.name;
  static constexpr std::string_view categoriesOffKey = "guardianCategoriesOff";

  // "guardian-rule:<verdict>:<host>", nothing trimmed or escaped (an IPv6 host keeps its colons).
  static std::string rule(std::string_view verdict, std::string_view host);
  static std::string rules(std::string_view json);
  static std::string enabled(bool on);
  // The mask's low 16 bits as an unsigned decimal: -1 is sent as 65535, 2^16 + 5 as 5.
  static std::string categoriesOff(std::int64_t mask);

  // A rules document's "updated" time stamp in seconds since 1970: none unless a positive number;
  // above 10^12 it is taken as milliseconds.
  static std::optional<double> updatedSeconds(const nlohmann::json* value);
  // Both documents hold the same allow hosts and the same deny hosts, as sets; a list that is
  // missing or not all texts counts as empty.
  static bool sameLists(const nlohmann::json& a, const nlohmann::json& b);
};

}  // namespace sarn::kit
