/*
 * Reaches the desktop outside the app: the clipboard, links and the notification settings. A link
 * goes first to the desktop portal on the session bus, whose answer arrives later as a Response
 * signal at a PortalOpenRequest. With no portal registered, or when the call returns an error, an
 * opener program runs instead. A true result from startOpening means only that an attempt is under
 * way; the completion carries the outcome.
 */
#include "shell/desktop_services_qt.hpp"

#include <runtime/log.hpp>

#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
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

void PortalOpenRequest::finish(bool opened) {
  if (done_) {
    // Moved out and cleared before the call, so the completion runs at most once, even if it leads
    // back into finish().
    auto done = std::move(done_);
    done_ = nullptr;
    done(opened);
  }
  deleteLater();
}

// Any code other than 0, such as the user cancelling, counts as not opened.
void PortalOpenRequest::response(uint code, const QVariantMap&) { finish(code == 0); }

bool XdgUrlOpener::startOpening(std::string_view url, Completion done) {
  const QString text = QString::fromUtf8(url.data(), qsizetype(url.size()));
  QDBusConnection bus = QDBusConnection::sessionBus();
  static constexpr auto kService = "org.freedesktop.portal.Desktop";
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kService)) return runOpener(program_, patience_, text, std::move(done));

  // The request's path is known before the call (sender and token), so its Response cannot be missed.
  static int serial = 0;
  const QString token = QStringLiteral("sarn%1").arg(++serial);
  // The portal builds the path from the caller's unique name without its colon and with dots as
  // underscores: ":1.42" and token "sarn1" give a path ending in "1_42/sarn1".
  QString sender = bus.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') + token;
  // Gets a copy of the completion, because the error path below still needs it for the opener
  // program.
  auto* request = new PortalOpenRequest(done, QCoreApplication::instance());
  bus.connect(kService, path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), request,
              SLOT(response(uint, QVariantMap)));
  QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.OpenURI"), QStringLiteral("OpenURI"));
  call << QString() << text << QVariantMap{{QStringLiteral("handle_token"), token}};
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), request);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, request,
                   [program = program_, patience = patience_, request, text, done, bus, path](QDBusPendingCallWatcher* w) mutable {
                     w->deleteLater();
                     if (!w->isError()) return;  // the Response answers
                     // No OpenURI here after all: the opener program decides instead.
                     bus.disconnect(QStringLiteral("org.freedesktop.portal.Desktop"), path,
                                    QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), request,
                                    SLOT(response(uint, QVariantMap)));
                     // Deleted without finish(), so the completion is left to the opener program
                     // and is not answered twice.
                     request->deleteLater();
                     runOpener(program, patience, text, done);
                   });
  return true;
}

bool XdgUrlOpener::runOpener(const QString& name, std::chrono::milliseconds patience, const QString& url, Completion done) {
  const QString program = QStandardPaths::findExecutable(name);
  if (program.isEmpty()) {
    SARN_LOG_WARN("sarnvpn::links", "cannot open a link: {} is not installed", name.toStdString());
    if (done) done(false);
    return false;
  }
  // Owned by the application, not by this opener: an opener that still runs at exit is ended then.
  auto* process = new QProcess(QCoreApplication::instance());
  // Shared by the copies of `answer` in the three handlers below: whichever comes first reports,
  // and the others find the flag set.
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
    // A program that fails to start emits no finished signal, so it is answered here. A crash does
    // emit finished, and is reported there as a failure.
    if (error != QProcess::FailedToStart) return;
    answer(false);
    process->deleteLater();
  });
  // An opener still running when its patience ends counts as success, and its later exit code
  // changes nothing. The timer is bound to the process, so it does not fire once that is deleted.
  QTimer::singleShot(patience, process, [answer] { answer(true); });
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  // One argument, no shell: the URL is never read as a command or an option.
  process->start(program, {url});
  return true;
}

bool ProcessDesktopSettingsOpener::openNotificationSettings() {
  const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
  // An empty variable is treated like an unset one. The commands are tried in their given order,
  // and those not installed are skipped.
  for (const auto& command :
       notificationSettingsCommands(desktop.isEmpty() ? std::nullopt : std::optional(desktop.toStdString()))) {
    const QString program = QStandardPaths::findExecutable(QString::fromStdString(command.program));
    if (program.isEmpty()) continue;
    QStringList arguments;
    for (const auto& a : command.arguments) arguments << QString::fromStdString(a);
    // True means the program was started; what it then shows is not known here.
    if (QProcess::startDetached(program, arguments)) return true;
  }
  SARN_LOG_WARN("sarnvpn::settings", "cannot open the desktop's notification settings: no settings program found");
  return false;
}

}  // namespace sarn::app
