// Wire dates, money, data and day texts in en_US and de_DE; the expected currency texts are ICU's own
// (it puts U+00A0 between a German amount and its sign).
#include <sarnvpn/esim/catalog.hpp>
#include <sarnvpn/esim/wire_texts.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "esim_test_locale.hpp"

namespace {

using namespace sarn::app::esim;
using sarn::platform::Date;

// The reference: the C library's own calendar.
Date utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, double fraction = 0) {
  // std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC whatever the
  // local zone, and the fraction is added afterwards because time_t holds whole seconds here. It
  // also normalises impossible dates, so the expected values use real ones.
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  return Date::fromUnix(static_cast<double>(::timegm(&tm)) + fraction);
}

TEST(WireDate, ReadsTheServiceFormsAndNothingElse) {
  const std::optional<Date> none;
  // An offset is taken off to reach UTC: 10:20:30 at +02:00 is 08:20:30, and at -05:30 it is
  // 15:50:30. A text without a zone is read as UTC. February 29 is checked against the full
  // leap-year rule: 2000 has one, 1900 doesn't.
  struct Case {
    const char* text;
    std::optional<Date> want;
  } cases[] = {
      {"2026-03-01T10:20:30Z", utc(2026, 3, 1, 10, 20, 30)},
      {"2026-03-01T10:20:30.250Z", utc(2026, 3, 1, 10, 20, 30, 0.25)},
      {"2026-03-01T10:20:30+02:00", utc(2026, 3, 1, 8, 20, 30)},
      {"2026-03-01T10:20:30.5-05:30", utc(2026, 3, 1, 15, 50, 30, 0.5)},
      {"2026-03-01T10:20:30.123456Z", utc(2026, 3, 1, 10, 20, 30, 0.123456)},
      {"2026-03-01 10:20:30", utc(2026, 3, 1, 10, 20, 30)},
      {"2026-03-01 10:20:30Z", utc(2026, 3, 1, 10, 20, 30)},
      {"2026-03-01T10:20:30.123456", utc(2026, 3, 1, 10, 20, 30, 0.123456)},
      {"2026-03-01T10:20:30", utc(2026, 3, 1, 10, 20, 30)},
      {"2026-03-01", utc(2026, 3, 1)},
      {"2026-03-01Z", utc(2026, 3, 1)},
      {" \t2026-03-01\t ", utc(2026, 3, 1)},
      {"2024-02-29", utc(2024, 2, 29)},
      {"2000-02-29T23:59:59Z", utc(2000, 2, 29, 23, 59, 59)},
      {"", none},
      {" \t ", none},
      {"2026-03-01\n", none},  // line breaks are not blanks
      {"01-03-2026", none},
      {"01.03.2026", none},
      {"2026-02-30", none},
      {"2023-02-29", none},
      {"1900-02-29", none},
      {"2026-13-01", none},
      {"2026-03-01T24:00:00Z", none},
      {"2026-03-01T10:60:00Z", none},
      {"2026-03-01T10:20:30.1234567", none},  // the fixed form has six fraction digits
      {"2026-03-01T10:20:30+2:00", none},
      {"2026-03-01ZZ", none},
      {"2026-3-1", none},
      {"26-03-01", none},
      {"2026-03-01T10:20", none},
      {"2026-03-01T10:20:30.Z", none},
  };
  for (const auto& c : cases) {
    const auto got = WireDate::parse(c.text);
    // This has to stop the test on a mismatch, since the comparison below dereferences both
    // values. The quotes in the message make leading and trailing blanks visible.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.text << "'";
    if (got) {
      // Fractions such as 0.123456 have no exact double, so the comparison allows a microsecond.
      EXPECT_NEAR(got->unixSeconds(), c.want->unixSeconds(), 1e-6) << c.text;
    }
  }
}

TEST(Money, DollarsAreTheSameInEveryLocale) {
  struct Case {
    std::int64_t cents;
    const char* want;
  } cases[] = {{500, "$5"}, {599, "$5.99"}, {5, "$0.05"}, {-150, "$-1.50"}, {-200, "$-2"}, {0, "$0"}, {250, "$2.50"}};
  // Whole dollars drop the cents, and the minus sign comes after the dollar sign.
  for (const auto& c : cases) EXPECT_EQ(Money::dollars(c.cents), c.want) << c.cents;
  // 1999 / 7 = 285.57 cents, rounded to 2.86. Zero days counts as one day, so nothing is divided
  // by zero.
  EXPECT_EQ(Money::perDayText(1999, 7), "$2.86/day");
  EXPECT_EQ(Money::perDayText(1999, 0), "$19.99/day");
  // 1999 / 5 = 399.8 cents rounds to 4.00 here, while Plan::perGBText truncates the same value to
  // 3.99. A size of zero is replaced by 0.01 GB: $10 / 0.01 = $1000.
  EXPECT_EQ(Money::perGBText(1999, 5.0), "$4.00/GB");
  EXPECT_EQ(Money::perGBText(1000, 0.0), "$1000.00/GB");
}

class EsimTexts : public ::testing::Test {
 protected:
  sarn::app::esim::testing::TestLocales locales;
};

TEST_F(EsimTexts, PricesCurrencyDataAndDaysPerLocale) {
  const auto& en = locales.en;
  const auto& de = locales.de;
  // The unit is chosen before rounding: 0.9999 GB is below 1, so it becomes 1023.9 MB and shows as
  // 1,024 MB, not as 1 GB. priceText drops zero cents and currencyText keeps them. The spoken form
  // puts 5 cents as a bare 5, not as 05.
  struct Case {
    std::string got, want;
  } cases[] = {
      {priceText(500, en), "$5"},
      {priceText(599, en), "$5.99"},
      {priceText(500, de), "5\u00A0$"},
      {priceText(599, de), "5,99\u00A0$"},
      {priceText(123400, en), "$1,234"},
      {currencyText(500, en), "$5.00"},
      {currencyText(286, de), "2,86\u00A0$"},
      {dataSizeText(0.5, en), "512 MB"},
      {dataSizeText(0.9999, en), "1,024 MB"},
      {dataSizeText(0.9999, de), "1.024 MB"},
      {dataSizeText(1.0, en), "1 GB"},
      {dataSizeText(1.5, en), "1.5 GB"},
      {dataSizeText(1.5, de), "1,5 GB"},
      {dataSizeText(1.25, en), "1.2 GB"},  // ICU's default rounding: half to even
      {dataSizeText(-0.5, en), "-512 MB"},
      {dataSizeText(0.0, en), "0 MB"},
      {dataSizeText(1536.0, en), "1,536 GB"},
      {dataSizeTextMB(1536.0, en), "1.5 GB"},
      {daysText(1, en), "1 day"},
      {daysText(1, de), "1 Tag"},
      {daysText(0, en), "0 days"},
      {daysText(2, en), "2 days"},
      {daysText(2, de), "2 Tage"},
      {Money::spokenText(1205, en), "12 dollars 5"},
      {Money::spokenText(1200, en), "12 dollars"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Sizes are in megabytes, 1024 to the gigabyte, and the price is in cents.
Plan plan(std::int64_t dataMB, std::int64_t days, std::int64_t price, bool unlimited = false) {
  Plan p;
  p.slug = "p";
  p.level = "data";
  p.dataMB = dataMB;
  p.days = days;
  p.priceMinor = price;
  p.isUnlimited = unlimited;
  return p;
}

TEST_F(EsimTexts, PlanUnitPrices) {
  const auto& en = locales.en;
  EXPECT_EQ(plan(1024, 7, 1999).perDayText(en), "$2.86/day");  // 285.57 rounds to 286
  // The words follow the locale as well as the number: "/day" becomes "/Tag".
  EXPECT_EQ(plan(1024, 7, 1999).perDayText(locales.de), "2,86\u00A0$/Tag");
  EXPECT_EQ(plan(1024, 0, 1999).perDayText(en), "$19.99/day");
  EXPECT_EQ(plan(1024, 2, 5).perDayText(en), "$0.03/day");  // 2.5 rounds away from zero
  // Here the minus sign stands before the dollar sign, unlike in Money::dollars, which gives
  // "$-1.50".
  EXPECT_EQ(plan(1024, 2, -5).perDayText(en), "-$0.03/day");
  EXPECT_EQ(plan(5120, 7, 1999).perGBText(en), "$3.99/GB");  // 399.8 truncates to 399
  // A zero size counts as 0.01 GB, so 1000 cents become 100000 cents per gigabyte.
  EXPECT_EQ(plan(0, 7, 1000).perGBText(en), "$1,000.00/GB");
  // An unlimited plan has no price per gigabyte, so callers must check the result before using it.
  EXPECT_EQ(plan(-1, 7, 1000, true).perGBText(en), std::nullopt);
  EXPECT_EQ(plan(3072, 7, 1000).perGBCents(), 333);
  EXPECT_EQ(plan(0, 7, 1000).perGBCents(), 100000);
  // perDayCents truncates 285.57 to 285, whereas perDayText rounds it to 2.86 for the same plan;
  // the two can differ by a cent.
  EXPECT_EQ(plan(1024, 7, 1999).perDayCents(7), 285);
  // Zero and negative day counts both give the full price, as if for one day.
  EXPECT_EQ(plan(1024, 7, 1999).perDayCents(0), 1999);
  EXPECT_EQ(plan(1024, 7, 1999).perDayCents(-3), 1999);
  EXPECT_EQ(plan(1024, 7, 1999).gigabytes(), 1.0);
}

// Amounts at the ends of the 64-bit range give finite, defined numbers and texts.
TEST_F(EsimTexts, SaturationAtTheEndsOfTheRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturatingInt64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturatingInt64(1e19), kMax);
  EXPECT_EQ(saturatingInt64(-1e19), kMin);
  // This double is 2^63, one more than the largest int64, so a plain cast would be undefined. The
  // negative one below is exactly the smallest int64 and fits.
  EXPECT_EQ(saturatingInt64(9223372036854775808.0), kMax);
  EXPECT_EQ(saturatingInt64(-9223372036854775808.0), kMin);
  EXPECT_EQ(saturatingInt64(9.2e18), 9200000000000000000);
  // Halves round away from zero, also below it.
  EXPECT_EQ(roundedInt64(-2.5), -3);
  // A size of 0 divides by 0.01 and so multiplies the price by 100, which carries 9.2e18 out of
  // range and onto the limit. With both values at the maximum, the size in gigabytes is the price
  // / 1024, leaving 1024 cents. The last row shows the 0.01 for a negative size: 100 / 0.01 =
  // 10000.
  struct Case {
    std::int64_t dataMB, price;
    std::optional<std::int64_t> perGB;
  } cases[] = {
      {0, 9200000000000000000, kMax},
      {0, -9200000000000000000, kMin},
      {0, kMax, kMax},
      {0, kMin, kMin},
      {kMax, kMax, 1024},
      {kMin, kMax, kMax},  // a negative size divides by 0.01
      {9200000000000000000, 0, 0},
      {-9200000000000000000, 100, 10000},
  };
  for (const auto& c : cases) {
    for (const auto* locale : {&locales.en, &locales.de}) {
      const Plan p = plan(c.dataMB, 0, c.price);
      EXPECT_EQ(p.perGBCents(), c.perGB) << c.dataMB << " " << c.price;
      // perGBText can be dereferenced here because none of these plans is unlimited.
      for (const std::string& text : {*p.perGBText(*locale), p.perDayText(*locale), p.dataText(*locale),
                                      Money::dollars(c.price), priceText(c.price, *locale),
                                      Money::perGBText(c.price, static_cast<double>(c.dataMB) / 1024.0),
                                      Money::perDayText(c.price, 0), dataSizeTextMB(static_cast<double>(c.dataMB), *locale)}) {
        EXPECT_FALSE(text.empty());
        // ICU writes infinity as this sign, and C-style formatting writes it as inf, so both
        // spellings are looked for.
        EXPECT_EQ(text.find("\u221E"), std::string::npos) << text;
        EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
      }
    }
  }
  // NaN becomes 0 and minus infinity the smallest int64. Both are below 1 GB, which is why they
  // appear in MB.
  EXPECT_EQ(dataSizeText(std::numeric_limits<double>::quiet_NaN(), locales.en), "0 MB");
  EXPECT_EQ(dataSizeText(-std::numeric_limits<double>::infinity(), locales.en), "-9,223,372,036,854,775,808 MB");
}

}  // namespace
