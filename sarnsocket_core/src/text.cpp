/*
 * Text helpers for case folding, splitting into code points and bringing host names to one
 * comparable form. normalize_host trims first, then lowers through unicode_lower, which takes its
 * case table from a shared locale. Malformed UTF-8 is carried through byte for byte, not rejected.
 */
#include "sarnsocket/text.hpp"

#include <runtime/utf8.hpp>

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace ss::text {
namespace {

using sarn::utf8::decode;

// Created once, on first use, and kept for the life of the process. It is null where the system
// lacks C.UTF-8; unicode_lower then leaves non-ASCII characters as they are.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

std::string ascii_lower_copy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper_copy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_upper(c);
  return out;
}

std::vector<std::string> code_points(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = decode(s, i, cp, bad);
    // A byte that does not decode becomes an element of its own, which also keeps the loop moving.
    if (n == 0) n = 1;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    const auto n = decode(s, i, cp, bad);
    if (n == 0) {
      out.append(s.substr(i, bad));
      i += bad;
      continue;
    }
    if (cp < 0x80) {
      out += ascii_lower(static_cast<char>(cp));
    } else if (loc != static_cast<locale_t>(nullptr)) {
      // Maps one code point to one code point, though the encoded length may change.
      sarn::utf8::append(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::optional<std::string> normalize_host(std::string_view host) {
  // Strips leading "*." and "." in whatever order they repeat, then trailing dots:
  // "*.Example.COM." leaves "Example.COM".
  const auto trimDots = [](std::string_view& t) {
    for (;;) {
      if (t.starts_with("*.")) t.remove_prefix(2);
      else if (t.starts_with('.')) t.remove_prefix(1);
      else break;
    }
    while (t.ends_with('.')) t.remove_suffix(1);
  };
  std::string_view t = sarn::utf8::trim_space(host);
  trimDots(t);
  // "[::1]" becomes "::1".
  if (t.starts_with('[')) {
    t.remove_prefix(1);
    while (t.ends_with(']')) t.remove_suffix(1);
    trimDots(t);  // inside the brackets too
  }
  if (t.empty()) return std::nullopt;
  std::string out = unicode_lower(t);
  // Measured after lowering, since that can change the byte count.
  if (out.size() > MAX_NORMAL_HOST_BYTES) return std::nullopt;
  return out;
}

std::string parse_error_description(std::string_view what) {
  // Drops the library's "[json.exception...] " tag and keeps the message; without a closing "] "
  // the text stays whole.
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace ss::text
