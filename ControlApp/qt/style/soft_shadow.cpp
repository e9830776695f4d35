/*
 * Builds a shadow in three stages: the shape is painted in opaque black on a transparent image
 * with room around it, its alpha is box-blurred along rows and columns, and the result is tinted
 * into a premultiplied image.
 */
#include "style/soft_shadow.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace sarn::app {
namespace {

// One box blur pass of half-width r along rows (horizontal) or columns, on the alpha channel.
void boxBlur(QImage& image, int r, bool horizontal) {
  if (r <= 0) return;
  const int w = image.width(), h = image.height();
  const int lines = horizontal ? h : w, len = horizontal ? w : h;
  std::vector<int> src(std::size_t(len) + 1);
  for (int line = 0; line < lines; ++line) {
    auto at = [&](int i) -> QRgb& {
      auto* row = reinterpret_cast<QRgb*>(image.scanLine(horizontal ? line : i));
      return row[horizontal ? i : line];
    };
    // Prefix sums of alpha along the line.
    src[0] = 0;
    // The whole line is summed before a pixel is overwritten, which is what lets the blur work in
    // place.
    for (int i = 0; i < len; ++i) src[std::size_t(i) + 1] = src[std::size_t(i)] + qAlpha(at(i));
    for (int i = 0; i < len; ++i) {
      // The window is clipped at the edges but still divided by its full width, so pixels outside
      // count as transparent: with r = 2 on a solid line, the first pixel gets 3 × 255 / 5 = 153.
      const int lo = std::max(0, i - r), hi = std::min(len, i + r + 1);
      const int a = (src[std::size_t(hi)] - src[std::size_t(lo)]) / (2 * r + 1);
      at(i) = qRgba(0, 0, 0, a);
    }
  }
}

}  // namespace

QImage softShadow(const QPainterPath& shape, double blur, const QColor& color, double scale, QPointF* origin) {
  const double margin = 2 * blur;
  const QRectF bounds = shape.boundingRect().adjusted(-margin, -margin, margin, margin);
  if (origin) *origin = bounds.topLeft();
  // At least one pixel each way, since an empty size would give a null image that cannot be
  // painted on.
  const QSize size(std::max(1, int(std::ceil(bounds.width() * scale))), std::max(1, int(std::ceil(bounds.height() * scale))));
  QImage alpha(size, QImage::Format_ARGB32);
  alpha.fill(Qt::transparent);
  {
    QPainter p(&alpha);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.translate(-bounds.topLeft());
    p.fillPath(shape, Qt::black);
  }
  // Three box passes of half-width r blur like a Gaussian of variance r(r + 1).
  const double sigma = blur / 2 * scale;
  // Solves r(r + 1) = sigma² and rounds. Blur 8 at scale 1 gives sigma 4 and √16.25 − 0.5 ≈ 3.53,
  // so r is 4; three passes spread 12 pixels, within the 16-pixel margin.
  const int r = int(std::lround(std::sqrt(sigma * sigma + 0.25) - 0.5));
  for (int pass = 0; pass < 3; ++pass) {
    boxBlur(alpha, r, true);
    boxBlur(alpha, r, false);
  }
  QImage out(size, QImage::Format_ARGB32_Premultiplied);
  const QRgb c = color.rgb();
  for (int y = 0; y < size.height(); ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(alpha.constScanLine(y));
    auto* o = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      const int a = qAlpha(in[x]) * color.alpha() / 255;
      o[x] = qPremultiply(qRgba(qRed(c), qGreen(c), qBlue(c), a));
    }
  }
  out.setDevicePixelRatio(scale);
  return out;
}

}  // namespace sarn::app
