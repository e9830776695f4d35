// Small text helpers of the tunnel core: characters, Unicode white space and case, and the wording of
// JSON reader faults. UTF-8 itself is sarn::utf8 (runtime/utf8.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ss::text {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower_copy(std::string_view s);
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_upper_copy(std::string_view s);

// The text split into its characters (each a UTF-8 sequence; a stray byte stands alone).
std::vector<std::string> code_points(std::string_view s);

// Simple (one-to-one) Unicode lower-casing.
std::string unicode_lower(std::string_view s);

// The JSON reader's fault text without its exception tag: a description with line and column.
std::string parse_error_description(std::string_view what);

}  // namespace ss::text
