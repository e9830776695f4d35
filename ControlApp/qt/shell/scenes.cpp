/*
 * Creates the app's windows from QML on first use and ties them, the tray and the shortcuts to the
 * app context. The context reaches the windows through hooks set in the constructor and cleared in
 * the destructor. An event filter on the application sees every window's events: it acts on
 * shortcuts and reports possible changes of window visibility. Tunnel and appearance changes lead
 * to a refresh of the tray's icon, tooltip and connect item. Windows are held by guarded pointers,
 * so one that has been destroyed is loaded again at the next request.
 */
#include "shell/scenes.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"
#include "windows/tray_icon.hpp"

#include <runtime/log.hpp>

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>

namespace sarn::app {
namespace {

constexpr const char* kLog = "sarnvpn::scenes";
constexpr const char* kShellModule = "qrc:/qt/qml/SarnVPN/Shell/";


}  // namespace

Scenes::Scenes(AppContext& context, Options options, QObject* parent)
    : QObject(parent), context_(context), options_(std::move(options)), engine_(std::make_unique<QQmlEngine>()) {
  engine_->addImportPath("qrc:/qt/qml");
  // The context is attached before any window loads, since QML resolves what it uses from the
  // engine while a window is being created.
  context_.attach(*engine_);
  context_.setWindowHooks({
      .openMain = [this] { openMain(); },
      .openSettings = [this] { openSettings(); },
      .togglePanel = [this] { togglePanel(); },
      .activate = [this] { activate(); },
      .quit = [this] {
        if (options_.quit) options_.quit();
      },
      .mainWindowVisible = [this] { return isMainWindowVisible(); },
  });
  commands_ = std::make_unique<Commands>(
      context_.tunnel(), context_.navigation(),
      [this](std::string_view id) {
        if (id == kMainWindowID) openMain();
      },
      context_.brand(), context_.texts());
  qApp->installEventFilter(this);
  if (options_.useTray) makeTray();
}

Scenes::~Scenes() {
  // The context may outlive the windows; nothing may reach them through it any more.
  context_.setWindowHooks({});
  context_.navigation().setOpenWindowAction(nullptr);
  qApp->removeEventFilter(this);
  // The tray icon has no parent and does not own its menu, so it is deleted here while the menu
  // member still exists. The windows must also go now, before the members are destroyed and take
  // the QML engine with them.
  delete tray_;
  for (QQuickWindow* w : {main_.data(), settings_.data(), panel_.data()}) delete w;
}

// Returns a window the caller owns, or null after logging. A QML file whose root is some other
// object counts as a failure, and that object is deleted. The callers keep no failed state, so the
// next request tries again.
QQuickWindow* Scenes::load(const char* file) {
  QQmlComponent component(engine_.get(), QUrl(QString(kShellModule) + file));
  QObject* made = component.create();
  auto* window = qobject_cast<QQuickWindow*>(made);
  if (!window) {
    SARN_LOG_ERROR(kLog, "cannot make {}: {}", file, component.errorString().toStdString());
    delete made;
    return nullptr;
  }
  return window;
}

void Scenes::bringForward(QQuickWindow* window) {
  if (!window) return;
  window->show();
  window->raise();
  window->requestActivate();  // the window manager may refuse to move focus
}

void Scenes::openMain() {
  if (!main_) main_ = load("MainWindow.qml");
  bringForward(main_);
}

void Scenes::openSettings() {
  if (!settings_) settings_ = load("SettingsWindow.qml");
  bringForward(settings_);
}

// Only raises a window that is already shown, the main one first; it neither loads nor shows one.
void Scenes::activate() {
  // The app comes forward with its main window when one is shown, else with whatever is.
  for (QQuickWindow* w : {main_.data(), settings_.data()})
    if (w && w->isVisible()) {
      w->raise();
      w->requestActivate();
      return;
    }
}

void Scenes::showPanel() {
  if (!panel_) panel_ = load("PanelWindow.qml");
  if (!panel_) return;
  // The position is set before showing, so the panel does not appear elsewhere first. The null
  // check above must come earlier, because placePanel uses the panel unchecked.
  placePanel();
  bringForward(panel_);
  SARN_LOG_INFO(kLog, "panel shown");
}

void Scenes::hidePanel() {
  if (panel_) panel_->hide();
}

void Scenes::togglePanel() {
  if (panel_ && panel_->isVisible()) hidePanel();
  else showPanel();
}

void Scenes::placePanel() {
  const QRect icon = tray_ ? tray_->geometry() : QRect();
  // Some desktops report no geometry for the tray icon; the panel then opens at the mouse pointer.
  const QPoint anchor = icon.isValid() ? icon.center() : QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const int w = panel_->width(), h = panel_->height();
  // Below an icon in the top half of the screen, above one in the bottom half.
  int x = anchor.x() - w / 2;
  // With an icon whose top is at 1050 in the bottom half and a panel 500 high, y is 1050 - 500 - 4
  // = 546.
  int y = icon.isValid() ? (anchor.y() < area.center().y() ? icon.bottom() + 4 : icon.top() - h - 4) : anchor.y() + 8;
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires, when the panel is larger than the screen area. For an area from 0 to 1919, a panel
  // 360 wide and an anchor at 1900, x goes from 1720 to 1559.
  x = std::clamp(x, area.left(), std::max(area.left(), area.right() - w));
  y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() - h));
  panel_->setPosition(x, y);
}

void Scenes::makeTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    SARN_LOG_INFO(kLog, "no tray on this desktop; the panel opens with `sarnvpn --panel`");
    return;
  }
  tray_ = new QSystemTrayIcon();
  trayMenu_ = std::make_unique<QMenu>();
  // The title stays empty until refreshTrayMenu fills it in, which happens below before the icon
  // is shown.
  connectAction_ = trayMenu_->addAction(QString());
  connect(connectAction_, &QAction::triggered, this, [this] { commands_->connectionAction(); });
  trayMenu_->addAction(q(context_.texts().localized("Open %@", "Open %@", {context_.brand().displayName()})), this,
                       [this] { context_.navigation().openMain(); });
  trayMenu_->addAction(q(context_.texts().localized("Settings…", "Settings…")), this, [this] { openSettings(); });
  trayMenu_->addSeparator();
  trayMenu_->addAction(q(context_.texts().localized("Quit", "Quit")), this, [this] {
    if (options_.quit) options_.quit();
  });
  tray_->setContextMenu(trayMenu_.get());
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) togglePanel();
  });
  tunnelSub_ = context_.tunnel().changed().connect([this] { refreshTrayMenu(); });
  connect(&context_.appearance(), &AppearanceState::desktopChanged, this, [this] { refreshTrayMenu(); });
  refreshTrayMenu();
  tray_->show();
}

void Scenes::refreshTrayMenu() {
  if (connectAction_) connectAction_->setText(q(commands_->connectionItemTitle()));
  if (!tray_) return;
  // The icon is replaced only when the state's symbol or the desktop's scheme changes.
  const TrayPicture picture = trayPicture(context_.tunnel().state(), context_.brand().displayName(), context_.texts(),
                                          context_.appearance().desktopAppearance());
  // The stored key starts empty while this one contains a slash, so the first refresh sets an icon
  // in every case.
  const QString key = picture.symbol + (context_.appearance().desktopAppearance() == Appearance::dark ? "/dark" : "/light");
  if (key != trayIconKey_) {
    trayIconKey_ = key;
    tray_->setIcon(QIcon(QPixmap::fromImage(picture.image)));
  }
  tray_->setToolTip(picture.toolTip);
}

// Ctrl+K, Ctrl+Q and Ctrl+<digit> of a shown page work whichever window of the app has focus,
// also while the main window is hidden.
bool Scenes::runShortcut(int key, Qt::KeyboardModifiers modifiers, bool dryRun) {
  // The keypad flag is ignored so that keypad digits work too; any further modifier, as in
  // Ctrl+Shift+K, leaves the key to the window.
  if ((modifiers & ~Qt::KeypadModifier) != Qt::ControlModifier) return false;
  if (key == Qt::Key_K) {
    if (!dryRun) commands_->connectionAction();
    return true;
  }
  if (key == Qt::Key_Q) {
    if (!dryRun && options_.quit) options_.quit();
    return true;
  }
  if (key >= Qt::Key_1 && key <= Qt::Key_7) {
    for (const auto& item : commands_->pageItems()) {
      // Qt's digit keys are consecutive, so Key_3 gives '1' + 2 = '3'. A digit that no listed page
      // uses falls through to false and stays available to the focused window.
      if (shortcutKey(item.page) != char('1' + (key - Qt::Key_1))) continue;
      if (!dryRun) commands_->choosePage(item.page);
      return true;
    }
  }
  return false;
}

// Once a main window is loaded it is the only candidate, so a hidden one gives false even if
// another window is on screen. With no candidates the answer is also false.
bool Scenes::isMainWindowVisible() const {
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) return false;
  std::vector<QWindow*> candidates;
  if (main_) {
    candidates.push_back(main_);
  } else {
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      const auto flags = w->flags();
      const bool titled = !(flags & Qt::FramelessWindowHint) && w->type() != Qt::Popup && w->type() != Qt::ToolTip;
      if (titled && w->width() > 200 && w != panel_.data()) candidates.push_back(w);
    }
  }
  return std::any_of(candidates.begin(), candidates.end(), [](QWindow* w) {
    return w->isVisible() && !(w->windowStates() & Qt::WindowMinimized) && w->isExposed();
  });
}

void Scenes::presenceMayHaveChanged() {
  if (presencePending_) return;
  presencePending_ = true;
  QMetaObject::invokeMethod(this, [this] {
    // The flag is cleared before listeners run, so a change they cause themselves schedules
    // another notice. Queuing also lets the windows handle the events first, since the filter sees
    // each event before its receiver does.
    presencePending_ = false;
    context_.windowPresence().changed().notify();
  }, Qt::QueuedConnection);
}

bool Scenes::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::ApplicationStateChange ||
      (qobject_cast<QWindow*>(watched) && (type == QEvent::Show || type == QEvent::Hide || type == QEvent::Expose ||
                                          type == QEvent::WindowStateChange || type == QEvent::Close)))
    presenceMayHaveChanged();
  if (type == QEvent::ShortcutOverride) {
    // Claimed here, so no window's own shortcut takes the key; it then arrives as a key press.
    auto* key = static_cast<QKeyEvent*>(event);
    // The dry run only claims the key. Acting here as well would run the command twice, once now
    // and once for the key press that follows.
    if (runShortcut(key->key(), key->modifiers(), true)) {
      event->accept();
      return true;
    }
  } else if (type == QEvent::KeyPress && qobject_cast<QWindow*>(watched)) {
    // A key press passes the filter once per receiver on its way; the window's copy acts.
    auto* key = static_cast<QKeyEvent*>(event);
    if (runShortcut(key->key(), key->modifiers(), false)) {
      event->accept();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace sarn::app
