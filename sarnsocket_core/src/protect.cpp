#include "sarnsocket/protect.hpp"

#include "sarnsocket/error.hpp"

#include "own_strand.hpp"

#include <platform/own_socket.hpp>
#include <runtime/log.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace ss::protect {
namespace {

constexpr const char* kTarget = "sarnsocket_core::protect";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::atomic<std::uint64_t> g_mark{(std::uint64_t{1} << 32) | kDefaultFwmark};  // bit 32: marking on

// Asio reports socket errors in its own "asio.system" category; the errno value is the same, so
// re-home it in the standard category that ss::kind_of maps.
IoError os_error(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return io_error(std::error_code(ec.value(), std::system_category()));
  return io_error(ec);
}

}  // namespace

void set_fwmark(std::optional<std::uint32_t> mark) {
  g_mark.store(mark ? ((std::uint64_t{1} << 32) | *mark) : 0);
}

std::optional<std::uint32_t> fwmark() {
  const auto v = g_mark.load();
  if (!(v >> 32)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::error_code protect_socket(int fd) {
  const auto mark = fwmark();
  if (!mark) return {};
  // Without CAP_NET_ADMIN the socket stays unmarked: fine before the tunnel routes are up (and a
  // process without the capability cannot set those routes), so the dial goes on.
  static sarn::platform::net::OwnSocketMarker marker([](std::uint32_t value) {
    SARN_LOG_WARN(kTarget,
                  "[SS] cannot set the firewall mark {:#x} on outward sockets (SO_MARK needs CAP_NET_ADMIN); "
                  "dialling unmarked, so these connections are not kept out of the tunnel",
                  value);
  });
  return marker.mark(fd, *mark);
}

std::string lookup_text(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::vector<asio::ip::tcp::endpoint> dial_order(std::vector<asio::ip::tcp::endpoint> addresses) {
  std::vector<asio::ip::tcp::endpoint> out;
  if (addresses.empty()) return out;
  const bool v6 = addresses.front().address().is_v6();
  std::vector<asio::ip::tcp::endpoint> preferred, other;
  for (auto& a : addresses) (a.address().is_v6() == v6 ? preferred : other).push_back(a);
  std::size_t i = 0, j = 0;
  while (out.size() < 4 && (i < preferred.size() || j < other.size())) {
    if (i < preferred.size()) out.push_back(preferred[i++]);
    if (out.size() < 4 && j < other.size()) out.push_back(other[j++]);
  }
  return out;
}

namespace {

asio::awaitable<asio::ip::tcp::socket> connect_on_strand(asio::ip::tcp::endpoint address, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  std::error_code ec;
  socket.open(address.protocol(), ec);
  if (ec) throw os_error(ec);
  if (auto mark_ec = protect_socket(socket.native_handle())) throw os_error(mark_ec);
  socket.set_option(asio::ip::tcp::no_delay(true), ec);  // a refusal is ignored
  // The connect is asynchronous on the socket's own reactor; no worker waits on the network stack.
  asio::steady_timer timer(ex, timeout);
  auto connect = socket.async_connect(address, kTuple);
  auto expire = timer.async_wait(kTuple);
  auto either = std::move(connect) || std::move(expire);
  auto result = co_await std::move(either);
  if (result.index() == 1) {
    socket.close(ec);
    throw io_error(std::make_error_code(std::errc::timed_out));
  }
  auto [cec] = std::get<0>(result);
  if (cec) {
    socket.close(ec);
    throw os_error(cec);
  }
  socket.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    socket.close(ignored);
    throw os_error(ec);
  }
  co_return socket;
}

}  // namespace

asio::awaitable<asio::ip::tcp::socket> connect_one(asio::ip::tcp::endpoint address, std::chrono::milliseconds timeout) {
  auto op = detail::on_own_strand(connect_on_strand(address, timeout));
  auto socket = co_await std::move(op);
  co_return std::move(socket);
}

namespace {

asio::awaitable<std::vector<asio::ip::tcp::endpoint>> system_resolve(const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  // The resolver runs getaddrinfo on its own thread, off the asynchronous workers.
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, kTuple);
  if (ec) throw os_error(ec);
  std::vector<asio::ip::tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

}  // namespace

asio::awaitable<asio::ip::tcp::socket> dial(std::string host, std::uint16_t port, DialOptions options) {
  std::error_code ec;
  // Literals only: no brackets, no zone suffix.
  if (host.find('%') == std::string::npos) {
    const auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      auto single = connect_one({addr, port}, options.connect_timeout);
      auto socket = co_await std::move(single);
      co_return std::move(socket);
    }
  }
  const std::string text = lookup_text(host, port);
  // Results of co_await are bound to named variables, never used as temporaries (GCC 12).
  auto lookup = options.resolver ? options.resolver(host, port) : system_resolve(host, port);
  std::vector<asio::ip::tcp::endpoint> addresses = co_await std::move(lookup);
  if (addresses.empty()) throw IoError(ErrorKind::AddrNotAvailable, "DNS resolution failed: " + text);
  std::optional<IoError> last;
  for (const auto& a : dial_order(std::move(addresses))) {
    try {
      auto attempt = connect_one(a, options.connect_timeout);
      auto socket = co_await std::move(attempt);
      co_return std::move(socket);
    } catch (const IoError& e) {
      last = e;
    }
  }
  if (last) throw *last;
  throw IoError(ErrorKind::AddrNotAvailable, "no address to dial");
}

}  // namespace ss::protect
