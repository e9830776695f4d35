// What command-line tools show of settings that hold key material: the WireGuard profile texts
// with their "private_key" replaced by "<redacted>".
#pragma once

#include <string>
#include <string_view>

namespace sarn::kit {

inline constexpr std::string_view kRedacted = "<redacted>";

// Whether the settings key's value is a profile text that may hold a private key.
bool holdsPrivateKey(std::string_view settingsKey);
// The JSON text with the value of every "private_key" member (at any depth) replaced by
// "<redacted>"; "<redacted>" alone when the text is not a JSON object or array, or nests deeper
// than any profile does.
std::string redactPrivateKeys(std::string_view json);

}  // namespace sarn::kit
