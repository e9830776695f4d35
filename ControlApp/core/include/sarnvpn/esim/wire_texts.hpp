// The eSIM shop's shared conversions: dates as the service writes them, and the money, data and day
// texts every eSIM screen shows. Money is whole US cents; 1 GB = 1024 MB.
#pragma once

#include <sarnvpn/esim/esim_locale.hpp>

#include <platform/date.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::app::esim {

struct WireDate {
  // RFC 3339 with or without a fraction ("Z" or ±hh:mm), then "yyyy-MM-dd HH:mm:ss",
  // "yyyy-MM-dd'T'HH:mm:ss.SSSSSS", "yyyy-MM-dd'T'HH:mm:ss" and "yyyy-MM-dd" in UTC after one final
  // "Z" is dropped. Blanks and tabs around it are ignored; anything else unreadable gives none.
  static std::optional<platform::Date> parse(std::string_view text);
};

struct Money {
  // "$5", "$5.99", "$-1.50": fixed format, the same in every locale.
  static std::string dollars(std::int64_t cents);
  static std::string perDayText(std::int64_t cents, std::int64_t days);  // "$2.86/day"
  static std::string perGBText(std::int64_t cents, double gigabytes);    // "$3.90/GB"
  static std::string spokenText(std::int64_t cents, const EsimLocale& locale);  // "12 dollars 5"
};

// A real number as whole 64-bit units: NaN is 0, values beyond the range stop at its ends. Prices
// and amounts from the service can be anything; a plain cast of an out-of-range value is undefined.
std::int64_t saturatingInt64(double value);
// Rounded half away from zero, then saturated.
std::int64_t roundedInt64(double value);

// US dollars in the user's locale: no decimals for whole dollars, else two.
std::string priceText(std::int64_t cents, const EsimLocale& locale);
// US dollars in the user's locale with the currency's own two decimals.
std::string currencyText(std::int64_t cents, const EsimLocale& locale);
// "512 MB" below 1 GB (grouped, "1,024 MB" for 0.9999), else "1.5 GB" with at most one decimal.
std::string dataSizeText(double gigabytes, const EsimLocale& locale);
std::string dataSizeTextMB(double megabytes, const EsimLocale& locale);
// "1 day", else "N days".
std::string daysText(std::int64_t days, const EsimLocale& locale);

}  // namespace sarn::app::esim
