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

}  // namespace
}  // namespace sarn::kit
