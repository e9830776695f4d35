// The Guardian panel for QML: its status card, the traffic header, the scan confirmation and the
// scan report as plain values, made from its engine's AppContext over the context's Guardian
// source, centre, refusal log, tunnel and switch signal. While `active` the panel keeps itself
// current (appear/disappear of the model). Values are compared before they are published, so a
// live pass that changes nothing redraws nothing.
#pragma once

#include <sarnvpn/guardian/guardian_report_model.hpp>
#include <sarnvpn/guardian/guardian_sheet_model.hpp>
#include <sarnvpn/guardian/guardian_traffic_header_model.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace sarn::app {

class AppContext;

class GuardianPanelState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // Set by the page that embeds the panel: only then the live loop runs.
  Q_PROPERTY(bool inline READ isInline WRITE setInline NOTIFY inlineChanged)
  // The panel is on screen.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(QString title READ title NOTIFY cardChanged)
  // {on, title, onTitle, offPill, blocked, description, checked}
  Q_PROPERTY(QVariantMap card READ card NOTIFY cardChanged)
  // {count, privacy, ask, scanEnabled, scanDimmed, scanning, scanLabel, status: "none"|"offline"|"error",
  //  statusText, lastScan, lastScanTitle, scannedAgo}
  Q_PROPERTY(QVariantMap header READ header NOTIFY headerChanged)
  Q_PROPERTY(bool canClear READ canClear NOTIFY headerChanged)
  Q_PROPERTY(bool confirming READ confirming WRITE setConfirming NOTIFY flagsChanged)
  Q_PROPERTY(bool asking READ asking WRITE setAsking NOTIFY flagsChanged)
  Q_PROPERTY(bool openReport READ openReport WRITE setOpenReport NOTIFY flagsChanged)
  // While confirming: {title, background, sends} and the hosts a scan would send.
  Q_PROPERTY(QVariantMap confirm READ confirm NOTIFY confirmChanged)
  Q_PROPERTY(QStringList confirmHosts READ confirmHosts NOTIFY confirmChanged)
  // While the report is open: {title, summary, scannedAgo, rescanEnabled, scanning, rescan, rescanHint, error}
  // and its rows: {kind: "section", title} or {kind: "item", index, host, pill: {text, color},
  // context: [text], insight, control: "none"|"block"|"blocked", blockText}.
  Q_PROPERTY(QVariantMap report READ report NOTIFY reportChanged)
  Q_PROPERTY(QVariantList reportRows READ reportRows NOTIFY reportChanged)

 public:
  explicit GuardianPanelState(QObject* parent = nullptr);
  ~GuardianPanelState() override;

  void classBegin() override {}
  void componentComplete() override;

  // Made on first use, so the traffic list inside the panel can share it whichever completes first.
  GuardianSheetModel* sheet();

  bool isInline() const { return inline_; }
  void setInline(bool on);
  bool active() const { return active_; }
  void setActive(bool on);
  QString title() const;
  QVariantMap card() const { return card_; }
  QVariantMap header() const { return header_; }
  bool canClear() const { return canClear_; }
  bool confirming() const;
  void setConfirming(bool on);
  bool asking() const;
  void setAsking(bool on);
  bool openReport() const;
  void setOpenReport(bool on);
  QVariantMap confirm() const { return confirm_; }
  QStringList confirmHosts() const { return confirmHosts_; }
  QVariantMap report() const { return report_; }
  QVariantList reportRows() const { return reportRows_; }

  Q_INVOKABLE QString text(const QString& english) const;
  // The refresh action (toolbar button, Ctrl+R, F5).
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void clear();
  Q_INVOKABLE void send();
  Q_INVOKABLE void rescan();
  Q_INVOKABLE void block(int index);

 Q_SIGNALS:
  void inlineChanged();
  void activeChanged();
  void cardChanged();
  void headerChanged();
  void flagsChanged();
  void confirmChanged();
  void reportChanged();

 private:
  void update();
  void start();

  AppContext* context_ = nullptr;
  std::unique_ptr<GuardianSheetModel> model_;
  std::unique_ptr<GuardianTrafficHeaderModel> headerModel_;
  std::unique_ptr<GuardianReportModel> reportModel_;
  Signal::Subscription modelChanged_;
  bool inline_ = false;
  bool active_ = true;
  bool complete_ = false;
  QVariantMap card_;
  QVariantMap header_;
  bool canClear_ = false;
  bool flags_[3] = {false, false, false};
  QVariantMap confirm_;
  QStringList confirmHosts_;
  QVariantMap report_;
  QVariantList reportRows_;
};

}  // namespace sarn::app
