// The values of the shared settings: URLs, objects and their property-list form, and the
// conversions the typed reads apply.
#include <SarnVPNKit/shared_defaults.hpp>

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <system_error>

namespace sarn::kit {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values. '%' is not
// accepted here, as parse() checks it together with its two hex digits.
bool isURLChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Changes only A to Z, so the bytes of non-ASCII text pass through untouched.
std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Checks the text and keeps it exactly as given, with nothing decoded or normalised. A scheme is
// not required, so "a/b" is accepted.
std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int hashes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Two more characters must follow: "%4" is refused, "%41" passes. The skip by 2 below and
      // the loop's own step then move past all three.
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        return std::nullopt;
      i += 2;
      continue;
    }
    if (!isURLChar(c)) return std::nullopt;
    // A '#' starts the fragment, and a second one has no place inside it.
    if (c == '#' && ++hashes > 1) return std::nullopt;
  }
  // A colon before the first "/", "?" or "#" ends a scheme, which must be well formed.
  const std::size_t colon = text.find(':');
  const std::size_t stop = text.find_first_of("/?#");
  // In "a/b:c" the colon comes after the slash and is part of the path. In "1a:b" it ends a
  // scheme, which is refused because it starts with a digit.
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    if (colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
  }
  return Url(std::string(text));
}

// Arrays and dictionaries are converted item by item through this same constructor, to any depth.
// No case yields a float or a Url: storageForm writes those as a double and a text, and they come
// back as such.
Object::Object(const plist::Value& v) {
  struct Visitor {
    Object operator()(const std::string& s) const { return Object(s); }
    Object operator()(std::int64_t i) const { return Object(i); }
    Object operator()(double d) const { return Object(d); }
    Object operator()(bool b) const { return Object(b); }
    Object operator()(const plist::Bytes& b) const { return Object(b); }
    Object operator()(Date d) const { return Object(d); }
    Object operator()(const plist::Array& a) const {
      Array out;
      for (const auto& item : a) out.emplace_back(item);
      return Object(std::move(out));
    }
    Object operator()(const plist::Dictionary& d) const {
      Dictionary out;
      for (const auto& [k, item] : d) out.emplace(k, Object(item));
      return Object(std::move(out));
    }
  };
  *this = std::visit(Visitor{}, v.data);
}

namespace {

// Writes the storage form into `out`; false when there is none.
bool storageForm(const Object& object, plist::Value& out) {
  if (const auto* s = std::get_if<std::string>(&object.data)) {
    out.data = *s;
  } else if (const auto* i = std::get_if<std::int64_t>(&object.data)) {
    out.data = *i;
  } else if (const auto* d = std::get_if<double>(&object.data)) {
    out.data = *d;
  } else if (const auto* f = std::get_if<float>(&object.data)) {
    // Every float fits a double exactly, so nothing is lost in widening.
    out.data = static_cast<double>(*f);
  } else if (const auto* b = std::get_if<bool>(&object.data)) {
    out.data = *b;
  } else if (const auto* bytes = std::get_if<plist::Bytes>(&object.data)) {
    out.data = *bytes;
  } else if (const auto* date = std::get_if<Date>(&object.data)) {
    out.data = *date;
  } else if (const auto* u = std::get_if<Url>(&object.data)) {
    out.data = u->absoluteString();
  } else if (const auto* a = std::get_if<Object::Array>(&object.data)) {
    plist::Array items;
    for (const auto& item : *a) {
      plist::Value v;
      // An item without a storage form is left out and the rest move up, so later items may change
      // their index. The array itself is still stored, even if it ends up empty.
      if (storageForm(item, v)) items.push_back(std::move(v));
    }
    out.data = std::move(items);
  } else if (const auto* dict = std::get_if<Object::Dictionary>(&object.data)) {
    plist::Dictionary entries;
    for (const auto& [k, item] : *dict) {
      plist::Value v;
      // An entry without a storage form is dropped together with its key.
      if (storageForm(item, v)) entries.emplace(k, std::move(v));
    }
    out.data = std::move(entries);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The optional starts with an empty Value for storageForm to write into, and is cleared again when
// there is no storage form.
std::optional<plist::Value> propertyListValue(const Object& object) {
  std::optional<plist::Value> out(std::in_place);
  if (!storageForm(object, *out)) out.reset();
  return out;
}

// ------------------------------------------------------------------------------------------------

namespace conversions {

// The whole text must be an optional sign and decimal digits: "+42" gives 42, while "", "-", " 42"
// and "4.0" give nothing.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    // The sign is taken off here because from_chars does not accept a '+'. A second sign, as in
    // "--5", then fails the digit check.
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Fails for digits beyond the unsigned 64-bit range, such as 18446744073709551616.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive int64 to negate, so the minimum is
    // returned directly.
    return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseDouble(std::string_view text) {
  // A fixed "C" locale keeps '.' as the decimal point whatever locale the process has set. It is
  // created once, on first use, and kept.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l would skip leading white space, so it is refused beforehand.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  const std::string s(text);
  // strtod_l stops at a NUL, so text behind one would go unread.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double d = ::strtod_l(s.c_str(), &end, cLocale);
  // The whole text must be used: "1.5x" is refused. Forms that strtod_l knows, such as "inf" or
  // "0x10", do pass.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// Numbers become their decimal text and booleans "1" or "0". Data, dates, arrays and dictionaries
// have no text form here.
std::optional<std::string> string(const plist::Value& v) {
  if (const auto* s = v.get<std::string>()) return *s;
  if (const auto* i = v.get<std::int64_t>()) return std::to_string(*i);
  if (const auto* d = v.get<double>()) return fmt::format("{}", *d);
  if (const auto* b = v.get<bool>()) return *b ? "1" : "0";
  return std::nullopt;
}

bool boolean(const plist::Value& v) {
  if (const auto* b = v.get<bool>()) return *b;
  if (const auto* i = v.get<std::int64_t>()) return *i != 0;
  if (const auto* d = v.get<double>()) return *d != 0;
  if (const auto* s = v.get<std::string>()) {
    const std::string lower = toLowerASCII(*s);
    // Only these three words are true, in any case: "YES" is true, but the text "2" is false
    // although the number 2 is true.
    return lower == "1" || lower == "true" || lower == "yes";
  }
  return false;
}

std::int64_t integer(const plist::Value& v) {
  if (const auto* i = v.get<std::int64_t>()) return *i;
  if (const auto* b = v.get<bool>()) return *b ? 1 : 0;
  if (const auto* d = v.get<double>()) {
    if (std::isnan(*d)) return 0;
    // Casting a double outside the int64 range is undefined, so the ends are clamped first. The
    // largest int64 has no exact double, hence >= against 2^63; the smallest has one, hence a
    // strict < below.
    if (*d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (*d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    // The fraction is cut towards zero: -2.7 gives -2.
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  // A text must be a whole number: "2.5" gives 0 here, while real() reads it as 2.5.
  if (const auto* s = v.get<std::string>()) return parseInteger(*s).value_or(0);
  return 0;
}

double real(const plist::Value& v) {
  if (const auto* d = v.get<double>()) return *d;
  // Integers beyond 2^53 may be rounded, as a double has 53 bits of precision.
  if (const auto* i = v.get<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* b = v.get<bool>()) return *b ? 1 : 0;
  if (const auto* s = v.get<std::string>()) return parseDouble(*s).value_or(0);
  return 0;
}

// Scalars go through their text form, so the number 8080 is parsed as the text "8080". Other kinds
// give no URL.
std::optional<Url> url(const plist::Value& v) {
  if (v.is<std::string>() || v.is<std::int64_t>() || v.is<double>() || v.is<bool>())
    if (auto text = string(v)) return Url::parse(*text);
  return std::nullopt;
}

}  // namespace conversions

}  // namespace sarn::kit
