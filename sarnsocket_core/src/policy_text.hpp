// Text and address helpers of the traffic policy: lower-casing, character counts, splitting at white
// space, IP address parsing (UTF-8 itself is sarn::utf8). Private to the policy sources.
#pragma once

#include "sarnsocket/blocklist.hpp"

#include <runtime/utf8.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ss::policy_text {

bool is_ascii(std::string_view s);
// Unicode lower-casing (full mappings); bytes that are not UTF-8 pass unchanged.
std::string to_lower(std::string_view s);
// The first n characters (code points; a stray byte counts as one).
std::string_view first_chars(std::string_view s, std::size_t n);

// Splits at Unicode white space (and the extra ASCII separators given), dropping empty pieces.
template <typename F>
void split_white_space(std::string_view s, std::string_view extra, F&& f);

// Addresses as the lists store them.
struct Address {
  bool v6 = false;
  std::uint32_t v4 = 0;
  blocklist::U128 v6_value{};
};
// Standard dotted IPv4 or textual IPv6 (no brackets, no zone), or none.
std::optional<Address> parse_address(std::string_view s);
// The IPv4 address inside ::ffff:a.b.c.d.
std::optional<std::uint32_t> v4_mapped(const blocklist::U128& a);

std::uint32_t v4_mask(unsigned prefix);
blocklist::U128 v6_mask(unsigned prefix);
inline blocklist::U128 operator&(const blocklist::U128& a, const blocklist::U128& b) { return {a.hi & b.hi, a.lo & b.lo}; }

// Decimal unsigned 8-bit number with an optional leading "+" (the prefix length of a network).
std::optional<unsigned> parse_prefix(std::string_view s);

// ---- implementation of the template ----
std::size_t utf8_next(std::string_view s, std::size_t i, char32_t& out);

template <typename F>
void split_white_space(std::string_view s, std::string_view extra, F&& f) {
  std::size_t i = 0, start = 0;
  bool in = false;
  while (i < s.size()) {
    char32_t c;
    std::size_t n = utf8_next(s, i, c);
    bool sep = sarn::utf8::is_space(c) || (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos);
    if (sep) {
      if (in) f(s.substr(start, i - start));
      in = false;
    } else if (!in) {
      in = true;
      start = i;
    }
    i += n;
  }
  if (in) f(s.substr(start));
}

}  // namespace ss::policy_text
