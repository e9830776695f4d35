/*
 * Turns a two-letter country code in either case into its flag emoji, written as two regional
 * indicator symbols in UTF-8.
 */
#include <sarnvpn/esim/flags.hpp>

#include "text_case.hpp"

namespace sarn::app::esim {
namespace {

// Maps 'A' (0x41) to U+1F1E6, the first regional indicator.
constexpr char32_t kShift = 0x1F1A5;

// Writes the four-byte form alone, so c must be U+10000 or above.
void appendUtf8(std::string& out, char32_t c) {
  out += static_cast<char>(0xF0 | (c >> 18));
  out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace

std::optional<std::string> flagEmoji(std::string_view countryCode) {
  const std::string upper = textcase::upper(countryCode);
  if (upper.size() != 2) return std::nullopt;
  std::string flag;
  for (char c : upper) {
    if (c < 'A' || c > 'Z') return std::nullopt;
    appendUtf8(flag, static_cast<char32_t>(c) + kShift);
  }
  return flag;
}

}  // namespace sarn::app::esim
