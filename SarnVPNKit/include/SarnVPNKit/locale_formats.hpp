// LocaleFormats: numbers and money written for one locale through ICU, without Qt, so the daemons,
// the command-line tool and the app's core write them alike. The locale is fixed at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sarn::kit {

class LocaleFormats {
 public:
  // `locale` is an ICU/POSIX locale name ("de_DE", "en_US.UTF-8"); empty: the environment's.
  explicit LocaleFormats(std::string locale = {});
  static const LocaleFormats& shared();  // the process's one, from the environment

  const std::string& locale() const { return locale_; }  // e.g. "de_DE"

  // Fraction digits of a currency text: always two, none, or the currency's own.
  enum class Fraction { fixed2, none, currencyDefault };
  // US dollars of `cents` in this locale ("$5.99", "5,99 $"); empty when ICU fails.
  std::string currency(std::int64_t cents, Fraction fraction) const;
  // A grouped decimal with between minFraction and maxFraction digits, ICU's default rounding.
  std::string decimal(double value, int minFraction, int maxFraction) const;
  // A grouped integer ("1,024", "1.024").
  std::string grouped(std::int64_t value) const;
  // Two moments as an interval of the skeleton (e.g. "MMMd": "Jun 1 – Aug 31") in a time zone
  // ("UTC"); seconds since the Unix epoch. Empty when ICU fails.
  std::string dateInterval(double fromUnix, double toUnix, std::string_view skeleton, std::string_view timeZone) const;

 private:
  struct Formatters;  // ICU's, made once per locale; formatting through them is thread-safe
  std::string locale_;
  std::shared_ptr<const Formatters> formatters_;
};

}  // namespace sarn::kit
