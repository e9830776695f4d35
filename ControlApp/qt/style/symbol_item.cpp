/*
 * Wraps paintSymbol as a Qt Quick item: each setter ignores an equal value, otherwise signals the
 * change and requests a repaint.
 */
#include "style/symbol_item.hpp"

#include "style/symbols.hpp"

#include <QPainter>

namespace sarn::app {

SymbolItem::SymbolItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(size_, size_);
}

void SymbolItem::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  Q_EMIT nameChanged();
  update();
}

void SymbolItem::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  Q_EMIT colorChanged();
  update();
}

void SymbolItem::setSize(qreal size) {
  if (size == size_) return;
  size_ = size;
  // The implicit size follows the symbol's size, so layouts make room for it.
  setImplicitSize(size, size);
  Q_EMIT sizeChanged();
  update();
}

bool SymbolItem::known() const { return symbolKnown(name_); }

void SymbolItem::paint(QPainter* painter) {
  // Centred in the item at the symbol's size, keeping its square.
  const qreal side = std::min({size_, width(), height()});
  paintSymbol(*painter, name_, color_, QRectF((width() - side) / 2, (height() - side) / 2, side, side));
}

}  // namespace sarn::app
