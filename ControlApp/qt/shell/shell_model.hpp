// Shell: what the shell's windows show and do, for QML: the brand's name, the pages and their
// titles, the page shown, the menu texts, the connection state, and the window actions.
#pragma once

#include <sarnvpn/shell/commands.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QQmlEngine;
class QJSEngine;

namespace sarn::app {

class AppContext;

class ShellModel final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Shell)
  QML_SINGLETON
  Q_PROPERTY(QString displayName READ displayName CONSTANT)
  Q_PROPERTY(QVariantList pages READ pages CONSTANT)
  Q_PROPERTY(QString page READ page NOTIFY navigationChanged)
  Q_PROPERTY(QString pageTitle READ currentPageTitle NOTIFY navigationChanged)
  Q_PROPERTY(QString stateKind READ stateKind NOTIFY tunnelChanged)
  Q_PROPERTY(QString connectionMenuTitle READ connectionMenuTitle CONSTANT)
  Q_PROPERTY(QString connectionItemTitle READ connectionItemTitle NOTIFY tunnelChanged)
  Q_PROPERTY(QString connectShortcut READ connectShortcut CONSTANT)
  Q_PROPERTY(QString viewMenuTitle READ viewMenuTitle CONSTANT)
  Q_PROPERTY(QString settingsItemTitle READ settingsItemTitle CONSTANT)
  Q_PROPERTY(QString settingsWindowTitle READ settingsWindowTitle CONSTANT)
  Q_PROPERTY(QString quitItemTitle READ quitItemTitle CONSTANT)
  Q_PROPERTY(QString quitShortcut READ quitShortcut CONSTANT)
  Q_PROPERTY(QString openItemTitle READ openItemTitle CONSTANT)

 public:
  static ShellModel* create(QQmlEngine* qml, QJSEngine* js);
  explicit ShellModel(AppContext& context, QObject* parent = nullptr);

  QString displayName() const;
  // [{page, title, shortcut}] of the pages the brand shows, in order.
  QVariantList pages() const;
  QString page() const;
  QString currentPageTitle() const;
  QString stateKind() const;
  QString connectionMenuTitle() const;
  QString connectionItemTitle() const;
  QString connectShortcut() const;
  QString viewMenuTitle() const;
  QString settingsItemTitle() const;
  QString settingsWindowTitle() const;
  QString quitItemTitle() const;
  QString quitShortcut() const;
  QString openItemTitle() const;

  // A menu's page item: switch, then open the main window.
  Q_INVOKABLE void choosePage(const QString& page);
  // A sidebar row: switch the page the window shows.
  Q_INVOKABLE void selectPage(const QString& page);
  Q_INVOKABLE QString titleOf(const QString& page) const;
  Q_INVOKABLE void toggleConnection();
  Q_INVOKABLE void openMain();
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void quit();
  // The main window's on-appear step.
  Q_INVOKABLE void mainWindowAppeared();

 Q_SIGNALS:
  void navigationChanged();
  void tunnelChanged();

 private:
  AppContext& context_;
  Commands commands_;
  Signal::Subscription navigationSub_, tunnelSub_;
};

}  // namespace sarn::app
