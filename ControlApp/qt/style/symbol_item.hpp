// Symbol: one of the app's symbols (named as the pages name them, "lock.fill", "chevron.forward" …),
// painted from its SVG in one colour at the given size. Unknown names draw nothing.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace sarn::app {

class SymbolItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(Symbol)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)
  Q_PROPERTY(bool known READ known NOTIFY nameChanged)

 public:
  explicit SymbolItem(QQuickItem* parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString& name);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  qreal size() const { return size_; }
  void setSize(qreal size);
  bool known() const;

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void nameChanged();
  void colorChanged();
  void sizeChanged();

 private:
  QString name_;
  QColor color_ = Qt::black;
  qreal size_ = 17;
};

}  // namespace sarn::app
