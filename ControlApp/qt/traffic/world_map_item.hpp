// WorldMapItem: the Map page's map. The land outlines of the app's resource in an equirectangular
// projection under MapCamera, one bubble per place with its label below, a tap selecting the
// bubble under it. Drag pans, the wheel and pinches zoom about the pointer, arrow keys pan, + and −
// zoom. The first framing covers the bubbles present when the map is first shown.
#pragma once

#include <sarnvpn/traffic/map_camera.hpp>

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace sarn::app {

class WorldMapItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList places READ places WRITE setPlaces NOTIFY placesChanged)
  Q_PROPERTY(QString selected READ selected WRITE setSelected NOTIFY selectedChanged)
  Q_PROPERTY(QColor ink READ ink WRITE setInk NOTIFY coloursChanged)
  Q_PROPERTY(QColor crimson READ crimson WRITE setCrimson NOTIFY coloursChanged)
  Q_PROPERTY(QColor deepCrimson READ deepCrimson WRITE setDeepCrimson NOTIFY coloursChanged)
  Q_PROPERTY(QString landSource READ landSource WRITE setLandSource NOTIFY landChanged)
  Q_PROPERTY(bool landAvailable READ landAvailable NOTIFY landChanged)
  Q_PROPERTY(bool showsLand READ showsLand WRITE setShowsLand NOTIFY landChanged)

 public:
  explicit WorldMapItem(QQuickItem* parent = nullptr);

  QVariantList places() const { return places_; }
  void setPlaces(const QVariantList& places);
  QString selected() const { return selected_; }
  void setSelected(const QString& id);
  QColor ink() const { return ink_; }
  void setInk(const QColor& c);
  QColor crimson() const { return crimson_; }
  void setCrimson(const QColor& c);
  QColor deepCrimson() const { return deepCrimson_; }
  void setDeepCrimson(const QColor& c);
  QString landSource() const { return landSource_; }
  void setLandSource(const QString& path);
  bool landAvailable() const { return !land_.isEmpty(); }
  // Off draws the bubbles alone (for measuring what the land costs).
  bool showsLand() const { return showsLand_; }
  void setShowsLand(bool on);

  MapCamera& camera() { return camera_; }
  // Where a place is drawn now.
  Q_INVOKABLE QPointF viewPoint(double lat, double lon) const;
  Q_INVOKABLE void zoomBy(double x, double y, double factor);
  // The id of the bubble under a point ("" when none); the topmost, smallest-last drawn, wins.
  Q_INVOKABLE QString placeAt(double x, double y) const;

  void render(QPainter& painter, QSizeF size);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void placesChanged();
  void selectedChanged();
  void coloursChanged();
  void landChanged();
  void tapped(const QString& id);

 protected:
  void geometryChange(const QRectF& now, const QRectF& before) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void touchEvent(QTouchEvent* e) override;
  void touchUngrabEvent() override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  struct Bubble {
    QString id;
    QString name;
    GeoPoint at;
    double diameter = 14;
    bool deep = false;
    double opacity = 0.55;
  };
  void frameIfReady();
  void pressAt(QPointF at);
  void moveTo(QPointF at);
  void releaseAt(QPointF at);

  QVariantList places_;
  std::vector<Bubble> bubbles_;
  QString selected_;
  QColor ink_{Qt::black};
  QColor crimson_{226, 35, 43};
  QColor deepCrimson_{189, 0, 0};
  QString landSource_;
  QPainterPath land_;  // x = longitude, y = -latitude
  bool showsLand_ = true;
  MapCamera camera_;
  QPointF pressAt_;
  QPointF lastAt_;
  bool dragging_ = false;
  bool multiTouch_ = false;
};

}  // namespace sarn::app
