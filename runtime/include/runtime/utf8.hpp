// The project's one UTF-8 reader and writer: strict checks (no overlong forms, surrogates or values
// past U+10FFFF), replacement of ill-formed input, and Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sarn::utf8 {

bool valid(std::string_view s);
// The same check over bytes read from a peer.
inline bool valid(std::span<const std::uint8_t> s) {
  return valid(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}
// Ill-formed sequences become U+FFFD, one per maximal ill-formed subpart.
std::string lossy(std::string_view s);
inline std::string lossy(std::span<const std::uint8_t> s) {
  return lossy(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}
// Appends the UTF-8 form of one code point (a surrogate too, as modified UTF-8 needs).
void append(char32_t cp, std::string& out);
// Decodes the well-formed sequence at s[i] into `cp` and returns its length; 0 when ill-formed,
// and then `bad` is the length of the maximal ill-formed subpart there.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad);

// White space as Unicode defines it.
bool is_space(char32_t c);
// Whether the text holds a (well-formed) white-space character.
bool has_space(std::string_view s);
// The text without Unicode white space at either end.
std::string_view trim_space(std::string_view s);

}  // namespace sarn::utf8
