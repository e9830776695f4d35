// Usage history, pace forecast, usage alerts and the review rule, in two time zones around midnight.
#include <sarnvpn/esim/usage_history.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace sarn::app::esim {
namespace {

using platform::Date;
using json = nlohmann::json;

// 2027-03-10 12:00 UTC, a Wednesday.
constexpr Date kNoon = Date::fromUnix(1804680000);
// Date::adding takes seconds; as a double this also gives parts of a day, such as 10.5 * kDay.
constexpr double kDay = 86400;

TEST(UsageHistory, DropsRestartsAndCaps) {
  UsageHistory h;
  h.record("a", kNoon, 1000);
  // A reading is dropped when it is close to the last kept one in both time and amount.
  h.record("a", kNoon.adding(30), 999.7);  // 30 s and 0.3 MB: dropped
  EXPECT_EQ(h.samples["a"].size(), 1u);
  // The comparison is with the last kept reading, not the last one offered: 1000 - 999.4 is 0.6
  // MB, although the dropped 999.7 was just 0.3 MB away.
  h.record("a", kNoon.adding(30), 999.4);  // 0.6 MB: kept
  EXPECT_EQ(h.samples["a"].size(), 2u);
  h.record("a", kNoon.adding(-100), 999.3);  // earlier than the last and close to it: dropped
  EXPECT_EQ(h.samples["a"].size(), 2u);
  // The last kept amount is 999.4, so this is a rise of 1 MB, which still counts as the same run
  // of readings.
  h.record("a", kNoon.adding(100), 1000.4);  // 1 MB higher: appended
  EXPECT_EQ(h.samples["a"].size(), 3u);
  // A larger rise, from 1000.4 to 1001.9, can't be a continuation of the same falling amount: the
  // old readings are cleared and this one is the new start.
  h.record("a", kNoon.adding(200), 1001.9);  // 1.5 MB higher: starts over
  EXPECT_EQ(h.samples["a"], (std::vector<UsageSample>{{kNoon.adding(200), 1001.9}}));

  UsageHistory many;
  // 201 readings, two minutes and 1 MB apart, are one more than the list holds. The oldest is the
  // one that goes, so the front becomes i = 1, at 120 seconds.
  for (int i = 0; i < 201; ++i) many.record("k", kNoon.adding(i * 120.0), 5000 - i);
  ASSERT_EQ(many.samples["k"].size(), 200u);
  EXPECT_EQ(many.samples["k"].front().at, kNoon.adding(120));
  // The amount falls from 4800 to 4000, so this is no restart. The earlier readings go because of
  // their age, being more than eight days older than the new one.
  many.record("k", kNoon.adding(8 * kDay + 201 * 120.0), 4000);
  EXPECT_EQ(many.samples["k"].size(), 1u);
  EXPECT_TRUE(many.samples["other"].empty());

  // Nonsense readings are not kept; huge and negative ones are plain numbers.
  UsageHistory odd;
  // NaN leaves no entry, so the 1e300 at the same moment is the first reading kept and -5 an hour
  // later the second.
  odd.record("x", kNoon, std::nan(""));
  odd.record("x", kNoon, 1e300);
  odd.record("x", kNoon.adding(3600), -5);
  EXPECT_EQ(odd.samples["x"].size(), 2u);
}

TEST(UsageHistory, EncodesSecondsSinceTheReferenceDateAndNeedsEveryKey) {
  UsageHistory h;
  // Date{100} is built from seconds since the reference date, and the JSON carries that same 100
  // with no conversion to Unix time.
  h.record("8901", Date{100}, 10.5);
  const json j = h.toJSON();
  EXPECT_EQ(j, json::parse(R"({"samples":{"8901":[{"at":100.0,"remainingMB":10.5}]}})"));
  EXPECT_EQ(UsageHistory::fromJSON(j), h);
  // One sample with a missing or mistyped key refuses the whole history, not just that sample. The
  // other rows have the wrong container: a list or object where the other is needed.
  for (const char* bad : {R"({})", R"({"samples":{"a":[{"at":1}]}})", R"({"samples":{"a":[{"remainingMB":1}]}})",
                          R"({"samples":{"a":[{"at":"x","remainingMB":1}]}})", R"({"samples":[]})", R"([])",
                          R"({"samples":{"a":{}}})"})
    EXPECT_FALSE(UsageHistory::fromJSON(json::parse(bad))) << bad;
  // An empty samples object is a valid, empty history; leaving the key out, as in the first row
  // above, is not.
  EXPECT_TRUE(UsageHistory::fromJSON(json::parse(R"({"samples":{}})")));
  EXPECT_TRUE(ThresholdTracker::fromJSON(json::parse(R"({"fired":["a:50"]})")));
  EXPECT_FALSE(ThresholdTracker::fromJSON(json::parse(R"({})")));
  EXPECT_FALSE(ThresholdTracker::fromJSON(json::parse(R"({"fired":[1]})")));
}

TEST(Forecast, PaceAndRunOut) {
  // A pace needs two readings far enough apart: 1799 seconds is too short, while an hour is enough
  // in the cases further down.
  EXPECT_FALSE(Forecast::make({}, std::nullopt));
  EXPECT_FALSE(Forecast::make({{kNoon, 10}}, std::nullopt));
  EXPECT_FALSE(Forecast::make({{kNoon, 10}, {kNoon.adding(1799), 5}}, std::nullopt));
  // Older readings than two days before the newest are outside the window.
  EXPECT_FALSE(Forecast::make({{kNoon.adding(-3 * kDay), 2000}, {kNoon, 10}, {kNoon.adding(600), 5}}, std::nullopt));

  // 50 MB in 3 hours is 400 MB a day. The run-out is counted from the newest reading, not from the
  // first: 950 / 400 = 2.375 days after it. Without an expiry date, a run-out counts as coming
  // before the expiry.
  const auto f = Forecast::make({{kNoon, 1000}, {kNoon.adding(3 * 3600), 950}}, std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->mbPerDay, 400);
  ASSERT_TRUE(f->runOut);
  EXPECT_DOUBLE_EQ(f->runOut->sinceReference, kNoon.adding(3 * 3600 + 950.0 / 400 * kDay).sinceReference);
  EXPECT_TRUE(f->runsOutBeforeExpiry());

  // A small rise gives a pace of 0 instead of a negative one, and with it no run-out date, so the
  // text has its own sentence for this case.
  const auto rising = Forecast::make({{kNoon, 10}, {kNoon.adding(3600), 10.9}}, std::nullopt);
  ASSERT_TRUE(rising);
  EXPECT_EQ(rising->mbPerDay, 0);
  EXPECT_FALSE(rising->runOut);
  EXPECT_EQ(rising->text(kNoon, {"UTC", "en_US", [] { return kNoon; }}), "Not using data right now");

  // Half a megabyte a day is still reported as the pace, but it is too slow to be given a run-out
  // date.
  const auto half = Forecast::make({{kNoon, 10}, {kNoon.adding(kDay), 9.5}}, std::nullopt);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->mbPerDay, 0.5);
  EXPECT_FALSE(half->runOut);

  // Huge and negative amounts give a clear forecast.
  const auto huge = Forecast::make({{kNoon, 1e300}, {kNoon.adding(3600), -1e300}}, Date{1e15});
  ASSERT_TRUE(huge);
  EXPECT_GE(huge->mbPerDay, 0);
  (void)huge->text(kNoon, {"UTC", "en_US", [] { return kNoon; }});
  (void)huge->daysShort();
}

TEST(Forecast, ExpiryDaysShortAndExtra) {
  // The values are the pace per day, the run-out and the expiry. Running out at the very moment of
  // expiry is not running out before it.
  Forecast f{100, kNoon.adding(kDay), kNoon.adding(kDay)};
  EXPECT_FALSE(f.runsOutBeforeExpiry());
  EXPECT_EQ(f.daysShort(), 0);
  EXPECT_EQ(f.text(kNoon, {"UTC", "en_US", [] { return kNoon; }}), "Lasts the whole plan at your pace");
  EXPECT_FALSE(f.shortText(kNoon, {"UTC", "en_US", [] { return kNoon; }}));
  // One second early already counts as a whole day short. The extra data needed isn't rounded that
  // way: it is the pace times the gap, 100 MB * 1 / 86400.
  f.runOut = kNoon.adding(kDay - 1);
  EXPECT_TRUE(f.runsOutBeforeExpiry());
  EXPECT_EQ(f.daysShort(), 1);
  EXPECT_NEAR(f.extraMBNeeded(), 100.0 / kDay, 1e-9);
  EXPECT_EQ(f.text(kNoon, {"UTC", "en_US", [] { return kNoon; }}), "Lasts until tomorrow at your pace");
  // The gap is now 9.5 days and one second, reported as 10 days.
  f.expires = kNoon.adding(10.5 * kDay);
  EXPECT_EQ(f.daysShort(), 10);
}

// Around midnight the calendar day depends on the zone: 23:30 in Berlin is 22:30 UTC.
TEST(Forecast, SentencesByCalendarDayInTwoZones) {
  // 2027-03-10 22:30 UTC: 23:30 on the 10th in Berlin, 17:30 on the 10th in New York.
  const Date now = Date::fromUnix(1804717800);
  // A run-out already past still reads as today. Five days ahead is named by its weekday; seven
  // days ahead would repeat the weekday of today, and is given as a date.
  const struct {
    const char* zone;
    double ahead;  // seconds from now to the run-out
    const char* text;
    std::optional<std::string> label;
  } cases[] = {
      {"Europe/Berlin", -10, "Runs out today at your pace", "Today"},
      {"Europe/Berlin", 20 * 60, "Runs out today at your pace", "Today"},  // 23:50 Berlin
      {"Europe/Berlin", 40 * 60, "Lasts until tomorrow at your pace", "Tomorrow"},  // 00:10 on the 11th
      {"America/New_York", 40 * 60, "Runs out today at your pace", "Today"},  // 18:10 on the 10th
      {"America/New_York", 7 * 3600, "Lasts until tomorrow at your pace", "Tomorrow"},  // 00:30 on the 11th
      {"Europe/Berlin", 5 * kDay, "Lasts until Mon at your pace", "Mon"},  // the 15th, 23:30
      {"Europe/Berlin", 5 * kDay + 40 * 60, "Lasts until Tue at your pace", "Tue"},
      {"America/New_York", 7 * kDay, "Lasts until Mar 17 at your pace", "Mar 17"},
      {"Europe/Berlin", 7 * kDay + 40 * 60, "Lasts until 18 Mar at your pace", "18 Mar"},
  };
  for (const auto& c : cases) {
    Forecast f{10, now.adding(c.ahead), std::nullopt};
    // The locale follows the zone, which is why the same kind of date reads "18 Mar" in the Berlin
    // rows and "Mar 17" in the New York ones.
    const ForecastCalendar calendar{c.zone, std::string(c.zone).starts_with("Europe") ? "en_GB" : "en_US", [&] { return now; }};
    EXPECT_EQ(f.text(now, calendar), c.text) << c.zone << " " << c.ahead;
    EXPECT_EQ(f.shortText(now, calendar), c.label) << c.zone << " " << c.ahead;
  }
  // "Tomorrow" follows the clock's day, not the `now` passed in.
  Forecast f{10, now.adding(2 * kDay), std::nullopt};
  // The run-out is on the 12th and the clock stands on the 11th, one calendar day apart, although
  // `now` is the 10th.
  EXPECT_EQ(f.shortText(now, {"UTC", "en_US", [&] { return now.adding(kDay); }}), "Tomorrow");
  // Sentences through the localiser.
  Forecast g{10, now.adding(7 * kDay), std::nullopt};
  // The localiser is given the English sentence with %@ still in it, and the date goes in
  // afterwards. The date itself is written by the calendar's locale, so a translation must keep
  // the placeholder.
  EXPECT_EQ(g.text(now, {"Europe/Berlin", "de_DE", [&] { return now; }},
                   [](std::string_view e) { return e == "Lasts until %@ at your pace" ? std::string("Reicht bis %@") : std::string(e); }),
            "Reicht bis 17. März");
}

TEST(ThresholdTracker, FiresOncePerCrossing) {
  ThresholdTracker t;
  // The steps share one tracker, so their order matters. Falling to 0.4 rearms the 50 mark, and
  // 0.5 fires again. NaN fires nothing but does rearm: 80 had fired at 0.9 and fires once more at
  // 1e300.
  const struct {
    double fraction;
    std::optional<int> fired;
  } steps[] = {{0.499, std::nullopt}, {0.5, 50}, {0.6, std::nullopt}, {0.4, std::nullopt}, {0.5, 50},
               {0.85, 80}, {0.85, std::nullopt}, {0.1, std::nullopt}, {0.9, 80}, {std::nan(""), std::nullopt}, {1e300, 80}};
  for (const auto& s : steps) EXPECT_EQ(t.check("k", s.fraction), s.fired) << s.fraction;
  // A jump past both marks returns the higher one and records both, so 50 isn't announced late
  // while the fraction stays high.
  EXPECT_EQ(t.fired, (std::set<std::string>{"k:50", "k:80"}));
  // Each key has its own marks: k being past 50 doesn't silence other.
  EXPECT_EQ(t.check("other", 0.55), 50);
  EXPECT_EQ(ThresholdTracker::fromJSON(t.toJSON())->fired, t.fired);
}

TEST(ESimReviewPrompt, Rule) {
  // A count of 1 is refused whatever the other values are. From 2 on, either the flag or an amount
  // above 50 is enough, and exactly 50 is not above it.
  EXPECT_FALSE(ESimReviewPrompt::shouldAsk(true, 1, std::nullopt, "1.0", 500));
  EXPECT_FALSE(ESimReviewPrompt::shouldAsk(false, 2, std::nullopt, "1.0", 50));
  EXPECT_TRUE(ESimReviewPrompt::shouldAsk(false, 2, std::nullopt, "1.0", 50.1));
  EXPECT_TRUE(ESimReviewPrompt::shouldAsk(true, 2, std::nullopt, "1.0", 0));
  // Having asked in the current version blocks a second question, even with a high count and
  // amount; an older version doesn't.
  EXPECT_FALSE(ESimReviewPrompt::shouldAsk(true, 5, "1.0", "1.0", 500));
  EXPECT_TRUE(ESimReviewPrompt::shouldAsk(false, 5, "0.9", "1.0", 500));

  // Used data is the total minus the remaining amount, 1000 - 100 = 900. Counting the unlimited
  // plan would give 5000. The fourth entry has no usage set and must be skipped without harm.
  std::vector<ESim> sims(4);
  sims[0].usage = Usage::make(100, 1000, "ACTIVE", false, std::nullopt);
  sims[1].usage = Usage::make(0, 5000, "ACTIVE", true, std::nullopt);  // unlimited: left out
  sims[2].usage = Usage::make(0, 0, "ACTIVE", false, std::nullopt);    // no total: left out
  EXPECT_EQ(ESimReviewPrompt::largestUsedMB(sims), 900);
  EXPECT_EQ(ESimReviewPrompt::largestUsedMB({}), 0);
}

}  // namespace
}  // namespace sarn::app::esim
