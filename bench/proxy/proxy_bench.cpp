// The proxy's relays against baselines in the same run:
// - direct TCP, 1 GiB split over 1 and 8 streams: app -> relay (splice) -> sink, against app -> sink;
// - vpn TCP, 1 GiB over 1 and 8 downloads by curl: curl -> relay -> SOCKS5 server -> source,
//   against curl --socks5-hostname to the same server;
// - UDP round trips of one flow, one datagram in flight (root: namespaces and TPROXY):
//   app -> relay -> veth -> echo and back, against app -> veth -> echo; the relay on four workers
//   sharing one context and on four with a context each (as the daemon runs).
// Compare each pair (bench/proxy/proxy_bench.sh runs them interleaved and prints the ratios): the
// goals are 0.8 for the TCP relays and 0.5 for the UDP round trips.
#include <ProxyExtension/tcp_relay.hpp>
#include <ProxyExtension/udp_relay.hpp>
#include <runtime/process_signals.hpp>
#include <runtime/runtime.hpp>
#include <support/test_peers.hpp>
#include <support/udp_world.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace sarn;

constexpr std::size_t kTotal = std::size_t{1} << 30;

UniqueFd listenOn(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd.get(), 64);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Reads every connection to its end, then closes it.
class Sink {
 public:
  Sink() : fd_(listenOn(port_)) {
    thread_ = std::thread([this] {
      std::vector<std::thread> readers;
      for (;;) {
        const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        readers.emplace_back([c] {
          std::vector<char> buf(1 << 18);
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
          ::close(c);
        });
      }
      for (auto& r : readers) r.join();
    });
  }
  ~Sink() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  UniqueFd fd_;
  std::thread thread_;
};

// Sends `bytes` on `fd`, half-closes, and waits for the far end's close; false when the stream
// stalled (the socket's 2 s send and receive time limits) or failed before that: a run whose bytes
// did not all pass has no figure.
bool pushThrough(int fd, std::size_t bytes) {
  static const std::vector<char> chunk(1 << 18, 'x');
  while (bytes > 0) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(bytes, chunk.size()), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes -= static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char b;
  ssize_t n;
  while ((n = ::recv(fd, &b, 1, 0)) > 0) {
  }
  return n == 0;
}

// Answers each connection's request with an HTTP response of `bytes` bytes, then closes it.
class Source {
 public:
  explicit Source(std::size_t bytes) : fd_(listenOn(port_)) {
    thread_ = std::thread([this, bytes] {
      std::vector<std::thread> writers;
      for (;;) {
        const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        writers.emplace_back([c, bytes] {
          std::string request;
          char b[4096];
          while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, b, sizeof b, 0);
            if (n <= 0) return (void)::close(c);
            request.append(b, static_cast<std::size_t>(n));
          }
          const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) +
                                   "\r\nConnection: close\r\n\r\n";
          ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
          static const std::vector<char> chunk(1 << 18, 'x');
          for (std::size_t left = bytes; left > 0;) {
            const ssize_t n = ::send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= static_cast<std::size_t>(n);
          }
          ::close(c);
        });
      }
      for (auto& w : writers) w.join();
    });
  }
  ~Source() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  UniqueFd fd_;
  std::thread thread_;
};

pid_t spawnCurl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-sS", "-o", "/dev/null", "--max-time", "120"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, raw.data(), environ) != 0) return -1;
  return pid;
}

bool reap(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum class Way { plain, directRelay, curlSocks, curlRelay };

void run(benchmark::State& state, Way way) {
  ignoreBrokenPipes();
  const auto streams = static_cast<std::size_t>(state.range(0));
  // The daemon's default workers, each with a context of its own; relays spread over them.
  rt::Runtime rt(4, 1, "sarn-rt", rt::Layout::PerThread);
  if (way == Way::curlSocks || way == Way::curlRelay) {
    // Both sides are curl downloads; only who speaks SOCKS5 to the server differs.
    Source source(kTotal / streams);
    bridge::testing::Socks5TestServer socks(bridge::testing::Socks5TestServer::Options{.hosts = {{"source.test", "127.0.0.1"}}});
    std::uint16_t appPort = 0;
    UniqueFd appListener = listenOn(appPort);
    const std::string path = "source.test:" + std::to_string(source.port()) + "/";
    for (auto _ : state) {
      std::vector<pid_t> curls;
      for (std::size_t i = 0; i < streams; ++i) {
        if (way == Way::curlSocks) {
          curls.push_back(spawnCurl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks.port()), "http://" + path}));
        } else {
          curls.push_back(spawnCurl({"--connect-to", "source.test:" + std::to_string(source.port()) + ":127.0.0.1:" +
                                         std::to_string(appPort), "http://" + path}));
          UniqueFd accepted(::accept4(appListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
          proxy::relayTCP(rt.next_executor(), {std::move(accepted), "127.0.0.1", source.port(), "source.test"},
                          proxy::Via::socks(socks.port()), {});
        }
      }
      bool ok = true;
      for (const pid_t pid : curls) ok = reap(pid) && ok;
      if (!ok) return state.SkipWithError("a download failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
    return;
  }
  Sink sink;
  std::uint16_t appPort = 0;
  UniqueFd appListener = listenOn(appPort);
  for (auto _ : state) {
    std::vector<UniqueFd> apps;
    for (std::size_t i = 0; i < streams; ++i) {
      if (way == Way::plain) {
        apps.emplace_back(bridge::testing::tcp_connect("127.0.0.1", sink.port(), 2000));
      } else {
        apps.emplace_back(bridge::testing::tcp_connect("127.0.0.1", appPort, 2000));
        UniqueFd accepted(::accept4(appListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        proxy::relayTCP(rt.next_executor(), {std::move(accepted), "127.0.0.1", sink.port(), ""}, proxy::Via::direct({"lo", 1}),
                        {});
      }
    }
    std::atomic<bool> ok{true};
    std::vector<std::thread> pushers;
    for (auto& a : apps)
      pushers.emplace_back([fd = a.get(), n = kTotal / streams, &ok] {
        if (!pushThrough(fd, n)) ok = false;
      });
    for (auto& p : pushers) p.join();
    if (!ok) return state.SkipWithError("a stream stalled or failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

constexpr int kTrips = 2000;

// Round trips of 64-byte datagrams, one in flight, from the client namespace to the echo behind
// the veth link; relayed: taken by TPROXY and sent on by the direct relay over the link.
void runUdp(benchmark::State& state, bool relayed, rt::Layout layout = rt::Layout::Shared) {
  namespace pt = proxy::testing;
  if (const auto why = pt::UdpWorld::unavailable(); !why.empty()) return state.SkipWithError(why.c_str());
  pt::UdpWorld world(false);
  if (!world.failure().empty() || !world.enterClient()) return state.SkipWithError(world.failure().c_str());
  std::string error;
  {
    // Four workers sharing one context (a handler may run on another thread than the one that saw
    // the datagram), or each with a context of its own, as the daemon's.
    rt::Runtime rt(4, 1, "sarn-rt", layout);
    proxy::UdpRelayOptions options;
    options.mark = pt::kOwnMark;
    std::error_code ec;
    auto relay = proxy::UdpRelay::open(
        rt.executor(), "127.0.0.1", 0, options,
        [](const std::string&, std::uint16_t, const std::string&, std::uint16_t) {
          return std::optional<proxy::UdpTaken>(proxy::UdpTaken{proxy::Via::direct({"uc0", 0}), ""});
        },
        ec);
    if (relay) relay->start();
    if (!relay) error = "no relay: " + ec.message();
    else error = world.sendTakenTo(relay->port());
    auto app = pt::UdpWorld::app("10.9.0.1", relayed);
    const auto echo = pt::SocketAddress::of("10.9.0.2", pt::kEchoPort);
    if (error.empty() && (!app || ::connect(app.get(), echo.get(), echo.len) != 0)) error = "no app socket";
    char out[64] = {}, in[128];
    for (auto _ : state) {
      if (!error.empty()) break;
      for (int i = 0; i < kTrips; ++i) {
        ::send(app.get(), out, sizeof out, 0);
        pollfd p{app.get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1 || ::recv(app.get(), in, sizeof in, 0) != static_cast<ssize_t>(sizeof out + 5)) {
          error = "a round trip was lost";
          break;
        }
      }
    }
  }
  pt::UdpWorld::leave();
  if (!error.empty()) return state.SkipWithError(error.c_str());
  state.counters["round_trips"] = benchmark::Counter(static_cast<double>(state.iterations() * kTrips),
                                                     benchmark::Counter::kIsRate);
}

void BM_Plain(benchmark::State& s) { run(s, Way::plain); }
void BM_DirectRelay(benchmark::State& s) { run(s, Way::directRelay); }
void BM_CurlSocks(benchmark::State& s) { run(s, Way::curlSocks); }
void BM_CurlRelaySocks(benchmark::State& s) { run(s, Way::curlRelay); }
void BM_UdpPlain(benchmark::State& s) { runUdp(s, false); }
void BM_UdpRelayShared(benchmark::State& s) { runUdp(s, true, rt::Layout::Shared); }
void BM_UdpRelayPerThread(benchmark::State& s) { runUdp(s, true, rt::Layout::PerThread); }
BENCHMARK(BM_Plain)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectRelay)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlSocks)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlRelaySocks)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UdpPlain)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UdpRelayShared)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UdpRelayPerThread)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
