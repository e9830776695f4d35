// A test's helper thread that is joined whenever the test leaves its scope, an assertion that ends
// the test early included (a joinable std::thread would end the process instead). `unblock` runs
// first and wakes whatever the thread may wait on, for example by shutting its sockets down.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <thread>
#include <utility>

namespace sarn::testing {

class ScopedThread {
 public:
  template <typename F>
  explicit ScopedThread(F body, std::function<void()> unblock = {})
      : unblock_(std::move(unblock)), thread_(std::move(body)) {}
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;
  ~ScopedThread() {
    if (!thread_.joinable()) return;
    if (unblock_) unblock_();
    thread_.join();
  }
  // Joins without unblocking: the thread's work is expected to end by itself.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> unblock_;
  std::thread thread_;
};

// An unblock action for a server thread: wakes it in accept on `listener` or in recv on the
// connection it accepted (`conn`, -1 while there is none).
inline void unblock_sockets(int listener, int conn) {
  if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
  if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
}

}  // namespace sarn::testing
