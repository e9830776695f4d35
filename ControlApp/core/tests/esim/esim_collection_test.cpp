// The collection page's model over the store and the local eSIM service: the seed until the full
// record arrives, failures that keep loaded rows, and rows that open the store's richest copy.
#include <sarnvpn/esim/esim_collection_model.hpp>

#include "esim_store_fixture.hpp"

namespace sarn::app::esim::testing {
namespace {

ESimCollection seedOf(StoreRig& rig, const char* id) {
  rig.store().loadCollections();
  rig.settle();
  for (const auto& c : rig.store().collections())
    if (c.id == id) return c;
  ADD_FAILURE() << id;
  return {};
}

TEST(ESimCollection, SeedThenFullThenFailuresKeepRows) {
  StoreRig rig;
  ESimCollectionModel m(rig.store(), seedOf(rig, "summer"));
  EXPECT_EQ(m.shown().title, "Summer in Europe");
  EXPECT_FALSE(m.destinations());  // placeholders
  rig.service.script("/v1/collections/summer", Reply::json({{"detail", "resting"}}, 503));
  m.load();
  rig.settle();
  ASSERT_TRUE(m.error());
  rig.service.script("/v1/collections/summer", Reply::json({{"error", "still resting"}}, 400));
  m.load();
  rig.settle();
  EXPECT_EQ(m.error(), "Still resting.");  // a retry that fails again replaces the text
  m.load();
  rig.settle();
  EXPECT_FALSE(m.error());
  ASSERT_TRUE(m.destinations());
  EXPECT_EQ(ids(*m.destinations()), std::vector<std::string>{"DE"});
  rig.service.script("/v1/collections/summer", Reply::json({{"detail", "gone"}}, 503));
  m.load();
  rig.settle();
  EXPECT_TRUE(m.error());
  EXPECT_EQ(m.destinations()->size(), 1u);  // the rows stay
}

TEST(ESimCollection, AnEmptyListIsNotPlaceholders) {
  StoreRig rig;
  ESimCollectionModel m(rig.store(), seedOf(rig, "ski"));
  rig.service.script("/v1/collections/ski", Reply::json({{"id", "ski"}, {"title", "Ski"}, {"starts", "2026-12-01"}, {"ends", ""},
                                                         {"destinations", json::array()}}));
  m.load();
  rig.settle();
  ASSERT_TRUE(m.destinations());
  EXPECT_TRUE(m.destinations()->empty());
  EXPECT_EQ(m.shown().title, "Ski");
  EXPECT_FALSE(m.shown().dateRangeText(rig.locales.en));  // one date missing: no date line
}

TEST(ESimCollection, RowsOpenTheStoresRichestCopy) {
  StoreRig rig;
  ESimCollectionModel m(rig.store(), seedOf(rig, "summer"));
  m.load();
  rig.settle();
  ASSERT_TRUE(m.destinations());
  const Destination listed = m.destinations()->front();
  EXPECT_EQ(m.seedFor(listed), listed);  // the store knows no catalogue yet
  rig.store().destination("DE", false, {});
  rig.settle();
  EXPECT_EQ(m.seedFor(listed).plans->size(), 1u);  // the details cache, plans included
}

}  // namespace
}  // namespace sarn::app::esim::testing
