// Bytes carried in a UTF-8 text without loss (a program's path in a JSON file): well-formed UTF-8
// stays as it is, every other byte and the escape character itself become "%XX".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sarn::utf8 {

std::string escape_bytes(std::string_view bytes);
// The bytes back; none for a text that escape_bytes never gives (a bad or needless escape).
std::optional<std::string> unescape_bytes(std::string_view text);

}  // namespace sarn::utf8
