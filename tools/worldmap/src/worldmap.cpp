/*
 * Turns coastline polygons into two JSON documents: a grid of land dots in fractions of the map,
 * and thinned outlines in degrees. A straight-line fit over a table of places gives the crop, and
 * what the fit leaves over at each place becomes an anchor that bends the map back onto the table.
 * Dot sampling takes each grid centre through that bent map to a longitude and latitude and tests
 * it against the rings. The outlines bypass the crop and the anchors entirely.
 */
#include "worldmap/worldmap.hpp"

#include <nlohmann/json.hpp>
#include <shapefil.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace sarn::worldmap {
namespace {

struct ShpCloser {
  void operator()(SHPInfo* h) const { SHPClose(h); }
};
struct ObjectDestroyer {
  void operator()(SHPObject* o) const { SHPDestroyObject(o); }
};

// Projects p onto the line through a and b and clamps the position t to the segment, so a point
// beyond an end is measured to that end. When a equals b, t is 0 and the result is the distance to
// a. Degrees are treated as flat units, without shrinking longitude by latitude.
double segmentDistance(LonLat p, LonLat a, LonLat b) {
  const double dx = b.lon - a.lon;
  const double dy = b.lat - a.lat;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((p.lon - a.lon) * dx + (p.lat - a.lat) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.lon - (a.lon + t * dx), p.lat - (a.lat + t * dy));
}

// Marks only points strictly between first and last; the caller marks the two ends. Each split
// point lies inside its range, so ranges shrink until none is left. A range without inner points
// leaves worst at -1 and adds nothing.
void douglasPeucker(const Ring& r, std::size_t first, std::size_t last, double tolerance, std::vector<bool>& keep) {
  // Iterative, so a long coastline cannot exhaust the stack.
  std::vector<std::pair<std::size_t, std::size_t>> todo{{first, last}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    double worst = -1;
    std::size_t at = a;
    for (std::size_t i = a + 1; i < b; ++i) {
      const double d = segmentDistance(r[i], r[a], r[b]);
      if (d > worst) {
        worst = d;
        at = i;
      }
    }
    if (worst > tolerance) {
      keep[at] = true;
      todo.emplace_back(a, at);
      todo.emplace_back(at, b);
    }
  }
}

// Least-squares line out = slope * in + offset. For in {0, 10} and out {0.2, 0.7} the means are 5
// and 0.45, the slope is 2.5 / 50 = 0.05 and the offset 0.2. If all inputs are equal it returns 0
// and leaves offset untouched; fitCrop rejects that slope.
double fitLine(const std::vector<double>& in, const std::vector<double>& out, double& offset) {
  const double n = static_cast<double>(in.size());
  double mi = 0, mo = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    mi += in[i];
    mo += out[i];
  }
  mi /= n;
  mo /= n;
  double sio = 0, sii = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    sio += (in[i] - mi) * (out[i] - mo);
    sii += (in[i] - mi) * (in[i] - mi);
  }
  if (sii <= 0) return 0;
  const double slope = sio / sii;
  offset = mo - slope * mi;
  return slope;
}

}  // namespace

// Returns nothing if the file cannot be opened, holds another shape type or has an unreadable
// record. A polygon file without usable rings gives an empty list instead. Outer and inner rings
// land in one flat list.
std::optional<std::vector<Ring>> readShapefile(const std::string& path) {
  std::unique_ptr<SHPInfo, ShpCloser> shp(SHPOpen(path.c_str(), "rb"));
  if (!shp) return std::nullopt;
  int count = 0;
  int type = 0;
  SHPGetInfo(shp.get(), &count, &type, nullptr, nullptr);
  if (type != SHPT_POLYGON && type != SHPT_POLYGONZ && type != SHPT_POLYGONM) return std::nullopt;
  std::vector<Ring> rings;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<SHPObject, ObjectDestroyer> o(SHPReadObject(shp.get(), i));
    if (!o) return std::nullopt;
    for (int part = 0; part < o->nParts; ++part) {
      const int begin = o->panPartStart[part];
      // A part records only its start, so it ends where the next one begins, or at the last
      // vertex.
      const int end = part + 1 < o->nParts ? o->panPartStart[part + 1] : o->nVertices;
      Ring ring;
      for (int v = begin; v < end; ++v) ring.push_back({o->padfX[v], o->padfY[v]});
      // Shapefile rings repeat their first point at the end.
      if (ring.size() > 1 && ring.front().lon == ring.back().lon && ring.front().lat == ring.back().lat) ring.pop_back();
      if (ring.size() >= 3) rings.push_back(std::move(ring));
    }
  }
  return rings;
}

// Even-odd rule over all rings together: each edge crossed east of p flips the answer, so a ring
// inside another cuts a hole whatever its direction or place in the list.
bool onLand(const std::vector<Ring>& rings, LonLat p) {
  bool inside = false;
  for (const Ring& r : rings) {
    for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) {
      const LonLat a = r[i];
      const LonLat b = r[j];
      // Comparing both ends with the same strict > counts a vertex level with p once, not twice.
      // It also skips horizontal edges, so the division below never has a zero divisor.
      if ((a.lat > p.lat) != (b.lat > p.lat) &&
          p.lon < (b.lon - a.lon) * (p.lat - a.lat) / (b.lat - a.lat) + a.lon) {
        inside = !inside;
      }
    }
  }
  return inside;
}

std::vector<Ring> simplify(const std::vector<Ring>& rings, double tolerance) {
  std::vector<Ring> out;
  for (const Ring& r : rings) {
    if (r.size() < 3) continue;
    // A closed ring is split at its first point and the point farthest from it.
    std::size_t far = 0;
    double best = -1;
    for (std::size_t i = 1; i < r.size(); ++i) {
      const double d = std::hypot(r[i].lon - r[0].lon, r[i].lat - r[0].lat);
      if (d > best) {
        best = d;
        far = i;
      }
    }
    // The repeated first point gives the second half, from far back to the start, an end index of
    // its own.
    Ring closed = r;
    closed.push_back(r.front());
    std::vector<bool> keep(closed.size(), false);
    keep.front() = keep.back() = keep[far] = true;
    douglasPeucker(closed, 0, far, tolerance, keep);
    douglasPeucker(closed, far, closed.size() - 1, tolerance, keep);
    Ring s;
    // Stops before the last entry, which is the repeated first point, so the result is an open
    // ring like the input.
    for (std::size_t i = 0; i + 1 < closed.size(); ++i) {
      if (keep[i]) s.push_back(closed[i]);
    }
    if (s.size() >= 3) out.push_back(std::move(s));
  }
  return out;
}

// Each row holds a key, the place's longitude and latitude, and its x and y as fractions of the
// map's width and height, with y counted downwards.
const std::vector<RoutePlace>& routePlaces() {
  static const std::vector<RoutePlace> places = {
      {"US", {-74.0, 40.7}, 0.3901, 0.3339},   // New York
      {"MIA", {-80.2, 25.8}, 0.1989, 0.5639},  // Miami
      {"MX", {-99.1, 19.4}, 0.0452, 0.6463},   // Mexico City
      {"BR", {-34.9, -8.1}, 0.5064, 0.7748},   // Recife
      {"SP", {-46.6, -23.5}, 0.4553, 0.8835},  // São Paulo
      {"GB", {-0.1, 51.5}, 0.8567, 0.1447},    // London
      {"FR", {2.4, 48.9}, 0.8856, 0.2028},     // Paris
      {"PT", {-9.1, 38.7}, 0.7912, 0.3287},    // Lisbon
      {"ES", {-3.7, 40.4}, 0.8075, 0.3287},    // Madrid
      {"IT", {12.5, 41.9}, 0.9324, 0.306},     // Rome
      {"MA", {-7.6, 33.6}, 0.7722, 0.3923},    // Casablanca
      {"NG", {3.4, 6.5}, 0.8155, 0.6541},      // Lagos
      {"EG", {31.2, 30.0}, 0.9861, 0.4127},    // Cairo
  };
  return places;
}

std::optional<Crop> fitCrop(const std::vector<RoutePlace>& places) {
  if (places.size() < 2) return std::nullopt;
  std::vector<double> lon, lat, x, y;
  for (const auto& p : places) {
    lon.push_back(p.at.lon);
    lat.push_back(p.at.lat);
    x.push_back(p.x);
    y.push_back(p.y);
  }
  double bx = 0, by = 0;
  const double ax = fitLine(lon, x, bx);
  const double ay = fitLine(lat, y, by);
  // x grows with longitude and y (down) falls with latitude, or the places do not make a map.
  if (!(ax > 0) || !(ay < 0)) return std::nullopt;
  // Solves the fitted lines for the edges: x is 0 at the west edge and 1 a full span further east.
  // With ax = 0.01 and bx = 0.4 the span is 100° and the west edge -40°.
  Crop c;
  c.lonSpan = 1 / ax;
  c.west = -bx / ax;
  c.latSpan = -1 / ay;
  c.north = -by / ay;
  return c;
}

// Fitted position minus table position. Dividing dy by the aspect turns a fraction of the height
// into one of the width, so both parts of the distance share a unit.
std::vector<Residual> residuals(const Crop& crop, const std::vector<RoutePlace>& places) {
  std::vector<Residual> out;
  for (const auto& p : places) {
    Residual r{p.key, crop.x(p.at.lon) - p.x, (crop.y(p.at.lat) - p.y) / crop.aspect(), 0};
    r.distance = std::hypot(r.dx, r.dy);
    out.push_back(r);
  }
  return out;
}

FittedMap fitMap(const Crop& crop, const std::vector<RoutePlace>& places) {
  FittedMap m{crop, {}};
  for (const auto& p : places) {
    // Here dy stays a fraction of the height, unlike in residuals, because FittedMap::at adds it
    // straight to y.
    m.anchors.push_back({p.x, p.y, crop.x(p.at.lon) - p.x, crop.y(p.at.lat) - p.y});
  }
  return m;
}

// Moves a table position by the average of the anchors' offsets, weighted by 1 / distance², then
// converts it to degrees. Halfway between two lone anchors with dx 0.02 and 0, x moves by 0.01.
LonLat FittedMap::at(double x, double y) const {
  double wsum = 0, sx = 0, sy = 0;
  for (const Anchor& a : anchors) {
    const double ddx = x - a.x;
    const double ddy = (y - a.y) / crop.aspect();
    const double d2 = ddx * ddx + ddy * ddy;
    // On an anchor the weight would divide by zero, so that anchor's own offset is used alone.
    if (d2 < 1e-12) return crop.at(x + a.dx, y + a.dy);
    const double w = 1 / d2;
    wsum += w;
    sx += w * a.dx;
    sy += w * a.dy;
  }
  // Without anchors the plain crop applies.
  if (wsum == 0) return crop.at(x, y);
  return crop.at(x + sx / wsum, y + sy / wsum);
}

Dots sampleDots(const std::vector<Ring>& rings, const FittedMap& map, int columns) {
  Dots d;
  d.aspect = map.crop.aspect();
  // Rows follow from the aspect so that cells come out about square: 40 columns at aspect 1.6 give
  // 25 rows.
  const int rows = std::max(1, static_cast<int>(std::lround(columns / d.aspect)));
  // Radius a third of the spacing leaves clear gaps between neighbours.
  d.dotRadiusRel = 0.33 / columns;
  for (int row = 0; row < rows; ++row) {
    const double y = (row + 0.5) / rows;
    for (int col = 0; col < columns; ++col) {
      const double x = (col + 0.5) / columns;
      if (onLand(rings, map.at(x, y))) d.dots.push_back({x, y});
    }
  }
  return d;
}

Dots sampleDotsNear(const std::vector<Ring>& rings, const FittedMap& map, int target) {
  // The count grows with the square of the columns: one probe, then the column count it implies.
  const int probe = 40;
  const Dots first = sampleDots(rings, map, probe);
  // No land in the probe means no count to scale from, and the next line would divide by zero.
  if (first.dots.empty()) return first;
  // If the probe finds 250 dots for a target of 4000, the scale is √16 = 4 and the final grid has
  // 160 columns.
  const double scale = std::sqrt(static_cast<double>(target) / static_cast<double>(first.dots.size()));
  return sampleDots(rings, map, std::max(1, static_cast<int>(std::lround(probe * scale))));
}

nlohmann::json dotsJson(const Dots& d) {
  auto round4 = [](double v) { return std::round(v * 1e4) / 1e4; };
  nlohmann::json dots = nlohmann::json::array();
  for (const auto& p : d.dots) dots.push_back({round4(p[0]), round4(p[1])});
  return {{"aspect", std::round(d.aspect * 1e6) / 1e6}, {"dot_radius_rel", std::round(d.dotRadiusRel * 1e6) / 1e6},
          {"dots", std::move(dots)}};
}

// Points are written as [longitude, latitude] and the first is not repeated at the end. Every ring
// becomes its own entry, so a hole is not told apart from an outline.
nlohmann::json landJson(const std::vector<Ring>& rings) {
  auto round2 = [](double v) { return std::round(v * 100) / 100; };
  nlohmann::json polys = nlohmann::json::array();
  for (const Ring& r : rings) {
    nlohmann::json ring = nlohmann::json::array();
    for (const LonLat& p : r) ring.push_back({round2(p.lon), round2(p.lat)});
    polys.push_back(std::move(ring));
  }
  return {{"polygons", std::move(polys)}};
}

}  // namespace sarn::worldmap
