// SoftShadow: the painted shadow of a rounded rectangle, for cards and panels. Place it under the
// card with the card's geometry; it draws outside its bounds by twice the blur.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace sarn::app {

class SoftShadowItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(SoftShadow)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY changed)
  Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY changed)
  Q_PROPERTY(qreal offsetY READ offsetY WRITE setOffsetY NOTIFY changed)
  Q_PROPERTY(qreal strength READ strength WRITE setStrength NOTIFY changed)

 public:
  explicit SoftShadowItem(QQuickItem* parent = nullptr);

  qreal radius() const { return radius_; }
  void setRadius(qreal v);
  qreal blur() const { return blur_; }
  void setBlur(qreal v);
  qreal offsetY() const { return offsetY_; }
  void setOffsetY(qreal v);
  qreal strength() const { return strength_; }  // the shadow's black opacity
  void setStrength(qreal v);

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 protected:
  void geometryChange(const QRectF& next, const QRectF& old) override;

 private:
  qreal radius_ = 16, blur_ = 8, offsetY_ = 2, strength_ = 0.06;
  QImage image_;
  QSizeF imageFor_;
};

}  // namespace sarn::app
