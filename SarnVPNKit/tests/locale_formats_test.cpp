// LocaleFormats in English and German against ICU 72's texts: lists, grouped integers, money and
// decimals, day texts read and written in UTC whatever the local zone, relative times; the root formats for locales
// ICU does not know; and the Localizer's region names that exist.
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/scoped_env.hpp>
#include <runtime/utf8.hpp>

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include "test_support.hpp"

#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace {

using sarn::kit::LocaleFormats;
using sarn::kit::Localizer;
using sarn::platform::Date;

// The static is built on the first call and lives until the program ends, so the case tables below
// can hold it by reference and share one set of formats.
const LocaleFormats& en() {
  static const LocaleFormats f("en_US");
  return f;
}
const LocaleFormats& de() {
  static const LocaleFormats f("de_DE");
  return f;
}

// The comma before the last joining word tells the two languages apart, and it only shows from
// three names on: "a, b, and c" against "a, b und c". An empty list gives an empty text and a
// single name comes back alone. An empty name still counts as an item, so {"Ä", ""} ends in "and "
// with its trailing space.
TEST(LocaleFormats, ListsOfOneToThreeNames) {
  struct Case {
    const LocaleFormats& f;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {en(), {}, ""},
      {en(), {"a"}, "a"},
      {en(), {"a", "b"}, "a and b"},
      {en(), {"a", "b", "c"}, "a, b, and c"},
      {de(), {"a"}, "a"},
      {de(), {"a", "b"}, "a und b"},
      {de(), {"a", "b", "c"}, "a, b und c"},
      {en(), {"Ä", ""}, "Ä and "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.listAnd(c.names), c.want) << c.f.locale() << " " << c.names.size();
}

// Digits are grouped in threes from the right, so 999 has no separator, 1024 has one and -1234567
// splits into 1, 234 and 567 behind its sign. Both ends of the 64-bit range are tried because the
// smallest value has no positive counterpart: a formatter that negated it first and then put the
// sign back would overflow.
TEST(LocaleFormats, IntegersAreGrouped) {
  struct Case {
    const LocaleFormats& f;
    std::int64_t n;
    std::string want;
  } cases[] = {
      {en(), 12345, "12,345"},
      {de(), 12345, "12.345"},
      {en(), 1024, "1,024"},
      {de(), 1024, "1.024"},
      {en(), 0, "0"},
      {en(), 999, "999"},
      {en(), -1234567, "-1,234,567"},
      {en(), std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
      {de(), std::numeric_limits<std::int64_t>::min(), "-9.223.372.036.854.775.808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.integer(c.n), c.want) << c.n;
}

// Numbers and money against ICU's own output for each locale.
TEST(LocaleFormats, CurrencyAndDecimalTextsFollowTheLocale) {
  using F = LocaleFormats::Fraction;
  // The codeset suffix of a POSIX id is dropped before the locale is chosen, so the id reads back
  // as plain "en_US" and formats like it.
  const LocaleFormats enUtf8("en_US.UTF-8");
  EXPECT_EQ(enUtf8.locale(), "en_US");
  // Amounts are given in hundredths: 500 is five dollars, and Fraction::none leaves the two
  // decimals out.
  EXPECT_EQ(enUtf8.currency(500, F::none), "$5");
  EXPECT_EQ(en().currency(599, F::fixed2), "$5.99");
  EXPECT_EQ(en().currency(500, F::currencyDefault), "$5.00");
  EXPECT_EQ(en().currency(-150, F::fixed2), "-$1.50");
  // The sign follows the number after a no-break space, U+00A0. An ordinary space in the expected
  // text would make the comparison fail although both look alike.
  EXPECT_EQ(de().currency(599, F::fixed2), "5,99\u00a0$");
  // 123456 hundredths are 1234.56. Without decimals this is rounded to 1235, not cut to 1234, and
  // then grouped.
  EXPECT_EQ(de().currency(123456, F::none), "1.235\u00a0$");
  // 1.25 is exact in binary, so this is a true tie between 1.2 and 1.3, and the even last digit
  // wins.
  EXPECT_EQ(en().decimal(1.25, 0, 1), "1.2");  // half-even, ICU's default
  EXPECT_EQ(en().decimal(1536.0, 0, 1), "1,536");
  EXPECT_EQ(de().decimal(1.5, 0, 1), "1,5");
  // The last two arguments are the least and the most decimals shown. A least of 1 keeps the zero
  // in "3.0", while 1536.0 above has a least of 0 and loses its decimals.
  EXPECT_EQ(en().decimal(3.0, 1, 1), "3.0");
}

// A text must have the exact shape of four, two and two ASCII digits and also name a real day.
// 2024 is a leap year and has a 29 February, 2025 does not. A lenient date parser would roll 30
// February over into March, and one that knows Unicode digits would take the full-width year, so
// both are among the refused texts.
TEST(LocaleFormats, DayTextsParseStrictly) {
  const auto day = LocaleFormats::posixDay("2026-12-14");
  ASSERT_TRUE(day);
  // This is 20801 days of 86400 seconds, so the result is midnight exactly, with no zone offset in
  // it.
  EXPECT_EQ(day->unixSeconds(), 1797206400.0);  // 2026-12-14T00:00:00Z
  // The first day of the epoch is 0.0, a valid result. Failure therefore has to be read from the
  // empty optional and not from a zero.
  EXPECT_EQ(LocaleFormats::posixDay("1970-01-01")->unixSeconds(), 0.0);
  EXPECT_TRUE(LocaleFormats::posixDay("2024-02-29"));
  for (const char* bad : {"2026-02-30", "2025-02-29", "2026-1-5", "", "2026-12-14 ", " 2026-12-14", "2026/12/14",
                          "2026-13-01", "2026-00-10", "2026-12-00", "+026-12-14", "2026-12-1x", "２０２６-12-14"})
    EXPECT_FALSE(LocaleFormats::posixDay(bad)) << bad;
  // What is not a day is shown as it came.
  for (const char* bad : {"2026-02-30", "2026-1-5", ""}) EXPECT_EQ(en().abbreviatedDay(bad), bad);
}

// TZ for libc and ICU's default zone (which ICU reads once) for the life of the object.
class ScopedZone {
 public:
  // Members are set up in the order they are declared, so TZ is already changed when ICU is asked
  // for its default. createDefault returns a copy that the caller owns, and adoptDefault takes
  // over the zone it is given, so the new zone must not be deleted here.
  explicit ScopedZone(const char* zone) : tz_(zone), oldDefault_(icu::TimeZone::createDefault()) {
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
  }
  // release() hands the kept zone to ICU. Without it the unique_ptr would delete an object that
  // ICU goes on using as its default. The body runs before the members are destroyed, so ICU's
  // default is put back before tz_ goes.
  ~ScopedZone() { icu::TimeZone::adoptDefault(oldDefault_.release()); }

 private:
  sarn::kit::test::ScopedTZ tz_;
  // Owns the zone only between the constructor and the destructor, after which ICU owns it.
  std::unique_ptr<icu::TimeZone> oldDefault_;
};

// The two Pacific zones lie at opposite ends, at UTC+14 and UTC-11. Midnight UTC on 14 December is
// 13:00 on the 13th in Pago Pago, and 23:59:59 UTC is already the 15th in Kiritimati. Formatting
// in the local zone would thus show a wrong day in one of them.
TEST(LocaleFormats, DaysShowTheSameDayInEveryZone) {
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
    ScopedZone scoped(zone);
    EXPECT_EQ(en().abbreviatedDay("2026-12-14"), "Dec 14, 2026") << zone;
    EXPECT_EQ(de().abbreviatedDay("2026-12-14"), "14.12.2026") << zone;
    // The same day once more, this time handed over as a Date instead of a text. Both ways have to
    // agree.
    EXPECT_EQ(en().abbreviatedDate(*LocaleFormats::posixDay("2026-12-14")), "Dec 14, 2026") << zone;
    // The last second of the day is still that day.
    EXPECT_EQ(en().abbreviatedDate(LocaleFormats::posixDay("2026-12-14")->adding(86399)), "Dec 14, 2026") << zone;
  }
}

// The age is divided by the largest unit that fits at least once and the rest is dropped: 3 hours
// and 3599 seconds are still "3 hr.", and 59.9 seconds are 59. Six days stay days while seven
// become a week, 45 days give one month and 800 days give two years.
TEST(LocaleFormats, RelativeTimesUseTheLargestWholeUnit) {
  // A fixed moment stands for now, so the results do not depend on the clock.
  const Date now = Date::fromUnix(1797206400.0);
  struct Case {
    const LocaleFormats& f;
    // Seconds before now. A negative value lies in the future.
    double ago;
    std::string want;
  } cases[] = {
      // ICU 72's short texts.
      {en(), 3 * 3600.0, "3 hr. ago"},
      {de(), 3 * 3600.0, "vor 3 Std."},
      {en(), 3 * 3600.0 + 3599, "3 hr. ago"},
      {en(), 0, "0 sec. ago"},
      {en(), 59.9, "59 sec. ago"},
      {en(), 60, "1 min. ago"},
      {en(), 86400, "1 day ago"},
      {en(), 6 * 86400.0, "6 days ago"},
      {en(), 7 * 86400.0, "1 wk. ago"},
      {en(), 45 * 86400.0, "1 mo. ago"},
      {en(), 800 * 86400.0, "2 yr. ago"},
      // The future, and times that are not numbers, read as now.
      {en(), -3600, "0 sec. ago"},
      {en(), std::numeric_limits<double>::quiet_NaN(), "0 sec. ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.relative(now.adding(-c.ago), now), c.want) << c.ago;
}

// Minutes are the smallest unit, so zero and negative spans read "0 minutes". Only one unit is
// shown and the rest is cut off: 7200 + 3599 seconds are one second short of three hours and give
// "2 hours", and three days and two hours give "3 days".
TEST(LocaleFormats, DurationsInOneWideUnitRoundedDown) {
  struct Case {
    const LocaleFormats& f;
    std::int64_t seconds;
    std::string want;
  } cases[] = {
      {en(), 0, "0 minutes"},
      {en(), -5, "0 minutes"},
      {en(), 60, "1 minute"},
      {en(), 3599, "59 minutes"},
      {en(), 3600, "1 hour"},
      {en(), 7200 + 3599, "2 hours"},
      {en(), 86400 * 3 + 7200, "3 days"},
      // A hostile counter still gives a count, not a wrap.
      {en(), std::int64_t{1} << 62, "53,375,995,583,650 days"},
      {de(), 7200, "2 Stunden"},
      {de(), 60, "1 Minute"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.duration(c.seconds), c.want) << c.seconds;
}

// The ids cover a well-formed but unknown locale, malformed text, no text and the C locale. ICU
// itself may fall back to the process's default locale for an id it has no data for, so the texts
// are compared as well as the name. In the root formats lists have no joining word, and months and
// relative times are written as "M12" and "-3 h".
TEST(LocaleFormats, UnknownOrMalformedLocalesGiveTheRootFormats) {
  for (const char* id : {"xx_YY", "!!", "", "C", "qq"}) {
    const LocaleFormats f(id);
    EXPECT_EQ(f.locale(), "root") << id;
    EXPECT_EQ(f.listAnd({"a", "b", "c"}), "a, b, c") << id;
    EXPECT_EQ(f.relative(Date::fromUnix(0), Date::fromUnix(3 * 3600)), "-3 h") << id;
    EXPECT_EQ(f.abbreviatedDay("2026-12-14"), "2026 M12 14") << id;
  }
  // POSIX ids and tags with a region are read as the locale they name.
  EXPECT_EQ(LocaleFormats("de_DE.UTF-8@euro").integer(12345), "12.345");
  EXPECT_EQ(LocaleFormats("de-DE").listAnd({"a", "b"}), "a und b");
}

// LANGUAGE is a colon-separated list whose first entry wins here, and LANG counts when LANGUAGE is
// empty. "C" names no language, so it ends at en_US just as an empty environment does.
TEST(LocaleFormats, EnvironmentChoosesTheFirstLanguage) {
  struct Case {
    std::string language, lang;
    std::string want;
  } cases[] = {
      {"de_DE:en_US", "", "de_DE"},
      {"", "de_AT.UTF-8", "de_AT"},
      {"", "C", "en_US"},
      {"", "", "en_US"},
  };
  for (const auto& c : cases) {
    // An empty variable counts as unset.
    const sarn::testing::ScopedEnv env(
        {{"LANGUAGE", c.language}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", c.lang}});
    // The environment has to be read again on each call. A result kept from the first case would
    // give de_DE to the second.
    EXPECT_EQ(LocaleFormats::fromEnvironment().locale(), c.want);
  }
}

// A code has two letters in either case or three digits, such as 419 for an area. "DEU" and "GBR"
// are refused because three letters are no such code. "QQ" and "XX" have the right form but no
// name, and ICU's "Unknown Region" for ZZ counts as no name too.
TEST(LocalizerKnownRegions, NamesOnlyWhereICUHasOne) {
  sarn::platform::testing::TempDir dir("sarn-regions");
  // An empty table is enough to make German available. Without the file the second Localizer would
  // fall back to English and say "Germany". The temporary stream closes at the end of the
  // statement, so the text is on disk before the constructors run.
  std::ofstream(dir / "de.json") << "{}";
  const Localizer english(dir.path(), {"en"});
  const Localizer german(dir.path(), {"de"});
  struct Case {
    const Localizer& l;
    std::string code;
    std::optional<std::string> want;
  } cases[] = {
      {english, "DE", "Germany"},
      {german, "DE", "Deutschland"},
      {english, "FR", "France"},
      {german, "FR", "Frankreich"},
      {english, "de", "Germany"},
      {english, "419", "Latin America"},
      {english, "ZZ", std::nullopt},
      {german, "zz", std::nullopt},
      {english, "", std::nullopt},
      {english, "123", std::nullopt},
      {english, "DEU", std::nullopt},
      {english, "QQ", std::nullopt},
      {english, "XX", std::nullopt},
      {english, "GBR", std::nullopt},
      {english, "F1", std::nullopt},
      {english, "d-", std::nullopt},
      {english, "D", std::nullopt},
      {english, "\xC3\xA9x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.l.knownRegionName(c.code), c.want) << c.code;
  // The fallback of regionName stays the upper-cased code.
  EXPECT_EQ(english.regionName("qq"), "QQ");
}

TEST(LocaleFormats, ShortTimeInTheLocalesStyleAndZone) {
  const Date at = Date::fromUnix(1'765'987'500);  // 2025-12-17 16:05 UTC
  // Inside this test the string hides the function en() from above.
  const std::string en = LocaleFormats("en_US").shortTime(at, "UTC");
  // Only the start and the "PM" are compared, because the kind of space ICU puts between them
  // differs between its releases.
  EXPECT_EQ(en.substr(0, 4), "4:05");
  EXPECT_NE(en.find("PM"), std::string::npos);
  EXPECT_EQ(LocaleFormats("de_DE").shortTime(at, "UTC"), "16:05");
  // Berlin is one hour ahead of UTC in December. The zone comes from the argument, so 16:05
  // becomes 17:05 whatever zone the process runs in.
  EXPECT_EQ(LocaleFormats("de_DE").shortTime(at, "Europe/Berlin"), "17:05");
}

// The \U escape takes exactly eight hex digits, so the text in the second check is U+FFFFF
// followed by a letter A and an invalid byte. Adding the offset to U+FFFFF gives 0x11F1A4, which
// is beyond the last code point.
TEST(LocaleFormats, RegionalIndicatorScalars) {
  // Each character is moved up by 0x1F1A5, the distance from "A" to the first regional indicator:
  // D is 0x44 and becomes 0x1F1E9, E is 0x45 and becomes 0x1F1EA.
  EXPECT_EQ(sarn::kit::regionalIndicatorScalars("DE"), (std::vector<char32_t>{0x1F1E9, 0x1F1EA}));
  // Past U+10FFFF is dropped; an invalid byte counts as U+FFFD (shifted to U+2F1A2).
  EXPECT_EQ(sarn::kit::regionalIndicatorScalars("\U000FFFFFA\xFF"), (std::vector<char32_t>{0x1F1E6, 0x2F1A2}));
  EXPECT_TRUE(sarn::kit::regionalIndicatorScalars("").empty());
}

// The count is in characters as a reader sees them, neither bytes nor code points. After 79
// letters the flag is the 80th character and stays whole although it has two code points. After 78
// letters the family is the 79th, "b" the 80th, and "c" is cut. A carriage return with its line
// feed also counts once, so three characters of "ab\r\ncd" are four bytes.
TEST(LocaleFormats, PrefixCharactersKeepsClustersWhole) {
  const std::string flag = "\U0001F1E9\U0001F1EA";           // DE: two regional indicators, one character
  const std::string accented = "e\u0301\u0323";               // e with two combining marks
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one joined emoji
  struct Case {
    std::string text;
    std::size_t count;
    std::string want;
  } cases[] = {
      {std::string(79, 'a') + flag + "b", 80, std::string(79, 'a') + flag},
      {std::string(79, 'a') + accented + "b", 80, std::string(79, 'a') + accented},
      {std::string(78, 'a') + family + "bc", 80, std::string(78, 'a') + family + "b"},
      {std::string(120, 'h'), 80, std::string(80, 'h')},
      {"ab\r\ncd", 3, "ab\r\n"},
      {flag + flag, 1, flag},
      {"short \u00E9", 80, "short \u00E9"},
      {"x", 0, ""},
      {"", 5, ""},
      // Ill-formed bytes are read as U+FFFD first: the result is always valid UTF-8.
      {"a\xFF\xC3" "b", 3, "a\uFFFD\uFFFD"},
      {"\xE2\x82", 80, "\uFFFD"},
  };
  // In the ill-formed cases a lone byte gives one U+FFFD, and so does the cut-off pair E2 82. The
  // literal "\xC3" "b" is split because a hex escape would otherwise swallow the b.
  for (const auto& c : cases) {
    EXPECT_EQ(LocaleFormats::prefixCharacters(c.text, c.count), c.want) << c.text;
    EXPECT_TRUE(sarn::utf8::valid(LocaleFormats::prefixCharacters(c.text, c.count)));
  }
}

// Lower case is for showing a text and keeps its spelling, while folding is for comparing. A sigma
// at the end of a word shows the difference: lower case picks the final form U+03C2, folding gives
// U+03C3 in each position. Neither trims spaces, and invalid bytes become U+FFFD in both.
TEST(LocaleFormats, LowerCaseAndCaseFolding) {
  struct Case {
    std::string text;
    std::string lower;
    std::string folded;
  } cases[] = {
      {" Example.COM ", " example.com ", " example.com "},
      {"\u00C9COLE", "\u00E9cole", "\u00E9cole"},
      {"Stra\u00DFe", "stra\u00DFe", "strasse"},          // folding expands, lower case does not
      {"\u0130", "i\u0307", "i\u0307"},                 // the root locale, not Turkish
      {"\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C2", "\u03C3\u03BF\u03C3"},
      {"a\xFF" "B", "a\uFFFDb", "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocaleFormats::lowerCased(c.text), c.lower) << c.text;
    EXPECT_EQ(LocaleFormats::caseFolded(c.text), c.folded) << c.text;
  }
  // Two spellings of one word meet after folding. With lowerCased they would stay apart, as
  // "strasse" and "straße".
  EXPECT_EQ(LocaleFormats::caseFolded("STRASSE"), LocaleFormats::caseFolded("stra\u00DFe"));
}

}  // namespace
