// The Map page's camera: projection round trips, the first framing, zoom about the pointer, keys
// and clamps.
#include <sarnvpn/traffic/map_camera.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace sarn::app {
namespace {

// Checks how the camera maps latitude and longitude to view points and back, and how framing,
// wheel, drags and keys move that mapping. The helper's view of 720 by 360 shows the whole world
// at zoom 1 with 2 points per degree, so expected values can be worked out by hand. A view size
// has to be set before frameOnce can succeed, and it succeeds once; later moves start from that
// framing and are read back through centre, zoom, toView and toGeo.
MapCamera camera(double w = 720, double h = 360) {
  MapCamera c;
  c.setViewSize(w, h);
  return c;
}

TEST(MapCamera, ProjectionRoundTrips) {
  auto c = camera();
  c.frameOnce({});
  for (GeoPoint g : {GeoPoint{0, 0}, GeoPoint{51.5, -0.1}, GeoPoint{-33.9, 151.2}, GeoPoint{89, -179}}) {
    const auto back = c.toGeo(c.toView(g));
    EXPECT_NEAR(back.lat, g.lat, 1e-9);
    EXPECT_NEAR(back.lon, g.lon, 1e-9);
  }
  // The world fits: 2 points per degree, (0, 0) in the middle, the corners at the view's corners.
  EXPECT_DOUBLE_EQ(c.scale(), 2);
  EXPECT_EQ(c.toView({0, 0}), (Point{360, 180}));
  EXPECT_EQ(c.toView({90, -180}), (Point{0, 0}));
  // Repeats the round trip away from the centre and at a zoom other than 1, where a mistake in the
  // offset or the scale no longer cancels out.
  c.pan(37, -12);
  c.zoomAbout({100, 50}, 3.3);
  const auto back = c.toGeo(c.toView({10, 20}));
  EXPECT_NEAR(back.lat, 10, 1e-9);
  EXPECT_NEAR(back.lon, 20, 1e-9);
}

TEST(MapCamera, FirstFramingCoversTheBubblesAndLaterDataDoesNotMoveIt) {
  auto c = camera();
  const std::vector<GeoPoint> fixture = {{51.2, 10.4}, {46.6, 2.2}, {40.0, -3.7}, {37.1, -95.7}};
  ASSERT_TRUE(c.frameOnce(fixture));
  for (const auto& g : fixture) {
    const auto p = c.toView(g);
    EXPECT_GE(p.x, 0);
    EXPECT_LE(p.x, 720);
    EXPECT_GE(p.y, 0);
    EXPECT_LE(p.y, 360);
  }
  // The four places span about 106 of the world's 360 degrees of longitude, so the fit must come
  // closer than the whole world.
  EXPECT_GT(c.zoom(), 1);
  const auto centre = c.centre();
  const double zoom = c.zoom();
  // The new place is far from the framed ones. A second framing would pull the map from under the
  // user, so centre and zoom must be exactly equal, not just near.
  EXPECT_FALSE(c.frameOnce({{-33.9, 151.2}}));
  EXPECT_EQ(c.centre().lat, centre.lat);
  EXPECT_EQ(c.centre().lon, centre.lon);
  EXPECT_EQ(c.zoom(), zoom);
}

TEST(MapCamera, AnEmptyViewWaitsAndNoPlacesFrameTheWorld) {
  MapCamera c;
  EXPECT_FALSE(c.frameOnce({{10, 10}}));  // 0 × 0: nothing to fit yet
  // A scale of 0 would make toGeo divide by zero, hence the finite checks around it.
  EXPECT_EQ(c.scale(), 0);
  const auto p = c.toView({45, 45});
  EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
  const auto g = c.toGeo({10, 10});
  EXPECT_TRUE(std::isfinite(g.lat) && std::isfinite(g.lon));
  c.wheel({0, 0}, 120);
  c.pan(10, 10);
  EXPECT_FALSE(c.key(MapCamera::Key::left));
  c.setViewSize(720, 360);
  // The failed call above did not use up the one framing, and the wheel and pan on the empty view
  // left no trace: the world comes out centred at zoom 1.
  ASSERT_TRUE(c.frameOnce({}));
  EXPECT_EQ(c.zoom(), 1);
  EXPECT_EQ(c.toView({0, 0}), (Point{360, 180}));
}

TEST(MapCamera, ZoomKeepsThePointUnderThePointer) {
  auto c = camera();
  c.frameOnce({});
  const Point pointer{530, 95};
  const auto under = c.toGeo(pointer);
  c.wheel(pointer, 240);
  // A wheel delta of 120 is one step of 1.25, so 240 gives 1.25 × 1.25 = 1.5625.
  EXPECT_NEAR(c.zoom(), 1.25 * 1.25, 1e-12);
  const auto after = c.toView(under);
  EXPECT_NEAR(after.x, pointer.x, 1e-9);
  EXPECT_NEAR(after.y, pointer.y, 1e-9);
}

TEST(MapCamera, ZoomIsClampedAndAThousandWheelStepsStayFinite) {
  auto c = camera();
  c.frameOnce({});
  for (int i = 0; i < 1000; ++i) c.wheel({600, 300}, 120);
  // From zoom 1, nineteen steps already pass 64 (1.25^19 is about 69), so nearly all of the
  // thousand push against the clamp.
  EXPECT_EQ(c.zoom(), MapCamera::kMaxZoom);
  EXPECT_DOUBLE_EQ(c.scale(), 2 * 64);
  const Point pointer{600, 300};
  const auto under = c.toGeo(pointer);
  c.wheel(pointer, 120);  // at the clamp: nothing moves
  EXPECT_NEAR(c.toView(under).x, 600, 1e-9);
  for (int i = 0; i < 1000; ++i) c.wheel({10, 10}, -120);
  EXPECT_EQ(c.zoom(), MapCamera::kMinZoom);
  // Factors that are NaN or 0 and an infinite wheel delta must leave the zoom as it was; a NaN let
  // in here would spread to every later projection.
  c.zoomAbout({0, 0}, NAN);
  c.zoomAbout({0, 0}, 0);
  c.wheel({0, 0}, INFINITY);
  EXPECT_EQ(c.zoom(), MapCamera::kMinZoom);
}

TEST(MapCamera, DragsPanAndMayGoFarOffTheWorld) {
  auto c = camera();
  c.frameOnce({});
  c.pan(20, -10);  // dragging right and up moves the world with the pointer
  // 20 points at 2 per degree are 10 degrees, and the centre moves against the drag. View y grows
  // downwards while latitude grows upwards, so -10 points give -5 degrees.
  EXPECT_NEAR(c.centre().lon, -10, 1e-12);
  EXPECT_NEAR(c.centre().lat, -5, 1e-12);
  for (int i = 0; i < 1000; ++i) c.pan(1e6, 1e6);
  const auto p = c.toView({0, 0});
  EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
  // The drags add up to about 1e9 points with no clamp on the centre; the bound only proves that
  // they were not cut short.
  EXPECT_GT(p.x, 1e8);
  c.pan(NAN, 1);
  EXPECT_TRUE(std::isfinite(c.centre().lon));
}

TEST(MapCamera, Keys) {
  struct {
    MapCamera::Key key;
    double lat, lon, zoom;
  } cases[] = {
      {MapCamera::Key::left, 0, -36, 1},   {MapCamera::Key::right, 0, 36, 1},
      {MapCamera::Key::up, 18, 0, 1},      {MapCamera::Key::down, -18, 0, 1},
      {MapCamera::Key::zoomIn, 0, 0, 1.25}, {MapCamera::Key::zoomOut, 0, 0, 1},  // already at the clamp
  };
  // An arrow moves the centre by a tenth of the view: 72 of 720 points is 36 degrees, 36 of 360 is
  // 18. Each row takes a new camera, so the moves do not add up.
  for (const auto& k : cases) {
    auto c = camera();
    c.frameOnce({});
    const bool moved = c.key(k.key);
    EXPECT_NEAR(c.centre().lat, k.lat, 1e-9);
    EXPECT_NEAR(c.centre().lon, k.lon, 1e-9);
    // The key's result tells whether the camera changed, which is why zooming out at the lowest
    // zoom returns false.
    EXPECT_NEAR(c.zoom(), k.zoom, 1e-12);
    EXPECT_EQ(moved, k.key != MapCamera::Key::zoomOut);
  }
}

}  // namespace
}  // namespace sarn::app
