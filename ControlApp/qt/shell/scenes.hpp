// The app's three scenes: the main window "main", the settings window and the tray icon with its
// panel (a frameless tool window near the icon). Without a tray the panel opens on request
// (`sarnvpn --panel`, the desktop entry's action). Shortcuts work in every window of the app.
#pragma once

#include <sarnvpn/shell/commands.hpp>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include <functional>
#include <memory>

class QQmlEngine;

class QSystemTrayIcon;
class QMenu;
class QAction;

namespace sarn::app {

class AppContext;

class Scenes final : public QObject {
  Q_OBJECT
 public:
  struct Options {
    std::function<void()> quit;  // ends the app; never touches the tunnel
    bool useTray = true;         // a tray icon when the desktop offers one
  };
  Scenes(AppContext& context, Options options, QObject* parent = nullptr);
  ~Scenes() override;

  QQmlEngine& engine() { return *engine_; }
  QQuickWindow* mainWindow() const { return main_; }
  QQuickWindow* settingsWindow() const { return settings_; }
  QQuickWindow* panelWindow() const { return panel_; }
  bool hasTray() const { return tray_ != nullptr; }

  void openMain();
  void openSettings();
  void showPanel();
  void hidePanel();
  void togglePanel();
  void activate();
  // The app is active and its main window ("main"; without one, a titled window wider than 200
  // that is not the panel) is shown, not minimised and exposed, the stand-in for not covered.
  bool isMainWindowVisible() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QQuickWindow* load(const char* file);
  void bringForward(QQuickWindow* window);
  void placePanel();
  void makeTray();
  void refreshTrayMenu();
  bool runShortcut(int key, Qt::KeyboardModifiers modifiers, bool dryRun);
  // One presence change per turn of the event loop, however many window events came.
  void presenceMayHaveChanged();

  AppContext& context_;
  Options options_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<Commands> commands_;
  QPointer<QQuickWindow> main_, settings_, panel_;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<QMenu> trayMenu_;
  QAction* connectAction_ = nullptr;
  QString trayIconKey_;
  Signal::Subscription tunnelSub_;
  bool presencePending_ = false;
};

}  // namespace sarn::app
