/*
 * Decodes the JSON resources behind the maps: the dots of the flat map and the land outlines. Both
 * decoders refuse a document whose overall shape is wrong but merely drop single bad entries, so a
 * result may hold fewer points than its source. shared() keeps one decoded dot map for the whole
 * process.
 */
#include <sarnvpn/traffic/world_dots_data.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>

namespace sarn::app {
namespace {

using json = nlohmann::json;

std::optional<json> parseObject(std::string_view bytes) {
  if (bytes.size() > kLandResourceMaxBytes) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value, tested below.
  json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<double> finiteNumber(const json& j) {
  if (!j.is_number()) return std::nullopt;
  const double v = j.get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Exactly two finite numbers.
std::optional<std::array<double, 2>> pair(const json& j) {
  if (!j.is_array() || j.size() != 2) return std::nullopt;
  const auto a = finiteNumber(j[0]);
  const auto b = finiteNumber(j[1]);
  if (!a || !b) return std::nullopt;
  return std::array<double, 2>{*a, *b};
}

}  // namespace

std::optional<WorldDotsData> WorldDotsData::decode(std::string_view bytes) {
  const auto j = parseObject(bytes);
  // The keys must be checked first: operator[] on a const object is undefined for a missing key.
  if (!j || !j->contains("aspect") || !j->contains("dot_radius_rel") || !j->contains("dots")) return std::nullopt;
  const auto aspect = finiteNumber((*j)["aspect"]);
  const auto radius = finiteNumber((*j)["dot_radius_rel"]);
  const json& dots = (*j)["dots"];
  if (!aspect || !(*aspect > 0) || !radius || !(*radius >= 0) || !dots.is_array()) return std::nullopt;
  WorldDotsData d;
  d.aspect = *aspect;
  d.dot_radius_rel = *radius;
  d.dots.reserve(dots.size());
  for (const json& e : dots) {
    if (auto p = pair(e)) d.dots.push_back(*p);
  }
  return d;
}

// The first call decides for good: later readers are ignored, and a missing reader, a failed read
// or a failed decode leaves the result empty. Only a reader that throws lets the next call try
// again.
const std::optional<WorldDotsData>& WorldDotsData::shared(const std::function<std::optional<std::string>()>& read) {
  static std::once_flag once;
  static std::optional<WorldDotsData> data;
  std::call_once(once, [&] {
    if (!read) return;
    if (const auto bytes = read()) data = decode(*bytes);
  });
  return data;
}

std::optional<WorldLand> WorldLand::decode(std::string_view bytes) {
  const auto j = parseObject(bytes);
  if (!j || !j->contains("polygons") || !(*j)["polygons"].is_array()) return std::nullopt;
  WorldLand land;
  for (const json& ring : (*j)["polygons"]) {
    if (!ring.is_array()) continue;
    std::vector<LonLat> points;
    for (const json& e : ring) {
      const auto p = pair(e);
      // Points are longitude first, hence 180 before 90. Dropping one joins its neighbours
      // directly, and a ring left with fewer than three is dropped whole.
      if (!p || std::abs((*p)[0]) > 180 || std::abs((*p)[1]) > 90) continue;
      points.push_back({(*p)[0], (*p)[1]});
    }
    if (points.size() >= 3) land.polygons.push_back(std::move(points));
  }
  return land;
}

}  // namespace sarn::app
