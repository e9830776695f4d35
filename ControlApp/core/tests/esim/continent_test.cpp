// The continent table: list sizes, codes on two continents, case and unknown codes.
#include <sarnvpn/esim/continent.hpp>

#include <gtest/gtest.h>

#include <map>

#include "esim_test_locale.hpp"

namespace {

using sarn::app::esim::Continent;
using C = Continent;

// Looks up country codes and checks the set of continents each one gives, then checks how
// continents turn into raw text and titles. The first test tries all 676 codes from AA to ZZ and
// tallies the answers, so a lost or added entry changes a total, and then pins single codes.
TEST(Continents, ListSizesAndOverlaps) {
  std::map<C::Value, int> counts;
  for (char a = 'A'; a <= 'Z'; ++a)
    for (char b = 'A'; b <= 'Z'; ++b)
      for (auto c : C::of(std::string{a, b})) ++counts[c];
  // A code on two continents counts under both, so the totals add up to 256, more than the number
  // of distinct codes.
  EXPECT_EQ(counts, (std::map<C::Value, int>{{C::europe, 57}, {C::asia, 37}, {C::middleEast, 16}, {C::africa, 60},
                                             {C::americas, 56}, {C::oceania, 30}}));
  struct Case {
    const char* code;
    std::set<C::Value> want;
  } cases[] = {
      {"RU", {C::europe, C::asia}}, {"GE", {C::europe, C::asia}}, {"AM", {C::europe, C::asia}},
      {"AZ", {C::europe, C::asia}}, {"TR", {C::europe, C::middleEast}}, {"EG", {C::middleEast, C::africa}},
      {"gb", {C::europe}}, {"GB", {C::europe}}, {"Gb", {C::europe}}, {"AQ", {C::oceania}}, {"BV", {C::africa}},
      {"TF", {C::africa}}, {"UM", {C::oceania}}, {"US", {C::americas}}, {"GBR", {}}, {"ZZ", {}}, {"", {}},
      {"G", {}}, {"G B", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(C::of(c.code), c.want) << c.code;
    EXPECT_EQ(C::continents(c.code), c.want) << c.code;
  }
}

TEST(Continents, RawValuesAndTitles) {
  EXPECT_EQ(C::from("middleEast"), C::middleEast);
  EXPECT_EQ(C::from("Europe"), std::nullopt);
  EXPECT_EQ(C::from("middleeast"), std::nullopt);
  // Each listed continent must be found again from its own raw value.
  for (auto c : C::allCases) EXPECT_EQ(C::from(C::rawValue(c)), c);
  sarn::app::esim::testing::TestLocales locales;
  EXPECT_EQ(C::title(C::middleEast, locales.en), "Middle East");
  EXPECT_EQ(C::title(C::middleEast, locales.de), "Naher Osten");
  // Unlike middleEast above, this title has the English wording in German too.
  EXPECT_EQ(C::title(C::americas, locales.de), "Americas");
}

}  // namespace
