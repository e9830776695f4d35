// Small text helpers of the tunnel core: characters, Unicode white space and case, and the wording of
// JSON reader faults. UTF-8 itself is sarn::utf8 (runtime/utf8.hpp).
#pragma once

#include <optional>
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

// The one form of a host name that rules, block lists, the flow table and the exit's allow flag key
// on, so no odd spelling of a host escapes a rule written for it: Unicode white space around it
// trimmed; every leading "*." and leading dot, the brackets of an IPv6 literal and trailing dots
// removed; lower-cased (bytes that are not UTF-8 stay, ASCII letters among them lower-cased). None
// when nothing is left or it is longer than a DNS name can be (253 bytes). Inner white space and
// control characters stay: DNS labels may carry them, so a block must still see the name's parents;
// whoever stores a rule refuses them.
inline constexpr std::size_t MAX_NORMAL_HOST_BYTES = 253;
std::optional<std::string> normalize_host(std::string_view host);

// The JSON reader's fault text without its exception tag: a description with line and column.
std::string parse_error_description(std::string_view what);

}  // namespace ss::text
