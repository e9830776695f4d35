// Land data for the app's world maps, made at build time from a coastline shapefile: the land
// outlines in degrees, a dotted land map on an equirectangular crop fitted to the route layer's
// fixed positions, and both as the JSON resources the app reads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace sarn::worldmap {

struct LonLat {
  double lon = 0;
  double lat = 0;
};

// One closed outline (the first point is not repeated at the end).
using Ring = std::vector<LonLat>;

// Every ring of every polygon of a shapefile, in degrees; none when it cannot be read.
std::optional<std::vector<Ring>> readShapefile(const std::string& path);

// Even-odd test over all rings, so lakes drawn as inner rings stay water.
bool onLand(const std::vector<Ring>& rings, LonLat p);

// Douglas–Peucker with a tolerance in degrees; rings that fall below three points are dropped.
std::vector<Ring> simplify(const std::vector<Ring>& rings, double tolerance);

// A place the route layer names, where it lies and where the layer draws it (x, y relative to the
// map rectangle, y down).
struct RoutePlace {
  std::string key;
  LonLat at;
  double x = 0;
  double y = 0;
};

// The route layer's places: the layer's positions with the city each key stands for.
const std::vector<RoutePlace>& routePlaces();

// An equirectangular crop: x = (lon - west) / lonSpan, y = (north - lat) / latSpan.
struct Crop {
  double west = 0;
  double north = 0;
  double lonSpan = 1;
  double latSpan = 1;

  double x(double lon) const { return (lon - west) / lonSpan; }
  double y(double lat) const { return (north - lat) / latSpan; }
  LonLat at(double x, double y) const { return {west + x * lonSpan, north - y * latSpan}; }
  // Width over height, degrees being square on the map.
  double aspect() const { return lonSpan / latSpan; }
};

// Least squares of x over longitude and of y over latitude (at least two places apart on each).
std::optional<Crop> fitCrop(const std::vector<RoutePlace>& places);

// Leftover error of each place under a crop, in fractions of the map's width.
struct Residual {
  std::string key;
  double dx = 0;
  double dy = 0;
  double distance = 0;
};
std::vector<Residual> residuals(const Crop& crop, const std::vector<RoutePlace>& places);

// The dotted map's geometry: the fitted crop, bent smoothly so that each route place lands exactly
// on the layer's position for it. The table's positions follow no single projection (their
// leftover errors under the best crop reach a tenth of the width), so a plain crop would put some
// places at sea.
struct FittedMap {
  Crop crop;
  struct Anchor {
    double x = 0;  // the layer's position
    double y = 0;
    double dx = 0;  // the crop's position of the place minus the layer's, in x and y units
    double dy = 0;
  };
  std::vector<Anchor> anchors;

  // The place drawn at (x, y): inverse-distance weighted shifts, exact at every anchor.
  LonLat at(double x, double y) const;
};

FittedMap fitMap(const Crop& crop, const std::vector<RoutePlace>& places);

struct Dots {
  double aspect = 1;
  double dotRadiusRel = 0;
  std::vector<std::array<double, 2>> dots;  // x, y relative, y down
};

// Land sampled on a square grid of `columns` over the map (cell centres).
Dots sampleDots(const std::vector<Ring>& rings, const FittedMap& map, int columns);

// The grid whose dot count comes nearest to `target`.
Dots sampleDotsNear(const std::vector<Ring>& rings, const FittedMap& map, int target);

nlohmann::json dotsJson(const Dots& dots);
nlohmann::json landJson(const std::vector<Ring>& rings);

}  // namespace sarn::worldmap
