#include <SarnVPNKit/locale_formats.hpp>

#include <SarnVPNKit/localizer.hpp>

#include <unicode/currunit.h>
#include <unicode/numberformatter.h>

#include <algorithm>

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

}  // namespace

LocaleFormats::LocaleFormats(std::string locale) {
  if (locale.empty()) {
    const auto languages = Localizer::environmentLanguages();
    locale = languages.empty() ? "en_US" : languages.front();
  }
  locale_ = localeName(std::move(locale));
}

const LocaleFormats& LocaleFormats::shared() {
  static const LocaleFormats formats;
  return formats;
}

std::string LocaleFormats::currency(std::int64_t cents, Fraction fraction) const {
  UErrorCode status = U_ZERO_ERROR;
  const icu::CurrencyUnit usd(u"USD", status);
  if (U_FAILURE(status)) return {};
  auto formatter = icu::number::NumberFormatter::withLocale(icu::Locale(locale_.c_str())).unit(usd);
  if (fraction == Fraction::fixed2) formatter = formatter.precision(icu::number::Precision::fixedFraction(2));
  else if (fraction == Fraction::none) formatter = formatter.precision(icu::number::Precision::integer());
  const auto text = formatter.formatDouble(static_cast<double>(cents) / 100.0, status).toString(status);
  if (U_FAILURE(status)) return {};
  return utf8(text);
}

std::string LocaleFormats::decimal(double value, int minFraction, int maxFraction) const {
  UErrorCode status = U_ZERO_ERROR;
  const auto text = icu::number::NumberFormatter::withLocale(icu::Locale(locale_.c_str()))
                        .precision(icu::number::Precision::minMaxFraction(minFraction, maxFraction))
                        .formatDouble(value, status)
                        .toString(status);
  if (U_FAILURE(status)) return {};
  return utf8(text);
}

std::string LocaleFormats::grouped(std::int64_t value) const {
  UErrorCode status = U_ZERO_ERROR;
  const auto text = icu::number::NumberFormatter::withLocale(icu::Locale(locale_.c_str()))
                        .formatInt(value, status)
                        .toString(status);
  if (U_FAILURE(status)) return std::to_string(value);
  return utf8(text);
}

}  // namespace sarn::kit
