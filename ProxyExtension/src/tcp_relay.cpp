#include <ProxyExtension/tcp_relay.hpp>

#include <ProxyExtension/socks_client.hpp>
#include <platform/own_socket.hpp>
#include <runtime/log.hpp>
#include <runtime/retry_eintr.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sarn::proxy {
namespace {

constexpr std::size_t kChunk = 65536;

struct Pipe {
  UniqueFd r, w;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r.reset(fds[0]);
    w.reset(fds[1]);
    return true;
  }
};

enum class PumpEnd { eof, readError, writeError, stopped };

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(const asio::any_io_executor& ex, TcpFlow flow, Via via, TcpRelayOptions options)
      : strand_(asio::make_strand(ex)), app_(strand_), up_(strand_), grace_(strand_), flow_(std::move(flow)),
        via_(std::move(via)), options_(std::move(options)) {
    if (options_.live) ++*options_.live;
  }
  ~Relay() {
    if (options_.live) --*options_.live;
  }

  void start() {
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->run(); }, asio::detached);
  }

 private:
  asio::awaitable<void> run() {
    if (!adoptApp()) co_return;
    if (!co_await connectUpstream()) {
      resetApp();
      co_return;
    }
    Pipe toUp, toApp;
    if (!toUp.open() || !toApp.open()) {
      resetApp();
      co_return;
    }
    auto self = shared_from_this();
    asio::co_spawn(strand_, [self, p = std::move(toUp)]() mutable { return self->appToServer(std::move(p)); },
                   asio::detached);
    asio::co_spawn(strand_, [self, p = std::move(toApp)]() mutable { return self->serverToApp(std::move(p)); },
                   asio::detached);
  }

  bool adoptApp() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = flow_.app.get();
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    std::error_code ec;
    app_.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), flow_.app.release(), ec);
    if (ec) return false;
    app_.native_non_blocking(true, ec);
    noDelay(app_);
    return true;
  }

  // Relayed bytes leave as they arrive: under Nagle's rule a small piece behind one the other side
  // has not acknowledged yet would wait for its delayed acknowledgement, about 40 ms.
  static void noDelay(asio::ip::tcp::socket& s) {
    std::error_code ignored;
    s.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  // The upstream, ready to carry the app's bytes; false when it cannot be had.
  asio::awaitable<bool> connectUpstream() {
    std::error_code ec;
    const std::string& target = flow_.hostName.empty() ? flow_.address : flow_.hostName;
    asio::ip::tcp::endpoint to;
    if (via_.kind == Via::Kind::socks) {
      const auto socks = asio::ip::make_address(options_.socksHost, ec);
      if (ec) co_return false;
      to = {socks, via_.port};
    } else {
      asio::ip::address addr;
      if (isMappedAddress(flow_.address)) {
        // The tunnel's mapped-DNS answers mean nothing outside it: only the name can be used.
        if (flow_.hostName.empty()) {
          log::emit(log::Level::info, "proxy", "own network: {} has no name, closed", flow_.address);
          co_return false;
        }
        if (!options_.resolve) co_return false;
        auto found = co_await options_.resolve(flow_.hostName, via_.interface);
        if (!found) co_return false;
        addr = *found;
      } else {
        addr = asio::ip::make_address(flow_.address, ec);
        if (ec) co_return false;
      }
      to = {addr, flow_.port};
    }
    up_.open(to.protocol(), ec);
    if (ec) co_return false;
    if (options_.mark && platform::net::mark_own_socket(up_.native_handle(), options_.mark)) co_return false;
    if (via_.kind == Via::Kind::direct) {
      const auto& name = via_.interface.name;
      if (::setsockopt(up_.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                       static_cast<socklen_t>(name.size())) != 0)
        co_return false;
    }
    co_await up_.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    up_.native_non_blocking(true, ec);
    noDelay(up_);
    if (via_.kind == Via::Kind::socks) {
      auto bound = co_await socksHandshake(up_, bridge::socks5::kCmdConnect, target, flow_.port);
      if (!bound) co_return false;
    }
    co_return true;
  }

  // Moves bytes from `src` to `dst` through `pipe`, one chunk in flight, until either side ends.
  asio::awaitable<PumpEnd> pump(asio::ip::tcp::socket& src, asio::ip::tcp::socket& dst, Pipe& pipe) {
    std::error_code ec;
    for (;;) {
      if (ended_) co_return PumpEnd::stopped;
      const ssize_t n =
          ::splice(src.native_handle(), nullptr, pipe.w.get(), nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) co_return PumpEnd::eof;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return PumpEnd::readError;
        co_await src.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || ended_) co_return PumpEnd::stopped;
        continue;
      }
      std::size_t left = static_cast<std::size_t>(n);
      // With more bytes already waiting behind a full chunk, the next chunk follows at once: the
      // kernel may hold this one's partial segment back to fill it (fewer, fuller segments).
      int waiting = 0;
      const unsigned more =
          static_cast<std::size_t>(n) == kChunk && ::ioctl(src.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0
              ? SPLICE_F_MORE
              : 0u;
      while (left > 0) {
        const ssize_t m = rt::retryEintr([&] {
          return ::splice(pipe.r.get(), nullptr, dst.native_handle(), nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK | more);
        });
        if (m < 0) {
          if (errno != EAGAIN) co_return PumpEnd::writeError;
          co_await dst.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          if (ec || ended_) co_return PumpEnd::stopped;
          continue;
        }
        left -= static_cast<std::size_t>(m);
      }
    }
  }

  asio::awaitable<void> appToServer(Pipe pipe) {
    const PumpEnd end = co_await pump(app_, up_, pipe);
    if (end == PumpEnd::stopped) co_return;
    if (end != PumpEnd::eof) {
      endRelay();
      co_return;
    }
    // The app has finished sending: half-close upstream and give the server the grace to finish.
    std::error_code ec;
    up_.shutdown(asio::socket_base::shutdown_send, ec);
    grace_.expires_after(options_.halfCloseGrace);
    co_await grace_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) endRelay();
  }

  asio::awaitable<void> serverToApp(Pipe pipe) {
    const PumpEnd end = co_await pump(up_, app_, pipe);
    if (end == PumpEnd::stopped) co_return;
    // The server's end (or failure) ends the relay: the app sees its end of stream; a failed write
    // to the app only ends the relay.
    std::error_code ec;
    if (end != PumpEnd::writeError) app_.shutdown(asio::socket_base::shutdown_send, ec);
    endRelay();
  }

  void endRelay() {
    if (ended_) return;
    ended_ = true;
    grace_.cancel();
    std::error_code ec;
    up_.close(ec);
    // Unread bytes at close make the kernel reset the app's connection, which may cost it the
    // server's last bytes still in flight: take what has arrived first.
    if (app_.is_open()) {
      char scratch[4096];
      while (::recv(app_.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
      }
    }
    app_.close(ec);
  }

  // A relay that cannot reach its upstream refuses the app's connection.
  void resetApp() {
    ended_ = true;
    if (!app_.is_open()) return;
    const linger l{1, 0};
    ::setsockopt(app_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    std::error_code ec;
    app_.close(ec);
    up_.close(ec);
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::socket app_;
  asio::ip::tcp::socket up_;
  asio::steady_timer grace_;
  TcpFlow flow_;
  Via via_;
  TcpRelayOptions options_;
  bool ended_ = false;
};

}  // namespace

void relayTCP(const asio::any_io_executor& ex, TcpFlow flow, Via via, TcpRelayOptions options) {
  std::make_shared<Relay>(ex, std::move(flow), std::move(via), std::move(options))->start();
}

}  // namespace sarn::proxy
