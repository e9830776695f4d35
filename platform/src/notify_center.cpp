/*
 * Keeps named observers and runs their handlers when a name is delivered. Delivery copies the
 * matching entries under the mutex and then calls them without it, so handlers may add, cancel or
 * deliver themselves. `running_` records which entry runs on which thread, and `remove` waits on
 * it, so that after a cancel no other thread is still inside the handler.
 */
#include <platform/notify_center.hpp>

#include <runtime/log.hpp>

#include <algorithm>
#include <exception>

namespace sarn::platform {
namespace {

constexpr const char* kLog = "platform::notify";

}  // namespace

// Accepts 1 to 255 ASCII letters, digits, dots, underscores and hyphens. Such a name has no slash
// and is neither of the dot directories.
bool NotifyCenter::isValidName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

NotifyObservation::NotifyObservation(NotifyObservation&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

// The observation held until now is cancelled first; otherwise its handler would stay registered
// with no way to remove it.
NotifyObservation& NotifyObservation::operator=(NotifyObservation&& other) noexcept {
  if (this != &other) {
    cancel();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// Id 0 means nothing is held, so cancelling twice or after a move does nothing. The owner is held
// weakly and may already be gone.
void NotifyObservation::cancel() {
  if (id_ == 0) return;
  if (auto owner = owner_.lock()) owner->remove(id_);
  id_ = 0;
  owner_.reset();
}

// The handler sits behind a shared pointer, so a copied entry keeps it alive even if it is removed
// during a delivery.
NotifyObservation NotifyObservers::add(std::string name, NotifyCenter::Handler handler) {
  std::lock_guard guard(mutex_);
  const std::uint64_t id = nextId_++;
  byName_.emplace(name, Entry{id, name, std::make_shared<NotifyCenter::Handler>(std::move(handler))});
  return NotifyObservation(weak_from_this(), id);
}

// May block until other threads leave the handler, so the caller must not hold a lock that the
// handler needs.
void NotifyObservers::remove(std::uint64_t id) {
  std::unique_lock guard(mutex_);
  for (auto it = byName_.begin(); it != byName_.end(); ++it)
    if (it->second.id == id) {
      byName_.erase(it);
      break;
    }
  // A handler cancelling itself must not wait for its own end.
  const auto self = std::this_thread::get_id();
  idle_.wait(guard, [&] {
    return std::none_of(running_.begin(), running_.end(),
                        [&](const auto& r) { return r.first == id && r.second != self; });
  });
}

void NotifyObservers::run(const std::vector<Entry>& entries) {
  const auto self = std::this_thread::get_id();
  for (const auto& entry : entries) {
    {
      std::lock_guard guard(mutex_);
      // Skip an observer cancelled since the list was taken.
      const bool live = std::any_of(byName_.begin(), byName_.end(), [&](const auto& e) { return e.second.id == entry.id; });
      if (!live) continue;
      // Marked under the same lock as the liveness check. With a gap between them, remove() could
      // return just before the handler starts.
      running_.emplace_back(entry.id, self);
    }
    // Exceptions stop here, so the later observers still run and the `running_` mark is cleared; a
    // mark left behind would block remove() for good.
    try {
      (*entry.handler)();
    } catch (const std::exception& e) {
      SARN_LOG_ERROR(kLog, "observer of {} failed: {}", entry.name, e.what());
    } catch (...) {
      SARN_LOG_ERROR(kLog, "observer of {} failed", entry.name);
    }
    {
      std::lock_guard guard(mutex_);
      // Nested deliveries can put the same pair in the list more than once, so one mark is erased,
      // not all of them.
      const auto it = std::find(running_.begin(), running_.end(), std::make_pair(entry.id, self));
      if (it != running_.end()) running_.erase(it);
    }
    idle_.notify_all();
  }
}

void NotifyObservers::deliver(std::string_view name) {
  std::vector<Entry> entries;
  {
    std::lock_guard guard(mutex_);
    auto [first, last] = byName_.equal_range(name);
    for (auto it = first; it != last; ++it) entries.push_back(it->second);
  }
  run(entries);
}

void NotifyObservers::deliverAll() {
  std::vector<Entry> entries;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [name, entry] : byName_) entries.push_back(entry);
  }
  run(entries);
}

std::vector<std::string> NotifyObservers::observedNames() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, entry] : byName_)
    if (out.empty() || out.back() != name) out.push_back(name);
  // Comparing with the last name suffices because equal names sit next to each other in `byName_`:
  // a, a, b gives a, b.
  return out;
}

}  // namespace sarn::platform
