// Place names, plan lines and flags in en_US and de_DE.
#include <sarnvpn/esim/flags.hpp>
#include <sarnvpn/esim/place_name.hpp>

#include <gtest/gtest.h>

#include "esim_test_locale.hpp"

namespace {

using namespace sarn::app::esim;

class PlaceTexts : public ::testing::Test {
 protected:
  sarn::app::esim::testing::TestLocales locales;
};

// Upper-case two-letter codes take the locale's region name, other codes the table, and the rest
// the fallback unchanged. "FR" gives "Frankreich" in German, while "fr" gives "Fr.". Table keys
// ignore case ("EUROPE", "europe") but must match as a whole: "eu-plus-uk" is found, "eu-plus" is
// not. A fallback holding markup comes back as it is.
TEST_F(PlaceTexts, DisplayNameFromTheLocaleTheTableOrTheFallback) {
  struct Case {
    const EsimLocale& locale;
    const char *code, *fallback, *want;
  } cases[] = {
      {locales.en, "FR", "Fr.", "France"},
      {locales.de, "FR", "Fr.", "Frankreich"},
      {locales.en, "fr", "Fr.", "Fr."},  // not upper-case and not in the table
      {locales.en, "XX", "Nowhere", "Nowhere"},  // no region name, no table entry
      {locales.en, "Xx", "Nowhere", "Nowhere"},
      {locales.en, "EUROPE", "x", "Europe"},
      {locales.de, "EUROPE", "x", "Europa"},
      {locales.en, "europe", "x", "Europe"},
      {locales.en, "Middle-East", "x", "Middle East & North Africa"},
      {locales.en, "eu-plus-uk", "x", "EU & UK"},
      {locales.en, "eu-plus", "EU+", "EU+"},
      {locales.en, "africa-safari", "x", "Africa Safari"},
      {locales.en, "latam", "x", "Latin America"},
      {locales.en, "", "Name", "Name"},
      {locales.en, "", "", ""},
      {locales.en, "DE", "<b>Germany</b>", "Germany"},
      {locales.en, "GBR", "<b>UK</b>", "<b>UK</b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlaceName::displayName(c.code, c.fallback, c.locale), c.want) << c.code;
}

// Only a line that fits the service's form exactly is rewritten; a hyphen for the dot, a trailing
// space or a lower-case "gb" returns it untouched. Amounts are converted by 1024: 1536 MB becomes
// 1.5 GB and 0.5 GB becomes 512 MB. Minutes and SMS are left out when both are 0, so "0 min + 5
// SMS" stays. A day count too large for 64 bits reads as 0.
TEST_F(PlaceTexts, PlanLineParseRewritesTheServiceFormOnly) {
  struct Case {
    const EsimLocale& locale;
    const char *line, *want;
  } cases[] = {
      {locales.en, "1536 MB \u00B7 7 days", "1.5 GB \u00B7 7 days"},
      {locales.de, "1536 MB \u00B7 7 days", "1,5 GB \u00B7 7 Tage"},
      {locales.en, "3 GB + 0 min + 0 SMS \u00B7 30 days", "3 GB \u00B7 30 days"},
      {locales.en, "3 GB + 100 min + 50 SMS \u00B7 30 days", "3 GB + 100 min + 50 SMS \u00B7 30 days"},
      {locales.en, "3 GB + 0 min + 5 SMS \u00B7 30 days", "3 GB + 0 min + 5 SMS \u00B7 30 days"},
      {locales.en, "0.5 GB \u00B7 3 days", "512 MB \u00B7 3 days"},
      {locales.en, "1 GB \u00B7 1 day", "1 GB \u00B7 1 days"},  // the line's day text has one form
      {locales.en, "Unlimited \u00B7 30 days", "Unlimited \u00B7 30 days"},
      {locales.de, "Unlimited \u00B7 30 days", "Unbegrenzt \u00B7 30 Tage"},
      {locales.en, "1 GB + 100 min \u00B7 7 days", "1 GB + 100 min \u00B7 7 days"},
      {locales.en, "1 GB - 7 days", "1 GB - 7 days"},
      {locales.en, "1 GB \u00B7 7 days ", "1 GB \u00B7 7 days "},
      {locales.en, "<b>1 GB</b> \u00B7 7 days", "<b>1 GB</b> \u00B7 7 days"},
      {locales.en, "1 gb \u00B7 7 days", "1 gb \u00B7 7 days"},
      {locales.en, "", ""},
      {locales.en, "1.2.3 GB \u00B7 7 days", "0 MB \u00B7 7 days"},  // an amount that does not read is 0
      {locales.en, "1 GB + 99999999999999999999 min + 5 SMS \u00B7 7 days", "1 GB \u00B7 7 days"},
      {locales.en, "1 GB \u00B7 99999999999999999999 days", "1 GB \u00B7 0 days"},
      {locales.en, "2048 MB \u00B7 7 days", "2 GB \u00B7 7 days"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanLine::parse(c.line, c.locale), c.want) << c.line;
  // An amount too long for a real number still gives a finite text.
  const auto huge = PlanLine::parse(std::string(400, '9') + " GB \u00B7 7 days", locales.en);
  // 400 nines lie far beyond the largest double, about 1.8 × 10^308, so a plain conversion would
  // give infinity and its sign in the text.
  EXPECT_EQ(huge.find("\u221E"), std::string::npos);
  EXPECT_NE(huge.find(" GB \u00B7 7 days"), std::string::npos);
}

// Minutes and SMS appear together or not at all: when either is above zero, or when the flag asks
// for them. So 100 and 0 give "100 min + 0 SMS", while -4 and -1 count as none.
TEST_F(PlaceTexts, PlanLineCompose) {
  EXPECT_EQ(PlanLine::compose("1 GB", 7, 0, 0, false, locales.en), "1 GB \u00B7 7 days");
  // One day still reads "1 days", the same single form that parse() gives.
  EXPECT_EQ(PlanLine::compose("1 GB", 1, 0, 0, false, locales.en), "1 GB \u00B7 1 days");
  EXPECT_EQ(PlanLine::compose("1 GB", 7, 0, 0, true, locales.en), "1 GB + 0 min + 0 SMS \u00B7 7 days");
  EXPECT_EQ(PlanLine::compose("1 GB", 7, 100, 0, false, locales.en), "1 GB + 100 min + 0 SMS \u00B7 7 days");
  EXPECT_EQ(PlanLine::compose("1 GB", 7, -4, -1, false, locales.en), "1 GB \u00B7 7 days");
  // The amount is put in as passed, already translated; only the day text is looked up here.
  EXPECT_EQ(PlanLine::compose("Unbegrenzt", 30, 0, 0, false, locales.de), "Unbegrenzt \u00B7 30 Tage");
}

TEST(Flags, RegionalIndicatorsOfTwoLetters) {
  const std::string de = "\U0001F1E9\U0001F1EA";
  struct Case {
    const char* code;
    std::optional<std::string> want;
  } cases[] = {
      {"DE", de}, {"de", de}, {"dE", de}, {"GB", "\U0001F1EC\U0001F1E7"},
      {"GBR", std::nullopt}, {"G", std::nullopt}, {"1A", std::nullopt}, {"A1", std::nullopt},
      {"\u00C9", std::nullopt}, {"\u00E9\u00E9", std::nullopt}, {"", std::nullopt},
      {"\U0001F1E9\U0001F1EA", std::nullopt}, {"D ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flagEmoji(c.code), c.want) << c.code;
  // Each scalar is shifted by 0x1F1A5: 'A' is 0x41 and gives 0x1F1E6, 'Z' is 0x5A and gives
  // 0x1F1FF. This function does not change case: below, 'a' (0x61) becomes 0x1F206, which is no
  // regional indicator. Raising "de" to capitals is therefore up to flagEmoji().
  EXPECT_EQ(regionalIndicatorScalars("AZ"), (std::vector<char32_t>{0x1F1E6, 0x1F1FF}));
  // U+F0000 shifts below U+110000 and stays; U+FFFFF would pass it and is dropped.
  EXPECT_EQ(regionalIndicatorScalars("\U000F0000\U000FFFFFa"), (std::vector<char32_t>{0x10F1A5, 0x1F206}));
  EXPECT_TRUE(regionalIndicatorScalars("").empty());
}

}  // namespace
