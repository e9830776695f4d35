/*
 * Checks with fixed tables which request paths count as perk paths, how an ESimPerk reads its day
 * count from JSON, and how NumberReloadState::evaluate sorts a number into one of its states. The
 * day count passes two filters: fromJSON keeps any integer, and promisedDays then lets through
 * only positive ones. evaluate takes the current time as an argument, so the cases do not depend
 * on the clock.
 */
#include <SarnVPNKit/esim.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unordered_set>

namespace sarn::kit {
namespace {

using nlohmann::json;
using S = NumberReloadState;

// The path is compared piece by piece with empty pieces ignored, so doubled, leading and closing
// slashes make no difference, but letter case does. An id has to stand where the pattern wants
// one: "/v1/esims/topups" fails for lack of it, and a further piece after a full match fails too.
TEST(ESimPerk, PerkPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"/v1/destinations", true},       {"/v1/destinations/X", true},   {"v1/destinations/", true},
      {"//v1//plans//abc//", true},     {"/v1/esims/X/topups", true},   {"/v1/plans/X", true},
      {"/v1/destinations/X/Y", false},  {"/v1/plans", false},           {"/v1/plans/X/Y", false},
      {"/v1/esims/X/topups/Y", false},  {"/v1/esims/X/usage", false},   {"/V1/plans/X", false},
      {"/v2/plans/X", false},           {"", false},                    {"/", false},
      {"/v1", false},                   {"/v1/esims/topups", false},    {"/v1/Destinations", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(ESimPerk::isPerkPath(path), expected) << path;
}

TEST(ESimPerk, PromisedDays) {
  EXPECT_EQ(ESimPerk::promisedDays(std::nullopt), std::nullopt);
  EXPECT_EQ(ESimPerk::promisedDays(ESimPerk{}), std::nullopt);
  EXPECT_EQ(ESimPerk::promisedDays(ESimPerk{0}), std::nullopt);
  EXPECT_EQ(ESimPerk::promisedDays(ESimPerk{-3}), std::nullopt);
  EXPECT_EQ(ESimPerk::promisedDays(ESimPerk{30}), 30);
}

// A value of the wrong type, even 7.5, leaves vpnDays empty but still gives a perk; a document
// that is not an object fails. -2 is kept here, as the sign is judged by promisedDays.
TEST(ESimPerk, JSONReadingIsLenientAboutTheDaysOnly) {
  const std::pair<json, std::optional<std::int64_t>> cases[] = {
      {json{{"vpn_days", 7}}, 7},         {json{{"vpn_days", 7.5}}, std::nullopt},
      {json{{"vpn_days", "7"}}, std::nullopt}, {json{{"vpn_days", true}}, std::nullopt},
      {json{{"vpn_days", nullptr}}, std::nullopt}, {json::object(), std::nullopt},
      {json{{"vpn_days", -2}}, -2},
  };
  for (const auto& [doc, days] : cases) {
    auto perk = ESimPerk::fromJSON(doc);
    ASSERT_TRUE(perk) << doc.dump();  // the enclosing record still decodes
    EXPECT_EQ(perk->vpnDays, days) << doc.dump();
  }
  EXPECT_FALSE(ESimPerk::fromJSON(json::array()));
  EXPECT_FALSE(ESimPerk::fromJSON(json(7)));
  EXPECT_EQ(ESimPerk{}.toJSON().dump(), "{}");
  EXPECT_EQ(ESimPerk{14}.toJSON().dump(), R"({"vpn_days":14})");
  // Equal perks must hash alike for the set to merge the two ESimPerk{1} values and end with 2
  // entries.
  std::unordered_set<ESimPerk> set{ESimPerk{}, ESimPerk{1}, ESimPerk{1}};
  EXPECT_EQ(set.size(), 2u);
}

// The fields after name stand in the order of evaluate's parameters, and the table rows rely on
// that order.
struct Evaluation {
  const char* name;
  std::string status;
  std::optional<Date> expiredAt;
  std::optional<std::int64_t> graceDays;
  std::optional<bool> topups;
  std::optional<bool> recycled;
  std::optional<Date> graceUntil;
  S expected;
};

// A recycled status or flag decides first. Then graceUntil, if given, replaces expiredAt plus
// graceDays: with expiry a day ago and 10 grace days, a graceUntil one second ago still gives
// Gone. Grace left is rounded up to whole days, so 36 hours is 1.5 days and gives 2, and a time
// equal to now counts as past.
TEST(NumberReloadState, Evaluate) {
  const Date now{1'000'000};
  const double hour = 3600, day = 86400;
  const Evaluation cases[] = {
      {"recycled status", "recycled", std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, S::Gone{}},
      {"recycled status, any case", "ReCyClEd", now.adding(day * 30), 5, true, false, now.adding(day), S::Gone{}},
      {"recycled flag", "ACTIVE", std::nullopt, std::nullopt, true, true, std::nullopt, S::Gone{}},
      {"grace until wins over days", "EXPIRED", now.adding(-day), 10, true, std::nullopt, now.adding(-1), S::Gone{}},
      {"grace until later than days", "EXPIRED", now.adding(-day * 10), 1, true, std::nullopt, now.adding(36 * hour),
       S::ExpiredInGrace{2}},
      {"grace end equal to now", "ACTIVE", std::nullopt, std::nullopt, true, std::nullopt, now, S::Gone{}},
      {"grace from expiry and days", "ACTIVE", now.adding(-day), 2, true, std::nullopt, std::nullopt,
       S::ExpiredInGrace{1}},
      {"topups unknown even when expired", "EXPIRED", now.adding(-day), std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, S::Unknown{}},
      {"36 hours of grace", "EXPIRED", std::nullopt, std::nullopt, true, std::nullopt, now.adding(36 * hour),
       S::ExpiredInGrace{2}},
      {"1 hour of grace", "expired", std::nullopt, std::nullopt, true, std::nullopt, now.adding(hour),
       S::ExpiredInGrace{1}},
      {"exactly two days of grace", "EXPIRED", std::nullopt, std::nullopt, true, std::nullopt, now.adding(2 * day),
       S::ExpiredInGrace{2}},
      {"expired without grace information", "EXPIRED", std::nullopt, std::nullopt, true, std::nullopt, std::nullopt,
       S::Reloadable{}},
      {"not expired, topups", "ACTIVE", now.adding(day), std::nullopt, true, false, std::nullopt, S::Reloadable{}},
      {"not expired, no topups", "ACTIVE", now.adding(day), std::nullopt, false, std::nullopt, std::nullopt,
       S::NotReloadable{now.adding(day)}},
      {"not expired, no topups, no expiry", "ACTIVE", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt,
       S::NotReloadable{std::nullopt}},
      {"expired, no topups", "ACTIVE", now.adding(-1), std::nullopt, false, std::nullopt, std::nullopt, S::Gone{}},
      {"expiry equal to now counts as expired", "ACTIVE", now, std::nullopt, false, std::nullopt, std::nullopt,
       S::Gone{}},
      {"expiry equal to now with grace", "ACTIVE", now, 1, true, std::nullopt, std::nullopt, S::ExpiredInGrace{1}},
  };
  // The message adds the index of the state that came out, since EXPECT_TRUE alone would not show
  // which one it was.
  for (const auto& c : cases)
    EXPECT_TRUE(S::evaluate(c.status, c.expiredAt, c.graceDays, c.topups, c.recycled, c.graceUntil, now) == c.expected)
        << c.name << " gave case " << S::evaluate(c.status, c.expiredAt, c.graceDays, c.topups, c.recycled,
                                                  c.graceUntil, now).value.index();
}

TEST(NumberReloadState, EqualityComparesPayloads) {
  EXPECT_EQ(S(S::NotReloadable{std::nullopt}), S(S::NotReloadable{std::nullopt}));
  EXPECT_NE(S(S::NotReloadable{Date{1}}), S(S::NotReloadable{std::nullopt}));
  EXPECT_NE(S(S::ExpiredInGrace{1}), S(S::ExpiredInGrace{2}));
  EXPECT_NE(S(S::Gone{}), S(S::Unknown{}));
}

}  // namespace
}  // namespace sarn::kit
