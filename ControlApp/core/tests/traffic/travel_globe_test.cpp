// The travel globe's tables, projection and frames.
#include <sarnvpn/traffic/travel_globe.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace sarn::app {
namespace {

constexpr double kPi = std::numbers::pi;

TEST(TravelGlobe, Tables) {
  EXPECT_EQ(TravelGlobe::hubs().size(), 56u);
  const auto& c = TravelGlobe::countryHubs();
  ASSERT_EQ(c.size(), 46u);
  EXPECT_EQ(c.front(), "AE");
  EXPECT_EQ(c[1], "AR");
  EXPECT_EQ(c.back(), "ZA");
  EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
  const auto& g = TravelGlobe::graticule();
  ASSERT_EQ(g.size(), 17u);
  EXPECT_EQ(g[0].size(), 29u);
  EXPECT_EQ(g[12].size(), 61u);
  EXPECT_NEAR(g[12].front().x, g[12].back().x, 1e-12);  // parallels close
  EXPECT_NEAR(g[0].front().y, std::sin(-84 * kPi / 180), 1e-12);
}

TEST(TravelGlobe, TurnAngleAndTheStillFrame) {
  struct {
    double t, period, theta;
  } cases[] = {{-1, 12, -kPi / 12}, {0, 12, 0},         {3, 12, -kPi / 2}, {15, 12, -kPi / 2},
               {3, 0, -kPi / 12},   {3, -5, -kPi / 12}, {3, NAN, -kPi / 12}, {3, INFINITY, -kPi / 12}};
  for (const auto& c : cases) EXPECT_NEAR(TravelGlobe::turnAngle(c.t, c.period), c.theta, 1e-12) << c.t << " " << c.period;
  // The still frame faces longitude 15° east: a point there projects onto the centre line.
  const auto p = TravelGlobe::projection(200, 200, TravelGlobe::turnAngle(-1, 12));
  EXPECT_NEAR(p(TravelGlobe::V::at(0, 15)).at.x, 100, 1e-9);
}

TEST(TravelGlobe, RadiusFollowsTheShorterSide) {
  EXPECT_DOUBLE_EQ(TravelGlobe::projection(400, 100, 0).radius, 0.65 * 100 - 2);
  EXPECT_DOUBLE_EQ(TravelGlobe::projection(236, 236, 0).radius, 116);
  EXPECT_EQ(TravelGlobe::projection(0, 0, 0).radius, 0);
  EXPECT_EQ(TravelGlobe::frame({"GB"}, {{"US", "GB"}}, 12, 0.22, 0, 100, 1).radius, 0);
  EXPECT_TRUE(TravelGlobe::frame({"GB"}, {{"US", "GB"}}, 12, 0.22, 0, 100, 1).halos.empty());
}

TEST(TravelGlobe, HubsBehindOrAtTheEdgeShowNoDot) {
  // At turn 0 the viewer faces longitude 0 from 25° north: Greenwich shows, the antimeridian not.
  const auto p = TravelGlobe::projection(236, 236, 0);
  EXPECT_GT(p(TravelGlobe::V::at(51.5, -0.1)).depth, 0.05);
  EXPECT_LT(p(TravelGlobe::V::at(-36.8, 174.8)).depth, 0);
  // At t = 0 (θ = 0) GB shows and NZ does not; a key missing from the table is skipped.
  const auto f = TravelGlobe::frame({"GB", "NZ", "XX"}, {}, 12, 0.22, 236, 236, 0);
  ASSERT_EQ(f.halos.size(), 1u);
  const auto gb = p(TravelGlobe::V::at(51.5, -0.1));
  EXPECT_NEAR(f.cores[0].centre.x, gb.at.x, 1e-9);
  EXPECT_NEAR(f.halos[0].radius, 5 * (0.6 + 0.4 * gb.depth), 1e-9);
  EXPECT_NEAR(f.cores[0].radius, 2.2 * (0.6 + 0.4 * gb.depth), 1e-9);
}

TEST(TravelGlobe, RoutesKeepTheirIndexAndSelfRoutesDrawNothing) {
  // A very long period keeps the turn still between the two times compared.
  const double period = 1e12;
  // GB → FR behind a route with a missing key is index 1: at t = 0 its comet is where the same
  // route alone (index 0) has it at t = 2.5.
  const auto behind = TravelGlobe::frame({}, {{"XX", "GB"}, {"GB", "FR"}}, period, 0.22, 236, 236, 0);
  const auto alone = TravelGlobe::frame({}, {{"GB", "FR"}}, period, 0.22, 236, 236, 2.5);
  ASSERT_EQ(behind.arcs.size(), 1u);
  ASSERT_EQ(behind.arcs[0].runs.size(), 1u);
  EXPECT_EQ(behind.arcs[0].runs[0].size(), 41u);
  ASSERT_TRUE(behind.arcs[0].comet && alone.arcs[0].comet);
  EXPECT_NEAR(behind.arcs[0].comet->x, alone.arcs[0].comet->x, 1e-6);
  EXPECT_NEAR(behind.arcs[0].comet->y, alone.arcs[0].comet->y, 1e-6);
  // At t = 0 the lone route's comet sits on its first hub; in the fifth second it is gone.
  const auto start = TravelGlobe::frame({}, {{"GB", "FR"}}, period, 0.22, 236, 236, 0);
  EXPECT_NEAR(start.arcs[0].comet->x, start.arcs[0].runs[0].front().x, 1e-9);
  EXPECT_FALSE(TravelGlobe::frame({}, {{"GB", "FR"}}, period, 0.22, 236, 236, 4.5).arcs[0].comet);
  // A route from a hub to itself draws neither arc nor comet.
  EXPECT_TRUE(TravelGlobe::frame({}, {{"GB", "GB"}}, 12, 0.22, 236, 236, 1).arcs.empty());
  // The still frame and a bad period have no comets.
  EXPECT_FALSE(TravelGlobe::frame({}, {{"GB", "FR"}}, 12, 0.22, 236, 236, -1).arcs[0].comet);
  EXPECT_FALSE(TravelGlobe::frame({}, {{"GB", "FR"}}, 0, 0.22, 236, 236, 1).arcs[0].comet);
}

TEST(TravelGlobe, ArcsBreakWhereTheyPassBehind) {
  // US → JP crosses the back of the globe when the viewer faces Europe.
  const auto f = TravelGlobe::frame({}, {{"US", "JP"}}, 12, 0.22, 236, 236, -1);
  ASSERT_EQ(f.arcs.size(), 1u);
  std::size_t shown = 0;
  for (const auto& run : f.arcs[0].runs) shown += run.size();
  EXPECT_LT(shown, 41u);
  EXPECT_GT(shown, 0u);
}

TEST(TravelGlobe, GridOnlyOnTheFrontAndLineOpacityClamped) {
  const auto f = TravelGlobe::frame({}, {}, 12, 3, 236, 236, -1);
  EXPECT_EQ(f.lineOpacity, 1);
  EXPECT_EQ(TravelGlobe::frame({}, {}, 12, -1, 236, 236, -1).lineOpacity, 0);
  EXPECT_EQ(TravelGlobe::frame({}, {}, 12, NAN, 236, 236, -1).lineOpacity, 0);
  std::size_t all = 0;
  for (const auto& l : TravelGlobe::graticule()) all += l.size() - 1;
  EXPECT_GT(f.grid.size(), all / 3);
  EXPECT_LT(f.grid.size(), all * 2 / 3 + 30);
  for (const auto& [a, b] : f.grid) {
    EXPECT_LE(std::hypot(a.x - 118, a.y - 118), 116 + 1e-9);
  }
}

TEST(TravelGlobe, TwoStillFramesAtDifferentTimesAreEqual) {
  const auto a = TravelGlobe::frame(TravelGlobe::countryHubs(), {{"US", "GB"}}, 12, 0.22, 236, 236, -1);
  const auto b = TravelGlobe::frame(TravelGlobe::countryHubs(), {{"US", "GB"}}, 12, 0.22, 236, 236, -5);
  ASSERT_EQ(a.halos.size(), b.halos.size());
  for (std::size_t i = 0; i < a.halos.size(); ++i) EXPECT_EQ(a.halos[i].centre, b.halos[i].centre);
}

}  // namespace
}  // namespace sarn::app
