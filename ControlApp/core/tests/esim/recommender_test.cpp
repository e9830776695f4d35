// The on-device recommender, best value and upgrade hint over small plan lists.
#include <sarnvpn/esim/recommender.hpp>

#include <gtest/gtest.h>

#include "esim_test_locale.hpp"

namespace {

using namespace sarn::app::esim;

// Builds a plan from the fields these tests vary. A negative dataMB marks it unlimited, and the
// price is in minor units, so 500 reads as $5.
Plan plan(std::string slug, std::int64_t dataMB, std::int64_t days, std::int64_t price, std::string level = "data") {
  Plan p;
  p.slug = std::move(slug);
  p.level = std::move(level);
  p.isUnlimited = dataMB < 0;
  p.dataMB = dataMB;
  p.days = days;
  p.priceMinor = price;
  return p;
}

class Recommend : public ::testing::Test {
 protected:
  std::optional<Recommendation> run(const std::vector<Plan>& plans, std::int64_t days, UsageLevel usage) const {
    return Recommender::recommend(plans, days, usage, locales.en);
  }
  sarn::app::esim::testing::TestLocales locales;
};

// Raw names are matched exactly, so "Streaming" is unknown. The rate text is wording of its own:
// the sums use 1.3 GB a day while the user reads "1 GB+ a day".
TEST_F(Recommend, UsageLevels) {
  EXPECT_EQ(usageLevelFrom("streaming"), UsageLevel::streaming);
  EXPECT_EQ(usageLevelFrom("Streaming"), std::nullopt);
  EXPECT_EQ(usageLevelFrom(""), std::nullopt);
  EXPECT_EQ(usageRawValue(UsageLevel::socials), "socials");
  EXPECT_EQ(gbPerDay(UsageLevel::streaming), 1.3);
  EXPECT_EQ(usageRateText(UsageLevel::streaming, locales.en), "1 GB+ a day");
  EXPECT_EQ(usageSubtitle(UsageLevel::maps, locales.en), "Maps & messaging");
  EXPECT_EQ(usageSymbol(UsageLevel::socials), "camera");
  EXPECT_EQ(Recommender::tripLengths.size(), 7u);
}

// Plans of another level are skipped, so a list of voice and number plans gives the same result as
// an empty one.
TEST_F(Recommend, NoDataPlanNoResult) {
  const std::vector<Plan> voice{plan("v", 1024, 30, 500, "voice"), plan("w", 4096, 30, 900, "number")};
  EXPECT_EQ(run(voice, 7, UsageLevel::socials), std::nullopt);
  EXPECT_EQ(run({}, 7, UsageLevel::maps), std::nullopt);
  EXPECT_EQ(Recommender::bestValue(voice), std::nullopt);
  EXPECT_EQ(Recommender::upgradeHint(voice[0], voice, locales.en), std::nullopt);
}

TEST_F(Recommend, HeadroomPicksTheSmallestPlanThatCovers) {
  // maps, 3 days: need 0.6 GB ("614 MB"), threshold 0.69 GB.
  const std::vector<Plan> small{plan("500", 500, 7, 300), plan("1g", 1024, 7, 500)};
  // 3 days at 0.2 GB make 0.6 GB, and 0.6 × 1024 = 614.4 shows as "614 MB". The threshold of 0.69
  // GB is about 707 MB, so 500 MB falls short and 1024 MB is the smallest that fits.
  auto r = run(small, 3, UsageLevel::maps);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plan.slug, "1g");
  // 0.2 × 3 is not exactly 0.6 in binary, hence the odd last digit.
  EXPECT_DOUBLE_EQ(r->needGB, 0.6000000000000001);
  EXPECT_EQ(r->reason, "You'll need about 614 MB over 3 days. 1 GB covers it with room to spare.");

  // socials, 10 days: need 5 GB, threshold 5.75 GB.
  const std::vector<Plan> mid{plan("5g", 5120, 15, 1500), plan("6g", 6144, 15, 1700), plan("10g", 10240, 15, 2500)};
  // The 5 GB plan equals the need but lies below 5.75 GB, so the 6 GB one wins. With that one left
  // out, the next call moves up to 10 GB.
  r = run(mid, 10, UsageLevel::socials);
  EXPECT_EQ(r->plan.slug, "6g");
  EXPECT_EQ(r->needGB, 5.0);
  r = run({mid[0], mid[2]}, 10, UsageLevel::socials);
  EXPECT_EQ(r->plan.slug, "10g");
  EXPECT_EQ(r->reason, "You'll need about 5 GB over 10 days. 10 GB covers it with room to spare.");

  // Exactly 1.15 × need qualifies: 10 days of socials need 5 GB; 5.75 GB is 5888 MB exactly.
  const std::vector<Plan> edge{plan("below", 5887, 30, 100), plan("exact", 5888, 30, 200), plan("above", 6000, 30, 150)};
  // 5887 MB is one short. Of the two that qualify, 5888 MB wins although 6000 MB costs less: size
  // is compared before price.
  EXPECT_EQ(run(edge, 10, UsageLevel::socials)->plan.slug, "exact");
}

TEST_F(Recommend, TiesPreferCheaperThenLonger) {
  // Among plans of equal size the price decides first and the length only after that. At 2500 each
  // the 30-day plan wins; once the 15-day one costs 2400, it wins despite being shorter.
  std::vector<Plan> plans{plan("15d", 10240, 15, 2500), plan("30d", 10240, 30, 2500)};
  EXPECT_EQ(run(plans, 7, UsageLevel::socials)->plan.slug, "30d");
  plans = {plan("15d", 10240, 15, 2400), plan("30d", 10240, 30, 2500)};
  EXPECT_EQ(run(plans, 7, UsageLevel::socials)->plan.slug, "15d");
  plans = {plan("first", 10240, 30, 2500), plan("second", 10240, 30, 2500)};  // stable: the earlier one
  EXPECT_EQ(run(plans, 7, UsageLevel::socials)->plan.slug, "first");
}

TEST_F(Recommend, LongTripsUseTheLongestPlans) {
  // No plan lasts 30 days, so only those with the longest length on offer, 15 days, are
  // considered. The 7-day plan has the same 20 GB for half the price and is still passed over.
  const std::vector<Plan> plans{plan("7d", 20480, 7, 1000), plan("15d-small", 1024, 15, 500),
                                plan("15d-big", 20480, 15, 2000)};
  const auto r = run(plans, 30, UsageLevel::socials);  // need 15 GB, threshold 17.25 GB
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plan.slug, "15d-big");
  EXPECT_EQ(r->reason, "You'll need about 15 GB over 30 days. 20 GB covers it with room to spare.");
  EXPECT_EQ(r->needGB, 15.0);
}

TEST_F(Recommend, StreamingAgainstTheShortestUnlimitedPlan) {
  // 7 days: need 9.1 GB.
  const Plan unlimited40 = plan("unl", -1, 7, 4000), unlimited30 = plan("unl", -1, 7, 3000);
  // The fixed plan wins while it costs at most two thirds of the unlimited one. For 3000 that
  // limit is 2000, so 2001 already tips it; for 4000 it is about 2667, between 2500 and 2700.
  // Covering here means the bare need: 10 GB is above 9.1 GB but below 9.1 × 1.15 = 10.465 GB.
  struct Case {
    Plan unlimited;
    std::int64_t fixedPrice;
    const char* slug;
  } cases[] = {{unlimited40, 2500, "10g"}, {unlimited40, 2700, "unl"}, {unlimited30, 2000, "10g"}, {unlimited30, 2001, "unl"}};
  for (const auto& c : cases) {
    const auto r = run({c.unlimited, plan("10g", 10240, 7, c.fixedPrice)}, 7, UsageLevel::streaming);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->plan.slug, c.slug) << c.fixedPrice;
    EXPECT_DOUBLE_EQ(r->needGB, 9.1);
    if (r->plan.isUnlimited)
      EXPECT_EQ(r->reason, "Streaming every day uses more than any fixed plan, so unlimited works out cheaper.");
    else
      EXPECT_EQ(r->reason, "Heavy use for 7 days is about 9.1 GB. 10 GB covers it for far less than unlimited; top up any time.");
  }
  // Only the first covering fixed plan counts, even when a later one is cheaper per GB.
  const auto r = run({unlimited40, plan("10g", 10240, 7, 3000), plan("20g", 20480, 7, 2600)}, 7, UsageLevel::streaming);
  // The limit is again about 2667. The 10 GB plan at 3000 is over it, and the 20 GB plan at 2600,
  // which would pass, is not looked at.
  EXPECT_EQ(r->plan.slug, "unl");
  // No unlimited plan: the biggest fixed plan, even when a smaller one covers the need.
  const auto biggest = run({plan("10g", 10240, 7, 1000), plan("50g", 51200, 7, 5000)}, 7, UsageLevel::streaming);
  EXPECT_EQ(biggest->plan.slug, "50g");
  EXPECT_EQ(biggest->reason, "The biggest plan available for 7 days.");
}

TEST_F(Recommend, UnlimitedWhenNoFixedPlanReachesTheThreshold) {
  // The need is 5 GB and the threshold 5.75 GB, so the 1 GB plan drops out. Both unlimited plans
  // last the 10 days; the 15-day one is shorter and also cheaper.
  const auto r = run({plan("1g", 1024, 30, 500), plan("unl-30", -1, 30, 5000), plan("unl-15", -1, 15, 4000)}, 10,
                     UsageLevel::socials);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plan.slug, "unl-15");
  EXPECT_EQ(r->reason, "No fixed plan covers about 5 GB, so unlimited is the safe pick.");
  EXPECT_EQ(r->needGB, 5.0);
  // With no fixed plan at all, even light use gets the unlimited one.
  const auto onlyUnlimited = run({plan("unl", -1, 30, 5000)}, 3, UsageLevel::maps);
  EXPECT_EQ(onlyUnlimited->plan.slug, "unl");
  // With no unlimited plan to fall back on, the biggest fixed plan is given even though 1 GB is
  // far below the need. The German table has no entry for this sentence, so it stays in English.
  const auto de = Recommender::recommend({plan("1g", 1024, 30, 500)}, 10, UsageLevel::socials, locales.de);
  EXPECT_EQ(de->reason, "The biggest plan available for 10 days.");
}

// 0.0 and -0.0 compare equal but differ in their bits, so a hash over the raw bits would break the
// rule that equal values hash alike, which unordered containers depend on.
TEST_F(Recommend, ZeroAndNegativeZeroNeedsHashAlike) {
  const Recommendation a{plan("p", 1024, 7, 500), 0.0, "r"}, b{plan("p", 1024, 7, 500), -0.0, "r"};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Recommendation>()(a), std::hash<Recommendation>()(b));
}

TEST_F(Recommend, BestValue) {
  // Price per GB decides, not the total or the size: 5200 / 10 = 520 against 1500 / 3 = 500.
  EXPECT_EQ(Recommender::bestValue({plan("10g", 10240, 30, 5200), plan("3g", 3072, 30, 1500)})->slug, "3g");
  // 1001 / 2 is 500.5 but counts as 500, which makes a tie, and the earlier plan wins.
  EXPECT_EQ(Recommender::bestValue({plan("a", 1024, 30, 500), plan("b", 2048, 30, 1001)})->slug, "a");  // 500 vs 500
  // A plan with no data does not divide by zero: its price of 1 counts as 100, as it would for
  // 0.01 GB, and so loses to 99.
  EXPECT_EQ(Recommender::bestValue({plan("zero", 0, 30, 1), plan("big", 1024, 30, 99)})->slug, "big");   // 100 vs 99
  // Unlimited plans have no price per GB and are left out, however cheap.
  EXPECT_EQ(Recommender::bestValue({plan("unl", -1, 30, 1)}), std::nullopt);
}

TEST_F(Recommend, UpgradeHint) {
  const auto& en = locales.en;
  const Plan one = plan("1g", 1024, 7, 500);
  // The extra price is 700 - 500 = 200, shown as $2 without cents. Exactly double the data reads
  // "twice"; other ratios are given as a number with one decimal.
  EXPECT_EQ(Recommender::upgradeHint(one, {one, plan("2g", 2048, 7, 700)}, en),
            "2 GB is $2 more than 1 GB and gives you twice the data.");
  EXPECT_EQ(Recommender::upgradeHint(one, {one, plan("3g", 3072, 7, 750)}, en),
            "3 GB is $2.50 more than 1 GB and gives you 3.0\u00D7 the data.");
  // Only the ratio follows the locale, with a decimal comma. The price keeps its point, and the
  // sentence stays English because the German table has no entry for it.
  EXPECT_EQ(Recommender::upgradeHint(one, {one, plan("3g", 3072, 7, 750)}, locales.de),
            "3 GB is $2.50 more than 1 GB and gives you 3,0\u00D7 the data.");
  // The step up may cost at most half of the current price: 250 of 500 passes, 251 on the next
  // line does not.
  EXPECT_TRUE(Recommender::upgradeHint(one, {plan("2g", 2048, 7, 750)}, en));    // exactly half still counts
  EXPECT_FALSE(Recommender::upgradeHint(one, {plan("2g", 2048, 7, 751)}, en));
  EXPECT_FALSE(Recommender::upgradeHint(one, {plan("2g", 2048, 7, 500)}, en));   // equal price
  EXPECT_FALSE(Recommender::upgradeHint(one, {plan("2g", 2048, 5, 600)}, en));   // fewer days
  EXPECT_FALSE(Recommender::upgradeHint(one, {plan("2g", 2048, 7, 600, "voice")}, en));
  // There is nothing to compare with when the current plan is already unlimited.
  EXPECT_FALSE(Recommender::upgradeHint(plan("unl", -1, 7, 500), {plan("2g", 2048, 7, 600)}, en));
  // The cheapest candidate, the first of equals.
  EXPECT_EQ(Recommender::upgradeHint(one, {plan("4g", 4096, 7, 700), plan("2g", 2048, 7, 700)}, en),
            "4 GB is $2 more than 1 GB and gives you 4.0\u00D7 the data.");
}

}  // namespace
