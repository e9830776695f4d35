// The application id in a Flatpak sandbox's description (".flatpak-info", key-file syntax).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sarn::flows {

// The "name" of the "[Application]" group when it is a well-formed application id (three or more
// dot-separated elements of letters, digits, "_" and "-", none starting with a digit, at most 255
// characters); none otherwise, also for a runtime's description.
std::optional<std::string> flatpakAppId(std::string_view keyFile);

}  // namespace sarn::flows
