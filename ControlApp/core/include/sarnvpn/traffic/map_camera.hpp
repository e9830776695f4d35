// The Map page's camera over an equirectangular world: a centre in degrees and a zoom relative to
// the scale at which the whole world fits the view. The first framing shows the bubbles present
// when the map is first shown (or the world) and later data never moves it; drags pan, the wheel,
// pinches, + and − zoom about a point, arrow keys pan. Zoom stays within 1…64× of the world fit so
// every transform stays finite; the position is not bounded.
#pragma once

#include <sarnvpn/traffic/geometry.hpp>

#include <vector>

namespace sarn::app {

struct GeoPoint {
  double lat = 0;
  double lon = 0;
};

class MapCamera {
 public:
  static constexpr double kMinZoom = 1;
  static constexpr double kMaxZoom = 64;
  // One wheel notch (120 eighths of a degree) zooms by this factor; keys use it too.
  static constexpr double kNotchZoom = 1.25;
  // Arrow keys move the view by this share of its size.
  static constexpr double kKeyPan = 0.1;

  enum class Key { left, right, up, down, zoomIn, zoomOut };

  void setViewSize(double width, double height);
  double width() const { return width_; }
  double height() const { return height_; }

  // Frames the given places once (the first call with a non-empty view); none: the whole world.
  // Later calls change nothing. True when this call framed.
  bool frameOnce(const std::vector<GeoPoint>& places);
  bool framed() const { return framed_; }

  Point toView(GeoPoint g) const;
  GeoPoint toGeo(Point p) const;
  // Points per degree at the current zoom (0 for an empty view).
  double scale() const;
  double zoom() const { return zoom_; }
  GeoPoint centre() const { return centre_; }

  void pan(double dx, double dy);
  // Multiplies the zoom (clamped), keeping the place under `anchor` in place.
  void zoomAbout(Point anchor, double factor);
  // A wheel turn in eighths of a degree (120 per notch), positive away from the user: zoom in.
  void wheel(Point anchor, double angleDelta);
  // True when the key moved the camera.
  bool key(Key k);

 private:
  double fitScale() const;

  double width_ = 0;
  double height_ = 0;
  GeoPoint centre_{};
  double zoom_ = 1;
  bool framed_ = false;
};

}  // namespace sarn::app
