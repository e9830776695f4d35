/*
 * Checks, repairs, trims and escapes text that may not be valid UTF-8. Decoding goes through
 * decode, which yields one code point or the number of bad bytes to step over, so the loops built
 * on it always move forward. Escaping keeps valid text readable and writes other bytes as %XX, and
 * unescaping accepts only what escaping produces.
 */
#include "runtime/utf8.hpp"
#include "runtime/utf8_escape.hpp"

namespace sarn::utf8 {

// Returns the sequence's length, or 0 when it is invalid or cut short; `i` must be inside `s`. On
// 0, `bad` counts the lead byte and the continuation bytes accepted so far, and `cp` is not
// usable. For E2 82 41 it returns 0 with bad = 2, so the next call starts at 41, an intact "A".
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  // The second byte's range shuts out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0;
    // The narrowed range applies to the second byte only; later ones take any continuation byte.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    bad = k + 1;
  }
  return len;
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    const auto n = decode(s, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    const auto n = decode(s, i, cp, bad);
    if (n == 0) {
      // One U+FFFD per bad run, not per byte. It takes three bytes, so the result can outgrow the
      // reserved size.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// `cp` must be a valid code point, as nothing is checked here. U+20AC falls in the three-byte case
// and gives E2 82 AC.
void append(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    const auto n = decode(s, i, cp, bad);
    if (n == 0) {
      // Bad bytes are not space, but space after them still counts.
      i += bad;
      continue;
    }
    if (is_space(cp)) return true;
    i += n;
  }
  return false;
}

std::string_view trim_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t bad;
    const auto n = decode(s, start, cp, bad);
    if (n == 0 || !is_space(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t bad;
    const auto n = decode(s, k, cp, bad);
    // The sequence must end exactly at `end`. In "a", space, 80 the step back lands on the space,
    // which decodes to one byte and leaves 80 over, so nothing is trimmed.
    if (n == 0 || k + n != end || !is_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace sarn::utf8

namespace sarn::utf8 {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

// Upper case only, matching the digits escape_bytes writes.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The percent sign is escaped as well ("%25"), so each "%" in the result starts an escape and the
// text can be turned back. A lone FF byte becomes "%FF".
std::string escape_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto escaped = [&](unsigned char b) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  };
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t bad;
    const auto n = decode(bytes, i, cp, bad);
    if (n == 0) {
      for (std::size_t k = 0; k < bad; ++k) escaped(static_cast<unsigned char>(bytes[i + k]));
      i += bad;
      continue;
    }
    if (cp == U'%') escaped('%');
    else out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

// Gives nothing for text that escape_bytes would not have written, so each byte string has a
// single accepted spelling: "%41" decodes to "A", which escapes to "A" again, and is refused.
std::optional<std::string> unescape_bytes(std::string_view text) {
  if (!valid(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" at the end is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  // Only the one form escape_bytes gives: an escaped byte that was UTF-8 (other than '%') is not.
  if (escape_bytes(out) != text) return std::nullopt;
  return out;
}

}  // namespace sarn::utf8
