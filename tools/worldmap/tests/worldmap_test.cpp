// The land data tool over a shapefile the test writes and over the real coastline data.
#include "worldmap/worldmap.hpp"

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <shapefil.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace sarn::worldmap {
namespace {

// Writes one polygon shape per list of rings (x = longitude, y = latitude, each ring closed).
std::string writeShapefile(const std::filesystem::path& dir, const std::vector<std::vector<Ring>>& shapes) {
  const std::string path = (dir / "land").string();
  SHPHandle h = SHPCreate(path.c_str(), SHPT_POLYGON);
  EXPECT_NE(h, nullptr);
  for (const auto& rings : shapes) {
    std::vector<int> starts;
    std::vector<double> xs, ys;
    for (const Ring& r : rings) {
      // A part's start is the index of its first vertex, so it is taken before the ring's points
      // are added.
      starts.push_back(static_cast<int>(xs.size()));
      for (const LonLat& p : r) {
        xs.push_back(p.lon);
        ys.push_back(p.lat);
      }
      // A Ring is held open, so the first point is added again to close it as the format expects.
      xs.push_back(r.front().lon);
      ys.push_back(r.front().lat);
    }
    SHPObject* o = SHPCreateObject(SHPT_POLYGON, -1, static_cast<int>(starts.size()), starts.data(), nullptr,
                                   static_cast<int>(xs.size()), xs.data(), ys.data(), nullptr, nullptr);
    SHPWriteObject(h, -1, o);
    SHPDestroyObject(o);
  }
  // Closing completes the file's header, so it has to happen before a test reads the file back.
  SHPClose(h);
  return path + ".shp";
}

// Corners run from the south-west through the south-east, which puts the north-east corner at
// index 2.
Ring square(double west, double south, double east, double north) {
  return {{west, south}, {east, south}, {east, north}, {west, north}};
}

TEST(WorldMapTool, EveryDotOfASquareIslandLiesInsideIt) {
  platform::testing::TempDir dir;
  const auto path = writeShapefile(dir.path(), {{square(-10, -4, 20, 16)}});
  const auto rings = readShapefile(path);
  ASSERT_TRUE(rings);
  ASSERT_EQ(rings->size(), 1u);
  EXPECT_EQ(rings->front().size(), 4u);  // the closing point is not kept twice

  // With 40 columns over 80° the cell centres fall on odd degrees. Longitudes -9 to 19 and
  // latitudes -3 to 15 lie inside the island, and none touches its even-numbered edges.
  const Crop crop{-40, 40, 80, 80};  // (-40…40) × (-40…40), square
  const Dots dots = sampleDots(*rings, FittedMap{crop, {}}, 40);
  EXPECT_DOUBLE_EQ(dots.aspect, 1.0);
  // 15 columns × 10 rows of 2° cells fall inside.
  EXPECT_EQ(dots.dots.size(), 150u);
  for (const auto& d : dots.dots) {
    const LonLat p = crop.at(d[0], d[1]);
    EXPECT_TRUE(p.lon > -10 && p.lon < 20 && p.lat > -4 && p.lat < 16) << p.lon << ", " << p.lat;
  }
}

TEST(WorldMapTool, InnerRingsAreWaterAndAnUnreadableFileIsNone) {
  platform::testing::TempDir dir;
  const auto path = writeShapefile(dir.path(), {{square(0, 0, 10, 10), square(3, 3, 6, 6)}});
  const auto rings = readShapefile(path);
  ASSERT_TRUE(rings);
  // This point is inside the outer ring only; the next one is inside both, so its answer flips
  // twice and comes out as water.
  EXPECT_TRUE(onLand(*rings, {1, 1}));
  EXPECT_FALSE(onLand(*rings, {4, 4}));
  EXPECT_FALSE(onLand(*rings, {11, 4}));
  EXPECT_FALSE(readShapefile((dir.path() / "absent.shp").string()));
}

TEST(WorldMapTool, SimplifyKeepsCornersAndDropsPointsWithinTheTolerance) {
  Ring r;
  // The ring starts at (0, 0), so (10, 10) is its farthest point and the split. The corners (10,
  // 0) and (0, 10) each lie about 7.07 from the diagonal and are kept, while the zig-zag stays
  // within 0.05 of the bottom edge.
  for (int i = 0; i <= 100; ++i) r.push_back({i * 0.1, (i % 2) * 0.05});  // a 0.05° zig-zag along the bottom
  r.push_back({10, 10});
  r.push_back({0, 10});
  const auto s = simplify({r}, 0.1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].size(), 4u);
  // With a tolerance below the zig-zag's height, no point may be lost.
  EXPECT_EQ(simplify({r}, 0.01)[0].size(), r.size());
  // A sliver that collapses below three points is dropped.
  EXPECT_TRUE(simplify({{{0, 0}, {1, 0.01}, {2, 0}}}, 0.1).empty());
}

TEST(WorldMapTool, TheCropFitsAnExactTableAndTheMapBendsOntoEachAnchor) {
  const Crop truth{-100, 60, 140, 100};
  std::vector<RoutePlace> places;
  for (LonLat at : {LonLat{-80, 20}, LonLat{0, 50}, LonLat{30, -10}, LonLat{-50, 0}}) {
    // Table positions are computed from the known crop, so the fit has to recover it with nothing
    // left over.
    places.push_back({"k", at, truth.x(at.lon), truth.y(at.lat)});
  }
  const auto crop = fitCrop(places);
  ASSERT_TRUE(crop);
  EXPECT_NEAR(crop->west, -100, 1e-9);
  EXPECT_NEAR(crop->latSpan, 100, 1e-9);
  for (const auto& r : residuals(*crop, places)) EXPECT_NEAR(r.distance, 0, 1e-9);

  // One shifted place also moves the refitted crop, so every place gets a leftover. Asking for the
  // exact table positions must still return each place's own degrees.
  places[1].x += 0.05;  // a table position off the projection
  const auto bent = fitMap(*fitCrop(places), places);
  for (const auto& p : places) {
    const LonLat at = bent.at(p.x, p.y);
    EXPECT_NEAR(at.lon, p.at.lon, 1e-9);
    EXPECT_NEAR(at.lat, p.at.lat, 1e-9);
  }
  // One place cannot fix a line, so there is no crop.
  EXPECT_FALSE(fitCrop({places[0]}));
}

TEST(WorldMapTool, EveryRoutePlaceOfTheRealDataHasALandDotNearby) {
  const auto rings = readShapefile(SARN_COASTLINE_SHP);
  ASSERT_TRUE(rings);
  const auto crop = fitCrop(routePlaces());
  ASSERT_TRUE(crop);
  for (const auto& r : residuals(*crop, routePlaces())) {
    std::printf("leftover %-3s %.4f of the width\n", r.key.c_str(), r.distance);
  }
  const Dots dots = sampleDotsNear(*rings, fitMap(*crop, routePlaces()), 4000);
  // The column count is rounded and land is uneven, so the total may miss the target by an eighth
  // either way.
  EXPECT_GT(dots.dots.size(), 3500u);
  EXPECT_LT(dots.dots.size(), 4500u);
  ASSERT_EQ(routePlaces().size(), 13u);
  for (const auto& p : routePlaces()) {
    // Starts at a full map width, so an empty dot list fails the check below.
    double nearest = 1;
    for (const auto& d : dots.dots) {
      // The vertical gap is divided by the aspect to measure the distance in map widths.
      nearest = std::min(nearest, std::hypot(d[0] - p.x, (d[1] - p.y) / dots.aspect));
    }
    EXPECT_LE(nearest, 0.015) << p.key;
  }
  // The real outlines read as land inside and sea outside.
  const auto json = dotsJson(dots);
  EXPECT_EQ(json["dots"].size(), dots.dots.size());
  // A point in the open Atlantic.
  EXPECT_FALSE(onLand(*rings, {-40, 30}));
}

TEST(WorldMapTool, TheLandResourceHoldsDegreesPerRing) {
  const auto j = landJson({square(-10, -5, 20, 15)});
  ASSERT_EQ(j["polygons"].size(), 1u);
  EXPECT_EQ(j["polygons"][0].size(), 4u);
  // Index 2 is the north-east corner: 20 is its longitude and 15 its latitude, which pins the
  // order within a pair. Whole degrees pass through the rounding unchanged, so exact equality
  // holds.
  EXPECT_EQ(j["polygons"][0][2][0].get<double>(), 20);
  EXPECT_EQ(j["polygons"][0][2][1].get<double>(), 15);
}

}  // namespace
}  // namespace sarn::worldmap
