/*
 * Posts desktop notifications over the session bus, one Notify call at a time, and turns the
 * server's signals back into the caller's request ids. notify queues a post; pump sends the next
 * one once the server's capabilities are settled and no call is in flight, and the id in the reply
 * is kept in records_ for later close calls and signals. A change of server goes through setOwner,
 * which raises generation_ so that late replies from the former server can be told apart.
 */
#include <platform/qt/desktop_notifier.hpp>

#include <runtime/log.hpp>

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include <algorithm>

namespace sarn::platform::qt {
namespace {

constexpr const char* kNotifierLog = "platform::desktop_notifier";

QString fromStd(const std::string& s) { return QString::fromStdString(s); }

QVariantMap userInfoOf(const NotificationContent& content) {
  QVariantMap out;
  for (const auto& [key, value] : content.userInfo) out.insert(fromStd(key), fromStd(value));
  return out;
}

}  // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus, Options options, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), options_(std::move(options)) {
  auto* watcher = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &DesktopNotifier::onOwnerChanged);
  // Any sender here: the slots themselves keep only the current owner's signals.
  bus_.connect(QString(), kPath, kInterface, "ActionInvoked", this,
               SLOT(onActionInvoked(uint, QString, QDBusMessage)));
  bus_.connect(QString(), kPath, kInterface, "NotificationClosed", this,
               SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
  // The D-Bus library raises this signal inside the process, so it arrives even though the
  // connection is broken.
  bus_.connect(QString(), "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local", "Disconnected", this,
               SLOT(onDisconnected()));
  // The watcher's match rule went out first, so a change after this answer is still seen.
  refreshOwner();
}

// Blocks until the bus answers. ownerKnown_ records that the question was answered, even when
// nobody owns the service; other errors leave it and the owner as they were.
void DesktopNotifier::refreshOwner() {
  if (!bus_.isConnected()) return;
  const QDBusReply<QString> current = bus_.interface()->serviceOwner(kService);
  // No owner is an error reply of the bus, which still answers the question.
  if (current.isValid() || current.error().name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
    ownerKnown_ = true;
    setOwner(current.isValid() ? current.value() : QString());
  }
}

DesktopNotifier::~DesktopNotifier() {
  // Completions may reach back into their owners; they learn here that nothing more comes.
  failQueue("the notifier is gone");
}

// Goes through the input once, so an ampersand that belongs to an added entity is not escaped
// again: a&b grows from 3 to 7 characters.
QString DesktopNotifier::escapeMarkup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c == u'&') out += QStringLiteral("&amp;");
    else if (c == u'<') out += QStringLiteral("&lt;");
    else if (c == u'>') out += QStringLiteral("&gt;");
    else out += c;
  }
  return out;
}

// Addressed to the owner's unique name, not the service name: ids and capabilities hold for that
// one server, and a call must not land at its successor.
QDBusMessage DesktopNotifier::call(const QString& method) const {
  return QDBusMessage::createMethodCall(owner_, kPath, kInterface, method);
}

void DesktopNotifier::onOwnerChanged(const QString& name, const QString&, const QString& newOwner) {
  if (name != kService) return;
  ownerKnown_ = true;
  setOwner(newOwner);
}

// Resets what belonged to the old server before telling anyone, so code that calls back in finds
// the new state. When one server directly follows another, the queue is kept for the new one; it
// fails only when no server is left. inFlight_ stays set until the old call finishes.
void DesktopNotifier::setOwner(const QString& owner) {
  if (owner == owner_) return;
  const bool hadOwner = !owner_.isEmpty();
  owner_ = owner;
  ++generation_;
  capabilitiesKnown_ = false;
  markupUnknown_ = false;
  capabilities_.clear();
  // Ids belong to the server that gave them; a new one starts afresh.
  records_.clear();
  if (owner_.isEmpty()) {
    SARN_LOG_INFO(kNotifierLog, "no notification server on the session bus");
    failQueue("no notification server");
    if (hadOwner) Q_EMIT serverChanged(false);
    return;
  }
  SARN_LOG_INFO(kNotifierLog, "notification server {}", owner_.toStdString());
  askCapabilities();
  Q_EMIT serverChanged(true);
}

void DesktopNotifier::askCapabilities() {
  const auto generation = generation_;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call("GetCapabilities"), int(options_.callTimeout.count())), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    // This answer is from a former server, and its capabilities say nothing about the present one.
    if (generation != generation_) return;
    const QDBusPendingReply<QStringList> reply = *w;
    if (reply.isError()) {
      // Unknown capabilities: bodies are escaped, so a server that reads markup shows plain text.
      SARN_LOG_WARN(kNotifierLog, "the notification server did not give its capabilities: {}",
                    reply.error().message().toStdString());
      markupUnknown_ = true;
    } else {
      capabilities_ = reply.value();
    }
    capabilitiesKnown_ = true;
    pump();
  });
}

// Without a server, done is called before this returns. Otherwise the post waits in the queue,
// even while the capabilities are still being asked for.
void DesktopNotifier::notify(Post post, Completion done) {
  if (owner_.isEmpty()) {
    if (done) done(QStringLiteral("no notification server"));
    return;
  }
  queue_.push_back(Pending{std::move(post), std::move(done)});
  pump();
}

// One call at a time, because a second post for the same request needs the id the first one got:
// the first goes out with replaces 0, and if the server answers 7, the next goes out with 7 and
// updates that notification instead of opening another.
void DesktopNotifier::pump() {
  if (inFlight_ || !capabilitiesKnown_ || queue_.empty() || owner_.isEmpty()) return;
  Pending next = std::move(queue_.front());
  queue_.pop_front();

  const NotificationContent& content = next.post.content;
  uint replaces = 0;
  if (const auto it = records_.find(next.post.requestId); it != records_.end()) replaces = it->second.id;
  QString body = fromStd(content.body);
  if (markupUnknown_ || capabilities_.contains(QStringLiteral("body-markup"))) body = escapeMarkup(body);
  QStringList actions;
  // Notify takes the actions as one flat list in which key and label alternate.
  for (const auto& [key, label] : next.post.actions) actions << key << label;
  QVariantMap hints;
  if (!options_.desktopEntry.isEmpty()) hints.insert(QStringLiteral("desktop-entry"), options_.desktopEntry);
  if (!next.post.sound) hints.insert(QStringLiteral("suppress-sound"), true);
  // The hint has to travel as a D-Bus byte, hence uchar; an int would go out as another type.
  if (next.post.urgency != 1) hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(next.post.urgency));
  if (!content.categoryIdentifier.empty())
    hints.insert(QStringLiteral("x-sarnvpn-category"), fromStd(content.categoryIdentifier));

  QDBusMessage message = call(QStringLiteral("Notify"));
  message << options_.appName << replaces << options_.appIcon << fromStd(content.title) << body << actions << hints
          << int(-1);
  inFlight_ = true;
  closeWhenPosted_ = false;
  inFlightRequest_ = next.post.requestId;
  const auto generation = generation_;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, int(options_.callTimeout.count())), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, generation, pending = std::move(next)](QDBusPendingCallWatcher* w) mutable {
            w->deleteLater();
            // Cleared before done runs, so a notify from inside it can send at once; the pump at
            // the end then finds a call in flight and returns.
            inFlight_ = false;
            const QDBusPendingReply<uint> reply = *w;
            QString error;
            if (reply.isError()) {
              error = reply.error().message();
              // An empty string tells done that the post succeeded, so an error without a message
              // is reported by its name.
              if (error.isEmpty()) error = reply.error().name();
            } else if (generation == generation_) {
              // Reached only while the same server is present, since an id from a former one would
              // mean nothing now. The record has to be there before close, which looks the id up
              // in it.
              remember(pending.post.requestId, reply.value(), pending.post.content);
              if (closeWhenPosted_) close(pending.post.requestId);
            }
            if (pending.done) pending.done(error);
            pump();
          });
}

void DesktopNotifier::failQueue(const QString& why) {
  // Emptied into a local queue first, because a completion may call notify or close and change
  // queue_ under the loop.
  std::deque<Pending> failed;
  failed.swap(queue_);
  for (auto& p : failed)
    if (p.done) p.done(why);
}

// One request can have posts waiting, in flight and already shown, so all three are handled.
// Waiting posts end as withdrawn; the one in flight has no id yet and is closed when its reply
// comes. The record stays until the server's NotificationClosed, which leads to the closed signal.
void DesktopNotifier::close(const QString& requestId) {
  std::deque<Pending> dropped;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->post.requestId == requestId) {
      dropped.push_back(std::move(*it));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& p : dropped)
    if (p.done) p.done(QStringLiteral("withdrawn"));
  if (inFlight_ && inFlightRequest_ == requestId) closeWhenPosted_ = true;
  const auto it = records_.find(requestId);
  if (it == records_.end() || owner_.isEmpty()) return;
  QDBusMessage message = call(QStringLiteral("CloseNotification"));
  message << it->second.id;
  bus_.asyncCall(message, int(options_.callTimeout.count()));
}

void DesktopNotifier::remember(const QString& requestId, uint id, const NotificationContent& content) {
  // A server may hand an id out again once its notification is gone.
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.id == id && it->first != requestId) it = records_.erase(it);
    else ++it;
  }
  records_[requestId] = Record{id, nextOrder_++, content};
  // Past the limit the notification posted longest ago is closed on the server as well, since
  // without its record later signals could not be matched. Its own close signal then finds no
  // record, so closed is not emitted for it.
  if (records_.size() > kMaxRecords) {
    const auto oldest = std::min_element(records_.begin(), records_.end(),
                                         [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    QDBusMessage message = call(QStringLiteral("CloseNotification"));
    message << oldest->second.id;
    bus_.asyncCall(message, int(options_.callTimeout.count()));
    records_.erase(oldest);
  }
}

// The pointer leads into records_ and is good only until that record is erased, so callers copy
// the string before going on.
const QString* DesktopNotifier::requestFor(uint id) const {
  for (const auto& [requestId, record] : records_)
    if (record.id == id) return &requestId;
  return nullptr;
}

void DesktopNotifier::forget(uint id) {
  for (auto it = records_.begin(); it != records_.end(); ++it)
    if (it->second.id == id) {
      records_.erase(it);
      return;
    }
}

void DesktopNotifier::onActionInvoked(uint id, const QString& actionKey, const QDBusMessage& message) {
  if (owner_.isEmpty() || message.service() != owner_) {
    SARN_LOG_WARN(kNotifierLog, "ignored an action signal from {}, which does not own {}", message.service().toStdString(), kService);
    return;
  }
  const QString* requestId = requestFor(id);
  if (!requestId) return;  // another client's notification
  const QString request = *requestId;
  Q_EMIT actionInvoked(request, actionKey, userInfoOf(records_.at(request).content));
}

void DesktopNotifier::onNotificationClosed(uint id, uint reason, const QDBusMessage& message) {
  if (owner_.isEmpty() || message.service() != owner_) {
    SARN_LOG_WARN(kNotifierLog, "ignored a close signal from {}, which does not own {}", message.service().toStdString(), kService);
    return;
  }
  const QString* requestId = requestFor(id);
  if (!requestId) return;
  // Without this copy, forget would erase the very key that requestId points to before the signal
  // is emitted.
  const QString request = *requestId;
  forget(id);
  Q_EMIT closed(request, reason);
}

void DesktopNotifier::onDisconnected() {
  SARN_LOG_WARN(kNotifierLog, "the session bus connection was lost");
  // Fails the queue and, if there was a server, emits serverChanged(false) before busLost, whose
  // receivers therefore already find no server.
  setOwner(QString());
  Q_EMIT busLost();
}

}  // namespace sarn::platform::qt
