// The destination page's model over the store and the local eSIM service on manual time: the plan
// split and order, loads and their failures, and the paced, keyed recommendation with its fallback.
#include <sarnvpn/esim/esim_destination_model.hpp>

#include "esim_store_fixture.hpp"

namespace sarn::app::esim::testing {
namespace {

using namespace std::chrono_literals;

json planJSON(const std::string& slug, std::int64_t mb, std::int64_t days, std::int64_t cents, const std::string& level = "data") {
  auto p = sarn::esimservice::fixtureDestinations()["countries"][0]["plans"][0];
  p["slug"] = slug;
  p["data_mb"] = mb < 0 ? 0 : mb;
  p["unlimited"] = mb < 0;
  p["days"] = days;
  p["price_cents"] = cents;
  p["level"] = level;
  p["line"] = "";
  return p;
}

json destinationJSON(const std::string& id, json plans) {
  auto d = entry(id, "country", "Somewhere");
  d["plans"] = std::move(plans);
  return d;
}

struct DestinationRig : StoreRig {
  explicit DestinationRig(const std::string& id = "US") {
    store().loadCatalog(false);
    settle();
    model = std::make_unique<ESimDestinationModel>(ESimDestinationModel::Parts{
        .store = store(),
        .seed = *store().cachedDestination(id),
        .track = [this](std::string name, std::string dest, json props) {
          events.push_back({std::move(name), std::move(dest), std::move(props)});
        },
    });
  }
  void wait(std::chrono::milliseconds d) {
    main.advance(d);
    settle();
  }
  std::size_t recommends() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.target.starts_with("/v1/recommend");
    return n;
  }
  std::vector<std::string> named(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e.props.dump());
    return out;
  }
  struct Event {
    std::string name, dest;
    json props;
  };
  std::unique_ptr<ESimDestinationModel> model;
  std::vector<Event> events;
};

std::vector<std::string> slugs(const std::vector<Plan>& plans) {
  std::vector<std::string> out;
  for (const auto& p : plans) out.push_back(p.slug);
  return out;
}

TEST(ESimPlans, OrderByDataThenDaysThenPrice) {
  TestLocales locales;
  const auto make = [&](const char* slug, std::int64_t mb, std::int64_t days, std::int64_t cents) {
    return Plan::make(slug, "XX", "data", mb, days, cents, "Op", 0, 0, std::nullopt, locales.en);
  };
  std::vector<Plan> plans{make("unl-3", -1, 3, 100), make("5gb-7", 5120, 7, 900), make("1gb-30", 1024, 30, 800),
                          make("1gb-7", 1024, 7, 450), make("1gb-7-again", 1024, 7, 450), make("0mb-7", 0, 7, 50)};
  plans.push_back(plans[4]);
  plans.back().slug = "negative";
  plans.back().dataMB = -5;  // a nonsensical amount goes with the unlimited ones
  plans.back().isUnlimited = false;
  sortPlans(plans);
  EXPECT_EQ(slugs(plans), (std::vector<std::string>{"0mb-7", "1gb-7", "1gb-7-again", "1gb-30", "5gb-7", "unl-3", "negative"}));
}

TEST(ESimDestination, LoadSplitsPlansAndSwitchesFromTheSeed) {
  DestinationRig rig;
  auto& m = *rig.model;
  EXPECT_EQ(m.shown().name, "United States");
  EXPECT_FALSE(m.dest());
  EXPECT_EQ(m.runKey(), "7-socials-false");
  m.appeared();
  rig.settle();
  ASSERT_TRUE(m.dest());
  EXPECT_EQ(slugs(m.dataPlans()), (std::vector<std::string>{"us-1gb-7d", "us-10gb-30d", "us-unl-7d"}));
  EXPECT_EQ(slugs(m.numberPlans()), std::vector<std::string>{"us-number-30d"});
  EXPECT_EQ(m.currentPlan()->slug, "us-1gb-7d");
  EXPECT_EQ(m.fromPrice(), 450);
  EXPECT_EQ(m.runKey(), "7-socials-true");
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].name, "landing_view");
  EXPECT_EQ(rig.events[0].dest, "US");
  EXPECT_EQ(rig.events[0].props, (json{{"screen", "destination"}}));

  // A selected plan that a refresh no longer lists stays current.
  m.select(m.numberPlans()[0]);
  rig.service.script("/v1/destinations/US", Reply::json(destinationJSON("US", json::array({planJSON("only", 2048, 7, 700)}))));
  m.load(true);
  rig.settle();
  EXPECT_EQ(slugs(m.dataPlans()), std::vector<std::string>{"only"});
  EXPECT_EQ(m.currentPlan()->slug, "us-number-30d");
}

TEST(ESimDestination, OnlyExactDataIsDataAndNumberPlansAskNothing) {
  DestinationRig rig("DE");
  rig.service.script("/v1/destinations/DE",
                     Reply::json(destinationJSON("DE", json::array({planJSON("a", 1024, 7, 500, "Data"),
                                                                    planJSON("b", 512, 7, 400, "voice")}))));
  auto& m = *rig.model;
  m.appeared();
  rig.wait(1s);
  EXPECT_TRUE(m.dataPlans().empty());
  EXPECT_EQ(slugs(m.numberPlans()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m.currentPlan()->slug, "b");
  EXPECT_EQ(m.fromPrice(), 400);  // the lowest of all plans, phone-number plans too
  EXPECT_EQ(rig.recommends(), 0u);
  EXPECT_FALSE(m.recLoading());
  EXPECT_FALSE(m.rec());
}

TEST(ESimDestination, LoadFailuresShowOnlyWhileNothingIsLoaded) {
  DestinationRig rig;
  auto& m = *rig.model;
  rig.service.script("/v1/destinations/US", Reply::json({{"error", "first try failed"}}, 400));
  m.appeared();
  rig.settle();
  EXPECT_EQ(m.error(), "First try failed.");
  rig.service.script("/v1/destinations/US", Reply::json({{"error", "second try failed"}}, 400));
  m.load(true);
  rig.settle();
  EXPECT_EQ(m.error(), "Second try failed.");
  m.load(true);
  rig.settle();
  EXPECT_FALSE(m.error());
  ASSERT_TRUE(m.dest());
  rig.service.script("/v1/destinations/US", Reply::json({{"error", "gone"}}, 400));
  m.load(true);
  rig.settle();
  EXPECT_FALSE(m.error());
  EXPECT_EQ(m.dataPlans().size(), 3u);
}

TEST(ESimDestination, RecommendationsArePacedAndKeyed) {
  DestinationRig rig;
  auto& m = *rig.model;
  m.appeared();
  rig.settle();
  EXPECT_TRUE(m.recLoading());
  // Three steps within the pause: one request, with the last values; one event per step.
  rig.wait(100ms);
  m.setDayIndex(3);
  rig.wait(100ms);
  m.setDayIndex(4);
  m.setUsage(UsageLevel::streaming);  // no event of its own
  rig.wait(149ms);
  EXPECT_EQ(rig.recommends(), 0u);
  rig.wait(1ms);
  ASSERT_EQ(rig.recommends(), 1u);
  EXPECT_EQ(rig.service.requests().back().target, "/v1/recommend?dest=US&days=15&usage=streaming");
  EXPECT_EQ(rig.named("plan_changed"), (std::vector<std::string>{R"({"days":10})", R"({"days":15})"}));
  ASSERT_TRUE(m.rec());
  EXPECT_FALSE(m.recLoading());
  EXPECT_EQ(m.rec()->plan, m.dataPlans()[0]);  // the loaded copy of the named plan
  EXPECT_EQ(rig.named("plan_recommended"), std::vector<std::string>{R"({"days":15,"plan":"us-1gb-7d","usage":"streaming"})"});

  // A refresh keeps the key and asks nothing.
  m.load(true);
  rig.wait(1s);
  EXPECT_EQ(rig.recommends(), 1u);

  // An answer after the key moved on is dropped: no rec, no event, no fallback.
  rig.service.script("/v1/recommend", Reply::json({{"plan", planJSON("late", 1, 1, 1)}, {"need_gb", 1}, {"reason", "late"},
                                                   {"per_day_cents", 1}, {"days", 1}}));
  m.setDayIndex(5);
  rig.main.advance(150ms);  // on its way
  m.setDayIndex(6);
  rig.settle();
  EXPECT_EQ(m.rec()->plan.slug, "us-1gb-7d");
  EXPECT_TRUE(m.recLoading());  // the newer run still pauses
  rig.wait(150ms);
  EXPECT_EQ(rig.recommends(), 3u);
  EXPECT_FALSE(m.recLoading());
  EXPECT_EQ(rig.named("plan_recommended").size(), 2u);
  // The stepper stays within 0…6.
  m.setDayIndex(9);
  EXPECT_EQ(m.dayIndex(), 6);

  // A failure after the key moved on: no fallback either; the card keeps its plan. (Worked out
  // here, the fallback would name another plan, so running it would show.)
  ASSERT_EQ(m.rec()->plan.slug, "us-1gb-7d");
  const auto fallback = Recommender::recommend(m.dataPlans(), m.tripDays(), m.usage(), rig.locales.en);
  ASSERT_TRUE(fallback);
  ASSERT_NE(fallback->plan.slug, "us-1gb-7d");
  rig.service.script("/v1/recommend", Reply::json({{"detail", "resting"}}, 503));
  m.setDayIndex(5);
  rig.main.advance(150ms);  // on its way
  m.setDayIndex(6);
  rig.settle();  // the failure is back, for a key no longer shown
  EXPECT_EQ(m.rec()->plan.slug, "us-1gb-7d");
  EXPECT_TRUE(m.recLoading());
  EXPECT_EQ(rig.named("plan_recommended").size(), 2u);
}

TEST(ESimDestination, AFailedServiceFallsBackOnTheDevice) {
  DestinationRig rig("DE");
  rig.service.script("/v1/destinations/DE", Reply::json(destinationJSON("DE", json::array({planJSON("de-20gb", 20480, 7, 1000)}))));
  rig.service.script("/v1/recommend", Reply::json({{"detail", "resting"}}, 503));
  auto& m = *rig.model;
  m.appeared();
  rig.settle();
  rig.wait(150ms);
  ASSERT_TRUE(m.rec());
  EXPECT_EQ(m.rec()->plan.slug, "de-20gb");
  EXPECT_EQ(m.rec()->perDayCents, 142);
  EXPECT_EQ(m.rec()->days, 7);
  EXPECT_FALSE(m.rec()->tip);
  EXPECT_FALSE(m.rec()->bestValue);
  EXPECT_TRUE(rig.named("plan_recommended").empty());
  EXPECT_FALSE(m.recLoading());
}

TEST(ESimDestination, ChipsRow) {
  DestinationRig rig;
  EXPECT_TRUE(rig.model->showsChips());  // 5G and networks
  DestinationRig region("europe");
  EXPECT_TRUE(region.model->showsChips());
  rig.service.script("/v1/destinations", Reply::json(catalogue(json::array({[] {
    auto d = entry("FR", "country", "France");
    d["has_5g"] = false;
    d["networks"] = json::array();
    d["from_cents"] = 0;
    return d;
  }()}))));
  rig.store().loadCatalog(true);
  rig.settle();
  ESimDestinationModel bare({.store = rig.store(), .seed = *rig.store().cachedDestination("FR"), .track = {}});
  EXPECT_FALSE(bare.showsChips());
  EXPECT_FALSE(bare.fromPrice());  // no price known before the plans load
  rig.service.script("/v1/destinations/FR", Reply::json(destinationJSON("FR", json::array({planJSON("fr-5gb", 5120, 7, 1200),
                                                                                           planJSON("fr-1gb", 1024, 7, 600)}))));
  bare.load(false);
  rig.settle();
  EXPECT_EQ(bare.fromPrice(), 600);  // then the lowest plan's
}

}  // namespace
}  // namespace sarn::app::esim::testing
