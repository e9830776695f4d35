// LocaleFormats: the locale's ways of writing lists, numbers, money, days, date intervals and times
// relative to now, from ICU. No Qt, so daemons and the command-line tool can use it like the app.
// Day texts ("yyyy-MM-dd") are read and written in UTC: a day has no time zone, and the local zone
// must not move "2026-12-14" to the 13th. Grouped numbers enter a `Localizer` format's "%lld" as text.
#pragma once

#include <platform/date.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {

class LocaleFormats {
 public:
  // An ICU or POSIX locale id ("en_US", "de-DE", "pt_BR.UTF-8@euro"); an empty one, one whose
  // language ICU has no data for, or one that cannot be read gives ICU's root formats. The
  // environment's locale comes from fromEnvironment().
  explicit LocaleFormats(std::string_view locale);
  // The first of Localizer::environmentLanguages() that names a language, else "en_US".
  static LocaleFormats fromEnvironment();
  static const LocaleFormats& shared();  // the process's one, from the environment at first use

  // The ICU locale id in use ("de_DE"); "root" for the root formats.
  const std::string& locale() const { return locale_; }

  // "a", "a and b", "a, b, and c" in English; "" for no names.
  std::string listAnd(const std::vector<std::string>& names) const;
  // 12345 as "12,345" in English, "12.345" in German.
  std::string integer(std::int64_t n) const;
  // Fraction digits of a currency text: always two, none, or the currency's own.
  enum class Fraction { fixed2, none, currencyDefault };
  // US dollars of `cents` in this locale ("$5.99", "5,99 $"); empty when ICU fails.
  std::string currency(std::int64_t cents, Fraction fraction) const;
  // A grouped decimal with between minFraction and maxFraction digits, ICU's default rounding.
  std::string decimal(double value, int minFraction, int maxFraction) const;
  // The medium date without time of the UTC day that holds `date`: "Dec 14, 2026", "14.12.2026".
  std::string abbreviatedDate(platform::Date date) const;
  // Midnight UTC of a "yyyy-MM-dd" text: exactly four, two and two digits of a day that exists.
  static std::optional<platform::Date> posixDay(std::string_view text);
  // abbreviatedDate of a day text; the text unchanged when it is not one.
  std::string abbreviatedDay(std::string_view text) const;
  // Two moments as an interval of the skeleton (e.g. "MMMd": "Jun 1 – Aug 31") in a time zone
  // ("UTC"); seconds since the Unix epoch. Empty when ICU fails.
  std::string dateInterval(double fromUnix, double toUnix, std::string_view skeleton, std::string_view timeZone) const;
  // "3 hr. ago": the largest whole unit from seconds to years that fits the time from `date` to
  // `now` (a week 7 days, a month 30, a year 365); a date after `now` reads as 0 seconds ago.
  std::string relative(platform::Date date, platform::Date now) const;
  // A span in the wide style in one unit, the largest of days, hours and minutes that fits, its
  // count rounded down ("2 hours", "1 minute"); below a minute it reads as "0 minutes". Empty when
  // ICU fails.
  std::string duration(std::int64_t seconds) const;
  // Hours and minutes in this locale's short time style ("4:05 PM", "16:05") in a time zone (empty:
  // the system's). Empty when ICU fails.
  std::string shortTime(platform::Date date, std::string_view timeZone = {}) const;

  // Characters as a reader counts them (extended grapheme clusters, ICU's character breaks), the
  // same in every locale. Ill-formed UTF-8 is read as U+FFFD first, so every result is valid UTF-8.
  // The first `count` characters: a flag or a letter with its combining accents stays whole.
  static std::string prefixCharacters(std::string_view text, std::size_t count);
  // ICU's root-locale lower case ("É" -> "é", "İ" -> "i̇").
  static std::string lowerCased(std::string_view text);
  // ICU's default case folding, for comparisons that ignore case ("Straße" and "STRASSE" agree).
  static std::string caseFolded(std::string_view text);

 private:
  struct Formatters;

  std::string locale_;
  // The list and number formatters, made once: ICU's are immutable and safe to share between
  // threads (its date formatters are neither, so those are made per call).
  std::shared_ptr<const Formatters> formatters_;
};

// Every scalar of a UTF-8 text shifted by 0x1F1A5 ("A" -> U+1F1E6, so a two-letter country code
// becomes the pair of regional indicators drawn as its flag); results past U+10FFFF are dropped and
// an invalid sequence counts as U+FFFD.
std::vector<char32_t> regionalIndicatorScalars(std::string_view text);

}  // namespace sarn::kit
