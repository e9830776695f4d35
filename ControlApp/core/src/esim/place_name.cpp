/*
 * Produces the localized names of places and the one-line summaries of plans. Place names come
 * from the locale's region names or a fixed table of region slugs, with the caller's text as the
 * last resort. Plan lines are either built from numbers or read from an English line and put
 * together again, and both ways share the same helpers so that they look alike.
 */
#include <sarnvpn/esim/place_name.hpp>

#include <sarnvpn/esim/wire_texts.hpp>

#include <re2/re2.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

#include "text_case.hpp"

namespace sarn::app::esim {
namespace {

// Keys must be lower case, because displayName compares them with the lowered code; the English
// names serve as keys for translation.
constexpr std::pair<std::string_view, std::string_view> kRegions[] = {
    {"africa", "Africa"},
    {"africa-safari", "Africa Safari"},
    {"asia", "Asia"},
    {"caribbean", "Caribbean"},
    {"eu-plus-uk", "EU & UK"},
    {"europe", "Europe"},
    {"global", "Global"},
    {"latam", "Latin America"},
    {"middle-east", "Middle East & North Africa"},
    {"north-america", "North America"},
    {"oceania", "Oceania"},
};

// A whole decimal number within 64 bits; none for anything else ("99999999999999999999").
std::optional<std::int64_t> readInteger(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that does not fit, so the end is checked to refuse
  // "12a".
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

// Digits and dots as a real number: 0 when it does not read ("1.2.3"); very long digit runs
// read as infinity, which the data text caps.
double readAmount(std::string_view text) {
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size()) return 0;
  return value;
}

std::string daysLine(std::int64_t days, const EsimLocale& locale) { return locale.text("%lld days", {days}); }

std::string withCallsAndTexts(std::string_view dataText, std::int64_t minutes, std::int64_t texts,
                              std::int64_t days, const EsimLocale& locale) {
  return std::string(dataText) + " + " + locale.text("%lld min + %lld SMS", {minutes, texts}) + " \u00B7 " +
         daysLine(days, locale);
}

}  // namespace

std::string PlaceName::displayName(std::string_view code, std::string_view fallback, const EsimLocale& locale) {
  // Takes upper-case codes alone as countries; anything else, or a code the locale does not know,
  // goes on to the slug table.
  if (code.size() == 2 && code == textcase::upper(code))
    if (auto name = locale.localizer.knownRegionName(code)) return std::move(*name);
  const std::string lower = textcase::lower(code);
  for (const auto& [slug, english] : kRegions)
    if (lower == slug) return locale.text(english);
  return std::string(fallback);
}

std::string PlanLine::parse(std::string_view line, const EsimLocale& locale) {
  // Static, so the pattern is compiled once. The calls part is optional, and a line of any other
  // form is returned unchanged.
  static const RE2 pattern("^(Unlimited|([\\d.]+) (GB|MB))(?: \\+ (\\d+) min \\+ (\\d+) SMS)? \u00B7 (\\d+) days?$");
  re2::StringPiece data, amount, unit, minutes, texts, days;
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), pattern, &data, &amount, &unit, &minutes, &texts,
                      &days))
    return std::string(line);
  std::string dataText;
  if (data == "Unlimited") {
    dataText = locale.text("Unlimited");
  } else {
    double gigabytes = readAmount(std::string_view(amount.data(), amount.size()));
    // Sizes are formatted from gigabytes: "512 MB" becomes 0.5.
    if (unit == "MB") gigabytes /= 1024.0;
    dataText = dataSizeText(gigabytes, locale);
  }
  const std::int64_t dayCount = readInteger(std::string_view(days.data(), days.size())).value_or(0);
  // A group that took no part in the match has null data, which tells a line without calls from
  // one that says 0.
  const auto m = minutes.data() ? readInteger(std::string_view(minutes.data(), minutes.size())) : std::nullopt;
  const auto t = texts.data() ? readInteger(std::string_view(texts.data(), texts.size())) : std::nullopt;
  // Drops the calls part when both counts are 0, or when either is missing or too large for 64
  // bits.
  if (m && t && (*m > 0 || *t > 0)) return withCallsAndTexts(dataText, *m, *t, dayCount, locale);
  return dataText + " \u00B7 " + daysLine(dayCount, locale);
}

std::string PlanLine::compose(std::string_view dataText, std::int64_t days, std::int64_t voiceMin, std::int64_t sms,
                              bool callsAndTexts, const EsimLocale& locale) {
  // Unlike parse, callsAndTexts can keep the calls part even with both counts at 0, giving "0 min
  // + 0 SMS".
  if (voiceMin < 1 && sms < 1 && !callsAndTexts) return std::string(dataText) + " \u00B7 " + daysLine(days, locale);
  return withCallsAndTexts(dataText, voiceMin, sms, days, locale);
}

}  // namespace sarn::app::esim
