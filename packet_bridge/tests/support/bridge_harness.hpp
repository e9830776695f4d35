// Runs a bridge on a thread for a test and stops it at the end.
#pragma once

#include "packet_bridge/bridge.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace sarn::bridge::testing {

inline std::string provider_yaml(uint16_t socks_port, bool ipv6 = true, bool mapdns = true) {
  std::string y = "tunnel:\n  mtu: 1500\n  ipv4: 198.18.0.1\n";
  if (ipv6) y += "  ipv6: 'fd3e:91c7:0b5a::1'\n";
  y += "\nsocks5:\n  address: '127.0.0.1'\n  port: " + std::to_string(socks_port) + "\n  udp: 'udp'\n";
  if (mapdns)
    y += "mapdns:\n  address: 198.18.0.2\n  port: 53\n  network: 100.64.0.0\n  netmask: 255.192.0.0\n"
         "  cache-size: 10000\n";
  y += "misc:\n  log-level: 'info'";
  return y;
}

class BridgeThread {
 public:
  BridgeThread(std::string yaml, int fd, RunOptions opt = {}) {
    auto fut = std::async(std::launch::async, [yaml = std::move(yaml), fd, opt, this] {
      return run(yaml, fd, stop_, opt, &error_);
    });
    result_ = std::move(fut);
    // Wait until this run registered itself (or already failed).
    for (int i = 0; i < 500 && !running() &&
                    result_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~BridgeThread() { stop(); }
  // Quits and returns the run's result (waits at most 5 s; -100 when it did not return).
  int stop() {
    if (!result_.valid()) return code_;
    stop_.request_stop();
    if (result_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return -100;
    code_ = result_.get();
    return code_;
  }
  const std::string& error() const { return error_; }

 private:
  StopHandle stop_;
  std::future<int> result_;
  std::string error_;
  int code_ = -1;
};

}  // namespace sarn::bridge::testing
