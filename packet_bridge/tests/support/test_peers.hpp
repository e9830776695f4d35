// Small peers for the bridge's tests and benchmark: a SOCKS5 server that records what it was asked
// for, an HTTP server and a UDP echo server. Each runs on threads of its own in the network
// namespace of the thread that started it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sarn::bridge::testing {

class Socks5TestServer {
 public:
  struct Options {
    std::string bind = "127.0.0.1";
    uint32_t mark = 0;                          // SO_MARK on outbound sockets (0: none)
    std::map<std::string, std::string> hosts;  // names it resolves (anything else: the system resolver)
  };
  explicit Socks5TestServer(Options o);
  ~Socks5TestServer();

  uint16_t port() const { return port_; }
  // Requests as "CONNECT host:port" / "UDP host:port", host as the client sent it (names as names).
  std::vector<std::string> requests() const;
  bool saw(const std::string& request) const;
  // Replies with this REP code (non-zero) to every later request.
  void refuse_with(uint8_t code) { refuse_.store(code); }
  // Closes every later connection right after the greeting.
  void vanish(bool on) { vanish_.store(on); }
  size_t active_relays() const { return active_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  void record(std::string r);
  std::string resolve(const std::string& host) const;

  Options opt_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint8_t> refuse_{0};
  std::atomic<bool> vanish_{false};
  std::atomic<size_t> active_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> client_fds_;
  std::thread acceptor_;
};

// HTTP/1.0-style server: "GET /bytes/N" answers N bytes, "POST /sink" reads the body and answers its
// length, anything else answers "hello from sarn test web".
class HttpTestServer {
 public:
  HttpTestServer(const std::string& bind, uint16_t port);
  ~HttpTestServer();
  uint16_t port() const { return port_; }
  // The source address of every connection accepted so far, in order.
  std::vector<std::string> clients() const;

 private:
  void accept_loop();
  void serve_http(int fd);
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex clients_mu_;
  std::vector<std::string> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> active_{0};
  std::thread acceptor_;
};

class UdpEchoServer {
 public:
  UdpEchoServer(const std::string& bind, uint16_t port);
  ~UdpEchoServer();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Clients for tests.
int tcp_connect(const std::string& host, uint16_t port, int timeout_ms);

// A shell command that starts `count` downloads of `url` at once with `curl` (the command line up
// to its options, e.g. "ip netns exec c1 curl"), each cut short by curl's --max-time at a random
// moment between 0.2 and 1.2 s, and waits for all of them. The url must not end sooner (a large
// /bytes/N of HttpTestServer): curl then closes with bytes still unread, which resets the
// connection under the relay that was writing into it.
std::string cut_downloads_command(const std::string& curl, const std::string& url, int count, std::mt19937& random);
// Sends a GET and reads the whole answer; empty on failure.
std::string http_get(const std::string& host, uint16_t port, const std::string& path, int timeout_ms = 5000);

}  // namespace sarn::bridge::testing
