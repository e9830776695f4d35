// The Map page for QML: made by MacMapPage.qml from its engine's AppContext (the traffic atlas,
// texts, the firewall's app names) over the page model. Rows and bubbles are rebuilt once per
// publication of the atlas or change of the selection, never per frame. While the page is shown it
// keeps the atlas's refresh loop running.
#pragma once

#include <sarnvpn/shell/signal.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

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

  // Fixed lists in place of the atlas's (the page stops following the atlas); the selection stays.
  void setData(std::vector<MacTrafficAtlas::Place> places, std::vector<MacTrafficAtlas::Host> hosts,
               std::optional<platform::Date> updatedAt);
  const MacMapPage* model() const { return model_.get(); }

  QString selected() const;
  void setSelected(const QString& id);
  QVariantList places() const { return places_; }
  QVariantList destinations() const { return destinations_; }
  QString destinationsHeader() const;
  QString emptyText() const;
  QString legendTime() const;

  Q_INVOKABLE QString text(const QString& english) const;
  // The page shown or hidden: starts or stops the atlas's loop (once each, however often called).
  Q_INVOKABLE void setShown(bool shown);
  // Shown in place of the map when its land resource is missing or unreadable.
  Q_INVOKABLE QString missingMapText() const;

 Q_SIGNALS:
  void selectedChanged();
  void changed();

 private:
  void rebuild();

  AppContext* context_ = nullptr;
  std::unique_ptr<MacMapPage> model_;
  void follow();

  MacTrafficAtlas* atlas_ = nullptr;
  Signal::Subscription atlasChanged_;
  bool started_ = false;
  bool shown_ = false;
  std::optional<std::vector<MacTrafficAtlas::Place>> pendingPlaces_;
  std::vector<MacTrafficAtlas::Host> pendingHosts_;
  std::optional<platform::Date> pendingUpdatedAt_;
  QVariantList places_;
  QVariantList destinations_;
};

}  // namespace sarn::app
