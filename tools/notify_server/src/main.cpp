// notify_server: a notification server for tests. It owns org.freedesktop.Notifications on the
// session bus, offers the capabilities it is given, records every call as one JSON line, and emits
// the server's signals when its standard input asks:
//   action <id> <key>            ActionInvoked from the name's owner
//   close <id> <reason>          NotificationClosed from the name's owner
//   impostor-action <id> <key>   the same signals from another connection, which owns nothing
//   impostor-close <id> <reason>
//   release                      gives the name up (the process stays)
//   quit
// Each command is answered "ok <command>" (or "error <why>") on standard output once its signals
// have left; "ready <unique name>" comes first, once the name is owned.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>

#include <runtime/process_signals.hpp>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Two inputs meet on one Qt event loop: D-Bus calls reach the slots of Server, which record them,
// and lines on standard input reach Server::command, which emits signals or ends the service. Both
// work on the set of notifications still shown, which decides whether an identifier can be reused
// and whether a close is announced. main opens the record, registers the object and claims the
// name in that order, and reports ready only after all three.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The flush matters when standard output is a pipe: the line would otherwise sit in the buffer
// while the reader waits for it.
void say(const QString& line) {
  std::fputs((line + '\n').toUtf8().constData(), stdout);
  std::fflush(stdout);
}

// Integer types of every width listed become one JSON number, so a byte hint of 2 is recorded as
// 2. Other types leave only their type name, for example "<QDBusArgument>" for a structure Qt has
// not unpacked.
QJsonValue jsonOf(const QVariant& v) {
  switch (v.metaType().id()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::QString: return v.toString();
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return v.toLongLong();
    case QMetaType::Double: return v.toDouble();
    default: break;
  }
  return QStringLiteral("<%1>").arg(QString::fromLatin1(v.typeName()));
}

class Server final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  Server(QDBusConnection bus, QStringList capabilities, const QString& recordPath)
      : bus_(std::move(bus)), capabilities_(std::move(capabilities)), record_(recordPath) {}

  // Separate from the constructor so that main can report a failure. Append keeps the lines
  // already in the file.
  bool openRecord() { return record_.open(QIODevice::WriteOnly | QIODevice::Append); }

 public Q_SLOTS:
  // Qt fills in the trailing QDBusMessage itself; it is not part of the method's D-Bus signature.
  // Its service() is the caller's unique bus name.
  QStringList GetCapabilities(const QDBusMessage& message) {
    write(QJsonObject{{"call", "GetCapabilities"}, {"sender", message.service()}});
    return capabilities_;
  }

  uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout,
              const QDBusMessage& message) {
    uint id = replacesId;
    // An identifier is kept only while it is still shown. The first call with 0 gets 1, and
    // replacing 1 gives 1 again; once 1 is closed, replacing it gives 2.
    if (id == 0 || !shown_.count(id)) id = nextId_++;
    shown_.insert(id);
    QJsonObject h;
    for (auto it = hints.begin(); it != hints.end(); ++it) h.insert(it.key(), jsonOf(it.value()));
    write(QJsonObject{{"call", "Notify"},
                      {"sender", message.service()},
                      {"app_name", appName},
                      {"replaces_id", qint64(replacesId)},
                      {"app_icon", appIcon},
                      {"summary", summary},
                      {"body", body},
                      {"actions", QJsonArray::fromStringList(actions)},
                      {"hints", h},
                      {"expire_timeout", expireTimeout},
                      {"id", qint64(id)}});
    return id;
  }

  void CloseNotification(uint id, const QDBusMessage& message) {
    write(QJsonObject{{"call", "CloseNotification"}, {"sender", message.service()}, {"id", qint64(id)}});
    // An unknown or already closed identifier erases nothing, so the call is recorded but no
    // signal follows. The reason is unsigned because the argument's C++ type sets its D-Bus type.
    if (shown_.erase(id)) emitSignal(bus_, "NotificationClosed", {id, 3u});  // 3: closed by a call
  }

  // The return value is the first output and the non-const references are the others, so the reply
  // holds four strings. Qt wants the message parameter after the inputs and before these outputs.
  QString GetServerInformation(const QDBusMessage& message, QString& vendor, QString& version, QString& specVersion) {
    write(QJsonObject{{"call", "GetServerInformation"}, {"sender", message.service()}});
    vendor = QStringLiteral("SarnVPN tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("notify_server");
  }

 public:
  // One command line; gives the answer line.
  QString command(const QString& line) {
    // Splitting on spaces means that a key cannot contain one: "action 1 open file" has four words
    // and is answered as an unknown command.
    const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty()) return QStringLiteral("error empty command");
    const QString& verb = words[0];
    bool okId = false, okArg = true;
    // A missing or non-numeric identifier leaves okId false, so "action x open" also ends in the
    // unknown command branch.
    const uint id = words.size() > 1 ? words[1].toUInt(&okId) : 0;
    if ((verb == "action" || verb == "impostor-action") && words.size() == 3 && okId) {
      sendFrom(verb.startsWith("impostor"), "ActionInvoked", {id, words[2]});
    } else if ((verb == "close" || verb == "impostor-close") && words.size() == 3 && okId) {
      const uint reason = words[2].toUInt(&okArg);
      if (!okArg) return "error bad reason in " + line;
      // Only the owner's close forgets the identifier; after an impostor's it still counts as
      // shown and can be replaced. Neither form requires the identifier to be shown.
      if (!verb.startsWith("impostor")) shown_.erase(id);
      sendFrom(verb.startsWith("impostor"), "NotificationClosed", {id, reason});
    } else if (verb == "release" && words.size() == 1) {
      bus_.unregisterService(kService);
    } else if (verb == "quit" && words.size() == 1) {
      // This only asks the event loop to end, so the "ok quit" answer is still printed.
      QCoreApplication::quit();
    } else {
      return "error unknown command " + line;
    }
    // The whole line is echoed, which lets the caller match the answer to its command.
    return "ok " + line;
  }

 private:
  static void emitSignal(QDBusConnection& bus, const char* name, const QVariantList& args) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, name);
    signal.setArguments(args);
    bus.send(signal);
  }

  void sendFrom(bool impostor, const char* name, const QVariantList& args) {
    if (!impostor) {
      emitSignal(bus_, name, args);
      // A round trip: the bus has passed the signal on before the command is answered.
      bus_.interface()->serviceOwner(QStringLiteral("org.freedesktop.DBus"));
      return;
    }
    // Qt keeps connections by name, so later impostor commands reuse this one and come from the
    // same unique name.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
    emitSignal(other, name, args);
    // The round trip must use this same connection, because the bus keeps order only within a
    // connection.
    other.interface()->serviceOwner(QStringLiteral("org.freedesktop.DBus"));
  }

  // Compact JSON escapes line breaks inside strings, so each call stays on one line. Flushing here
  // puts the line in the file before the slot returns and the caller gets its reply.
  void write(const QJsonObject& line) {
    record_.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    record_.flush();
  }

  QDBusConnection bus_;
  QStringList capabilities_;
  QFile record_;
  std::set<uint> shown_;
  uint nextId_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  QCoreApplication app(argc, argv);
  QString record;
  QStringList capabilities{QStringLiteral("body")};
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    // An option given last without a value fails the bounds check and ends in the usage message.
    if (args[i] == "--record" && i + 1 < args.size()) record = args[++i];
    else if (args[i] == "--capabilities" && i + 1 < args.size()) capabilities = args[++i].split(u',', Qt::SkipEmptyParts);
    else {
      std::fprintf(stderr, "usage: notify_server --record FILE [--capabilities a,b,...]\n");
      return 2;
    }
  }
  if (record.isEmpty()) {
    std::fprintf(stderr, "notify_server: --record is required\n");
    return 2;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "notify_server: no session bus\n");
    return 1;
  }
  Server server(bus, capabilities, record);
  if (!server.openRecord()) {
    std::fprintf(stderr, "notify_server: cannot open %s\n", qPrintable(record));
    return 1;
  }
  // Registered before the name is claimed, so that a client seeing the name finds the object. Only
  // slots are exported, which keeps command() off the bus.
  if (!bus.registerObject(kPath, &server, QDBusConnection::ExportAllSlots)) {
    std::fprintf(stderr, "notify_server: cannot register %s\n", kPath);
    return 1;
  }
  // Without queueing, a taken name is refused at once instead of being granted later; without
  // replacement, no other connection can take it over during a test.
  const auto owned = bus.interface()->registerService(kService, QDBusConnectionInterface::DontQueueService,
                                                      QDBusConnectionInterface::DontAllowReplacement);
  if (!owned.isValid() || owned.value() != QDBusConnectionInterface::ServiceRegistered) {
    std::fprintf(stderr, "notify_server: %s is taken\n", kService);
    return 1;
  }

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buf[1024];
    // One read per activation: a second could block the event loop, and the notifier fires again
    // while input remains.
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {  // the test is gone
      // End of input stays readable, so an enabled notifier would keep firing until the loop ends.
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending.append(buf, std::size_t(n));
    // A read may end mid-line. After "close 1 2\nqu" the first command runs and "qu" waits for the
    // rest.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const QString line = QString::fromStdString(pending.substr(0, nl)).trimmed();
      pending.erase(0, nl + 1);
      say(server.command(line));
    }
  });
  // The unique name lets a test tell this connection's signals from the impostor's.
  say("ready " + bus.baseService());
  return app.exec();
}

#include "main.moc"
