#include <SarnVPNKit/calendar.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sarn::kit {
namespace {

using test::ScopedTZ;
using test::utc;

TEST(Calendar, DayKeysFollowTheCalendarsTimeZone) {
  const Date lateUTC = utc(2024, 3, 10, 22, 30);
  EXPECT_EQ(dayKey(lateUTC, Calendar::fixedOffset(0)), "2024-03-10");
  EXPECT_EQ(dayKey(lateUTC, Calendar::fixedOffset(2 * 3600)), "2024-03-11");
  EXPECT_EQ(dayKey(lateUTC, Calendar::fixedOffset(-11 * 3600)), "2024-03-10");
  EXPECT_EQ(dayKey(utc(987, 1, 2), Calendar::fixedOffset(0)), "0987-01-02");  // four-digit year
  // A date the calendar cannot place: every component counts as 0.
  EXPECT_EQ(dayKey(Date{std::numeric_limits<double>::infinity()}, Calendar::fixedOffset(0)), "0000-00-00");
  {
    ScopedTZ tz("XXX-2");
    EXPECT_EQ(dayKey(lateUTC, Calendar::current()), "2024-03-11");
    EXPECT_EQ(dayString(lateUTC), "2024-03-11");
  }
  {
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");  // Central European rules, no zone database needed
    EXPECT_EQ(dayString(utc(2024, 7, 1, 22, 30)), "2024-07-02");  // summer time, UTC+2
    EXPECT_EQ(dayString(utc(2024, 1, 1, 22, 30)), "2024-01-01");  // winter time, UTC+1
  }
}

TEST(Calendar, StartOfDayIsTheDaysFirstLocalSecond) {
  struct Case {
    const char* tz;
    Date at;
    Date start;
  } cases[] = {
      {"UTC0", utc(2024, 3, 10, 22, 30), utc(2024, 3, 10)},
      {"UTC0", utc(2024, 3, 10), utc(2024, 3, 10)},  // midnight is its own day's start
      {"XXX-2", utc(2024, 3, 10, 22, 30), utc(2024, 3, 10, 22)},
      {"XXX+5", utc(2024, 3, 10, 3), utc(2024, 3, 9, 5)},
      // Spring forward at 02:00 and fall back at 03:00 (23- and 25-hour days).
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 3, 31, 20), utc(2024, 3, 30, 23)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 10, 27, 22, 59), utc(2024, 10, 26, 22)},
      // A clock that jumps from 23:59:59 to 01:00 skips midnight: the day starts at 01:00.
      {"XXX3YYY,M10.1.0/0,M2.3.0/0", utc(2024, 10, 6, 12), utc(2024, 10, 6, 3)},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    const auto start = Calendar::current().startOfDay(c.at);
    ASSERT_TRUE(start) << c.tz;
    EXPECT_EQ(start->unixSeconds(), c.start.unixSeconds()) << c.tz << " " << c.at.unixSeconds();
  }
  EXPECT_EQ(Calendar::fixedOffset(3600).startOfDay(utc(2024, 1, 1, 23, 30))->unixSeconds(), utc(2024, 1, 1, 23).unixSeconds());
  EXPECT_FALSE(Calendar::fixedOffset(0).startOfDay(Date{std::numeric_limits<double>::infinity()}));
}

}  // namespace
}  // namespace sarn::kit
