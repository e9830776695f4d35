// The dotted map's bands and reveal, and the route layer's places, curves and comets.
#include <sarnvpn/traffic/world_dots.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace sarn::app {
namespace {

// The expected values follow (progress - 0.06 * band) / 0.52, held between 0 and 1. At 0.3, band 0
// gives 0.3 / 0.52 = 0.577, band 4 gives 0.06 / 0.52 = 0.115, and band 5 is only at its start, so
// it gives 0.
TEST(WorldDotsMap, RevealAtProgressPointThreeShowsBandsZeroToFour) {
  const double want[] = {0.577, 0.462, 0.346, 0.231, 0.115, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(WorldDotsMap::bandFactor(i, 0.3), want[i], 0.0005) << i;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(WorldDotsMap::bandFactor(i, 1), 1);
    EXPECT_EQ(WorldDotsMap::bandFactor(i, 0), 0);
  }
  // The rightmost band starts at 0.336 s and is complete at 0.752 s.
  EXPECT_EQ(WorldDotsMap::bandFactor(7, 0.336 / 0.8), 0);
  EXPECT_NEAR(WorldDotsMap::bandFactor(7, 0.752 / 0.8), 1, 1e-9);
}

// Eight bands of equal width 0.125 cover x from 0 to 1, and a dot on a boundary belongs to the
// band on its right. Values outside the range go to the nearest end band, so x = 1 is in 7 and not
// in an eighth, and NaN goes to 0.
TEST(WorldDotsMap, BandsAndRadius) {
  struct {
    double x;
    int band;
  } cases[] = {{1, 7}, {0.124, 0}, {0.125, 1}, {0.999, 7}, {0, 0}, {-0.5, 0}, {3, 7}, {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(WorldDotsMap::band(c.x), c.band) << c.x;
  // 100 * 0.001 * 1 is 0.1, which is raised to the smallest radius, 0.6. The next case is above
  // it: 1000 * 0.003 * 2 = 6.
  EXPECT_DOUBLE_EQ(WorldDotsMap::dotRadius(100, 0.001, 1), 0.6);
  EXPECT_DOUBLE_EQ(WorldDotsMap::dotRadius(1000, 0.003, 2), 6);
}

// Elapsed seconds are divided by the 0.8 s reveal and capped at 1; with no start time the progress
// is 0.
TEST(WorldDotsMap, RevealProgress) {
  EXPECT_EQ(WorldDotsMap::revealProgress(std::nullopt), 0);
  EXPECT_DOUBLE_EQ(WorldDotsMap::revealProgress(0.4), 0.5);
  EXPECT_EQ(WorldDotsMap::revealProgress(2), 1);
}

// The rectangle is 200 wide, starts at y = 10 and is 100 tall because the aspect is 2. Dots keep
// their input order within a band, so the fourth dot is second in band 0, at x = 0.124 * 200 =
// 24.8.
TEST(WorldDotsMap, LayoutPlacesEachDotInItsBandOnTheRectangle) {
  WorldDotsData d{2, 0.01, {{0, 0}, {1, 1}, {0.5, 0.5}, {0.124, 0.25}}};
  const auto b = WorldDotsMap::layout(d, 200, 10, 1);
  EXPECT_DOUBLE_EQ(b.radius, 2);
  ASSERT_EQ(b.centres[0].size(), 2u);
  EXPECT_NEAR(b.centres[0][1].x, 24.8, 1e-9);
  EXPECT_NEAR(b.centres[0][1].y, 10 + 25, 1e-9);
  ASSERT_EQ(b.centres[7].size(), 1u);
  EXPECT_EQ(b.centres[7][0], (Point{200, 110}));  // height = 200 / 2
  EXPECT_EQ(b.centres[4][0], (Point{100, 60}));
  // A zero width leaves each band empty, though the data has dots.
  const auto empty = WorldDotsMap::layout(d, 0, 0, 1);
  for (const auto& band : empty.centres) EXPECT_TRUE(band.empty());
}

// Places are stored as fractions of the map's width and height, and the keys are case-sensitive.
TEST(WorldDotsRoutes, ThePointTableHasThirteenPlaces) {
  const auto& t = WorldDotsRoutes::points();
  EXPECT_EQ(t.size(), 13u);
  EXPECT_EQ(t.at("GB"), (Point{0.8567, 0.1447}));
  EXPECT_EQ(t.at("EG"), (Point{0.9861, 0.4127}));
  EXPECT_EQ(t.count("gb"), 0u);
}

TEST(WorldDotsRoutes, CurvesBowAboveTheHigherEndAndMissingKeysKeepTheirIndex) {
  // Width 1000 and aspect 2 make the map 500 tall, so GB lies at y = 0.1447 * 500 = 72.35. The
  // unknown XX and nope draw nothing, but the two routes left still count as 1 and 2 for their
  // comets.
  const auto f = WorldDotsRoutes::frame({{"XX", "GB"}, {"US", "GB"}, {"US", "GB"}}, {"GB", "nope", "EG"}, 1000, 2, 0, 1);
  ASSERT_EQ(f.halos.size(), 2u);
  EXPECT_EQ(f.halos[0].radius, 5);
  EXPECT_EQ(f.cores[0].radius, 2.4);
  EXPECT_NEAR(f.halos[0].centre.x, 856.7, 1e-9);
  EXPECT_NEAR(f.halos[0].centre.y, 72.35, 1e-9);
  ASSERT_EQ(f.curves.size(), 2u);
  const auto& c = f.curves[0];
  const double chord = std::hypot(c.b.x - c.a.x, c.b.y - c.a.y);
  EXPECT_DOUBLE_EQ(c.control.x, (c.a.x + c.b.x) / 2);
  EXPECT_DOUBLE_EQ(c.control.y, std::min(c.a.y, c.b.y) - 0.17 * chord);
  // Route 1 at t = 1: u = fmod(2.5 + 1, 5) / 4 = 0.875; route 2: fmod(5 + 1, 5) / 4 = 0.25.
  ASSERT_TRUE(c.comet);
  EXPECT_NEAR(c.comet->x, WorldDotsRoutes::along(c, 0.875).x, 1e-9);
  ASSERT_TRUE(f.curves[1].comet);
  // Both remaining routes join the same places, so the first curve serves to check the second
  // comet too.
  EXPECT_NEAR(f.curves[1].comet->x, WorldDotsRoutes::along(c, 0.25).x, 1e-9);
}

// The phase is fmod(2.5 * index + t, 5) / 4, and the comet shows while it is at most 1 and t is
// not negative. Index 1 at t = 2 gives 4.5 / 4, which is past the end, so it is hidden. The very
// large time checks that a quarter second still counts: 0.25 / 4 = 0.0625.
TEST(WorldDotsRoutes, CometsComeAndGoOnAFiveSecondCycle) {
  struct {
    int index;
    double t;
    bool shown;
    double u;
  } cases[] = {{0, 0, true, 0},       {0, 4, true, 1},     {0, 4.5, false, 0}, {0, 5, true, 0},
               {1, 0, true, 0.625},   {1, 2, false, 0},  {0, -1, false, 0},  {2, 0, true, 0},
               {0, 800000000.25, true, 0.0625}};
  for (const auto& c : cases) {
    double u = -1;
    EXPECT_EQ(cometPhase(c.index, c.t, u), c.shown) << c.index << " " << c.t;
    if (c.shown) {
      EXPECT_NEAR(u, c.u, 1e-6);
    }
  }
}

TEST(WorldDotsRoutes, StillFrameAndFallbackAspect) {
  const auto still = WorldDotsRoutes::frame({{"US", "GB"}}, {"US"}, 1213.5, 0, 0, -1);
  ASSERT_EQ(still.curves.size(), 1u);
  EXPECT_FALSE(still.curves[0].comet);
  // Without the resource the rectangle is w / 1.2135 tall: "US" at y 0.3339 of 1000.
  EXPECT_NEAR(still.halos[0].centre.y, 333.9, 1e-9);
  // With no width there is nothing to draw, even for a route whose two places are known.
  EXPECT_TRUE(WorldDotsRoutes::frame({{"US", "GB"}}, {"US"}, 0, 1, 0, 1).curves.empty());
  // A route from a place to itself has a zero chord and draws a point-sized curve, not NaN.
  const auto self = WorldDotsRoutes::frame({{"GB", "GB"}}, {}, 500, 1, 0, 1);
  ASSERT_EQ(self.curves.size(), 1u);
  EXPECT_TRUE(std::isfinite(self.curves[0].control.y));
}

}  // namespace
}  // namespace sarn::app
