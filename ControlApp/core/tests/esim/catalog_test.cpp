// Catalogue records decoded strictly from JSON: defaults, the lenient "has_number", wrong types,
// bad kinds and URLs, nesting, and the two local constructors.
#include <sarnvpn/esim/catalog.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

#include "esim_test_locale.hpp"

namespace {

using namespace sarn::app::esim;
using json = nlohmann::json;

json planJSON() {
  return json::parse(R"({"slug":"de-1gb-7d","destination_id":"DE","operator":"Telekom","level":"data",
    "data_mb":1024,"unlimited":false,"days":7,"voice_min":0,"sms":0,"line":"1 GB · 7 days",
    "fair_use":"","price_cents":599,"unknown":[1,2]})");
}

json destinationJSON() {
  json d = json::parse(R"({"id":"DE","kind":"country","name":"Germany","flag":"X","countries":["DE"],
    "networks":[{"name":"Telekom","types":["4G","5G"]}],"has_5g":true,"popularity":9,
    "image":"https://img.example/de.jpg","story":"https://img.example/de.html","plan_count":1,
    "has_number":true,"from_cents":599})");
  d["plans"] = json::array({planJSON()});
  return d;
}

class Catalogue : public ::testing::Test {
 protected:
  std::optional<Destination> decode(const json& j) const { return Destination::fromJSON(j, locales.en); }
  sarn::app::esim::testing::TestLocales locales;
};

TEST_F(Catalogue, DecodesAFullDestination) {
  const auto d = decode(destinationJSON());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "DE");
  EXPECT_EQ(d->kind, Destination::Kind::country);
  EXPECT_EQ(d->name, "Germany");
  EXPECT_EQ(d->englishName, "Germany");
  EXPECT_EQ(d->networks, (std::vector<Destination::Network>{{"Telekom", {"4G", "5G"}}}));
  EXPECT_EQ(d->imageURL, "https://img.example/de.jpg");
  EXPECT_EQ(d->hasNumber, true);
  ASSERT_TRUE(d->plans);
  ASSERT_EQ(d->plans->size(), 1u);
  EXPECT_EQ(d->plans->front().line, "1 GB \u00B7 7 days");  // kept exactly as sent
  EXPECT_EQ(d->plans->front().priceMinor, 599);
  EXPECT_EQ(d->regions, std::nullopt);
  EXPECT_EQ(Destination::fromJSON(destinationJSON(), locales.de)->name, "Deutschland");
  // The same reply under two languages gives unequal records.
  EXPECT_NE(*d, *Destination::fromJSON(destinationJSON(), locales.de));
}

TEST_F(Catalogue, DefaultsAndFlags) {
  const auto bare = decode(json::parse(R"({"id":"europe","kind":"region","name":"Europe Plus"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->name, "Europe");
  EXPECT_EQ(bare->flag, "\U0001F30D");
  EXPECT_EQ(bare->displayFlag(), "\U0001F30D");
  EXPECT_TRUE(bare->countries.empty());
  EXPECT_FALSE(bare->has5G);
  EXPECT_EQ(bare->popularity, 0);
  EXPECT_EQ(bare->plans, std::nullopt);
  EXPECT_EQ(bare->hasNumber, std::nullopt);

  struct Case {
    const char* json;
    const char* flag;
  } cases[] = {
      {R"({"id":"DE","kind":"country","name":"x","flag":"F"})", "\U0001F1E9\U0001F1EA"},
      {R"({"id":"de","kind":"country","name":"x","flag":"F"})", "\U0001F1E9\U0001F1EA"},
      {R"({"id":"DEU","kind":"country","name":"x","flag":"F"})", "F"},
      {R"({"id":"D1","kind":"country","name":"x"})", "\U0001F30D"},
      {R"({"id":"DE","kind":"region","name":"x","flag":"F"})", "F"},
      {R"({"id":"global","kind":"global","name":"x","flag":"G"})", "G"},
      {R"({"id":"global","kind":"global","name":"x","flag":null})", "\U0001F30D"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(json::parse(c.json))->displayFlag(), c.flag) << c.json;
}

TEST_F(Catalogue, HasNumberIsLenientAndPlansAbsentDiffersFromEmpty) {
  struct Case {
    json value;
    std::optional<bool> want;
  } cases[] = {{true, true}, {false, false}, {"yes", std::nullopt}, {1, std::nullopt}, {nullptr, std::nullopt},
               {json::object(), std::nullopt}};
  for (const auto& c : cases) {
    json j = destinationJSON();
    j["has_number"] = c.value;
    const auto d = decode(j);
    ASSERT_TRUE(d) << c.value;
    EXPECT_EQ(d->hasNumber, c.want) << c.value;
  }
  json missing = destinationJSON();
  missing.erase("has_number");
  EXPECT_EQ(decode(missing)->hasNumber, std::nullopt);

  json none = destinationJSON(), empty = destinationJSON();
  none.erase("plans");
  empty["plans"] = json::array();
  EXPECT_EQ(decode(none)->plans, std::nullopt);
  EXPECT_EQ(decode(empty)->plans, std::vector<Plan>{});
  EXPECT_NE(*decode(none), *decode(empty));
}

// Each key set to a value of the wrong type, to null, or removed.
TEST_F(Catalogue, WrongTypesFailNullsAreMissing) {
  struct Case {
    const char* key;
    json value;
    bool decodes;
  } cases[] = {
      {"id", 5, false}, {"id", nullptr, false}, {"kind", "city", false}, {"kind", "Country", false},
      {"kind", nullptr, false}, {"name", json::array(), false}, {"name", nullptr, false},
      {"flag", 1, false}, {"flag", nullptr, true}, {"countries", "DE", false}, {"countries", json::array({1}), false},
      {"countries", nullptr, true}, {"networks", json::array({json::object({{"name", "x"}})}), false},
      {"networks", json::object(), false}, {"has_5g", "true", false}, {"has_5g", 1, false},
      {"popularity", 7.0, true}, {"popularity", 7.5, false}, {"popularity", "7", false}, {"popularity", 1e30, false},
      {"popularity", nullptr, true}, {"image", 5, false}, {"image", "", true}, {"image", "not a url", true},
      {"image", "http://exa mple.com", true}, {"image", nullptr, true}, {"plan_count", -1.0, true},
      {"from_cents", true, false}, {"plans", json::object(), false}, {"plans", json::array({5}), false},
      {"plans", nullptr, true}, {"regions", "none", false}, {"regions", json::array({json::object()}), false},
  };
  for (const auto& c : cases) {
    json j = destinationJSON();
    j[c.key] = c.value;
    EXPECT_EQ(decode(j).has_value(), c.decodes) << c.key << "=" << c.value;
  }
  for (const char* key : {"id", "kind", "name"}) {
    json j = destinationJSON();
    j.erase(key);
    EXPECT_FALSE(decode(j)) << key;
  }
  json badURLs = destinationJSON();
  badURLs["image"] = "";
  badURLs["story"] = "not a url";
  ASSERT_TRUE(decode(badURLs));
  EXPECT_EQ(decode(badURLs)->imageURL, std::nullopt);
  EXPECT_EQ(decode(badURLs)->storyURL, std::nullopt);
  EXPECT_FALSE(decode(json::array()));
  EXPECT_FALSE(decode(json("DE")));
}

TEST_F(Catalogue, EveryPlanKeyIsRequiredAndIntegersMayBeWholeReals) {
  for (const char* key : {"slug", "destination_id", "operator", "level", "data_mb", "unlimited", "days", "voice_min",
                          "sms", "line", "fair_use", "price_cents"}) {
    json p = planJSON();
    p.erase(key);
    EXPECT_FALSE(Plan::fromJSON(p)) << key;
    p[key] = nullptr;
    EXPECT_FALSE(Plan::fromJSON(p)) << key;
    json d = destinationJSON();
    d["plans"][0].erase(key);
    EXPECT_FALSE(decode(d)) << key;  // the failure spreads to the destination
  }
  struct Case {
    json value;
    std::optional<std::int64_t> want;
  } cases[] = {{7, 7}, {7.0, 7}, {-3.0, -3}, {7.5, std::nullopt}, {"7", std::nullopt}, {1e30, std::nullopt},
               {9223372036854775807, 9223372036854775807}, {18446744073709551615ull, std::nullopt},
               {true, std::nullopt}};
  for (const auto& c : cases) {
    json p = planJSON();
    p["data_mb"] = c.value;
    const auto plan = Plan::fromJSON(p);
    EXPECT_EQ(plan ? std::optional(plan->dataMB) : std::nullopt, c.want) << c.value;
  }
  json p = planJSON();
  p["topup_grace_days"] = 3;
  p["apple_product_id"] = "esim.credit.5";
  p["apple_price_cents"] = 699.0;
  p["rechargeable"] = true;
  const auto full = Plan::fromJSON(p);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->topupGraceDays, 3);
  EXPECT_EQ(full->appleProductId, "esim.credit.5");
  EXPECT_EQ(full->appleCents, 699);
  EXPECT_EQ(full->rechargeable, true);
  p["rechargeable"] = "yes";
  EXPECT_FALSE(Plan::fromJSON(p));
}

TEST_F(Catalogue, NetworksText) {
  Destination d;
  EXPECT_EQ(d.networksText(), "");
  d.has5G = true;
  EXPECT_EQ(d.networksText(), " \u00B7 5G");
  for (const char* n : {"A", "B", "C", "D", "E"}) d.networks.push_back({n, {}});
  EXPECT_EQ(d.networksText(), "A, B, C \u00B7 5G");
  d.has5G = false;
  d.networks.resize(2);
  EXPECT_EQ(d.networksText(), "A, B");
}

TEST_F(Catalogue, RegionsNestAtMostEightDeep) {
  auto nested = [](int depth) {
    json j = json::parse(R"({"id":"leaf","kind":"region","name":"Leaf"})");
    for (int i = 0; i < depth; ++i) j = json{{"id", "r"}, {"kind", "region"}, {"name", "R"}, {"regions", json::array({j})}};
    return j;
  };
  EXPECT_TRUE(decode(nested(Destination::kMaxRegionDepth)));
  EXPECT_FALSE(decode(nested(Destination::kMaxRegionDepth + 1)));
  // Built as text: a tree this deep is refused without walking it all.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += R"({"id":"r","kind":"region","name":"R","regions":[)";
  deep += R"({"id":"x","kind":"region","name":"X"})";
  for (int i = 0; i < 10000; ++i) deep += "]}";
  EXPECT_FALSE(decode(json::parse(deep)));

  json wide = json::parse(R"({"id":"world","kind":"global","name":"World"})");
  wide["regions"] = json::array();
  for (int i = 0; i < 10000; ++i) wide["regions"].push_back(json{{"id", "r" + std::to_string(i)}, {"kind", "region"}, {"name", "R"}});
  const auto d = decode(wide);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->regions->size(), 10000u);
}

TEST_F(Catalogue, LargeTextsAndMarkupStayAsSent) {
  json j = destinationJSON();
  j["id"] = "somewhere";
  j["name"] = std::string(1 << 20, 'n');
  j["plans"][0]["line"] = "<b>1 GB</b> \u00B7 7 days";
  const auto d = decode(j);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name.size(), 1u << 20);
  EXPECT_EQ(d->plans->front().line, "<b>1 GB</b> \u00B7 7 days");
}

TEST_F(Catalogue, TripCollectionsAndTheCatalogueReply) {
  const json c = json::parse(R"({"id":"summer","title":"Summer","subtitle":"Sun","starts":"2026-06-01",
    "ends":"2026-08-31","image":"https://img.example/s.jpg"})");
  const auto plain = TripCollection::fromJSON(c, locales.en);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->destinations, std::nullopt);
  for (const char* bad : {"", "not a url", "https://a b"}) {
    json j = c;
    j["image"] = bad;
    EXPECT_FALSE(TripCollection::fromJSON(j, locales.en)) << bad;
  }
  json withNull = c;
  withNull["image"] = nullptr;
  EXPECT_EQ(TripCollection::fromJSON(withNull, locales.en)->image, std::nullopt);
  for (const char* key : {"id", "title", "subtitle", "starts", "ends"}) {
    json j = c;
    j.erase(key);
    EXPECT_FALSE(TripCollection::fromJSON(j, locales.en)) << key;
  }
  json withDestinations = c;
  withDestinations["destinations"] = json::array({destinationJSON()});
  EXPECT_EQ(TripCollection::fromJSON(withDestinations, locales.en)->destinations->size(), 1u);
  withDestinations["destinations"][0]["kind"] = "planet";
  EXPECT_FALSE(TripCollection::fromJSON(withDestinations, locales.en));

  EXPECT_EQ(TripCollections::fromJSON(json{{"collections", json::array({c})}}, locales.en)->collections.size(), 1u);
  EXPECT_FALSE(TripCollections::fromJSON(json::object(), locales.en));

  json catalog{{"countries", json::array({destinationJSON()})}, {"regions", json::array()}, {"popular", json::array()}};
  EXPECT_TRUE(Catalog::fromJSON(catalog, locales.en));
  for (const char* key : {"countries", "regions", "popular"}) {
    json j = catalog;
    j.erase(key);
    EXPECT_FALSE(Catalog::fromJSON(j, locales.en)) << key;
  }
  catalog["countries"][0]["kind"] = "city";  // one bad destination fails the whole reply
  EXPECT_FALSE(Catalog::fromJSON(catalog, locales.en));
}

TEST_F(Catalogue, LocalConstructors) {
  const auto d = Destination::make("FR", Destination::Kind::country, "France (EN)", "F", 3, 450, locales.de);
  EXPECT_EQ(d.name, "Frankreich");
  EXPECT_EQ(d.englishName, "France (EN)");
  EXPECT_EQ(d.plans, std::nullopt);
  EXPECT_EQ(d.displayFlag(), "\U0001F1EB\U0001F1F7");

  struct Case {
    const char* level;
    std::int64_t dataMB, days, voice, sms;
    std::optional<std::string> line;
    const char* want;
  } cases[] = {
      {"data", 1536, 7, 0, 0, std::nullopt, "1.5 GB \u00B7 7 days"},
      {"data", 1024, 1, 0, 0, std::nullopt, "1 GB \u00B7 1 days"},
      {"voice", 3072, 30, 0, 0, std::nullopt, "3 GB + 0 min + 0 SMS \u00B7 30 days"},
      {"data", 3072, 30, 100, 0, std::nullopt, "3 GB + 100 min + 0 SMS \u00B7 30 days"},
      {"data", -1, 30, 0, 0, std::nullopt, "Unlimited \u00B7 30 days"},
      {"data", 1024, 7, 0, 0, "1536 MB \u00B7 7 days", "1.5 GB \u00B7 7 days"},
      {"data", 1024, 7, 0, 0, "anything", "anything"},
  };
  for (const auto& c : cases) {
    const auto p = Plan::make("s", "DE", c.level, c.dataMB, c.days, 100, "Op", c.voice, c.sms, c.line, locales.en);
    EXPECT_EQ(p.line, c.want);
    EXPECT_EQ(p.isUnlimited, c.dataMB < 0);
    EXPECT_EQ(p.fairUse, "");
    EXPECT_EQ(p.hasCallsAndTexts(), std::string(c.level) != "data");
  }
}

TEST_F(Catalogue, EqualRecordsHashAlikeAndFieldsCount) {
  const auto a = *decode(destinationJSON());
  const auto b = *decode(destinationJSON());
  EXPECT_EQ(std::hash<Destination>()(a), std::hash<Destination>()(b));
  auto absent = a, empty = a;
  absent.plans.reset();
  empty.plans = std::vector<Plan>{};
  EXPECT_NE(std::hash<Destination>()(absent), std::hash<Destination>()(empty));
  auto renamed = a;
  renamed.plans->front().line += " ";
  EXPECT_NE(std::hash<Destination>()(a), std::hash<Destination>()(renamed));
  std::unordered_set<Destination> set{a, b, absent};
  EXPECT_EQ(set.size(), 2u);
}

TEST(URLText, ValidityOfURLTexts) {
  for (const char* ok : {"https://a.example/x.jpg", "http://a.example:8080/p?q=1#f", "/relative/path.png", "img.png",
                         "https://a.example/%20x", "mailto:x@example.com"})
    EXPECT_TRUE(isValidURLText(ok)) << ok;
  for (const char* bad : {"", "not a url", "https://a.example/<b>", "https://a.example/%2", "https://a.example/%zz",
                          "1http://x", "ht tp://x", "https://a.example/\xC3\xA9", "\"quoted\""})
    EXPECT_FALSE(isValidURLText(bad)) << bad;
}

}  // namespace
