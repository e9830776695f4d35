// The world maps' drawing costs as ratios against a baseline drawn in the same run: one travel
// globe frame (every country hub, two routes with comets) at 2× scale against filling the same
// rectangle; and panning the Map page's map over 80 bubbles and the land against the same map
// without land. Offscreen, software painting into images.
// usage: bench_world_maps [--frames N]
#include "traffic/travel_globe_item.hpp"
#include "traffic/world_map_item.hpp"

#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Milliseconds per call of `draw` over `frames` calls, after a few warm-up calls.
double perFrame(int frames, const std::function<void(int)>& draw) {
  for (int i = 0; i < 5; ++i) draw(i);
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < frames; ++i) draw(i);
  return static_cast<double>(t.nsecsElapsed()) / 1e6 / frames;
}

QImage canvas(int w, int h, double scale) {
  QImage image(static_cast<int>(w * scale), static_cast<int>(h * scale), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  int frames = 300;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(1, std::atoi(argv[i + 1]));
  }
  using namespace sarn::app;

  // The globe at 2× in the eSIM header's 236-point slot.
  TravelGlobeItem globe;
  globe.setInk(QColor(20, 20, 20));
  globe.setCrimson(QColor(226, 35, 43));
  globe.setDots(TravelGlobeItem::countryHubs());
  globe.setRoutes({QVariant(QVariantList{"US", "GB"}), QVariant(QVariantList{"GB", "JP"})});
  QImage image = canvas(236, 236, 2);
  const double fill = perFrame(frames, [&](int) {
    QPainter p(&image);
    p.fillRect(QRectF(0, 0, 236, 236), QColor(248, 249, 250));
  });
  const double globeFrame = perFrame(frames, [&](int i) {
    QPainter p(&image);
    p.fillRect(QRectF(0, 0, 236, 236), QColor(248, 249, 250));
    globe.render(p, {236, 236}, 1000 + i / 60.0);
  });
  std::printf("globe frame at 2x: %.3f ms, fill %.3f ms, ratio %.1f\n", globeFrame, fill, globeFrame / fill);

  // The Map page's map, 740 × 640, over the 80 countries of the centroid table, panned each frame.
  QVariantList places;
  const char* codes[] = {"US", "DE", "GB", "FR", "NL", "JP", "BR", "IN", "AU", "CA", "ES", "IT", "SE", "NO", "FI",
                         "DK", "PL", "CZ", "HU", "AT", "CH", "BE", "IE", "PT", "GR", "TR", "RU", "UA", "RO", "BG",
                         "HR", "RS", "SK", "SI", "LT", "LV", "EE", "IS", "CN", "KR", "TW", "HK", "SG", "MY", "TH",
                         "VN", "ID", "PH", "NZ", "MX", "AR", "CL", "CO", "PE", "VE", "ZA", "NG", "KE", "EG", "MA",
                         "IL", "AE", "SA", "QA", "PK", "BD", "LK", "NP", "KZ", "UZ", "GE", "AM", "AZ", "BY", "MD",
                         "LU", "MT", "CY", "TN", "DZ"};
  int n = 0;
  for (const char* code : codes) {
    const auto* c = MacTrafficAtlas::centroid(code);
    places.push_back(QVariantMap{{"id", code},
                                 {"name", code},
                                 {"lat", c ? c->lat : 0.0},
                                 {"lon", c ? c->lon : 0.0},
                                 {"diameter", 14.0 + (n++ % 40)},
                                 {"deep", n % 3 == 0},
                                 {"opacity", 0.55}});
  }
  auto panCost = [&](bool land) {
    WorldMapItem map;
    map.setPlaces(places);
    map.setShowsLand(land);
    QImage mapImage = canvas(740, 640, 1);
    return perFrame(frames, [&](int i) {
      map.camera().pan(i % 2 ? 3 : -3, 1);
      QPainter p(&mapImage);
      p.fillRect(QRectF(0, 0, 740, 640), QColor(248, 249, 250));
      map.render(p, {740, 640});
    });
  };
  const double without = panCost(false);
  const double with = panCost(true);
  std::printf("map pan over 80 bubbles: with land %.3f ms, without %.3f ms, ratio %.2f\n", with, without, with / without);
  return 0;
}
