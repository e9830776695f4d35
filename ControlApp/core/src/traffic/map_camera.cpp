/*
 * Converts between map degrees and view points for a map that can be panned and zoomed. The scale
 * is the fit of the whole world into the view times the zoom, so a view without size has scale 0
 * and most operations then do nothing. Wheel and keys both go through pan() and zoomAbout(), which
 * hold the guards and limits.
 */
#include <sarnvpn/traffic/map_camera.hpp>

#include <algorithm>
#include <cmath>

namespace sarn::app {
namespace {

// The smallest span a framing shows, so one country alone is not magnified to the clamp.
constexpr double kMinFrameDegrees = 30;
// Room around the framed bubbles for their size and labels.
constexpr double kFrameMargin = 1.3;

}  // namespace

void MapCamera::setViewSize(double width, double height) {
  // Sizes that are negative, infinite or not a number become 0, which the later scale checks
  // catch.
  width_ = std::isfinite(width) && width > 0 ? width : 0;
  height_ = std::isfinite(height) && height > 0 ? height : 0;
}

double MapCamera::fitScale() const { return std::min(width_ / 360, height_ / 180); }

double MapCamera::scale() const { return fitScale() * zoom_; }

bool MapCamera::frameOnce(const std::vector<GeoPoint>& places) {
  // A view without size does not use up the single framing, so a call after layout still works.
  if (framed_ || !(fitScale() > 0)) return false;
  framed_ = true;
  if (places.empty()) {
    centre_ = {0, 0};
    zoom_ = 1;
    return true;
  }
  double west = 180, east = -180, south = 90, north = -90;
  for (const auto& p : places) {
    west = std::min(west, p.lon);
    east = std::max(east, p.lon);
    south = std::min(south, p.lat);
    north = std::max(north, p.lat);
  }
  centre_ = {(south + north) / 2, (west + east) / 2};
  const double lonSpan = std::max(east - west, kMinFrameDegrees) * kFrameMargin;
  const double latSpan = std::max(north - south, kMinFrameDegrees / 2) * kFrameMargin;
  // The tighter direction decides. In a 720 by 360 view, one place gives spans of 39 and 19.5
  // degrees, so about 18.5 points per degree; divided by the fit scale of 2, the zoom is about 9.2
  // before clamping.
  const double want = std::min(width_ / lonSpan, height_ / latSpan);
  zoom_ = std::clamp(want / fitScale(), kMinZoom, kMaxZoom);
  return true;
}

Point MapCamera::toView(GeoPoint g) const {
  const double s = scale();
  // Latitude grows upward but view y grows downward, hence the minus sign.
  return {width_ / 2 + s * (g.lon - centre_.lon), height_ / 2 - s * (g.lat - centre_.lat)};
}

GeoPoint MapCamera::toGeo(Point p) const {
  const double s = scale();
  if (!(s > 0)) return centre_;
  return {centre_.lat - (p.y - height_ / 2) / s, centre_.lon + (p.x - width_ / 2) / s};
}

void MapCamera::pan(double dx, double dy) {
  const double s = scale();
  if (!(s > 0) || !std::isfinite(dx) || !std::isfinite(dy)) return;
  // Dragging right moves the content right, so the centre goes west.
  centre_.lon -= dx / s;
  centre_.lat += dy / s;
}

void MapCamera::zoomAbout(Point anchor, double factor) {
  if (!(fitScale() > 0) || !std::isfinite(factor) || !(factor > 0)) return;
  // The place under the anchor is taken before the zoom changes, and the centre is then solved so
  // that it stays under the anchor.
  const GeoPoint under = toGeo(anchor);
  zoom_ = std::clamp(zoom_ * factor, kMinZoom, kMaxZoom);
  const double s = scale();
  centre_ = {under.lat + (anchor.y - height_ / 2) / s, under.lon - (anchor.x - width_ / 2) / s};
}

void MapCamera::wheel(Point anchor, double angleDelta) {
  if (!std::isfinite(angleDelta)) return;
  // A delta of 120 is one wheel notch; smaller deltas zoom by a matching fraction, and opposite
  // turns cancel out unless a limit is hit.
  zoomAbout(anchor, std::pow(kNotchZoom, angleDelta / 120));
}

bool MapCamera::key(Key k) {
  if (!(scale() > 0)) return false;
  const GeoPoint before = centre_;
  const double z = zoom_;
  const Point middle{width_ / 2, height_ / 2};
  switch (k) {
    case Key::left: pan(width_ * kKeyPan, 0); break;
    case Key::right: pan(-width_ * kKeyPan, 0); break;
    case Key::up: pan(0, height_ * kKeyPan); break;
    case Key::down: pan(0, -height_ * kKeyPan); break;
    case Key::zoomIn: zoomAbout(middle, kNotchZoom); break;
    case Key::zoomOut: zoomAbout(middle, 1 / kNotchZoom); break;
  }
  // Reports whether the view really changed, so zooming in at the limit returns false.
  return centre_.lat != before.lat || centre_.lon != before.lon || zoom_ != z;
}

}  // namespace sarn::app
