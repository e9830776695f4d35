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

std::string dayKey(Date date, const Calendar& calendar) {
  const auto c = calendar.components(date).value_or(Calendar::Components{});
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string dayString(Date date) {
  const auto c = Calendar::current().components(date).value_or(Calendar::Components{});
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

}  // namespace sarn::kit
