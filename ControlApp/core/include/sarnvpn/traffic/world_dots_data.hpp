// The app's two land resources, decoded strictly: the dotted land map ("world-dots.json") and the
// land outlines in degrees ("world-land.json"). Both are inputs like any other: wrong types, odd
// entries and oversized files give none or skipped entries, never a crash.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

// Reads of a land resource stop here; a larger file is not decoded.
inline constexpr std::size_t kLandResourceMaxBytes = 8 * 1024 * 1024;

struct WorldDotsData {
  double aspect = 0;          // width over height of the map rectangle, above 0
  double dot_radius_rel = 0;  // dot radius as a fraction of the rectangle's width, 0 or more
  std::vector<std::array<double, 2>> dots;  // x, y in 0…1 of the rectangle, y down

  // All three keys required (others ignored); an entry that is not exactly two finite numbers is
  // skipped; an `aspect` not finite and above 0 or a `dot_radius_rel` not finite and at least 0
  // gives none.
  static std::optional<WorldDotsData> decode(std::string_view bytes);

  // The resource decoded once per process from the bytes `read` gives on the first call (later
  // readers are ignored); none when they are missing or undecodable, never retried.
  static const std::optional<WorldDotsData>& shared(const std::function<std::optional<std::string>()>& read);
};

struct WorldLand {
  struct LonLat {
    double lon = 0;
    double lat = 0;
  };
  std::vector<std::vector<LonLat>> polygons;  // each ring at least three points, in degrees

  // {"polygons": [[[lon, lat], …], …]}: a point that is not two finite numbers inside the world's
  // range is skipped, a ring left with fewer than three points is dropped; no "polygons" array
  // gives none.
  static std::optional<WorldLand> decode(std::string_view bytes);
};

}  // namespace sarn::app
