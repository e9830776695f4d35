// One table of the traffic policy: nothing, or a shared immutable value that writers replace whole.
// A reader copies the reference under the read lock and keeps a consistent value for as long as it
// holds it; writers build the new value outside and only swap it under the write lock.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ss::blocklist {

template <typename T>
class Slot {
 public:
  std::shared_ptr<const T> load() const {
    std::shared_lock lock(lock_);
    return value_;
  }
  void store(std::shared_ptr<const T> v) { (void)exchange(std::move(v)); }
  void clear() { store(nullptr); }
  // The old value is released by the caller, outside the lock.
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> v) {
    std::unique_lock lock(lock_);
    return std::exchange(value_, std::move(v));
  }
  // Serialises copy-on-write updates of this slot (read, change, store as one step). Readers never
  // take it.
  std::mutex& write_mutex() const { return write_mutex_; }

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<const T> value_;
  mutable std::mutex write_mutex_;
};

}  // namespace ss::blocklist
