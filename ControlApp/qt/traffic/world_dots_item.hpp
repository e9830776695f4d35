// WorldDotsItem: the dotted land map, one fill per column band (band paths cached per width), with
// an optional reveal that fades the bands in from the left over 0.8 s on first appearance.
// WorldDotsRoutesItem: the route layer drawn over it, animated through the decorative gate.
#pragma once

#include "traffic/decorative_item.hpp"

#include <sarnvpn/traffic/world_dots.hpp>

#include <QColor>
#include <QElapsedTimer>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <optional>

namespace sarn::app {

class WorldDotsItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor tint READ tint WRITE setTint NOTIFY tintChanged)
  Q_PROPERTY(bool reveal READ reveal WRITE setReveal NOTIFY revealChanged)
  Q_PROPERTY(double dotScale READ dotScale WRITE setDotScale NOTIFY dotScaleChanged)
  Q_PROPERTY(double mapTop READ mapTop WRITE setMapTop NOTIFY mapTopChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
  Q_PROPERTY(double aspect READ aspect CONSTANT)
  Q_PROPERTY(bool hasData READ hasData CONSTANT)
  Q_PROPERTY(bool revealing READ revealing NOTIFY revealingChanged)
  Q_PROPERTY(bool done READ done NOTIFY revealingChanged)

 public:
  explicit WorldDotsItem(QQuickItem* parent = nullptr);

  QColor tint() const { return tint_; }
  void setTint(const QColor& c);
  bool reveal() const { return reveal_; }
  void setReveal(bool on);
  double dotScale() const { return dotScale_; }
  void setDotScale(double s);
  double mapTop() const { return top_; }
  void setMapTop(double top);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool on);
  // The resource's width over height, or the fallback without it.
  static double aspect();
  static bool hasData();
  bool revealing() const { return timer_.isActive(); }
  bool done() const { return done_; }

  // The map at reveal progress 0…1 onto `size` (the dot data passed in, none: nothing drawn).
  void render(QPainter& painter, QSizeF size, double progress, const std::optional<WorldDotsData>& data) const;
  void paint(QPainter* painter) override;
  Q_INVOKABLE int paints() const { return paints_; }

 Q_SIGNALS:
  void tintChanged();
  void revealChanged();
  void dotScaleChanged();
  void mapTopChanged();
  void reduceMotionChanged();
  void revealingChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void componentComplete() override;

 private:
  void beginReveal();
  double progress() const;

  QColor tint_;
  bool reveal_ = false;
  double dotScale_ = 1;
  double top_ = 0;
  bool reduceMotion_ = false;
  std::optional<QElapsedTimer> start_;
  bool done_ = false;
  QTimer timer_;
  int paints_ = 0;
  // Band paths for one width, scale and top; rebuilt only when one of them changes.
  struct Cache {
    double width = -1, scale = 0, top = 0;
    const WorldDotsData* data = nullptr;
    std::array<QPainterPath, WorldDotsMap::kBands> bands;
  };
  mutable Cache cache_;
};

class WorldDotsRoutesItem : public DecorativeItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList routes READ routes WRITE setRoutes NOTIFY routesChanged)
  Q_PROPERTY(QStringList dots READ dots WRITE setDots NOTIFY dotsChanged)
  Q_PROPERTY(double mapTop READ mapTop WRITE setMapTop NOTIFY mapTopChanged)

 public:
  explicit WorldDotsRoutesItem(QQuickItem* parent = nullptr);

  QVariantList routes() const { return routes_; }
  void setRoutes(const QVariantList& routes);
  QStringList dots() const { return dots_; }
  void setDots(const QStringList& dots);
  double mapTop() const { return top_; }
  void setMapTop(double top);

  void render(QPainter& painter, QSizeF size, double time) const override;

 Q_SIGNALS:
  void routesChanged();
  void dotsChanged();
  void mapTopChanged();

 private:
  QVariantList routes_;
  QStringList dots_;
  std::vector<std::pair<std::string, std::string>> routeKeys_;
  std::vector<std::string> dotKeys_;
  double top_ = 0;
};

}  // namespace sarn::app
