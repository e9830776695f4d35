// The proxy's TCP relay against baselines in the same run, 1 GiB split over 1 and 8 streams:
// - direct: app -> relay (splice) -> sink, against app -> sink;
// - vpn: app -> relay -> SOCKS5 server -> sink, against a client speaking SOCKS5 to the same
//   server itself (what curl's --socks5 does).
// Compare the bytes per second of each pair: the goal is a ratio of 0.8 or more.
#include <ProxyExtension/socks_client.hpp>
#include <ProxyExtension/tcp_relay.hpp>
#include <runtime/runtime.hpp>
#include <support/test_peers.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Sends `bytes` on `fd`, half-closes, and waits for the far end's close.
void pushThrough(int fd, std::size_t bytes) {
  static const std::vector<char> chunk(1 << 18, 'x');
  while (bytes > 0) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(bytes, chunk.size()), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes -= static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char b;
  while (::recv(fd, &b, 1, 0) > 0) {
  }
}

// A blocking SOCKS5 CONNECT on a fresh connection to the server; the descriptor or -1.
int socksConnect(std::uint16_t socksPort, std::uint16_t port) {
  const int fd = bridge::testing::tcp_connect("127.0.0.1", socksPort, 2000);
  proxy::Socks5ClientExchange ex(bridge::socks5::kCmdConnect, "127.0.0.1", port);
  auto out = ex.greeting();
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::uint8_t buf[300];
  while (ex.want() > 0) {
    const ssize_t n = ::recv(fd, buf, ex.want(), 0);
    if (n <= 0) break;
    out = ex.feed({buf, static_cast<std::size_t>(n)});
    if (!out.empty()) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  if (ex.state() != proxy::Socks5ClientExchange::State::done) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Way { plain, directRelay, socksPlain, socksRelay };

void run(benchmark::State& state, Way way) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto streams = static_cast<std::size_t>(state.range(0));
  Sink sink;
  std::optional<bridge::testing::Socks5TestServer> socks;
  if (way == Way::socksPlain || way == Way::socksRelay) socks.emplace(bridge::testing::Socks5TestServer::Options{});
  rt::Runtime rt(2);
  std::uint16_t appPort = 0;
  UniqueFd appListener = listenOn(appPort);
  for (auto _ : state) {
    std::vector<UniqueFd> apps;
    for (std::size_t i = 0; i < streams; ++i) {
      if (way == Way::plain) {
        apps.emplace_back(bridge::testing::tcp_connect("127.0.0.1", sink.port(), 2000));
      } else if (way == Way::socksPlain) {
        apps.emplace_back(socksConnect(socks->port(), sink.port()));
      } else {
        apps.emplace_back(bridge::testing::tcp_connect("127.0.0.1", appPort, 2000));
        UniqueFd accepted(::accept4(appListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const auto via = way == Way::directRelay ? proxy::Via::direct({"lo", 1}) : proxy::Via::socks(socks->port());
        proxy::relayTCP(rt.executor(), {std::move(accepted), "127.0.0.1", sink.port(), ""}, via, {});
      }
    }
    std::vector<std::thread> pushers;
    for (auto& a : apps) pushers.emplace_back([fd = a.get(), n = kTotal / streams] { pushThrough(fd, n); });
    for (auto& p : pushers) p.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_Plain(benchmark::State& s) { run(s, Way::plain); }
void BM_DirectRelay(benchmark::State& s) { run(s, Way::directRelay); }
void BM_SocksPlain(benchmark::State& s) { run(s, Way::socksPlain); }
void BM_SocksRelay(benchmark::State& s) { run(s, Way::socksRelay); }
BENCHMARK(BM_Plain)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectRelay)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SocksPlain)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SocksRelay)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
