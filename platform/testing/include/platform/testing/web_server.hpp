// A cpp-httplib server (http, or https with SSLServer) on 127.0.0.1 with a port of its own, served
// on a thread of its own. Link sarn_test_httplib to use it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace sarn::platform::testing {

template <typename ServerT = httplib::Server>
class TestWebServer {
 public:
  template <typename... Args>
  explicit TestWebServer(Args&&... args) : server_(std::forward<Args>(args)...) {}
  ~TestWebServer() { stop(); }
  TestWebServer(const TestWebServer&) = delete;
  TestWebServer& operator=(const TestWebServer&) = delete;

  // Routes are added before start().
  ServerT& routes() { return server_; }

  // Returns once the server accepts; a stop before that point would be lost.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test web server: cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test web server: not serving");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string base(const std::string& host = "127.0.0.1", const char* scheme = "http") const {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port_);
  }

 private:
  ServerT server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace sarn::platform::testing
