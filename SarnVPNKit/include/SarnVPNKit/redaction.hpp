// What command-line tools show of settings that hold key material: the WireGuard profile texts
// with their "private_key" replaced by "<redacted>". And the WireGuard-over-TCP profile as the
// shared settings may hold it: without its secrets, which only the tunnel daemon keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sarn::kit {

class SharedDefaults;

inline constexpr std::string_view kRedacted = "<redacted>";

// Whether the settings key's value is a profile text that may hold a private key.
bool holdsPrivateKey(std::string_view settingsKey);
// The JSON text with the value of every "private_key" member (at any depth) replaced by
// "<redacted>"; "<redacted>" alone when the text is not a JSON object or array, or nests deeper
// than any profile does.
std::string redactPrivateKeys(std::string_view json);

// The profile's JSON object text without "private_key" and "preshared_key" (its endpoints stay,
// for the readers of the shared settings); none when the text is not a JSON object or still names
// a secret somewhere inside.
std::optional<std::string> publicWgtcpProfile(std::string_view profileJson);
// Takes out of the shared settings' "wgtcpConfig" a secret that an earlier version left there: the
// value becomes its public form, or is removed when it has none. Gives whether it changed.
bool removeWgtcpSecrets(SharedDefaults& store);

}  // namespace sarn::kit
