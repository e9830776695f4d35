// WindowState: what the main window's sidebar and status line and the tray panel show, for QML,
// made by a view from its engine's AppContext. It follows the tunnel controller, the Guardian
// centre, the firewall, the navigation and the settings, and says only what changed.
#pragma once

#include <sarnvpn/windows/main_window_model.hpp>
#include <sarnvpn/windows/menu_bar_model.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace sarn::app {

class AppContext;

class WindowState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // Main window.
  Q_PROPERTY(QVariantList sidebarRows READ sidebarRows NOTIFY sidebarChanged)
  Q_PROPERTY(QString page READ page NOTIFY navigationChanged)
  Q_PROPERTY(QString highlighted READ highlighted NOTIFY navigationChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
  Q_PROPERTY(QString statusRole READ statusRole NOTIFY statusChanged)
  Q_PROPERTY(QString errorLine READ errorLine NOTIFY statusChanged)
  Q_PROPERTY(bool hasErrorLine READ hasErrorLine NOTIFY statusChanged)
  Q_PROPERTY(QString dismissTitle READ dismissTitle CONSTANT)
  // Panel.
  Q_PROPERTY(QString displayName READ displayName NOTIFY panelChanged)
  Q_PROPERTY(QString headerSymbol READ headerSymbol NOTIFY panelChanged)
  Q_PROPERTY(QString headerRole READ headerRole NOTIFY panelChanged)
  Q_PROPERTY(bool showsTimer READ showsTimer NOTIFY panelChanged)
  Q_PROPERTY(QString connectTitle READ connectTitle NOTIFY panelChanged)
  Q_PROPERTY(bool connectEnabled READ connectEnabled NOTIFY panelChanged)
  Q_PROPERTY(QString connectTint READ connectTint NOTIFY panelChanged)
  Q_PROPERTY(QVariantMap region READ region NOTIFY panelChanged)
  Q_PROPERTY(QVariantList rates READ rates NOTIFY panelChanged)
  Q_PROPERTY(QVariantMap protection READ protection NOTIFY panelChanged)
  Q_PROPERTY(QVariantMap asks READ asks NOTIFY panelChanged)
  Q_PROPERTY(QString openTitle READ openTitle NOTIFY panelChanged)
  Q_PROPERTY(QString settingsTitle READ settingsTitle NOTIFY panelChanged)
  Q_PROPERTY(QString quitTitle READ quitTitle NOTIFY panelChanged)

 public:
  explicit WindowState(QObject* parent = nullptr);
  ~WindowState() override;

  QVariantList sidebarRows() const;
  QString page() const;
  QString highlighted() const;
  QString statusText() const;
  QString statusRole() const;
  QString errorLine() const;
  bool hasErrorLine() const;
  QString dismissTitle() const;
  QString displayName() const;
  QString headerSymbol() const;
  QString headerRole() const;
  bool showsTimer() const;
  QString connectTitle() const;
  bool connectEnabled() const;
  QString connectTint() const;
  QVariantMap region() const;  // {symbol, title, value}
  QVariantList rates() const;  // [{symbol, title, value}], only while connected
  QVariantMap protection() const;  // {title, value}; empty without a protection name
  QVariantMap asks() const;        // {title, value}; empty with no question pending
  QString openTitle() const;
  QString settingsTitle() const;
  QString quitTitle() const;

  // The connected time now, for the panel's one 1 Hz timer.
  Q_INVOKABLE QString timerText() const;
  // A sidebar selection; an empty or unknown one keeps the page.
  Q_INVOKABLE void select(const QString& page);
  Q_INVOKABLE void toggle();
  // Puts a shown failure away (it stays until then).
  Q_INVOKABLE void dismissError();
  // Hands the panel's way of opening windows to the navigation, opens "main", activates the app;
  // the page stays.
  Q_INVOKABLE void openMain();
  // The page first, then openMain().
  Q_INVOKABLE void open(const QString& page);
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void quit();

  // Attaches as the object is made, so that the first bindings, and with them the first layout and
  // the panel's size before it is shown, read real values rather than empty ones.
  void classBegin() override;
  void componentComplete() override {}

 Q_SIGNALS:
  void sidebarChanged();
  void navigationChanged();
  void statusChanged();
  void panelChanged();

 private:
  void refresh();
  BadgeCounts counts() const;

  struct Subscriptions;
  AppContext* context_ = nullptr;
  std::unique_ptr<SidebarModel> sidebar_;
  std::unique_ptr<Subscriptions> subs_;
  std::vector<SidebarModel::Row> rows_;
  std::unique_ptr<MenuBarPanel> panel_;
  QString statusText_, statusRole_;
  std::optional<std::string> errorLine_;
};

}  // namespace sarn::app
