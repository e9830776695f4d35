// The Map page for QML: made by MacMapPage.qml from its engine's AppContext (texts, the firewall's
// app names) over the page model. Rows and bubbles are rebuilt once per change of the data or the
// selection, never per frame.
#pragma once

#include <platform/date.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace sarn::app {

class AppContext;
class MacMapPage;
struct MapHost;
struct MapPlace;

class MapPageState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // "" for none; the list's deselection clears it.
  Q_PROPERTY(QString selected READ selected WRITE setSelected NOTIFY selectedChanged)
  // [{id, name, title, summary, bytes, lat, lon, diameter, deep, opacity}], in the atlas's order
  Q_PROPERTY(QVariantList places READ places NOTIFY changed)
  // [{host, detail, bytes, dot: "deepCrimson"|"orange"|"green"}]
  Q_PROPERTY(QVariantList destinations READ destinations NOTIFY changed)
  Q_PROPERTY(QString destinationsHeader READ destinationsHeader NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(QString legendTime READ legendTime NOTIFY changed)

 public:
  explicit MapPageState(QObject* parent = nullptr);
  ~MapPageState() override;

  void classBegin() override {}
  void componentComplete() override;

  // The atlas's published lists; the page keeps its selection.
  void setData(std::vector<MapPlace> places, std::vector<MapHost> hosts, std::optional<platform::Date> updatedAt);
  const MacMapPage* model() const { return model_.get(); }

  QString selected() const;
  void setSelected(const QString& id);
  QVariantList places() const { return places_; }
  QVariantList destinations() const { return destinations_; }
  QString destinationsHeader() const;
  QString emptyText() const;
  QString legendTime() const;

  Q_INVOKABLE QString text(const QString& english) const;
  // Shown in place of the map when its land resource is missing or unreadable.
  Q_INVOKABLE QString missingMapText() const;

 Q_SIGNALS:
  void selectedChanged();
  void changed();

 private:
  void rebuild();

  AppContext* context_ = nullptr;
  std::unique_ptr<MacMapPage> model_;
  std::vector<MapPlace> pendingPlaces_;
  std::vector<MapHost> pendingHosts_;
  std::optional<platform::Date> pendingUpdatedAt_;
  QVariantList places_;
  QVariantList destinations_;
};

}  // namespace sarn::app
