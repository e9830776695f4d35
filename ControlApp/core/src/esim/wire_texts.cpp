/*
 * Reads the service's date texts and writes prices, data sizes and day counts for display.
 * WireDate::parse trims the text and tries the date forms from strictest to loosest; the readers
 * fill a Parsed, which toDate turns into a moment in UTC. The texts take amounts in cents and go
 * through the locale, with plain dollar text as the fallback where the locale's currency format
 * comes back empty. Conversion to 64-bit integers saturates instead of overflowing.
 */
#include <sarnvpn/esim/wire_texts.hpp>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace sarn::app::esim {
namespace {

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; readDate checks that first.
int daysInMonth(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days. For 1970-01-01 the year becomes 1969: era 4, year 369 of it, day
  // 306, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// offsetSeconds is positive east of UTC and stays 0 for texts without a zone, which are therefore
// read as UTC.
struct Parsed {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  double fraction = 0;
  int offsetSeconds = 0;
};

// "yyyy-MM-dd" at the start of `s`, strict calendar.
bool readDate(std::string_view s, Parsed& p) {
  auto y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  // The digit checks come first: they prove the text is long enough for the separators to be
  // indexed. readTime relies on the same order.
  if (!y || !m || !d || s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (*m < 1 || *m > 12 || *d < 1 || *d > daysInMonth(*y, *m)) return false;
  p.year = *y, p.month = *m, p.day = *d;
  return true;
}

// "HH:mm:ss" at `pos`.
bool readTime(std::string_view s, std::size_t pos, Parsed& p) {
  auto h = digits(s, pos, 2), mi = digits(s, pos + 3, 2), se = digits(s, pos + 6, 2);
  if (!h || !mi || !se || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
  // A leap second written as 60 is rejected.
  if (*h > 23 || *mi > 59 || *se > 59) return false;
  p.hour = *h, p.minute = *mi, p.second = *se;
  return true;
}

// "." and 1 to 9 digits (exactly `exact` when given) at `pos`; the position after them.
std::optional<std::size_t> readFraction(std::string_view s, std::size_t pos, Parsed& p, std::size_t exact = 0) {
  if (pos >= s.size() || s[pos] != '.') return std::nullopt;
  std::size_t end = pos + 1;
  double scale = 0.1;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
    // Adds onto p.fraction, so it must start at 0: ".25" gives 0.2 + 0.05. After a failure p holds
    // a partial value, and both callers then drop it.
    p.fraction += (s[end] - '0') * scale;
    scale /= 10;
    ++end;
  }
  const std::size_t count = end - pos - 1;
  if (count == 0 || count > 9 || (exact && count != exact)) return std::nullopt;
  return end;
}

platform::Date toDate(const Parsed& p) {
  const std::int64_t days = daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
  // The offset is subtracted to reach UTC: 12:00+02:00 becomes 10:00. The sum is done in 64-bit
  // integers, and the fraction joins last.
  const double seconds = static_cast<double>(days * 86400 + p.hour * 3600 + p.minute * 60 + p.second - p.offsetSeconds);
  return platform::Date::fromUnix(seconds + p.fraction);
}

// The internet date-time form: date "T" time, a fraction when `withFraction`, then "Z" or ±hh:mm.
std::optional<platform::Date> internetDateTime(std::string_view s, bool withFraction) {
  Parsed p;
  // 20 is the 19 characters of date and time plus at least one for the zone.
  if (s.size() < 20 || !readDate(s, p) || s[10] != 'T' || !readTime(s, 11, p)) return std::nullopt;
  std::size_t pos = 19;
  if (withFraction) {
    auto end = readFraction(s, pos, p);
    if (!end) return std::nullopt;
    pos = *end;
  }
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") return toDate(p);
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  auto h = digits(zone, 1, 2), m = digits(zone, 4, 2);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  // "+05:30" gives 19800 seconds. The sign covers hours and minutes together.
  p.offsetSeconds = (zone[0] == '-' ? -1 : 1) * (*h * 3600 + *m * 60);
  return toDate(p);
}

std::optional<platform::Date> fixedPatterns(std::string_view s) {
  Parsed p;
  if (!readDate(s, p)) return std::nullopt;
  if (s.size() == 10) return toDate(p);  // yyyy-MM-dd
  if (s.size() < 19 || (s[10] != ' ' && s[10] != 'T') || !readTime(s, 11, p)) return std::nullopt;
  if (s.size() == 19) return toDate(p);  // yyyy-MM-dd HH:mm:ss, yyyy-MM-dd'T'HH:mm:ss
  // A fraction is accepted after the "T" form but not after the form with a space.
  if (s[10] != 'T') return std::nullopt;
  auto end = readFraction(s, 19, p, 6);  // yyyy-MM-dd'T'HH:mm:ss.SSSSSS
  if (!end || *end != s.size()) return std::nullopt;
  return toDate(p);
}

std::string dollarsOf(double dollars) { return fmt::format("${:.2f}", dollars); }

}  // namespace

std::optional<platform::Date> WireDate::parse(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (auto d = internetDateTime(text, true)) return d;
  if (auto d = internetDateTime(text, false)) return d;
  // Lets the zoneless forms carry a "Z", as in "2024-05-01 10:00:00Z"; they are read as UTC either
  // way. The text is non-empty after trimming, so back is valid.
  if (text.back() == 'Z') text.remove_suffix(1);
  return fixedPatterns(text);
}

std::int64_t saturatingInt64(double value) {
  // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  // 2^63 is the first double past the range; -2^63 is exact.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int64_t roundedInt64(double value) { return saturatingInt64(std::round(value)); }

// Whole amounts drop the cents: 1200 is "$12" and 1250 is "$12.50".
std::string Money::dollars(std::int64_t cents) {
  if (cents % 100 != 0) return dollarsOf(static_cast<double>(cents) / 100.0);
  return fmt::format("${}", cents / 100);
}

std::string Money::perDayText(std::int64_t cents, std::int64_t days) {
  // Fewer than one day counts as one, which avoids dividing by zero. 1000 cents over 7 days is
  // "$1.43/day".
  const double perDay = static_cast<double>(cents) / 100.0 / static_cast<double>(days < 1 ? 1 : days);
  return dollarsOf(perDay) + "/day";
}

std::string Money::perGBText(std::int64_t cents, double gigabytes) {
  // The floor of 0.01 GB keeps a zero size from dividing by zero; NaN is treated the same way.
  const double divisor = std::isnan(gigabytes) ? 0.01 : std::max(0.01, gigabytes);
  return dollarsOf(static_cast<double>(cents) / 100.0 / divisor) + "/GB";
}

std::string Money::spokenText(std::int64_t cents, const EsimLocale& locale) {
  // Dollars and cents are passed as separate numbers: 1205 gives 12 and 5.
  if (cents % 100 != 0) return locale.text("%lld dollars %lld", {cents / 100, cents % 100});
  return locale.text("%lld dollars", {cents / 100});
}

std::string priceText(std::int64_t cents, const EsimLocale& locale) {
  using F = kit::LocaleFormats::Fraction;
  // Cents appear only when there are some, unlike in currencyText, which leaves the digits to the
  // currency's default.
  auto text = locale.formats.currency(cents, cents % 100 != 0 ? F::fixed2 : F::none);
  return text.empty() ? Money::dollars(cents) : text;
}

std::string currencyText(std::int64_t cents, const EsimLocale& locale) {
  auto text = locale.formats.currency(cents, kit::LocaleFormats::Fraction::currencyDefault);
  return text.empty() ? Money::dollars(cents) : text;
}

std::string dataSizeText(double gigabytes, const EsimLocale& locale) {
  if (std::isnan(gigabytes)) gigabytes = 0;
  // Below 1 GB the size is shown in whole megabytes: 0.5 becomes 512 MB. NaN was set to 0 above
  // and reads as 0 MB.
  if (gigabytes < 1) return locale.text("%@ MB", {locale.formats.integer(roundedInt64(gigabytes * 1024.0))});
  // ICU writes infinity as a sign; the largest finite amount stays a number.
  gigabytes = std::min(gigabytes, std::numeric_limits<double>::max());
  return locale.text("%@ GB", {locale.formats.decimal(gigabytes, 0, 1)});
}

std::string dataSizeTextMB(double megabytes, const EsimLocale& locale) {
  return dataSizeText(megabytes / 1024.0, locale);
}

std::string daysText(std::int64_t days, const EsimLocale& locale) {
  // The singular is for exactly 1; zero takes the plural text.
  if (days == 1) return locale.text("1 day");
  return locale.text("%lld days", {days});
}

}  // namespace sarn::app::esim
