// The market page's model over the store and the local eSIM service on manual time: local matches
// at once, one server search per pause, late answers dropped, the continent filter with "Near me",
// categories and letter sections.
#include <sarnvpn/esim/esim_market_model.hpp>

#include "esim_store_fixture.hpp"

namespace sarn::app::esim::testing {
namespace {

using namespace std::chrono_literals;

struct MarketRig : StoreRig {
  explicit MarketRig(std::optional<std::string> region = "US", json catalog = nullptr) {
    if (!catalog.is_null()) service.script("/v1/destinations", Reply::json(catalog));
    store().loadCatalog(false);
    settle();
    model = std::make_unique<ESimMarketModel>(ESimMarketModel::Parts{
        .store = store(),
        .region = std::move(region),
        .track = [this](std::string name, json props) { events.emplace_back(std::move(name), std::move(props)); },
    });
  }
  std::size_t searches() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.target.starts_with("/v1/search");
    return n;
  }
  // Lets `d` pass on the queue's clock, answering what was asked meanwhile.
  void wait(std::chrono::milliseconds d) {
    main.advance(d);
    settle();
  }
  std::unique_ptr<ESimMarketModel> model;
  std::vector<std::pair<std::string, json>> events;
};

TEST(ESimMarket, OneCharacterIsLocalOnly) {
  MarketRig rig;
  auto& m = *rig.model;
  m.setQuery("g");
  EXPECT_TRUE(m.isSearching());
  rig.wait(1s);
  EXPECT_EQ(rig.searches(), 0u);
  EXPECT_EQ(ids(m.shownResults()), (std::vector<std::string>{"DE", "GB", "UK", "global"}));
  m.setQuery("");
  EXPECT_FALSE(m.isSearching());
  m.setQuery("   ");
  EXPECT_FALSE(m.isSearching());  // spaces only: no search, though the field is not empty
  rig.wait(1s);
  EXPECT_EQ(rig.searches(), 0u);
}

TEST(ESimMarket, LocalMatchesByNameEnglishNameAndExactId) {
  MarketRig rig;
  auto& m = *rig.model;
  m.setQuery(" de\t");
  // Germany by its id; Curaçao, United Kingdom … do not hold "de"; "Global"… neither.
  EXPECT_EQ(ids(m.localMatches()), (std::vector<std::string>{"DE"}));
  m.setQuery("KINGDOM");
  EXPECT_EQ(ids(m.localMatches()), (std::vector<std::string>{"GB", "UK"}));
  m.setQuery("curaç");
  EXPECT_EQ(ids(m.localMatches()), (std::vector<std::string>{"CW"}));
  m.setQuery("u");  // no id is "u": names only
  EXPECT_EQ(ids(m.localMatches()), (std::vector<std::string>{"CW", "GB", "UK", "US", "europe"}));
}

TEST(ESimMarket, TypingPausesMakeOneRequestAndOneEvent) {
  MarketRig rig;
  auto& m = *rig.model;
  m.setQuery("fr");
  rig.wait(200ms);
  m.setQuery(" fra ");  // within 0.3 s of the second letter
  rig.wait(299ms);
  EXPECT_EQ(rig.searches(), 0u);
  rig.wait(1ms);
  EXPECT_EQ(rig.searches(), 1u);
  EXPECT_EQ(rig.service.requests().back().target, "/v1/search?q=fra");
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].first, "search");
  EXPECT_EQ(rig.events[0].second, (json{{"q", "fra"}, {"n", 0}}));
  EXPECT_FALSE(m.searching());
}

TEST(ESimMarket, AnswersApplyOnlyWhileTheirQueryStands) {
  MarketRig rig;
  auto& m = *rig.model;
  m.setQuery("united");
  rig.wait(300ms);
  EXPECT_EQ(ids(m.results()), (std::vector<std::string>{"US", "GB", "UK"}));
  // An empty answer keeps the local matches on screen and is still an event.
  rig.service.script("/v1/search", Reply::json({{"best", json::array()}, {"also", json::array()}}));
  m.setQuery("germ");
  EXPECT_EQ(ids(m.results()), (std::vector<std::string>{"US", "GB", "UK"}));  // the last answer stays meanwhile
  rig.wait(300ms);
  EXPECT_TRUE(m.results().empty());
  EXPECT_EQ(ids(m.shownResults()), (std::vector<std::string>{"DE"}));
  EXPECT_EQ(rig.events.back().second, (json{{"q", "germ"}, {"n", 0}}));

  // A late answer: the query changed while the request ran.
  m.setQuery("europe");
  rig.main.advance(300ms);  // the request is on its way
  EXPECT_TRUE(m.searching());
  m.setQuery("e");  // under two characters: results cleared, the answer dropped
  rig.settle();
  EXPECT_TRUE(m.results().empty());
  EXPECT_FALSE(m.searching());
  const auto events = rig.events.size();
  EXPECT_EQ(events, 2u);

  // A failed search changes nothing and sends nothing.
  m.setQuery("united");
  rig.wait(300ms);
  rig.service.script("/v1/search", Reply::json({{"detail", "no"}}, 500));
  m.setQuery("unite");
  rig.wait(300ms);
  EXPECT_EQ(ids(m.results()), (std::vector<std::string>{"US", "GB", "UK"}));
  EXPECT_EQ(rig.events.size(), events + 1);
}

TEST(ESimMarket, LongQueriesStayBounded) {
  MarketRig rig;
  auto& m = *rig.model;
  m.setQuery(std::string(10240, 'x'));
  EXPECT_TRUE(m.localMatches().empty());
  rig.wait(300ms);
  EXPECT_TRUE(m.results().empty());
  EXPECT_TRUE(rig.events.empty());
}

json continents() {
  return catalogue(json::array({entry("TR", "country", "Turkey"), entry("DE", "country", "Germany"),
                                entry("AE", "country", "United Arab Emirates"), entry("JP", "country", "Japan"),
                                entry("RU", "country", "Russia"), entry("GE", "country", "Georgia"),
                                entry("AM", "country", "Armenia"), entry("AZ", "country", "Azerbaijan"),
                                entry("EG", "country", "Egypt"), entry("US", "country", "United States"),
                                entry("BR", "country", "Brazil"), entry("XX", "country", "Nowhere")}),
                   json::array({entry("europe", "region", "Europe")}));
}

TEST(ESimMarket, ContinentFilterAndNearMe) {
  struct Case {
    std::optional<std::string> region;
    std::optional<ESimContinentFilter> filter;
    std::vector<std::string> want;
    std::optional<std::string> home;
  } cases[] = {
      {"TR", ESimContinentFilter::nearMe(), {"AM", "AZ", "EG", "GE", "DE", "RU", "AE"}, "TR"},
      {"US", ESimContinentFilter::nearMe(), {"BR"}, "US"},
      {"TR", ESimContinentFilter::of(Continent::asia), {"AM", "AZ", "GE", "JP", "RU"}, "TR"},
      {"TR", ESimContinentFilter::of(Continent::africa), {"EG"}, "TR"},
      {std::nullopt, ESimContinentFilter::nearMe(), {}, std::nullopt},  // all countries
      {"ZZ", ESimContinentFilter::nearMe(), {}, std::nullopt},          // no continent for the region: all
  };
  for (const auto& c : cases) {
    MarketRig rig(c.region, continents());
    auto& m = *rig.model;
    m.setFilter(c.filter);
    auto want = c.want.empty() ? ids(rig.store().countries()) : c.want;
    EXPECT_EQ(ids(m.filteredCountries()), want) << c.region.value_or("none");
    EXPECT_EQ(m.homeCountry() ? std::optional(m.homeCountry()->id) : std::nullopt, c.home);
  }
}

TEST(ESimMarket, ChipsToggleAndCategoriesFollowTheCatalogue) {
  MarketRig rig;
  auto& m = *rig.model;
  m.toggleFilter(ESimContinentFilter::of(Continent::asia));
  EXPECT_EQ(m.filter(), ESimContinentFilter::of(Continent::asia));
  m.toggleFilter(ESimContinentFilter::nearMe());
  EXPECT_EQ(m.filter(), ESimContinentFilter::nearMe());
  m.toggleFilter(ESimContinentFilter::nearMe());
  EXPECT_FALSE(m.filter());
  EXPECT_EQ(m.categoryItems().size(), 3u);

  MarketRig none("US", continents());  // no global destination
  EXPECT_EQ(none.model->categoryItems(), (std::vector<ESimCategory>{ESimCategory::local, ESimCategory::regional}));
}

TEST(ESimMarket, LetterSectionsByTheLocale) {
  MarketRig rig("SE", catalogue(json::array({entry("X1", "country", "Éire"), entry("X2", "country", "Åland"),
                                             entry("X3", "country", "estonia"), entry("X4", "country", "Aruba"),
                                             entry("X5", "country", "Zambia"), entry("X6", "country", ""),
                                             entry("X7", "country", "\u05D9\u05E9\u05E8\u05D0\u05DC")})));
  std::vector<std::string> keys;
  std::vector<std::size_t> sizes;
  for (const auto& [key, list] : rig.model->letterSections()) {
    keys.push_back(key);
    sizes.push_back(list.size());
  }
  // English order: Å beside A, É beside E, lower-case joins upper-case, an empty name its own key.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "Å", "E", "É", "Z", "\u05D9"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 1, 1, 1, 1, 1}));
}

TEST(ESimMarket, LocaleRegions) {
  struct Case {
    const char* locale;
    std::optional<std::string> region;
  } cases[] = {{"de_DE", "DE"}, {"tr_TR.UTF-8", "TR"}, {"en", std::nullopt}, {"C", std::nullopt},
               {"POSIX", std::nullopt}, {"root", std::nullopt}, {"pt_BR@euro", "BR"}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(localeRegion(c.locale), c.region) << c.locale;
}

}  // namespace
}  // namespace sarn::app::esim::testing
