#include "shell/desktop_services_qt.hpp"

#include <runtime/log.hpp>

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

namespace sarn::app {

void SystemClipboard::setText(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(text));
}

bool XdgUrlOpener::openExternally(std::string_view url) {
  const QString program = QStandardPaths::findExecutable(program_);
  if (program.isEmpty()) {
    SARN_LOG_WARN("sarnvpn::links", "cannot open a link: {} is not installed", program_.toStdString());
    return false;
  }
  // One argument, no shell: the URL is never read as a command or an option.
  return QProcess::startDetached(program, {QString::fromUtf8(url.data(), qsizetype(url.size()))});
}

bool ProcessDesktopSettingsOpener::openNotificationSettings() {
  const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
  for (const auto& command :
       notificationSettingsCommands(desktop.isEmpty() ? std::nullopt : std::optional(desktop.toStdString()))) {
    const QString program = QStandardPaths::findExecutable(QString::fromStdString(command.program));
    if (program.isEmpty()) continue;
    QStringList arguments;
    for (const auto& a : command.arguments) arguments << QString::fromStdString(a);
    if (QProcess::startDetached(program, arguments)) return true;
  }
  SARN_LOG_WARN("sarnvpn::settings", "cannot open the desktop's notification settings: no settings program found");
  return false;
}

}  // namespace sarn::app
