#include "support/test_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sarn::bridge::testing {
namespace {

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

bool make_addr(const std::string& host, uint16_t port, Addr& a) {
  a = Addr{};
  auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

int listen_on(const std::string& bind, uint16_t port, int type) {
  Addr a;
  if (!make_addr(bind, port, a)) throw std::runtime_error("bad bind address " + bind);
  int fd = socket(a.ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.ss.ss_family == AF_INET6) {
    int zero = 0;  // "::" takes IPv4 too
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 || (type == SOCK_STREAM && listen(fd, 1024) != 0)) {
    int e = errno;
    close(fd);
    throw std::runtime_error("bind/listen failed on " + bind + ": " + strerror(e));
  }
  return fd;
}

bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Relays both ways until both directions ended; half-closes pass through. The bytes move through a
// pipe per direction with splice(), without a copy into this process.
void relay(int a, int b) {
  int pa[2], pb[2];  // pa: a -> b, pb: b -> a
  if (pipe2(pa, O_CLOEXEC) != 0) return;
  if (pipe2(pb, O_CLOEXEC) != 0) {
    close(pa[0]);
    close(pa[1]);
    return;
  }
  fcntl(pa[1], F_SETPIPE_SZ, 1 << 20);
  fcntl(pb[1], F_SETPIPE_SZ, 1 << 20);
  const size_t cap = static_cast<size_t>(std::min(fcntl(pa[1], F_GETPIPE_SZ), fcntl(pb[1], F_GETPIPE_SZ)));
  struct Dir {
    int from, to, rd, wr;
    bool open = true;
    size_t queued = 0;
  } dirs[2] = {{a, b, pa[0], pa[1]}, {b, a, pb[0], pb[1]}};
  bool failed = false;
  while (!failed && (dirs[0].open || dirs[0].queued || dirs[1].open || dirs[1].queued)) {
    pollfd p[4];
    for (int i = 0; i < 2; ++i) {
      p[i] = {dirs[i].from, static_cast<short>(dirs[i].open && dirs[i].queued < cap ? POLLIN : 0), 0};
      p[2 + i] = {dirs[i].to, static_cast<short>(dirs[i].queued ? POLLOUT : 0), 0};
    }
    if (poll(p, 4, 30000) <= 0) break;
    for (int i = 0; i < 2 && !failed; ++i) {
      Dir& d = dirs[i];
      if (d.open && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = splice(d.from, nullptr, d.wr, nullptr, cap - d.queued, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) {
          d.open = false;
        } else if (n > 0) {
          d.queued += static_cast<size_t>(n);
        } else if (errno != EAGAIN) {
          failed = true;
        }
      }
      if (d.queued) {
        ssize_t n = splice(d.rd, nullptr, d.to, nullptr, d.queued, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0)
          d.queued -= static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN)
          failed = true;
      }
      if (!d.open && !d.queued) shutdown(d.to, SHUT_WR);
    }
  }
  close(pa[0]);
  close(pa[1]);
  close(pb[0]);
  close(pb[1]);
}

struct Target {
  uint8_t atyp = 0;
  std::string host;  // text form
  uint16_t port = 0;
};

// Reads ATYP, address and port from a buffer; returns the length used or 0.
size_t parse_target(const uint8_t* p, size_t n, Target& t) {
  if (n < 1) return 0;
  t.atyp = p[0];
  size_t off = 1, alen;
  char text[INET6_ADDRSTRLEN] = {};
  if (p[0] == 1) {
    alen = 4;
    if (n < 1 + 4 + 2) return 0;
    inet_ntop(AF_INET, p + 1, text, sizeof text);
    t.host = text;
  } else if (p[0] == 4) {
    alen = 16;
    if (n < 1 + 16 + 2) return 0;
    inet_ntop(AF_INET6, p + 1, text, sizeof text);
    t.host = text;
  } else if (p[0] == 3) {
    if (n < 2) return 0;
    alen = p[1];
    off = 2;
    if (n < off + alen + 2) return 0;
    t.host.assign(reinterpret_cast<const char*>(p + 2), alen);
  } else {
    return 0;
  }
  t.port = static_cast<uint16_t>(p[off + alen] << 8 | p[off + alen + 1]);
  return off + alen + 2;
}

void put_addr(std::vector<uint8_t>& out, const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    out.push_back(1);
    auto* b = reinterpret_cast<const uint8_t*>(&s->sin_addr);
    out.insert(out.end(), b, b + 4);
    uint16_t port = ntohs(s->sin_port);
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
  } else {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    out.push_back(4);
    auto* b = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
    out.insert(out.end(), b, b + 16);
    uint16_t port = ntohs(s->sin6_port);
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
  }
}

}  // namespace

// ---- SOCKS5 ----------------------------------------------------------------------------------------

Socks5TestServer::Socks5TestServer(Options o) : opt_(std::move(o)) {
  listen_fd_ = listen_on(opt_.bind, 0, SOCK_STREAM);
  port_ = port_of(listen_fd_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Socks5TestServer::~Socks5TestServer() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : client_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Workers leave within a poll period once their sockets are shut down.
  while (active_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::vector<std::string> Socks5TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool Socks5TestServer::saw(const std::string& r) const {
  std::lock_guard lock(mu_);
  return std::find(requests_.begin(), requests_.end(), r) != requests_.end();
}

void Socks5TestServer::record(std::string r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

std::string Socks5TestServer::resolve(const std::string& host) const {
  if (auto it = opt_.hosts.find(host); it != opt_.hosts.end()) return it->second;
  return host;
}

void Socks5TestServer::accept_loop() {
  while (!stop_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_ || errno == EINVAL) return;
      continue;
    }
    std::lock_guard lock(mu_);
    client_fds_.push_back(fd);
    ++active_;
    std::thread([this, fd] {
      serve(fd);
      {
        std::lock_guard l2(mu_);
        client_fds_.erase(std::find(client_fds_.begin(), client_fds_.end(), fd));
        close(fd);
      }
      --active_;  // last: the destructor may free this server as soon as it reads 0
    }).detach();
  }
}

void Socks5TestServer::serve(int fd) {
  uint8_t hdr[2];
  if (!read_exact(fd, hdr, 2) || hdr[0] != 5) return;
  std::vector<uint8_t> methods(hdr[1]);
  if (!read_exact(fd, methods.data(), methods.size())) return;
  if (vanish_) return;
  uint8_t choice[2] = {5, 0};
  if (!write_all(fd, choice, 2)) return;
  uint8_t req[262];
  if (!read_exact(fd, req, 4) || req[0] != 5) return;
  size_t need = req[3] == 1 ? 6 : req[3] == 4 ? 18 : 0;
  size_t have = 4;
  if (req[3] == 3) {
    if (!read_exact(fd, req + 4, 1)) return;
    have = 5;
    need = static_cast<size_t>(req[4]) + 2;
  }
  if (need == 0 || !read_exact(fd, req + have, need)) return;
  Target t;
  parse_target(req + 3, have - 3 + need, t);
  const std::string text = (t.atyp == 4 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
  const uint8_t cmd = req[1];
  record((cmd == 1 ? "CONNECT " : cmd == 3 ? "UDP " : "CMD ") + text);

  auto reply = [&](uint8_t code, const sockaddr_storage* bound) {
    std::vector<uint8_t> r{5, code, 0};
    sockaddr_storage zero{};
    zero.ss_family = AF_INET;
    put_addr(r, bound ? *bound : zero);
    return write_all(fd, r.data(), r.size());
  };
  if (uint8_t code = refuse_.load()) {
    reply(code, nullptr);
    return;
  }

  if (cmd == 1) {
    Addr dst;
    if (!make_addr(resolve(t.host), t.port, dst)) {
      reply(4, nullptr);
      return;
    }
    int out = socket(dst.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (opt_.mark) setsockopt(out, SOL_SOCKET, SO_MARK, &opt_.mark, sizeof opt_.mark);
    int one = 1;
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(out, reinterpret_cast<sockaddr*>(&dst.ss), dst.len) != 0) {
      reply(5, nullptr);
      close(out);
      return;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(out, reinterpret_cast<sockaddr*>(&local), &len);
    if (reply(0, &local)) relay(fd, out);
    close(out);
    return;
  }
  if (cmd == 3) {
    Addr self;
    make_addr(opt_.bind, 0, self);
    int u = socket(self.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(u, reinterpret_cast<sockaddr*>(&self.ss), self.len);
    int out = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int zero = 0;
    setsockopt(out, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (opt_.mark) setsockopt(out, SOL_SOCKET, SO_MARK, &opt_.mark, sizeof opt_.mark);
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    getsockname(u, reinterpret_cast<sockaddr*>(&bound), &blen);
    if (!reply(0, &bound)) {
      close(u);
      close(out);
      return;
    }
    sockaddr_storage client{};
    socklen_t clen = 0;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd p[3] = {{fd, POLLIN, 0}, {u, POLLIN, 0}, {out, POLLIN, 0}};
      if (poll(p, 3, 30000) <= 0) break;
      if (p[0].revents) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
      }
      if (p[1].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(u, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n >= 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0) {
          client = from;
          clen = flen;
          Target d;
          size_t used = parse_target(buf.data() + 3, static_cast<size_t>(n) - 3, d);
          if (used) {
            record("UDP-TO " + (d.atyp == 4 ? "[" + d.host + "]" : d.host) + ":" + std::to_string(d.port));
            Addr dst;
            std::string h = resolve(d.host);
            if (make_addr(h, d.port, dst)) {
              sockaddr_in6 v6{};
              if (dst.ss.ss_family == AF_INET) {  // through the dual-stack socket
                auto* s4 = reinterpret_cast<sockaddr_in*>(&dst.ss);
                v6.sin6_family = AF_INET6;
                v6.sin6_port = s4->sin_port;
                v6.sin6_addr.s6_addr[10] = v6.sin6_addr.s6_addr[11] = 0xff;
                std::memcpy(&v6.sin6_addr.s6_addr[12], &s4->sin_addr, 4);
              } else {
                v6 = *reinterpret_cast<sockaddr_in6*>(&dst.ss);
              }
              sendto(out, buf.data() + 3 + used, static_cast<size_t>(n) - 3 - used, 0,
                     reinterpret_cast<sockaddr*>(&v6), sizeof v6);
            }
          }
        }
      }
      if (p[2].revents & POLLIN) {
        sockaddr_in6 from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(out, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n >= 0 && clen > 0) {
          sockaddr_storage src{};
          if (IN6_IS_ADDR_V4MAPPED(&from.sin6_addr)) {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&src);
            s4->sin_family = AF_INET;
            s4->sin_port = from.sin6_port;
            std::memcpy(&s4->sin_addr, &from.sin6_addr.s6_addr[12], 4);
          } else {
            std::memcpy(&src, &from, sizeof from);
          }
          std::vector<uint8_t> d{0, 0, 0};
          put_addr(d, src);
          d.insert(d.end(), buf.begin(), buf.begin() + n);
          sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), clen);
        }
      }
    }
    close(u);
    close(out);
    return;
  }
  reply(7, nullptr);
}

// ---- HTTP ------------------------------------------------------------------------------------------

HttpTestServer::HttpTestServer(const std::string& bind, uint16_t port) {
  listen_fd_ = listen_on(bind, port, SOCK_STREAM);
  port_ = port_of(listen_fd_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  while (active_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::vector<std::string> HttpTestServer::clients() const {
  std::lock_guard lock(clients_mu_);
  return clients_;
}

void HttpTestServer::accept_loop() {
  while (!stop_) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_ || errno == EINVAL) return;
      continue;
    }
    {
      char text[INET6_ADDRSTRLEN] = "";
      const void* addr = from.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr)
                                                    : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr);
      inet_ntop(from.ss_family, addr, text, sizeof text);
      std::lock_guard lock(clients_mu_);
      clients_.push_back(text);
    }
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ++active_;
    std::thread([this, fd] {
      serve_http(fd);
      --active_;
    }).detach();
  }
}

void HttpTestServer::serve_http(int fd) {
  {
      std::string req;
      char buf[8192];
      size_t end;
      while ((end = req.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || req.size() > 65536) {
          close(fd);
          return;
        }
        req.append(buf, static_cast<size_t>(n));
      }
      std::string body;
      if (req.rfind("GET /bytes/", 0) == 0) {
        size_t n = std::stoull(req.substr(11));
        std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n";
        write_all(fd, head.data(), head.size());
        std::vector<char> chunk(256 * 1024, 'x');
        while (n > 0) {
          size_t k = std::min(n, chunk.size());
          if (!write_all(fd, chunk.data(), k)) break;
          n -= k;
        }
        close(fd);
        return;
      }
      if (req.rfind("POST /sink", 0) == 0) {
        size_t got = req.size() - end - 4;
        size_t want = 0;
        if (auto p = req.find("Content-Length: "); p != std::string::npos) want = std::stoull(req.substr(p + 16));
        while (got < want) {
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        body = std::to_string(got);
      } else {
        body = "hello from sarn test web";
      }
      std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      write_all(fd, resp.data(), resp.size());
      close(fd);
  }
}

// ---- UDP echo --------------------------------------------------------------------------------------

UdpEchoServer::UdpEchoServer(const std::string& bind, uint16_t port) {
  fd_ = listen_on(bind, port, SOCK_DGRAM);
  port_ = port_of(fd_);
  thread_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEchoServer::~UdpEchoServer() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

// ---- clients ---------------------------------------------------------------------------------------

int tcp_connect(const std::string& host, uint16_t port, int timeout_ms) {
  Addr a;
  if (!make_addr(host, port, a)) return -1;
  int fd = socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string http_get(const std::string& host, uint16_t port, const std::string& path, int timeout_ms) {
  int fd = tcp_connect(host, port, timeout_ms);
  if (fd < 0) return {};
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  std::string out;
  if (write_all(fd, req.data(), req.size())) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0) out.clear();
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

std::string cut_downloads_command(const std::string& curl, const std::string& url, int count, std::mt19937& random) {
  std::uniform_int_distribution<int> cut_ms(200, 1200);
  std::string command;
  for (int i = 0; i < count; ++i) {
    const int ms = cut_ms(random);
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%d.%03d", ms / 1000, ms % 1000);
    command += curl + " -s -o /dev/null --max-time " + seconds + " '" + url + "' & ";
  }
  return command + "wait";
}

}  // namespace sarn::bridge::testing
