// DesktopNotifier: the one client of the desktop's notification server (org.freedesktop.Notifications)
// in a process. It follows the name's owner and sends every call to that owner only, learns the
// owner's capabilities before its first post, keeps the server's id per request id (so a request
// posted again replaces the earlier notification), and accepts action and close signals only from
// the current owner. Posts go out one at a time, in order. Runs on the thread that made it.
#pragma once

#include <platform/notification_content.hpp>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>

namespace sarn::platform::qt {

class DesktopNotifier final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = "org.freedesktop.Notifications";
  // Request records kept for replacement and for the signals; past this the oldest is forgotten,
  // and its notification closed, so a later post of that request never shows beside it.
  static constexpr std::size_t kMaxRecords = 256;

  struct Options {
    QString appName;
    QString appIcon;
    QString desktopEntry;  // the "desktop-entry" hint, so the server shows the app's name and icon
    std::chrono::milliseconds callTimeout{10000};
  };

  struct Post {
    QString requestId;
    NotificationContent content;
    QList<QPair<QString, QString>> actions;  // action key, label
    bool sound = false;
    uchar urgency = 1;  // 0 low, 1 normal (the server's default, not sent), 2 critical
  };
  // Empty error: the server took the notification.
  using Completion = std::function<void(const QString& error)>;

  DesktopNotifier(QDBusConnection bus, Options options, QObject* parent = nullptr);
  ~DesktopNotifier() override;

  // Whether a server owns the name, as far as this client knows.
  bool serverPresent() const { return !owner_.isEmpty(); }
  const QString& owner() const { return owner_; }
  // The current owner's capabilities; empty until learnt.
  const QStringList& capabilities() const { return capabilities_; }

  // Whether the server has taken a notification of this request that is not known to be gone.
  bool shows(const QString& requestId) const { return records_.contains(requestId); }

  // Posts, after the posts before it. Without a server the completion runs at once with an error.
  void notify(Post post, Completion done = {});
  // Withdraws a request's notification, when one is shown, and drops its posts still queued.
  void close(const QString& requestId);
  // Reads the name's owner again (a new owner's capabilities are learnt as usual).
  void refreshOwner();
  // Whether the name's owner has been looked up once, so serverPresent() means something.
  bool ownerKnown() const { return ownerKnown_; }

  // The body as markup that shows the text as it is (&, <, >).
  static QString escapeMarkup(const QString& text);

 Q_SIGNALS:
  // A server took the name (true, before its capabilities are known) or the name lost its owner.
  void serverChanged(bool present);
  // The bus connection itself was lost.
  void busLost();
  void actionInvoked(const QString& requestId, const QString& actionKey, const QVariantMap& userInfo);
  void closed(const QString& requestId, uint reason);

 private Q_SLOTS:
  void onOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);
  void onActionInvoked(uint id, const QString& actionKey, const QDBusMessage& message);
  void onNotificationClosed(uint id, uint reason, const QDBusMessage& message);
  void onDisconnected();

 private:
  struct Record {
    uint id = 0;
    std::uint64_t order = 0;
    NotificationContent content;
  };
  struct Pending {
    Post post;
    Completion done;
  };

  void setOwner(const QString& owner);
  void askCapabilities();
  void pump();
  void failQueue(const QString& why);
  void remember(const QString& requestId, uint id, const NotificationContent& content);
  void forget(uint id);
  const QString* requestFor(uint id) const;
  QDBusMessage call(const QString& method) const;

  QDBusConnection bus_;
  Options options_;
  QString owner_;
  bool ownerKnown_ = false;
  std::uint64_t generation_ = 0;  // changes with the owner; replies of an earlier owner are dropped
  bool capabilitiesKnown_ = false;
  bool markupUnknown_ = false;
  QStringList capabilities_;
  bool inFlight_ = false;
  bool closeWhenPosted_ = false;  // the post in flight was withdrawn before the server answered
  QString inFlightRequest_;
  std::deque<Pending> queue_;
  std::map<QString, Record> records_;
  std::uint64_t nextOrder_ = 0;
};

}  // namespace sarn::platform::qt
