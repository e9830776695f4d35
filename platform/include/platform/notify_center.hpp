// Change notifications between processes: a name and nothing else. An observer re-reads whatever
// the name stands for; a poster also hears its own posts, and every observer hears a name at
// least once after its last post (several posts may arrive as one).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sarn::platform {

class NotifyObservers;

// An observer's registration; it ends when the object goes or cancel() is called. After cancel()
// returns the handler is not running and will not run again (unless cancel() is called from inside
// the handler itself, which then finishes normally).
class NotifyObservation {
 public:
  NotifyObservation() = default;
  NotifyObservation(NotifyObservation&& other) noexcept;
  NotifyObservation& operator=(NotifyObservation&& other) noexcept;
  NotifyObservation(const NotifyObservation&) = delete;
  NotifyObservation& operator=(const NotifyObservation&) = delete;
  ~NotifyObservation() { cancel(); }

  void cancel();
  explicit operator bool() const { return id_ != 0; }

 private:
  friend class NotifyObservers;
  NotifyObservation(std::weak_ptr<NotifyObservers> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
  std::weak_ptr<NotifyObservers> owner_;
  std::uint64_t id_ = 0;
};

class NotifyCenter {
 public:
  using Handler = std::function<void()>;

  virtual ~NotifyCenter() = default;

  // Names are 1 to 255 of [A-Za-z0-9._-], not "." or "..".
  static bool isValidName(std::string_view name);

  // Announces a change of `name` to every process; false (and logged) for an invalid name or
  // when the post could not be made.
  virtual bool post(std::string_view name) = 0;
  // Calls `handler` after each post of `name`, on the center's delivery thread or loop. An empty
  // observation for an invalid name.
  virtual NotifyObservation observe(std::string_view name, Handler handler) = 0;
};

// The observers of one center and their delivery; shared by every implementation.
class NotifyObservers : public std::enable_shared_from_this<NotifyObservers> {
 public:
  static std::shared_ptr<NotifyObservers> create() { return std::shared_ptr<NotifyObservers>(new NotifyObservers()); }

  NotifyObservation add(std::string name, NotifyCenter::Handler handler);
  // Runs the handlers of `name` on the calling thread.
  void deliver(std::string_view name);
  // Runs the handlers of every observed name (after lost events).
  void deliverAll();
  std::vector<std::string> observedNames() const;

 private:
  friend class NotifyObservation;
  NotifyObservers() = default;
  struct Entry {
    std::uint64_t id;
    std::string name;
    std::shared_ptr<NotifyCenter::Handler> handler;
  };
  void remove(std::uint64_t id);
  void run(const std::vector<Entry>& entries);

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::multimap<std::string, Entry, std::less<>> byName_;
  std::uint64_t nextId_ = 1;
  // The entries whose handlers run now, and on which threads; cancel() waits for them.
  std::vector<std::pair<std::uint64_t, std::thread::id>> running_;
};

}  // namespace sarn::platform
