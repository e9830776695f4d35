#include <SarnVPNKit/calendar.hpp>

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <tuple>

namespace sarn::kit {

std::optional<Calendar::Components> Calendar::components(Date date) const {
  const double unix = std::floor(date.unixSeconds());
  // Keep well inside time_t and the years struct tm can hold.
  if (!std::isfinite(unix) || std::fabs(unix) > 6.0e13) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(unix);
  struct tm parts {};
  if (offset_) {
    t += *offset_;
    if (!::gmtime_r(&t, &parts)) return std::nullopt;
  } else {
    ::tzset();  // follow a time zone changed since the last call
    if (!::localtime_r(&t, &parts)) return std::nullopt;
  }
  return Components{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

std::optional<Date> Calendar::startOfDay(Date date) const {
  const auto day = components(date);
  if (!day) return std::nullopt;
  const auto key = [](const Components& c) { return std::tuple(c.year, c.month, c.day); };
  // Searched rather than built with mktime, which guesses at a midnight that a clock change skips.
  // The day began after `low` (no day is longer than 26 hours) and at or before `high`.
  double high = std::floor(date.unixSeconds());
  double low = high - 27 * 3600.0;
  const auto lowDay = components(Date::fromUnix(low));
  if (!lowDay || key(*lowDay) >= key(*day)) return std::nullopt;
  while (high - low > 1) {
    const double mid = std::floor((low + high) / 2);
    const auto c = components(Date::fromUnix(mid));
    if (c && key(*c) >= key(*day)) high = mid;
    else low = mid;
  }
  return Date::fromUnix(high);
}

std::string dayKey(Date date, const Calendar& calendar) {
  const auto c = calendar.components(date).value_or(Calendar::Components{});
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string dayString(Date date) {
  const auto c = Calendar::current().components(date).value_or(Calendar::Components{});
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

}  // namespace sarn::kit
