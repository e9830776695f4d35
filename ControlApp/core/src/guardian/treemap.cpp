#include <sarnvpn/guardian/treemap.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace sarn::app {
namespace {

// The divisor floor for an item's length along a row of (near) zero thickness.
constexpr double kMinThickness = 0.0001;

struct RowStats {
  double sum = 0, smallest = 0, largest = 0;
  bool empty = true;

  void add(double area) {
    smallest = empty ? area : std::min(smallest, area);
    largest = empty ? area : std::max(largest, area);
    sum += area;
    empty = false;
  }
  double worst(double s2) const {
    if (!(sum > 0) || !(smallest > 0)) return std::numeric_limits<double>::infinity();
    return std::max(s2 * largest / (sum * sum), (sum * sum) / (s2 * smallest));
  }
};

}  // namespace

std::vector<TreemapRect> treemapLayout(std::span<const double> values, const TreemapRect& in) {
  std::vector<TreemapRect> out(values.size());
  if (values.empty()) return out;
  std::vector<double> v(values.size());
  std::transform(values.begin(), values.end(), v.begin(), [](double x) { return std::isfinite(x) && x > 0 ? x : 0.0; });
  // Only proportions matter: scaled to the largest, no sum overflows and no scale factor of tiny
  // values in a large rectangle does either.
  const double largest = *std::max_element(v.begin(), v.end());
  if (largest > 0)
    for (double& x : v) x /= largest;
  const double total = std::accumulate(v.begin(), v.end(), 0.0);
  const bool finiteRect = std::isfinite(in.x) && std::isfinite(in.y) && std::isfinite(in.width) &&
                          std::isfinite(in.height) && std::isfinite(in.width * in.height);
  if (!(total > 0) || !finiteRect || !(in.width > 0) || !(in.height > 0)) return out;

  std::vector<std::size_t> order(v.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] > v[b]; });
  const double scale = in.width * in.height / total;

  TreemapRect space = in;
  std::size_t next = 0;
  while (next < order.size()) {
    const double w = space.width, h = space.height;
    const double side = std::min(w, h);
    const double s2 = side * side;
    // The row: the first item always, then each that does not worsen its worst ratio.
    RowStats row;
    row.add(v[order[next]] * scale);
    std::size_t end = next + 1;
    for (; end < order.size(); ++end) {
      RowStats with = row;
      with.add(v[order[end]] * scale);
      const double before = row.worst(s2), after = with.worst(s2);
      if (std::isnan(after) || after > before) break;
      row = with;
    }
    const bool column = w >= h;
    const double across = column ? h : w;
    if (!(row.sum > 0) || !(across > 0)) {
      // Nothing left to share out, or no room: zero-size tiles at the corner.
      for (std::size_t i = next; i < end; ++i) out[order[i]] = {space.x, space.y, 0, 0};
      next = end;
      continue;
    }
    // Never thicker than the space left: after many rows that space can be a sliver whose size
    // has lost most of its digits, and the quotient would reach past the rectangle.
    const double t = std::min(row.sum / across, column ? w : h);
    double along = column ? space.y : space.x;
    for (std::size_t i = next; i < end; ++i) {
      const double length = v[order[i]] * scale / std::max(t, kMinThickness);
      out[order[i]] = column ? TreemapRect{space.x, along, t, length} : TreemapRect{along, space.y, length, t};
      along += length;
    }
    if (column) space = {space.x + t, space.y, std::max(w - t, 0.0), h};
    else space = {space.x, space.y + t, w, std::max(h - t, 0.0)};
    next = end;
  }
  return out;
}

}  // namespace sarn::app
