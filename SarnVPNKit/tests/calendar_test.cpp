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

TEST(Calendar, StartOfDayIsTheFirstSecondOfTheLocalDay) {
  struct Case {
    const char* tz;
    Date at;
    Date start;
  };
  const Case cases[] = {
      {"UTC0", utc(2024, 3, 10, 22, 30), utc(2024, 3, 10)},
      {"UTC0", utc(2024, 3, 10), utc(2024, 3, 10)},  // midnight is its own day's start
      {"XXX+5", utc(2024, 3, 10, 3), utc(2024, 3, 9, 5)},
      {"XXX-2", utc(2024, 3, 10, 22, 30), utc(2024, 3, 10, 22)},  // already the 11th there
      {"XXX-2", utc(2024, 3, 10, 21, 59), utc(2024, 3, 9, 22)},
      // Central European rules: summer time starts at 02:00 and ends at 03:00 local.
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 3, 31, 12), utc(2024, 3, 30, 23)},  // 23-hour day
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 10, 27, 12), utc(2024, 10, 26, 22)},  // 25-hour day
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 7, 1, 21, 59, 59), utc(2024, 6, 30, 22)},
      // Summer time that starts at midnight: the day has no 00:00 and begins at 01:00 local.
      {"XST3XDT,M3.2.0/0,M11.1.0/1", utc(2024, 3, 10, 12), utc(2024, 3, 10, 3)},
      {"XST3XDT,M3.2.0/0,M11.1.0/1", utc(2024, 3, 10, 3), utc(2024, 3, 10, 3)},  // its first second
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    const auto start = Calendar::current().startOfDay(c.at);
    ASSERT_TRUE(start) << c.tz;
    EXPECT_EQ(start->unixSeconds(), c.start.unixSeconds()) << c.tz << " at " << c.at.unixSeconds();
  }
  EXPECT_EQ(Calendar::fixedOffset(3600).startOfDay(utc(2024, 1, 1, 23, 30))->unixSeconds(),
            utc(2024, 1, 1, 23).unixSeconds());
  EXPECT_FALSE(Calendar::fixedOffset(0).startOfDay(Date{std::numeric_limits<double>::infinity()}));
}

}  // namespace
}  // namespace sarn::kit
