/*
 * Paints a cached shadow image. Setters that alter the blurred pixels drop the image and request a
 * repaint; paint() rebuilds it when it is missing or was made for another card size.
 */
#include "style/soft_shadow_item.hpp"

#include "style/soft_shadow.hpp"

#include <QPainter>
#include <QQuickWindow>

namespace sarn::app {

SoftShadowItem::SoftShadowItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void SoftShadowItem::setRadius(qreal v) {
  if (v == radius_) return;
  radius_ = v;
  image_ = {};
  Q_EMIT changed();
  update();
}

void SoftShadowItem::setBlur(qreal v) {
  if (v == blur_) return;
  blur_ = v;
  image_ = {};
  Q_EMIT changed();
  update();
}

void SoftShadowItem::setOffsetY(qreal v) {
  if (v == offsetY_) return;
  offsetY_ = v;
  // The offset only moves the finished image, so the cache is kept.
  Q_EMIT changed();
  update();
}

void SoftShadowItem::setStrength(qreal v) {
  if (v == strength_) return;
  strength_ = v;
  image_ = {};
  Q_EMIT changed();
  update();
}

void SoftShadowItem::geometryChange(const QRectF& next, const QRectF& old) {
  QQuickPaintedItem::geometryChange(next, old);
  if (next.size() != old.size()) image_ = {};
}

void SoftShadowItem::paint(QPainter* painter) {
  const qreal margin = 2 * blur_;
  // The card is the item less the margin on each side, so the image with its margin fills the
  // item: 132 wide with blur 8 leaves a card of 100. An item too small for its margins draws
  // nothing.
  const QSizeF card(width() - 2 * margin, height() - 2 * margin);
  if (card.width() <= 0 || card.height() <= 0) return;
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  if (image_.isNull() || imageFor_ != card) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), card), radius_, radius_);
    QColor color(Qt::black);
    color.setAlphaF(float(strength_));
    image_ = softShadow(shape, blur_, color, dpr, nullptr);
    imageFor_ = card;
  }
  painter->drawImage(QPointF(0, offsetY_), image_);
}

}  // namespace sarn::app
