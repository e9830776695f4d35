/*
 * Maps text to upper or lower case the same way on every device, whatever its language setting,
 * through one shared routine.
 */
#include "text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace sarn::app::esim::textcase {
namespace {

std::string mapped(std::string_view text, bool toUpper) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out.reserve(text.size());
    for (char c : text) {
      if (toUpper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!toUpper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out += c;
    }
    return out;
  }
  // The root locale keeps codes stable: under Turkish rules "i" would become a dotted capital.
  // Full mapping may change the length, as "ß" becomes "SS".
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  (toUpper ? u.toUpper(icu::Locale::getRoot()) : u.toLower(icu::Locale::getRoot())).toUTF8String(out);
  return out;
}

}  // namespace

std::string upper(std::string_view text) { return mapped(text, true); }
std::string lower(std::string_view text) { return mapped(text, false); }

}  // namespace sarn::app::esim::textcase
