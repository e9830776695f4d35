// The Timeline page for QML: made by MacTimelinePage.qml from its engine's AppContext. It keeps
// the atlas's loop running while the page is active, and recomputes the page's data once per
// atlas publish, firewall change or window change, never per frame. The charts read `data()`.
#pragma once

#include <sarnvpn/shell/signal.hpp>
#include <sarnvpn/traffic/sankey.hpp>
#include <sarnvpn/traffic/timeline.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace sarn::app {

class AppContext;

class TimelineState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // "15 min", "1 h" or "24 h"; starts at "1 h".
  Q_PROPERTY(QString window READ window WRITE setWindow NOTIFY windowChanged)
  Q_PROPERTY(QVariantList windowOptions READ windowOptions CONSTANT)
  // The page is on screen: the atlas's loop runs.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(QString connectionsSubtitle READ connectionsSubtitle NOTIFY changed)
  Q_PROPERTY(QString blockedSubtitle READ blockedSubtitle NOTIFY changed)
  Q_PROPERTY(QString downloadName READ downloadName CONSTANT)
  Q_PROPERTY(QString uploadName READ uploadName CONSTANT)
  Q_PROPERTY(bool hasThroughput READ hasThroughput NOTIFY changed)
  Q_PROPERTY(bool hasConnections READ hasConnections NOTIFY changed)
  Q_PROPERTY(bool hasBlocked READ hasBlocked NOTIFY changed)
  Q_PROPERTY(bool hasLinks READ hasLinks NOTIFY changed)
  // [{host, share, fraction (of the first row's bytes), bytes, blocked}]
  Q_PROPERTY(QVariantList busiest READ busiest NOTIFY changed)
  // [{name, connections, blocked}] of the ten apps with the most connections
  Q_PROPERTY(QVariantList apps READ apps NOTIFY changed)
  // [{name, colorIndex}] of the Connections chart's series, in stacking order
  Q_PROPERTY(QVariantList connectionLegend READ connectionLegend NOTIFY changed)

 public:
  struct Data {
    platform::Date now;
    MacTimelinePage::Window window = MacTimelinePage::Window::hour;
    std::vector<MacTimelinePage::Point> throughput;
    std::vector<MacTimelinePage::Point> connections;  // columns of the chart unit
    std::vector<std::string> connectionSeries;         // stacking order
    std::vector<MacTimelinePage::Point> blocked;       // columns of the chart unit
    std::vector<MacTimelinePage::AppShare> apps;
    MacSankeyView::Layout sankey;
    std::vector<std::string> leftTitles, rightTitles;  // per sankey node
  };

  explicit TimelineState(QObject* parent = nullptr);
  ~TimelineState() override;
  void classBegin() override {}
  void componentComplete() override;

  QString window() const;
  void setWindow(const QString& label);
  QVariantList windowOptions() const;
  bool active() const { return active_; }
  void setActive(bool on);
  QString connectionsSubtitle() const;
  QString blockedSubtitle() const;
  QString downloadName() const;
  QString uploadName() const;
  bool hasThroughput() const { return !data_.throughput.empty(); }
  bool hasConnections() const { return !data_.connections.empty(); }
  bool hasBlocked() const { return !data_.blocked.empty(); }
  bool hasLinks() const { return !data_.sankey.links.empty(); }
  QVariantList busiest() const { return busiest_; }
  QVariantList apps() const;
  QVariantList connectionLegend() const;
  const Data& data() const { return data_; }
  // How many times the data was computed (tests: once per change).
  int recomputes() const { return recomputes_; }

  Q_INVOKABLE QString text(const QString& english) const;
  // Computes the page's data again from the atlas as it is now.
  Q_INVOKABLE void recompute();

 Q_SIGNALS:
  void changed();
  void windowChanged();
  void activeChanged();

 private:
  AppContext* context_ = nullptr;
  MacTimelinePage::Window window_ = MacTimelinePage::Window::hour;
  bool active_ = false;
  bool started_ = false;  // this page holds one start of the atlas
  Data data_;
  QVariantList busiest_;
  int recomputes_ = 0;
  Signal::Subscription atlasChanged_, firewallChanged_;
};

}  // namespace sarn::app
