// Notifications through the shared directory: a post closes <shared>/notify/<name> after opening
// it for writing; every process watches that directory with one inotify descriptor. A full event
// queue delivers every observed name; a removed directory is made again and every name delivered.
#pragma once

#include <platform/notify_center.hpp>
#include <platform/shared_file.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace sarn::platform::linux_impl {

class InotifyNotifyCenter final : public NotifyCenter {
 public:
  static constexpr std::string_view kDirectoryName = "notify";

  // Watches the notify directory of `sharedDirectory`, creating it (02770) when missing. Make one
  // per process and share it.
  static FileResult<std::unique_ptr<InotifyNotifyCenter>> create(const std::filesystem::path& sharedDirectory);
  ~InotifyNotifyCenter() override;

  bool post(std::string_view name) override;
  NotifyObservation observe(std::string_view name, Handler handler) override;

  // Delivery, one of two ways: a thread of the center's own (stopped by the destructor) ...
  void startThread();
  // ... or the caller's loop (Qt's socket notifier, an Asio descriptor): when descriptor() is
  // readable, call dispatch(), which runs the handlers of what arrived and does not block.
  int descriptor() const { return inotify_.get(); }
  void dispatch();

 private:
  InotifyNotifyCenter(SharedFiles shared, UniqueFd inotify, UniqueFd wake);
  // Makes the notify directory again and watches it; the caller holds mutex_.
  std::string rewatch();
  void threadMain();

  std::shared_ptr<NotifyObservers> observers_ = NotifyObservers::create();
  const SharedFiles shared_;
  const UniqueFd inotify_;
  const UniqueFd wake_;  // eventfd that ends the delivery thread
  std::mutex mutex_;
  // The notify directory is not held open: an open descriptor would keep a removed directory
  // alive and hold back the event that tells watchers to make it again.
  int watch_ = -1;
  bool lostWatchLogged_ = false;
  std::thread thread_;
};

}  // namespace sarn::platform::linux_impl
