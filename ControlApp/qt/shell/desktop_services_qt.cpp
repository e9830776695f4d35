#include "shell/desktop_services_qt.hpp"

#include <runtime/log.hpp>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>
#include <QStandardPaths>

namespace sarn::app {

void SystemClipboard::setText(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(text));
}

bool XdgUrlOpener::startOpening(std::string_view url, Completion done) {
  const QString program = QStandardPaths::findExecutable(program_);
  if (program.isEmpty()) {
    SARN_LOG_WARN("sarnvpn::links", "cannot open a link: {} is not installed", program_.toStdString());
    if (done) done(false);
    return false;
  }
  // Owned by the application, not by this opener: an opener that still runs at exit is ended then.
  auto* process = new QProcess(QCoreApplication::instance());
  auto answered = std::make_shared<bool>(false);
  const auto answer = [done = std::move(done), answered](bool opened) {
    if (*answered) return;
    *answered = true;
    if (done) done(opened);
  };
  QObject::connect(process, &QProcess::finished, process, [process, answer](int code, QProcess::ExitStatus status) {
    answer(status == QProcess::NormalExit && code == 0);
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, answer](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    answer(false);
    process->deleteLater();
  });
  QTimer::singleShot(patience_, process, [answer] { answer(true); });
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  // One argument, no shell: the URL is never read as a command or an option.
  process->start(program, {QString::fromUtf8(url.data(), qsizetype(url.size()))});
  return true;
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
