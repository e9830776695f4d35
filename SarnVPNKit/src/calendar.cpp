#include <SarnVPNKit/calendar.hpp>

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>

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
  const auto key = [this](double unix) -> std::optional<long> {
    const auto c = components(Date::fromUnix(unix));
    if (!c) return std::nullopt;
    return (static_cast<long>(c->year) * 100 + c->month) * 100 + c->day;
  };
  const double t = std::floor(date.unixSeconds());
  const auto day = key(t);
  if (!day) return std::nullopt;
  // The local date never runs backwards and a day lasts at most 26 hours, so the day's first
  // second lies within two days before `date`: search for it instead of trusting mktime, whose
  // answer for a midnight that a clock change skips differs between C libraries.
  double lo = t - 2 * 86400.0;  // a second of an earlier day
  double hi = t;                // a second of this day
  const auto loDay = key(lo);
  if (!loDay || *loDay >= *day) return std::nullopt;
  while (hi - lo > 1) {
    const double mid = std::floor((lo + hi) / 2);
    const auto k = key(mid);
    if (!k) return std::nullopt;
    (*k < *day ? lo : hi) = mid;
  }
  return Date::fromUnix(hi);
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
