// The home page's readings of the stored configuration: regions, route captions, scoring switch.
#include <sarnvpn/home/home_policy.hpp>

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

// The policy is built once, before anything is stored, and then asked again after each write. A
// value cached from an earlier read would fail the later cases.
TEST(ConfigHomePolicy, ReadsTheStoredConfigurationEachTime) {
  platform::testing::TempDir tmp;
  std::shared_ptr<kit::SharedDefaults> store = kit::SharedDefaults::create(tmp.path(), "group.test");
  ASSERT_TRUE(store);
  StoreProvider provider = [store] { return store; };
  ConfigHomePolicy policy(std::make_shared<ConfigPolicy>(provider, std::nullopt), provider);
  EXPECT_TRUE(policy.serverRegionList().empty()) << "no configuration: no regions";
  EXPECT_TRUE(policy.scoringEnabled()) << "no configuration: scoring at its default";
  EXPECT_EQ(policy.routeStatusText(0), ConfigPolicy::routeStatusText(0));
  EXPECT_EQ(policy.routeStatusText(3), ConfigPolicy::routeStatusText(3));

  // The regions come back with "de" before "us" although the JSON has them the other way round. A
  // region without a label shows its id in capitals ("nl" gives "NL"). Scoring is off only for an
  // explicit false: an empty section or text that is not JSON leaves it on.
  const struct {
    const char* config;
    RegionList regions;
    bool scoring;
  } cases[] = {
      {R"({"regions": {"us": {"label": "United States"}, "de": {"label": "Germany"}}, "sarnshield": {"enabled": false}})",
       {{"de", "Germany"}, {"us", "United States"}}, false},
      {R"({"regions": {"nl": {}}, "sarnshield": {"enabled": true}})", {{"nl", "NL"}}, true},
      {R"({"sarnshield": {}})", {}, true},
      {"not json", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    store->setObject(kit::Object(std::string(c.config)), "config");
    EXPECT_EQ(policy.serverRegionList(), c.regions);
    EXPECT_EQ(policy.scoringEnabled(), c.scoring);
  }
  // With an empty provider there is no store to ask, and both readings still return their
  // defaults.
  ConfigHomePolicy noStore(std::make_shared<ConfigPolicy>(StoreProvider{}, std::nullopt), StoreProvider{});
  EXPECT_TRUE(noStore.scoringEnabled());
  EXPECT_TRUE(noStore.serverRegionList().empty());
}

}  // namespace
}  // namespace sarn::app
