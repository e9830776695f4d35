#include <SarnVPNKit/locale_formats.hpp>

#include <SarnVPNKit/localizer.hpp>

#include <unicode/currunit.h>
#include <unicode/dtitvfmt.h>
#include <unicode/timezone.h>
#include <unicode/numberformatter.h>

#include <algorithm>
#include <memory>

namespace sarn::kit {
namespace {

// "de_DE.UTF-8@euro" -> "de_DE"; the C and POSIX locales name no language.
std::string localeName(std::string entry) {
  entry = entry.substr(0, entry.find('@'));
  entry = entry.substr(0, entry.find('.'));
  std::replace(entry.begin(), entry.end(), '-', '_');
  if (entry == "C" || entry == "POSIX") return "en_US_POSIX";
  return entry;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

using icu::number::LocalizedNumberFormatter;
using icu::number::NumberFormatter;
using icu::number::Precision;

}  // namespace

struct LocaleFormats::Formatters {
  // Members in this order: `status` is set while `money` is made.
  explicit Formatters(const icu::Locale& locale)
      : status(U_ZERO_ERROR),
        plain(NumberFormatter::withLocale(locale)),
        tenths(plain.precision(Precision::minMaxFraction(0, 1))),
        money(plain.unit(icu::CurrencyUnit(u"USD", status))),
        money2(money.precision(Precision::fixedFraction(2))),
        money0(money.precision(Precision::integer())) {}
  UErrorCode status;  // of the currency unit
  LocalizedNumberFormatter plain, tenths, money, money2, money0;
};

LocaleFormats::LocaleFormats(std::string locale) {
  if (locale.empty()) {
    const auto languages = Localizer::environmentLanguages();
    locale = languages.empty() ? "en_US" : languages.front();
  }
  locale_ = localeName(std::move(locale));
  formatters_ = std::make_shared<const Formatters>(icu::Locale(locale_.c_str()));
}

const LocaleFormats& LocaleFormats::shared() {
  static const LocaleFormats formats;
  return formats;
}

std::string LocaleFormats::currency(std::int64_t cents, Fraction fraction) const {
  if (U_FAILURE(formatters_->status)) return {};
  const auto& formatter = fraction == Fraction::fixed2 ? formatters_->money2
                          : fraction == Fraction::none ? formatters_->money0
                                                       : formatters_->money;
  UErrorCode status = U_ZERO_ERROR;
  const auto text = formatter.formatDouble(static_cast<double>(cents) / 100.0, status).toString(status);
  if (U_FAILURE(status)) return {};
  return utf8(text);
}

std::string LocaleFormats::decimal(double value, int minFraction, int maxFraction) const {
  UErrorCode status = U_ZERO_ERROR;
  const auto text = minFraction == 0 && maxFraction == 1
                        ? formatters_->tenths.formatDouble(value, status).toString(status)
                        : formatters_->plain.precision(Precision::minMaxFraction(minFraction, maxFraction))
                              .formatDouble(value, status)
                              .toString(status);
  if (U_FAILURE(status)) return {};
  return utf8(text);
}

std::string LocaleFormats::grouped(std::int64_t value) const {
  UErrorCode status = U_ZERO_ERROR;
  const auto text = formatters_->plain.formatInt(value, status).toString(status);
  if (U_FAILURE(status)) return std::to_string(value);
  return utf8(text);
}

std::string LocaleFormats::dateInterval(double fromUnix, double toUnix, std::string_view skeleton,
                                        std::string_view timeZone) const {
  UErrorCode status = U_ZERO_ERROR;
  const auto pattern = icu::UnicodeString::fromUTF8(icu::StringPiece(skeleton.data(), static_cast<std::int32_t>(skeleton.size())));
  std::unique_ptr<icu::DateIntervalFormat> format(
      icu::DateIntervalFormat::createInstance(pattern, icu::Locale(locale_.c_str()), status));
  if (U_FAILURE(status) || !format) return {};
  format->adoptTimeZone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(timeZone.data(), static_cast<std::int32_t>(timeZone.size())))));
  const icu::DateInterval interval(fromUnix * 1000.0, toUnix * 1000.0);
  icu::UnicodeString text;
  icu::FieldPosition position;
  format->format(&interval, text, position, status);
  if (U_FAILURE(status)) return {};
  return utf8(text);
}

}  // namespace sarn::kit
