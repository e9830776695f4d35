// sarnvpn: the desktop app. One instance per user; a second launch hands its request to the
// first and exits. Quitting never stops the tunnel.
#include "app_context.hpp"
#include "shell/instance_channel.hpp"
#include "shell/notification_relay_host.hpp"
#include "shell/qml_modules.hpp"
#include "shell/scenes.hpp"

#include <runtime/log.hpp>
#include <runtime/process_signals.hpp>

#include <QApplication>
#include <QQuickStyle>
#include <QQuickWindow>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: sarnvpn [--panel | --settings | --quit]\n"
    "  (no option)  open the main window, or bring the running app's forward\n"
    "  --panel      open the tray panel\n"
    "  --settings   open the settings window\n"
    "  --quit       quit the running app (the tunnel stays as it is)\n";

bool hasDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

void writePreferredLanguages(sarn::app::AppContext& context) {
  // Root daemons write their alerts in the language the app runs in.
  const std::vector<std::string> languages{context.texts().language()};
  const auto store = context.settings().store();
  if (!store) return;
  if (store->stringArrayForKey("appPreferredLanguages") == languages) return;
  context.settings().setStrings("appPreferredLanguages", languages);
}

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  std::string command = "raise";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--panel") command = "panel";
    else if (arg == "--settings") command = "settings";
    else if (arg == "--quit") command = "quit";
    else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "sarnvpn: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  sarn::log::set_sink(sarn::log::stderr_sink());
  sarn::log::set_max_level(sarn::log::Level::info);

  const auto brand = sarn::kit::BrandRuntime::shared();
  const auto socket = sarn::app::instance::socketPath(brand->appBundleID().value_or(brand->id()));
  if (socket) {
    switch (sarn::app::instance::forward(*socket, command)) {
      case sarn::app::instance::Forwarded::delivered: return 0;
      case sarn::app::instance::Forwarded::failed:
        std::fprintf(stderr, "sarnvpn: the running instance at %s does not answer\n", socket->c_str());
        return 1;
      case sarn::app::instance::Forwarded::noInstance: break;
    }
  }
  if (command == "quit") return 0;  // nothing runs, nothing to quit

  if (!hasDisplay()) {
    std::fputs("sarnvpn: no display: neither DISPLAY nor WAYLAND_DISPLAY is set (QT_QPA_PLATFORM=offscreen runs "
               "without one)\n",
               stderr);
    return 1;
  }

  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QQuickStyle::setStyle("Basic");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(sarn::app::AppDelegate::shouldTerminateAfterLastWindowClosed());
  QApplication::setApplicationName("sarnvpn");
  QApplication::setApplicationDisplayName(QString::fromStdString(brand->displayName()));
  QApplication::setDesktopFileName("sarnvpn");
  sarn::app::registerQmlModules();

  sarn::app::instance::Server server;
  if (socket && !server.listen(*socket)) {
    // Another launch got there first: hand the request to it instead.
    return sarn::app::instance::forward(*socket, command) == sarn::app::instance::Forwarded::delivered ? 0 : 1;
  }

  // The notification client first: the app's own notifications (Guardian notices, connection
  // questions) go out through it too.
  sarn::app::NotificationRelayHost relay(brand);
  relay.start();
  sarn::app::AppContext context(sarn::app::AppContext::installedParts(relay.notifier()));
  sarn::app::Scenes scenes(context, {.quit = [] { QCoreApplication::quit(); }});
  QObject::connect(&server, &sarn::app::instance::Server::commandReceived, &scenes, [&](const QString& c) {
    SARN_LOG_INFO("sarnvpn", "request from another launch: {}", c.toStdString());
    if (c == "panel") scenes.showPanel();
    else if (c == "settings") scenes.openSettings();
    else if (c == "quit") QCoreApplication::quit();
    else context.navigation().openMain();
  });

  writePreferredLanguages(context);

  context.delegate().applicationDidFinishLaunching();
  if (command == "panel") scenes.showPanel();
  else if (command == "settings") scenes.openSettings();
  else scenes.openMain();
  SARN_LOG_INFO("sarnvpn", "running");
  app.exec();
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig and GLib (Qt's event loop) keep process-wide caches they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgio-2.0.so\nleak:libgobject-2.0.so\n";
}
#endif
