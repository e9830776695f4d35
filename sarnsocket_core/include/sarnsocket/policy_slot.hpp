// One table of the traffic policy: nothing, or a shared immutable value that writers replace whole.
// Readers copy the reference without a lock of their own and keep a consistent value for as long
// as they hold it; writers build the new value outside and swap it in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace ss::blocklist {

template <typename T>
class Slot {
 public:
  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const T> v) { value_.store(std::move(v), std::memory_order_release); }
  void clear() { store(nullptr); }
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> v) {
    return value_.exchange(std::move(v), std::memory_order_acq_rel);
  }
  // Serialises copy-on-write updates of this slot (read, change, store as one step). Readers never
  // take it.
  std::mutex& write_mutex() const { return write_mutex_; }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
  mutable std::mutex write_mutex_;
};

}  // namespace ss::blocklist
