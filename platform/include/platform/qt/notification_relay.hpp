// NotificationRelay: the user-side end of the root daemons' notification spool. While it runs it
// holds the spool's relay lock (which the daemons read as permission), keeps the relay status
// current with the notification server's presence, watches the spool with inotify and posts each
// whole entry once through the DesktopNotifier, removing it first. A relay that finds the spool
// missing or another relay holding the lock tries again later. Runs on the thread that made it.
#pragma once

#include <platform/linux/notification_spool.hpp>
#include <platform/qt/desktop_notifier.hpp>
#include <runtime/unique_fd.hpp>

#include <QObject>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

class QSocketNotifier;

namespace sarn::platform::qt {

class NotificationRelay final : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // The shared directory, resolved at each attempt; none while there is no usable one.
    std::function<std::optional<std::filesystem::path>()> sharedDirectory;
    // How long to wait before trying again while the spool is missing or another relay holds it.
    std::chrono::milliseconds retryInterval{std::chrono::seconds(2)};
  };

  NotificationRelay(DesktopNotifier& notifier, Options options, QObject* parent = nullptr);
  // Withdraws the status and lets the lock go.
  ~NotificationRelay() override;

  void start();
  void stop();
  // Whether this relay holds the spool now.
  bool active() const { return consumer_.has_value(); }

 Q_SIGNALS:
  void activeChanged(bool active);

 private:
  void attempt();
  void release();
  void publish();
  void onSpoolEvent();
  void drain();

  DesktopNotifier& notifier_;
  Options options_;
  bool running_ = false;
  std::optional<linux_impl::SpoolConsumer> consumer_;
  UniqueFd inotify_;
  QSocketNotifier* watch_ = nullptr;
  QTimer retry_;
  linux_impl::SpoolConsumer::Outcome lastOutcome_ = linux_impl::SpoolConsumer::Outcome::taken;
};

}  // namespace sarn::platform::qt
