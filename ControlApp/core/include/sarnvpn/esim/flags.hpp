// Country flags as the two regional-indicator symbols of their code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app::esim {

// The flag of a two-letter country code in either case ("de" and "DE" give the German flag); none
// for anything but exactly two letters A to Z after upper-casing.
std::optional<std::string> flagEmoji(std::string_view countryCode);
// Every scalar of a UTF-8 text shifted by 0x1F1A5 ("A" -> U+1F1E6); results past U+10FFFF are dropped.
std::vector<char32_t> regionalIndicatorScalars(std::string_view text);

}  // namespace sarn::app::esim
