// The first-party counters: their line, equality, and their stored form in a real settings store.
#include <SarnVPNKit/guardian/first_party_stats.hpp>

#include "../test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace sarn::kit;
using nlohmann::json;

// The array follows the field order of FirstPartyStats, with since last. Reordering the fields
// would silently shift the numbers: v[0] is printed as "skipped" and v[9] as "core +".
FirstPartyStats counters(std::array<std::int64_t, 10> v, Date since) {
  return FirstPartyStats{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], since};
}

// The line leaves since out, so a default object, whose since is the current time, still has a
// fixed text.
TEST(FirstPartyStatsTest, Line) {
  EXPECT_EQ(FirstPartyStats().line(),
            "skipped 0, verdicts ignored 0, cache purged 0, auto rules dropped 0, flows cleared 0, events hidden 0, "
            "alerts suppressed 0; set 0 hosts / 0 addresses, core +0");
  EXPECT_EQ(counters({3, 0, 2, 1, 4, 0, 5, 12, 4, 9}, Date{}).line(),
            "skipped 3, verdicts ignored 0, cache purged 2, auto rules dropped 1, flows cleared 4, events hidden 0, "
            "alerts suppressed 5; set 12 hosts / 4 addresses, core +9");
}

// A quarter of a second in since, or one in the last counter, is enough to make two values differ.
TEST(FirstPartyStatsTest, EqualityCoversSince) {
  const auto a = counters({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, Date{100.5});
  EXPECT_EQ(a, counters({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, Date{100.5}));
  EXPECT_NE(a, counters({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, Date{100.25}));
  EXPECT_NE(a, counters({1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, Date{100.5}));
  // A default object takes its since from the clock when it is made, so it must lie between two
  // readings taken around it.
  const auto before = Date::now();
  const FirstPartyStats fresh;
  EXPECT_GE(fresh.since, before);
  EXPECT_LE(fresh.since, Date::now());
}

TEST(FirstPartyStatsTest, SavedAsJSONDataAndLoadedBack) {
  test::InstalledBrand brand;
  auto* store = brand.store();
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(FirstPartyStats::load());
  // The quarter second is exact in binary, so the time can come back from JSON without rounding
  // and compare equal.
  const auto since = test::utc(2024, 3, 1, 12, 0, 0).adding(0.25);
  const auto stats = counters({3, 0, 2, 1, 4, 0, 5, 12, 4, 9}, since);
  stats.save();
  EXPECT_EQ(FirstPartyStats::load(), stats);

  const auto data = store->dataForKey("firstPartyStats");
  ASSERT_TRUE(data);
  const json stored = json::parse(data->begin(), data->end());
  // Ten counters and since make eleven members.
  EXPECT_EQ(stored.size(), 11u);
  EXPECT_EQ(stored["coreEntries"], 9);
  // 2024-03-01 12:00 UTC is 1709294400 in Unix time. Less the 978307200 seconds between 1970 and
  // 2001, that stores 730987200.25.
  EXPECT_DOUBLE_EQ(stored["since"].get<double>(), 1709294400.25 - 978307200.0);  // seconds since 2001
}

TEST(FirstPartyStatsTest, UndecodableValuesReadAsAbsent) {
  test::InstalledBrand brand;
  auto* store = brand.store();
  const json good = *counters({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, Date{5.5}).toJSON();
  // Writes the JSON as bytes, the form load accepts, so that a refusal below is due to the content
  // and not to the type of the stored value.
  auto store_json = [&](const json& j) {
    const std::string t = j.dump();
    store->setObject(Object(plist::Bytes(t.begin(), t.end())), "firstPartyStats");
  };
  auto without = [&](const char* key) {
    json j = good;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, json value) {
    json j = good;
    j[key] = std::move(value);
    return j;
  };
  // Each case spoils one thing in a good value, and one bad member rejects the whole record: a
  // member left out, a text, a fraction, a null, a number beyond 64 bits, and an array in place of
  // the object.
  const json bad[] = {without("coreEntries"), without("since"), with("since", "5.5"), with("scoreSkipped", 1.5),
                      with("setHosts", nullptr), with("eventsHidden", 1e30), json::array()};
  for (const auto& j : bad) {
    store_json(j);
    EXPECT_FALSE(FirstPartyStats::load()) << j.dump();
  }
  // A whole number written as 12.0 is still accepted as a counter, unlike 1.5 above.
  store_json(with("setHosts", 12.0));
  ASSERT_TRUE(FirstPartyStats::load());
  EXPECT_EQ(FirstPartyStats::load()->setHosts, 12);
  store->setObject(Object(good.dump()), "firstPartyStats");  // a text, not data
  EXPECT_FALSE(FirstPartyStats::load());
  const std::string broken = "{\"since\":";
  store->setObject(Object(plist::Bytes(broken.begin(), broken.end())), "firstPartyStats");
  EXPECT_FALSE(FirstPartyStats::load());
}

TEST(FirstPartyStatsTest, NothingWithoutAStore) {
  test::InstalledBrand brand("tabs", false);
  // Without a store, save must return quietly and load must report no value.
  FirstPartyStats().save();
  EXPECT_FALSE(FirstPartyStats::load());
}

}  // namespace
