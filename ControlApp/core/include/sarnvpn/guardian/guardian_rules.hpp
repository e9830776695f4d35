// The user's own allow and deny rules, the Guardian switch, and the texts that name a refusal.
// The rules and the switch live in the shared settings store, where the tunnel daemon reads them
// when it next starts and the content filter rereads them on the protect notification. Every
// function is synchronous; a null store is an unavailable one (reads empty, writes skipped).
#pragma once

#include <SarnVPNKit/shared_defaults.hpp>
#include <sarnvpn/guardian/traffic_filters.hpp>
#include <platform/date.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {
class Localizer;
}
namespace sarn::platform {
class NotifyCenter;
}

namespace sarn::app {

struct UserRules {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  friend bool operator==(const UserRules&, const UserRules&) = default;
};

// The longest host name DNS carries; a longer rule host is refused.
inline constexpr std::size_t kMaxRuleHostBytes = 253;


// The host's normal form (ss::text::normalize_host), empty where it has none:
// "  *.*.Example.COM. " is "example.com"; a lone "*" stays.
std::string normalizeRuleHost(std::string_view host);
// A normalised host that may be stored and sent: not empty, at most 253 bytes, valid UTF-8 and
// without a control character (a line break inside would split the filter's and the core's lines).
bool isStorableRuleHost(std::string_view normalized);

// The rules document as stored: a JSON object whose "allow" and "deny" are arrays of texts; a list
// holding anything else reads as empty, a text that is not such an object as two empty lists.
UserRules parseUserRules(std::string_view json);
// The store's SharedKeys::guardianUserRules; a value that is not a text reads as no rules.
UserRules userRules(kit::SharedDefaults* store);

// Moves the normalised host to the allow list ("allow"), the deny list ("deny") or out of both
// (any other verdict), stamps "guardianRulesUpdated" with `now` and posts the protect
// notification. Reading both lists and writing them back is one change under the store's lock, so
// a writer in another process loses nothing. A host that is not storable once normalised changes
// nothing and posts nothing (false). Without a store, or with `notify` null, that part is skipped.
bool setUserRule(kit::SharedDefaults* store, platform::NotifyCenter* notify, std::string_view host,
                 std::string_view verdict, platform::Date now = platform::Date::now());

// The stored switch when it is a Boolean; none otherwise (callers read none as on).
std::optional<bool> guardianEnabled(kit::SharedDefaults* store);

// A protection list's name when a profile has this exact id, else the category's localised title
// (the key compared lower-cased), else the key with "_" as blanks and its first letter upper-cased.
std::string threatCategoryTitle(std::string_view key, const kit::Localizer& texts);
// The text of a refusal: the title of the configured category with the smallest bit that is set
// (equal bits: the smaller key), else the title of the reason key.
std::string guardianReasonText(std::uint64_t bits, std::string_view reason,
                               const std::map<std::string, int>& categories, const kit::Localizer& texts);

}  // namespace sarn::app
