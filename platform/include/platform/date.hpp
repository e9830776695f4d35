// A point in time as the property-list format and the kit's records keep it: seconds since
// 2001-01-01 00:00:00 UTC (the reference date), with a fractional part.
#pragma once

#include <chrono>

namespace sarn::platform {

struct Date {
  // Seconds between the Unix epoch and the reference date.
  static constexpr double unixToReference = 978307200.0;

  double sinceReference = 0;

  static Date now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    return fromUnix(std::chrono::duration<double>(d).count());
  }
  static constexpr Date fromUnix(double unixSeconds) { return Date{unixSeconds - unixToReference}; }
  constexpr double unixSeconds() const { return sinceReference + unixToReference; }
  constexpr Date adding(double seconds) const { return Date{sinceReference + seconds}; }
  // Seconds from `other` to this date (negative when this one is earlier).
  constexpr double since(Date other) const { return sinceReference - other.sinceReference; }

  friend constexpr bool operator==(Date, Date) = default;
  friend constexpr auto operator<=>(Date, Date) = default;
};

}  // namespace sarn::platform
