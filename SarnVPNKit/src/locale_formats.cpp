/*
 * Turns numbers, money, dates, spans and lists into text for one locale through ICU, and holds a
 * few text helpers that do not depend on the locale. The constructor reduces a locale name to an
 * ICU id, falls back to "root" when ICU has no data for the language, and builds the number and
 * list formatters once. Date, relative and duration formats are made from the stored id at each
 * call, except interval formats, which are kept in a cache for the whole process. A failure ICU
 * reports in a status code ends as empty text or a plain fallback.
 */
#include <SarnVPNKit/locale_formats.hpp>

#include <SarnVPNKit/localizer.hpp>

#include <unicode/brkiter.h>
#include <unicode/currunit.h>
#include <unicode/datefmt.h>
#include <unicode/dtitvfmt.h>
#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/numberformatter.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <runtime/utf8.hpp>
#include <sarnsocket/text.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace sarn::kit {
namespace {

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// "pt_BR.UTF-8@euro" and "pt-BR" -> "pt_BR"; "" for "C", "POSIX" and anything not made of letters,
// digits, "_" and "-".
std::string localeId(std::string_view entry) {
  entry = entry.substr(0, entry.find('@'));
  entry = entry.substr(0, entry.find('.'));
  if (entry == "C" || entry == "POSIX" || entry.size() > 64) return {};
  std::string id;
  for (char c : entry) {
    if (c == '-') c = '_';
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return {};
    id += c;
  }
  return id;
}

// A locale whose language has ICU data; otherwise ICU would quietly fall back to the process's
// default locale rather than to the root.
bool hasData(const icu::Locale& locale) {
  if (locale.isBogus() || *locale.getLanguage() == '\0') return false;
  std::int32_t count = 0;
  const icu::Locale* available = icu::Locale::getAvailableLocales(count);
  // Only the language is compared, so a region ICU does not list still passes when its language
  // has data.
  for (std::int32_t i = 0; i < count; ++i)
    if (std::string_view(available[i].getLanguage()) == locale.getLanguage()) return true;
  return false;
}

// The constructor stores "root" when it falls back, and this maps that word to ICU's root locale.
icu::Locale icuLocale(const std::string& id) { return id == "root" ? icu::Locale::getRoot() : icu::Locale(id.c_str()); }

using icu::number::LocalizedNumberFormatter;
using icu::number::NumberFormatter;
using icu::number::Precision;

}  // namespace

// The formatters reused from call to call. The later ones are derived from earlier ones: tenths
// and money from number, money2 and money0 from money. Members are initialised in declaration
// order, so reordering them would read a formatter before it exists.
struct LocaleFormats::Formatters {
  // Members in this order: `status` is set while `money` is made.
  explicit Formatters(const icu::Locale& locale)
      : status(U_ZERO_ERROR),
        number(NumberFormatter::withLocale(locale)),
        tenths(number.precision(Precision::minMaxFraction(0, 1))),
        money(number.unit(icu::CurrencyUnit(u"USD", status))),
        money2(money.precision(Precision::fixedFraction(2))),
        money0(money.precision(Precision::integer())) {
    // A status of its own, so a missing list pattern does not disable the currency formatters.
    // listAnd checks for the null list and joins with commas.
    UErrorCode listStatus = U_ZERO_ERROR;
    list.reset(icu::ListFormatter::createInstance(locale, ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_WIDE, listStatus));
    if (U_FAILURE(listStatus)) list.reset();
  }
  UErrorCode status;  // of the currency unit
  LocalizedNumberFormatter number, tenths, money, money2, money0;
  std::unique_ptr<icu::ListFormatter> list;
};

LocaleFormats::LocaleFormats(std::string_view locale) {
  const std::string id = localeId(locale);
  const icu::Locale candidate(id.c_str());
  locale_ = !id.empty() && hasData(candidate) ? std::string(candidate.getName()) : "root";
  formatters_ = std::make_shared<const Formatters>(icuLocale(locale_));
}

LocaleFormats LocaleFormats::fromEnvironment() {
  // Checked again with localeId because the environment list drops only the bare "C" and "POSIX":
  // "C.UTF-8" gets through there and is skipped here.
  for (const auto& entry : Localizer::environmentLanguages())
    if (!localeId(entry).empty()) return LocaleFormats(entry);
  return LocaleFormats("en_US");
}

const LocaleFormats& LocaleFormats::shared() {
  // Built once, at first use, so a later change to the environment has no effect on it.
  static const LocaleFormats instance = fromEnvironment();
  return instance;
}

std::string LocaleFormats::listAnd(const std::vector<std::string>& names) const {
  if (names.empty()) return {};
  std::vector<icu::UnicodeString> items;
  items.reserve(names.size());
  for (const auto& name : names) items.push_back(unicode(name));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  if (formatters_->list)
    formatters_->list->format(items.data(), static_cast<std::int32_t>(items.size()), out, status);
  if (!formatters_->list || U_FAILURE(status)) {
    // Without the locale's pattern, the root's plain comma list.
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
  }
  return utf8(out);
}

std::string LocaleFormats::integer(std::int64_t n) const {
  UErrorCode status = U_ZERO_ERROR;
  // ICU calls do nothing once the status holds a failure, so both steps can share one status and a
  // single check afterwards.
  const auto text = formatters_->number.formatInt(n, status).toString(status);
  return U_FAILURE(status) ? std::to_string(n) : utf8(text);
}

std::string LocaleFormats::currency(std::int64_t cents, Fraction fraction) const {
  // Without the currency unit no amount can be labelled, so the result is empty rather than a bare
  // number.
  if (U_FAILURE(formatters_->status)) return {};
  const auto& formatter = fraction == Fraction::fixed2 ? formatters_->money2
                          : fraction == Fraction::none ? formatters_->money0
                                                       : formatters_->money;
  UErrorCode status = U_ZERO_ERROR;
  // With 1999 cents the value is 19.99: in en_US fixed2 gives "$19.99" and none rounds it to
  // "$20".
  const auto text = formatter.formatDouble(static_cast<double>(cents) / 100.0, status).toString(status);
  return U_FAILURE(status) ? std::string() : utf8(text);
}

std::string LocaleFormats::decimal(double value, int minFraction, int maxFraction) const {
  UErrorCode status = U_ZERO_ERROR;
  // Zero to one fraction digits uses the formatter made in advance: 2.0 gives "2" and 2.46 gives
  // "2.5" in English. Other ranges derive a new formatter at each call.
  const auto text = minFraction == 0 && maxFraction == 1
                        ? formatters_->tenths.formatDouble(value, status).toString(status)
                        : formatters_->number.precision(Precision::minMaxFraction(minFraction, maxFraction))
                              .formatDouble(value, status)
                              .toString(status);
  return U_FAILURE(status) ? std::string() : utf8(text);
}

std::string LocaleFormats::abbreviatedDate(platform::Date date) const {
  const double ms = date.unixSeconds() * 1000.0;
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icuLocale(locale_)));
  if (!format || !std::isfinite(ms)) return {};
  // posixDay gives midnight UTC, so the date must be printed in UTC too: a zone west of it would
  // show the day before. The format takes ownership of the zone.
  format->adoptTimeZone(icu::TimeZone::createTimeZone("Etc/UTC"));
  icu::UnicodeString out;
  format->format(ms, out);
  return utf8(out);
}

// Accepts exactly "YYYY-MM-DD" and gives midnight UTC of that day. The length is checked first,
// which keeps the fixed indexes below in range.
std::optional<platform::Date> LocaleFormats::posixDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      // Digits only, so a sign or a space inside a field rejects the whole text.
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // The digits may still name no real day: "2023-02-29" stops here.
  if (!day.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(day).time_since_epoch().count();
  // "1970-01-02" is day 1 after the epoch, which gives 86400 seconds.
  return platform::Date::fromUnix(static_cast<double>(days) * 86400.0);
}

std::string LocaleFormats::abbreviatedDay(std::string_view text) const {
  const auto day = posixDay(text);
  // Text that is not a valid day comes back unchanged, so the caller still has something to show.
  return day ? abbreviatedDate(*day) : std::string(text);
}

std::string LocaleFormats::dateInterval(double fromUnix, double toUnix, std::string_view skeleton,
                                        std::string_view timeZone) const {
  // Making a format loads its locale's interval patterns (about half a millisecond), and a list of
  // dated items asks for one per row: one kept per locale, skeleton and zone serves them all.
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<icu::DateIntervalFormat>, std::less<>> formats;
  // The line break keeps the three parts of the key apart, so neighbouring parts do not simply run
  // together.
  const std::string key = locale_ + '\n' + std::string(skeleton) + '\n' + std::string(timeZone);
  // Held until the function returns, not just for the lookup, because threads share the cached
  // format objects while formatting.
  std::lock_guard guard(lock);
  auto it = formats.find(key);
  if (it == formats.end()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateIntervalFormat> format(
        icu::DateIntervalFormat::createInstance(unicode(skeleton), icuLocale(locale_), status));
    // A failed format is not stored, so the next call with the same key tries again.
    if (U_FAILURE(status) || !format) return {};
    format->adoptTimeZone(icu::TimeZone::createTimeZone(unicode(timeZone)));
    it = formats.emplace(key, std::move(format)).first;
  }
  UErrorCode status = U_ZERO_ERROR;
  // ICU dates count milliseconds, hence the factor of 1000.
  const icu::DateInterval interval(fromUnix * 1000.0, toUnix * 1000.0);
  icu::UnicodeString text;
  icu::FieldPosition position;
  it->second->format(&interval, text, position, status);
  return U_FAILURE(status) ? std::string() : utf8(text);
}

std::string LocaleFormats::relative(platform::Date date, platform::Date now) const {
  double elapsed = now.since(date);
  if (!(elapsed > 0)) elapsed = 0;  // later dates, and NaN
  struct Unit {
    double seconds;
    UDateRelativeUnit unit;
  };
  static constexpr Unit units[] = {{365 * 86400.0, UDAT_RELATIVE_YEARS}, {30 * 86400.0, UDAT_RELATIVE_MONTHS},
                                   {7 * 86400.0, UDAT_RELATIVE_WEEKS},   {86400.0, UDAT_RELATIVE_DAYS},
                                   {3600.0, UDAT_RELATIVE_HOURS},        {60.0, UDAT_RELATIVE_MINUTES}};
  double quantity = std::floor(elapsed);
  UDateRelativeUnit unit = UDAT_RELATIVE_SECONDS;
  // The units run from largest to smallest and the first that fits wins, rounded down. 90000
  // seconds is past a day but short of a week, so it gives 1 day; 45 seconds matches none and
  // stays in seconds.
  for (const auto& u : units) {
    if (elapsed >= u.seconds) {
      quantity = std::floor(elapsed / u.seconds);
      unit = u.unit;
      break;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter format(icuLocale(locale_), nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE,
                                        status);
  icu::UnicodeString out;
  // The quantity is never negative because elapsed was raised to 0 above; the direction argument
  // is what makes the text speak of the past.
  if (U_SUCCESS(status)) format.format(quantity, UDAT_DIRECTION_LAST, unit, out, status);
  return U_FAILURE(status) ? std::string() : utf8(out);
}

// Names only the largest unit that fits, rounded down: 90000 seconds gives 1 day, 5400 gives 1
// hour and 59 gives 0 minutes. Negative input counts as 0.
std::string LocaleFormats::duration(std::int64_t seconds) const {
  seconds = std::max<std::int64_t>(seconds, 0);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::MeasureUnit> unit;
  std::int64_t count = 0;
  if (seconds >= 86400) {
    unit.reset(icu::MeasureUnit::createDay(status));
    count = seconds / 86400;
  } else if (seconds >= 3600) {
    unit.reset(icu::MeasureUnit::createHour(status));
    count = seconds / 3600;
  } else {
    unit.reset(icu::MeasureUnit::createMinute(status));
    count = seconds / 60;
  }
  icu::MeasureFormat format(icuLocale(locale_), UMEASFMT_WIDTH_WIDE, status);
  if (U_FAILURE(status) || !unit) return {};
  // The measure takes ownership of the unit, so it is released here; keeping it in the unique_ptr
  // would free it twice.
  icu::Measure measure(icu::Formattable(count), unit.release(), status);
  icu::UnicodeString out;
  icu::FieldPosition position;
  if (U_SUCCESS(status)) format.formatMeasures(&measure, 1, out, position, status);
  return U_FAILURE(status) ? std::string() : utf8(out);
}

std::string LocaleFormats::shortTime(platform::Date date, std::string_view timeZone) const {
  std::unique_ptr<icu::DateFormat> f(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale::createCanonical(locale_.c_str())));
  if (!f) return {};
  // An empty zone name leaves the format on ICU's default time zone.
  if (!timeZone.empty()) {
    f->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(timeZone.data(), static_cast<std::int32_t>(timeZone.size())))));
  }
  icu::UnicodeString out;
  f->format(static_cast<UDate>(date.unixSeconds() * 1000), out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

std::vector<char32_t> regionalIndicatorScalars(std::string_view text) {
  // Moves "A" (0x41) to 0x1F1E6, the first regional indicator, so "DE" becomes 0x1F1E9 and
  // 0x1F1EA, which are drawn as a flag. Letters are not raised to capitals here: "a" would land
  // outside the indicators.
  constexpr char32_t kShift = 0x1F1A5;
  std::vector<char32_t> out;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    // U8_NEXT gives a negative value for malformed bytes; the replacement character stands in, and
    // the loop goes on after them.
    if (c < 0) c = 0xFFFD;
    const char32_t shifted = static_cast<char32_t>(c) + kShift;
    // Values past the last Unicode code point are dropped after the shift.
    if (shifted < 0x110000) out.push_back(shifted);
  }
  return out;
}

namespace {

bool isASCII(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Keeps the first count characters as a reader sees them, so a letter with a combining accent
// counts as one and is never split. ASCII text skips ICU altogether.
std::string LocaleFormats::prefixCharacters(std::string_view text, std::size_t count) {
  if (count == 0) return {};
  if (isASCII(text)) {
    // One byte is one character, except CR LF, which is one.
    std::size_t i = 0;
    // For "a\r\nb" and a count of 2, the first step takes "a" and the second takes both line-end
    // bytes, so three bytes are kept.
    for (std::size_t n = 0; i < text.size() && n < count; ++n)
      i += text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    return std::string(text.substr(0, i));
  }
  const icu::UnicodeString u = unicode(sarn::utf8::valid(text) ? std::string(text) : sarn::utf8::lossy(text));
  if (static_cast<std::size_t>(u.length()) <= count) return utf8(u);  // no more characters than units
  UErrorCode status = U_ZERO_ERROR;
  // Kept between calls to avoid building it each time, and one per thread because an iterator
  // holds the text and position it is working on.
  thread_local std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (!characters || U_FAILURE(status)) {
    // Without ICU's rules, whole code points.
    const std::int32_t end = u.moveIndex32(0, static_cast<std::int32_t>(std::min<std::size_t>(count, INT32_MAX)));
    return utf8(u.tempSubString(0, end));
  }
  // Needed on each call: the iterator outlives the string it walked last time. It also has to come
  // before first().
  characters->setText(u);
  std::int32_t end = characters->first();
  for (std::size_t n = 0; n < count; ++n) {
    const std::int32_t next = characters->next();
    // The text ran out before count was reached, so end already marks the end of the text.
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  return utf8(u.tempSubString(0, end));
}

std::string LocaleFormats::lowerCased(std::string_view text) {
  if (isASCII(text)) return ss::text::ascii_lower_copy(text);  // ICU gives the same for ASCII
  icu::UnicodeString u = unicode(text);
  // The root locale keeps the result the same for all users; Turkish rules, for one, would turn
  // "I" into a dotless letter.
  return utf8(u.toLower(icu::Locale::getRoot()));
}

std::string LocaleFormats::caseFolded(std::string_view text) {
  if (isASCII(text)) return ss::text::ascii_lower_copy(text);  // ICU gives the same for ASCII
  icu::UnicodeString u = unicode(text);
  // Folding is meant for comparing rather than showing: "ß" becomes "ss" here, while lowerCased
  // leaves it alone.
  return utf8(u.foldCase());
}

}  // namespace sarn::kit
