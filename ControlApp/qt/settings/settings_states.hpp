// The settings window's models for QML: the window's tabs (SettingsWindowState), the General tab
// (GeneralSettingsState) and the Diagnostics tab (DiagnosticsState). Each is made by its view and
// reads the AppContext of its engine; state the window keeps while open (the login item's toggle
// and error, the log's text) lives in them.
#pragma once

#include <sarnvpn/settings/log_viewer_model.hpp>
#include <sarnvpn/settings/settings_model.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace sarn::app {

class AppContext;

// What every settings view needs: its engine's context and the window's rules.
class SettingsStateBase : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ANONYMOUS
 public:
  using QObject::QObject;
  // The localised text of a fixed English text.
  Q_INVOKABLE QString text(const QString& english) const;
  void classBegin() override {}
  void componentComplete() override;

 protected:
  virtual void ready() {}
  AppContext* context_ = nullptr;
  std::unique_ptr<SettingsModel> model_;
};

class SettingsWindowState : public SettingsStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList tabs READ tabs NOTIFY readyChanged)  // [{id, title, symbol}]
  Q_PROPERTY(int categoriesOffMask READ categoriesOffMask NOTIFY readyChanged)
 public:
  using SettingsStateBase::SettingsStateBase;
  QVariantList tabs() const;
  int categoriesOffMask() const;

 Q_SIGNALS:
  void readyChanged();

 protected:
  void ready() override { Q_EMIT readyChanged(); }
};

class GeneralSettingsState : public SettingsStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY storedChanged)
  Q_PROPERTY(bool connectOnLaunch READ connectOnLaunch WRITE setConnectOnLaunch NOTIFY storedChanged)
  Q_PROPERTY(QString routeMode READ routeMode WRITE setRouteMode NOTIFY storedChanged)
  Q_PROPERTY(QVariantList themeOptions READ themeOptions NOTIFY textsChanged)  // [{value, title}]
  Q_PROPERTY(QVariantList routeOptions READ routeOptions NOTIFY textsChanged)
  Q_PROPERTY(QVariantList keyboardRows READ keyboardRows NOTIFY textsChanged)  // [{label, value}]
  Q_PROPERTY(QString connectOnLaunchLabel READ connectOnLaunchLabel NOTIFY textsChanged)
  Q_PROPERTY(QString routingCaption READ routingCaption NOTIFY textsChanged)
  Q_PROPERTY(bool hasProtection READ hasProtection NOTIFY textsChanged)
  Q_PROPERTY(QString protectOnlyLabel READ protectOnlyLabel NOTIFY textsChanged)
  Q_PROPERTY(QString protectOnlyCaption READ protectOnlyCaption NOTIFY textsChanged)
  Q_PROPERTY(bool protectOnly READ protectOnly NOTIFY firewallChanged)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY loginChanged)
  Q_PROPERTY(QString loginError READ loginError NOTIFY loginChanged)
  Q_PROPERTY(QString notificationStatus READ notificationStatus NOTIFY notificationChanged)
  // "none", "request" (Allow…) or "openSettings" (Open System Settings)
  Q_PROPERTY(QString notificationAction READ notificationAction NOTIFY notificationChanged)
  Q_PROPERTY(QString notificationActionTitle READ notificationActionTitle NOTIFY notificationChanged)

 public:
  using SettingsStateBase::SettingsStateBase;

  QString theme() const;
  void setTheme(const QString& theme);
  bool connectOnLaunch() const;
  void setConnectOnLaunch(bool on);
  QString routeMode() const;
  void setRouteMode(const QString& mode);
  QVariantList themeOptions() const;
  QVariantList routeOptions() const;
  QVariantList keyboardRows() const;
  QString connectOnLaunchLabel() const;
  QString routingCaption() const;
  bool hasProtection() const;
  QString protectOnlyLabel() const;
  QString protectOnlyCaption() const;
  bool protectOnly() const;
  bool launchAtLogin() const { return launchAtLogin_; }
  QString loginError() const { return loginError_; }
  QString notificationStatus() const;
  QString notificationAction() const;
  QString notificationActionTitle() const;

  // The toggle "Open at login": the login item's real state afterwards, its error until a change
  // succeeds.
  Q_INVOKABLE void setLaunchAtLogin(bool on);
  Q_INVOKABLE void setProtectOnly(bool on);
  Q_INVOKABLE void runNotificationAction();
  // The tab came on screen: the permission status is read again.
  Q_INVOKABLE void appeared();

 Q_SIGNALS:
  void storedChanged();
  void textsChanged();
  void firewallChanged();
  void loginChanged();
  void notificationChanged();

 protected:
  void ready() override;

 private:
  SettingsModel::NotificationRow row() const;

  bool launchAtLogin_ = false;
  QString loginError_;
  Signal::Subscription firewallSub_, notifierSub_;
};

class DiagnosticsState : public SettingsStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString displayText READ displayText NOTIFY logChanged)
  Q_PROPERTY(bool hasLog READ hasLog NOTIFY logChanged)

 public:
  using SettingsStateBase::SettingsStateBase;
  QString displayText() const { return displayText_; }
  bool hasLog() const { return log_ && !log_->log().empty(); }

  Q_INVOKABLE void loadLog();
  Q_INVOKABLE void copyLog();

 Q_SIGNALS:
  void logChanged();

 protected:
  void ready() override;

 private:
  std::unique_ptr<LogViewerModel> log_;
  QString displayText_ = QStringLiteral("No log yet.");
  Signal::Subscription logSub_;
};

}  // namespace sarn::app
