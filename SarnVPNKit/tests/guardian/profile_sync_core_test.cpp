// Profile sync into the real tunnel core (linked into this process): which profiles and which geo
// map the core holds afterwards, read from the core's own tables, and the errors it reports.
#include <SarnVPNKit/guardian/geo_store.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>
#include <SarnVPNKit/sarn_socket_client.hpp>

#include "../test_support.hpp"
#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/geo.hpp"
#include "sarnsocket/testing/geo_doc.hpp"
#include "scoring_service/scoring_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sarn::kit {
namespace {

using json = nlohmann::json;
using Store = GuardianProfileStore;
using ss::blocklist::COUNTRY_PROFILES;
using ss::blocklist::CUSTOM_PROFILES;
using ss::blocklist::snapshot;

// Three IPv4 and two IPv6 records, the five that geoInfo later counts as ranges. The day counts
// from 1970-01-01, so 19800 reads back as 2024-03-18 and 19801 as the day after; the tests tell
// one map from another by that date.
std::string fiveRecordMap(std::uint32_t day = 19800) {
  ss::testing::GeoDoc g;
  g.day = day;
  g.v4 = {{"5.1.0.0", 16, "DE"}, {"5.2.0.0", 16, "FR"}, {"10.0.0.0", 8, "AT"}};
  g.v6 = {{"2001:db8::", 32, "DE"}, {"2001:db9::", 32, "FR"}};
  return g.text();
}

std::string zeroRecordMap() { return ss::testing::GeoDoc{}.text(); }

// The loop runs to 200000 inclusive and so writes 200001 different names; the core answers such a
// list with an err:limit: reply.
std::string overLimitBody() {
  std::string body;
  for (int i = 0; i <= 200000; ++i) body += "h" + std::to_string(i) + ".example\n";
  return body;
}

// Reads the codes back from the core's country table. A missing table and a missing id both give
// an empty vector, so only a non-empty expected value proves that the profile is there.
std::vector<std::string> countryCodes(const std::string& id) {
  std::vector<std::string> out;
  const auto map = snapshot(COUNTRY_PROFILES);
  if (!map || !map->contains(id)) return out;
  for (const auto& c : map->at(id)) out.emplace_back(c.data(), 2);
  return out;
}

bool listed(const std::string& id) {
  const auto map = snapshot(CUSTOM_PROFILES);
  return map && map->contains(id);
}

bool listBlocks(const std::string& id, std::string_view host) {
  const auto map = snapshot(CUSTOM_PROFILES);
  return map && map->contains(id) && ss::blocklist::lookup(*map->at(id), host);
}

// The core's tables and its map belong to the whole process, and client is the shared one, so
// state would leak between tests unless both are emptied before and after each. A test writes its
// files and settings first and then calls the client, which picks them up from the store.
class ProfileSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ss::blocklist::reset_for_testing();
    ss::geo::clear();
    dir = Store::directory(true);
    ASSERT_TRUE(dir);
  }
  void TearDown() override {
    ss::blocklist::reset_for_testing();
    ss::geo::clear();
  }
  void body(std::string_view id, std::string_view bytes) { ASSERT_TRUE(dir->write(Store::fileName(id), bytes)); }
  void map(std::string_view bytes) { ASSERT_TRUE(dir->write(GuardianGeoStore::fileName, bytes)); }
  json geoInfo() const { return json::parse(client.geoInfoJSON()); }

  test::InstalledBrand brand;
  std::optional<platform::SharedFiles> dir;
  const SarnSocketClient& client = SarnSocketClient::shared();
};

TEST_F(ProfileSync, PlacesGoThroughTheMapListsThroughTheirBodiesAndErrorsAreKept) {
  map(fiveRecordMap());
  Store::setCatalogue(GuardianProfileCatalogue{
      {{"ads", "Ads", "domains"},
       {"country:de", "Germany", "ranges"},  // no body file: only the map can load it
       {"region:dach", "DACH", "ranges", 0, std::nullopt, std::nullopt, std::vector<std::string>{"DE", "FR"}},
       {"region:nowhere", "Nowhere", "domains"},  // "cc" gives no codes; its body is too big
       {"big", "Big", "domains"},
       {"off", "Off", "domains"},
       {"geo", "Geo", "space"}},
      {}});
  body("ads", scoring::gzip("ads.example\ntracker.example\n"));
  body("region:nowhere", overLimitBody());
  body("big", overLimitBody());
  body("off", "off.example");
  // Both lists are put into the core by hand before the sync. Otherwise their absence or presence
  // afterwards would say nothing about what the sync clears.
  ASSERT_TRUE(client.setProfile("off", "domains", "off.example").starts_with("ok:"));
  ASSERT_TRUE(client.setProfile("not-in-any-list", "domains", "x.example").starts_with("ok:"));
  // off has a body but is left out here, and ghost has no catalogue entry; neither adds to the
  // errors, which hold two entries below.
  Store::setEnabled({"ads", "country:de", "region:dach", "region:nowhere", "big", "ghost"});

  const auto errors = client.syncProfiles(true);

  EXPECT_TRUE(geoInfo()["loaded"]) << client.geoInfoJSON();
  EXPECT_EQ(geoInfo()["ranges"], 5);
  EXPECT_EQ(countryCodes("country:de"), std::vector<std::string>{"DE"});
  EXPECT_FALSE(listed("country:de"));
  EXPECT_EQ(countryCodes("region:dach"), (std::vector<std::string>{"DE", "FR"}));
  EXPECT_TRUE(listBlocks("ads", "tracker.example")) << "the gzip body inflated";
  EXPECT_FALSE(listed("off")) << "a catalogue profile not enabled is cleared";
  EXPECT_TRUE(listed("not-in-any-list")) << "identifiers in neither list are left alone";
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors.at("big").starts_with("err:limit:")) << errors.at("big");
  EXPECT_TRUE(errors.at("region:nowhere").starts_with("err:limit:")) << "only the body's reply is recorded";
  const auto stored = brand.store()->dictionaryForKey(Store::errorsKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
  EXPECT_EQ(conversions::string(stored->at("big")), errors.at("big"));

  // Switched off: every catalogue profile and custom list goes, the errors are emptied, and the
  // map is loaded all the same.
  ss::geo::clear();
  EXPECT_TRUE(client.syncProfiles(false).empty());
  EXPECT_FALSE(snapshot(COUNTRY_PROFILES));
  EXPECT_FALSE(listed("ads"));
  EXPECT_TRUE(brand.store()->dictionaryForKey(Store::errorsKey)->empty());
  EXPECT_TRUE(client.geoLoaded());
}

TEST_F(ProfileSync, WithoutAMapPlacesComeFromTheirBodies) {
  Store::setCatalogue(GuardianProfileCatalogue{{{"country:at", "Austria", "ranges"}, {"country:ch", "CH", "ranges"}}, {}});
  body("country:at", "10.0.0.0/8\n");
  body("country:ch", scoring::gzip("10.0.0.0/8\n").substr(0, 15));  // corrupt: skipped, not recorded
  Store::setEnabled({"country:at", "country:ch"});
  // An empty result does not mean that both profiles loaded: country:ch is absent from the core
  // and leaves no error.
  EXPECT_TRUE(client.syncProfiles(true).empty());
  EXPECT_FALSE(client.geoLoaded());
  EXPECT_TRUE(listBlocks("country:at", "10.1.2.3"));
  EXPECT_FALSE(snapshot(COUNTRY_PROFILES));
  EXPECT_FALSE(listed("country:ch"));
}

// loadGeoIfNeeded answers whether the core holds a map after the call, not whether the file was
// sent or accepted. So a refused map gives false on an empty core and true on one that has a map.
TEST_F(ProfileSync, TheMapIsHandedOnOnlyWhenItChangedAndARefusedOneKeepsTheOld) {
  map(zeroRecordMap());
  EXPECT_FALSE(client.loadGeoIfNeeded()) << "refused, and there was no map before";
  EXPECT_FALSE(client.geoLoaded());

  map(fiveRecordMap(19800));
  EXPECT_TRUE(client.loadGeoIfNeeded());
  EXPECT_EQ(geoInfo()["date"], "2024-03-18");
  // A rewrite of the same size is seen.
  map(fiveRecordMap(19801));
  EXPECT_TRUE(client.loadGeoIfNeeded());
  EXPECT_EQ(geoInfo()["date"], "2024-03-19");
  // Unchanged: not sent again (the core keeps a map given to it otherwise).
  ASSERT_EQ(client.setGeo(fiveRecordMap(19802)), 0);
  EXPECT_TRUE(client.loadGeoIfNeeded());
  // Day 19802 was given straight to the core while the file still has day 19801. Had the file been
  // sent again, the date would have gone back to 2024-03-19.
  EXPECT_EQ(geoInfo()["date"], "2024-03-20");
  ss::geo::clear();
  EXPECT_TRUE(client.loadGeoIfNeeded()) << "the core holds no map, so the unchanged file is sent again";
  EXPECT_TRUE(client.geoLoaded());

  map(zeroRecordMap());
  EXPECT_TRUE(client.loadGeoIfNeeded()) << "refused, but the core keeps the map it had";
  // This date is that of day 19801, so the map came from the file after the clear and not from the
  // earlier setGeo.
  EXPECT_EQ(geoInfo()["date"], "2024-03-19");
  EXPECT_EQ(geoInfo()["ranges"], 5);

  ASSERT_EQ(dir->remove(GuardianGeoStore::fileName), "");
  EXPECT_TRUE(client.loadGeoIfNeeded()) << "no file: the core's map stays";
  client.clearGeo();
  EXPECT_FALSE(client.loadGeoIfNeeded());
  EXPECT_EQ(client.geoInfoJSON(), R"({"loaded":false})");
}

}  // namespace
}  // namespace sarn::kit
