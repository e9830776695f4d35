// Small text helpers of the tunnel core: UTF-8 checks, Unicode white space and case, and the
// wording of JSON reader faults.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ss::text {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower_copy(std::string_view s);
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_upper_copy(std::string_view s);

bool valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view s);
// Appends the UTF-8 form of one code point (surrogates too, for modified UTF-8).
void append_utf8(char32_t cp, std::string& out);
// The text split into its characters (each a UTF-8 sequence; a stray byte stands alone).
std::vector<std::string> code_points(std::string_view s);

bool is_unicode_space(char32_t c);
bool has_unicode_space(std::string_view s);
// White space as Unicode defines it removed at both ends.
std::string_view trim_unicode(std::string_view s);
// Simple (one-to-one) Unicode lower-casing.
std::string unicode_lower(std::string_view s);

// The JSON reader's fault text without its exception tag: a description with line and column.
std::string parse_error_description(std::string_view what);

}  // namespace ss::text
