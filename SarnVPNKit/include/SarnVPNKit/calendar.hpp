// Calendar days of points in time: the day keys of the widget records and the day texts of the
// Guardian notifier's once-per-day markers. Gregorian calendar.
#pragma once

#include <platform/date.hpp>

#include <optional>
#include <string>

namespace sarn::kit {

using platform::Date;

class Calendar {
 public:
  struct Components {
    int year = 0, month = 0, day = 0;
  };

  // The user's current calendar: the process's time zone (TZ) as it is at each call.
  static Calendar current() { return Calendar(std::nullopt); }
  // A calendar at a fixed offset from UTC, in seconds east.
  static Calendar fixedOffset(int secondsEast) { return Calendar(secondsEast); }

  // None when the date lies outside what the calendar can place.
  std::optional<Components> components(Date date) const;
  // The first second of the calendar day that holds `date`: local midnight, or the first moment
  // after it where a clock change skips midnight. None where `components` gives none.
  std::optional<Date> startOfDay(Date date) const;

 private:
  explicit Calendar(std::optional<int> offset) : offset_(offset) {}
  std::optional<int> offset_;
};

// "%04d-%02d-%02d" of the date's year, month and day in the calendar; a missing component is 0.
std::string dayKey(Date date, const Calendar& calendar);

// The Guardian notifier's day text: "yyyy-MM-dd" in the process's current time zone.
std::string dayString(Date date);

}  // namespace sarn::kit
