// Country flags as the two regional-indicator symbols of their code.
#pragma once

#include <SarnVPNKit/locale_formats.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app::esim {

// The flag of a two-letter country code in either case ("de" and "DE" give the German flag); none
// for anything but exactly two letters A to Z after upper-casing.
std::optional<std::string> flagEmoji(std::string_view countryCode);
using kit::regionalIndicatorScalars;

}  // namespace sarn::app::esim
