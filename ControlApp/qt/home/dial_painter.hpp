// Draws the connect dial's face: the rings, the centre disk with its shadow, and the mark.
#pragma once

#include <sarnvpn/home/dial_model.hpp>

#include <QImage>
#include <QRectF>

#include <memory>

class QPainter;
class QSvgRenderer;

namespace sarn::app {

class DialPainter {
 public:
  // `markSource`: the brand's dial mark (an SVG or an image file, a resource path allowed); the
  // symbol is drawn when the brand has no mascot or the file cannot be read.
  explicit DialPainter(const QString& markSource = {});
  ~DialPainter();

  bool hasBrandMark() const { return markSvg_ != nullptr || !markImage_.isNull(); }
  // The face in a square `side` wide at `face`'s top-left, at level `level`.
  void paint(QPainter& painter, const QRectF& face, const DialModel& model, double level, Appearance scheme,
             double devicePixelRatio);

 private:
  void paintShadow(QPainter& painter, QPointF centre, double radius, const DialModel::Shadow& shadow, double dpr);
  void paintMark(QPainter& painter, QPointF centre, const DialModel& model);

  std::unique_ptr<QSvgRenderer> markSvg_;
  QImage markImage_;
  // The disk's shadow is the same picture until the shadow or the size changes.
  struct ShadowKey {
    double radius = -1, blur = -1, dpr = -1;
    bool operator==(const ShadowKey&) const = default;
  } shadowKey_;
  QImage shadowImage_;
  QPointF shadowOrigin_;
};

}  // namespace sarn::app
