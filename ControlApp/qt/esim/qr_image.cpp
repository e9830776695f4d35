/*
 * Draws the code with one pixel per module, then enlarges it in one step, by a whole factor or to
 * a given edge, without smoothing, so no grey appears between modules.
 */
#include "esim/qr_image.hpp"

#include <sarnvpn/esim/device_esim.hpp>

namespace sarn::app::esim {
namespace {

QImage modulesImage(std::string_view payload) {
  const auto modules = qrModules(payload);
  if (!modules) return {};
  QImage image(modules->width, modules->width, QImage::Format_Grayscale8);
  for (int y = 0; y < modules->width; ++y) {
    // Each row is fetched by scanLine because QImage pads rows to four bytes: 21 modules take 24
    // bytes.
    auto* row = image.scanLine(y);
    for (int x = 0; x < modules->width; ++x) row[x] = modules->at(x, y) ? 0 : 255;
  }
  return image;
}

}  // namespace

QImage qrImage(std::string_view payload, int side) {
  const QImage image = modulesImage(payload);
  if (image.isNull() || side <= 0) return {};
  return image.scaled(image.width() * side, image.height() * side, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QImage qrImageScaled(std::string_view payload, int pixels) {
  const QImage image = modulesImage(payload);
  if (image.isNull() || pixels <= 0) return {};
  return image.scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

}  // namespace sarn::app::esim
