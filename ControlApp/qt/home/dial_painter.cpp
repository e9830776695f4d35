/*
 * Draws the dial's face from back to front: the model's rings, the disk's shadow, the disk, then
 * the brand mark or a symbol in the middle. Geometry and colours come from the model on each call.
 * Only what is costly to make is kept here: the mark, loaded in the constructor, and the blurred
 * shadow, made again when its key changes.
 */
#include "home/dial_painter.hpp"

#include "style/soft_shadow.hpp"
#include "style/symbols.hpp"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <cmath>

namespace sarn::app {
namespace {

QColor qcolor(const Color& c) { return QColor::fromRgbF(float(c.r), float(c.g), float(c.b)); }

QColor qcolor(const Rgba& c) {
  QColor q = QColor::fromRgbF(float(c.r), float(c.g), float(c.b));
  q.setAlphaF(float(c.a));
  return q;
}

}  // namespace

DialPainter::DialPainter(const QString& markSource) {
  if (markSource.isEmpty()) return;
  // Qt's file classes know resources by a leading colon, so "qrc:/a.svg" loses three characters
  // and becomes ":/a.svg".
  const QString path = markSource.startsWith("qrc:") ? markSource.mid(3) : markSource;
  if (path.endsWith(".svg", Qt::CaseInsensitive)) {
    auto svg = std::make_unique<QSvgRenderer>(path);
    // An SVG that fails to load is dropped, so hasBrandMark() stays false and the symbol is drawn
    // instead. An unreadable image ends the same way, as a null QImage.
    if (svg->isValid()) markSvg_ = std::move(svg);
  } else if (QFile::exists(path)) {
    markImage_ = QImage(path);
  }
}

// Defined here because deleting the QSvgRenderer needs its full type, which the header only
// declares.
DialPainter::~DialPainter() = default;

void DialPainter::paint(QPainter& painter, const QRectF& face, const DialModel& model, double level, Appearance scheme,
                        double dpr) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The shorter side decides: a face of 300 by 260 gives a radius of 130, centred.
  const double R = std::min(face.width(), face.height()) / 2;
  const QPointF centre = face.center();
  for (const DialModel::Ring& ring : model.rings(R, level, scheme)) {
    // A ring may have a fill, a track or both; the fill goes first so that the track lies on top.
    if (ring.fill) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(qcolor(*ring.fill));
      painter.drawEllipse(centre, ring.outerRadius, ring.outerRadius);
    }
    if (ring.track) {
      // The pen is centred on its path, so a width of 2 at radius 100 covers 99 to 101.
      painter.setPen(QPen(qcolor(*ring.track), ring.trackWidth));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(centre, ring.trackRadius, ring.trackRadius);
    }
  }
  // The disk's radius is the rings' base, 0.535 R.
  const double diskRadius = 0.535 * R;
  // The shadow comes before the disk, which then covers its middle.
  paintShadow(painter, centre, diskRadius, model.diskShadow(), dpr);
  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolor(model.coreGround()));
  painter.drawEllipse(centre, diskRadius, diskRadius);
  paintMark(painter, centre, model);
  painter.restore();
}

void DialPainter::paintShadow(QPainter& painter, QPointF centre, double radius, const DialModel::Shadow& shadow, double dpr) {
  // The stored key starts at -1, which no real size matches, so the first call makes the picture.
  // The offset dy is not part of the key, as it only moves the finished picture.
  const ShadowKey key{radius, shadow.radius, dpr};
  if (!(key == shadowKey_)) {
    QPainterPath disk;
    // The disk is built around the origin, so the picture can be reused wherever the centre lies;
    // shadowOrigin_ says where its corner belongs.
    disk.addEllipse(QPointF(0, 0), radius, radius);
    QColor color(Qt::black);
    color.setAlphaF(float(shadow.opacity));
    shadowImage_ = softShadow(disk, shadow.radius, color, dpr, &shadowOrigin_);
    shadowKey_ = key;
  }
  painter.drawImage(centre + shadowOrigin_ + QPointF(0, shadow.dy), shadowImage_);
}

void DialPainter::paintMark(QPainter& painter, QPointF centre, const DialModel& model) {
  const auto scale = model.brandMarkScale();
  if (scale && hasBrandMark()) {
    const double side = *scale * model.diskDiameter();
    QSizeF natural = markSvg_ ? QSizeF(markSvg_->defaultSize()) : QSizeF(markImage_.size());
    // An SVG without a size of its own is treated as square.
    if (natural.isEmpty()) natural = QSizeF(1, 1);
    // Keeps the mark's proportions: 200 by 100 in a side of 80 becomes 80 by 40.
    const QSizeF fitted = natural.scaled(side, side, Qt::KeepAspectRatio);
    const QRectF target(centre.x() - fitted.width() / 2, centre.y() - fitted.height() / 2, fitted.width(), fitted.height());
    if (markSvg_) markSvg_->render(&painter, target);
    else painter.drawImage(target, markImage_);
    return;
  }
  // The "power" symbol at 32 points, centred.
  constexpr double kSymbol = 32;
  paintSymbol(painter, QStringLiteral("power"), qcolor(model.symbolColor()),
              QRectF(centre.x() - kSymbol / 2, centre.y() - kSymbol / 2, kSymbol, kSymbol));
}

}  // namespace sarn::app
