// TravelGlobeItem: the travel globe drawn with QPainter, hidden from accessibility by its QML
// wrapper. `routes` is a list of two-element lists of hub keys.
#pragma once

#include "traffic/decorative_item.hpp"

#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <string>
#include <utility>
#include <vector>

namespace sarn::app {

class TravelGlobeItem : public DecorativeItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QStringList dots READ dots WRITE setDots NOTIFY dotsChanged)
  Q_PROPERTY(QVariantList routes READ routes WRITE setRoutes NOTIFY routesChanged)
  Q_PROPERTY(double period READ period WRITE setPeriod NOTIFY periodChanged)
  Q_PROPERTY(bool animated READ animated WRITE setAnimatedView NOTIFY animatedChanged)
  Q_PROPERTY(double lineOpacity READ lineOpacity WRITE setLineOpacity NOTIFY lineOpacityChanged)
  Q_PROPERTY(QStringList countryHubs READ countryHubs CONSTANT)

 public:
  explicit TravelGlobeItem(QQuickItem* parent = nullptr);

  QStringList dots() const { return dots_; }
  void setDots(const QStringList& dots);
  QVariantList routes() const { return routes_; }
  void setRoutes(const QVariantList& routes);
  double period() const { return period_; }
  void setPeriod(double period);
  bool animated() const { return gate().animated; }
  void setAnimatedView(bool animated);
  double lineOpacity() const { return lineOpacity_; }
  void setLineOpacity(double opacity);
  static QStringList countryHubs();

  void render(QPainter& painter, QSizeF size, double time) const override;

 Q_SIGNALS:
  void dotsChanged();
  void routesChanged();
  void periodChanged();
  void animatedChanged();
  void lineOpacityChanged();

 private:
  QStringList dots_;
  QVariantList routes_;
  std::vector<std::string> dotKeys_;
  std::vector<std::pair<std::string, std::string>> routeKeys_;
  double period_ = 12;
  double lineOpacity_ = 0.22;
};

// Route pairs from QML ([["US", "GB"], …]); entries that are not two texts become empty keys,
// which no table holds, so they are skipped and still take their index.
std::vector<std::pair<std::string, std::string>> routePairs(const QVariantList& routes);
std::vector<std::string> keyList(const QStringList& keys);

}  // namespace sarn::app
