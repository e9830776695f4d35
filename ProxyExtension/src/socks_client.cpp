/*
 * Runs the client side of a SOCKS5 handshake on a connected socket: the exchange object says how
 * many bytes it needs and what to send, and the coroutine does the reads and writes.
 */
#include <ProxyExtension/socks_client.hpp>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace sarn::proxy {

asio::awaitable<std::optional<SocksBound>> socksHandshake(asio::ip::tcp::socket& socket, std::uint8_t command,
                                                         std::string_view host, std::uint16_t port) {
  Socks5ClientExchange ex(command, host, port);
  std::error_code ec;
  auto out = ex.greeting();
  co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  std::uint8_t buf[300];
  // Each read takes exactly what is wanted, so bytes the server sends after its reply stay in the
  // socket for the relay. The largest read, 255 + 2 for a long name, fits the buffer.
  while (ex.want() > 0) {
    const std::size_t n = co_await asio::async_read(socket, asio::buffer(buf, ex.want()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    out = ex.feed({buf, n});
    if (!out.empty()) {
      co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;
    }
  }
  if (ex.state() != Socks5ClientExchange::State::done) co_return std::nullopt;
  co_return ex.bound();
}

}  // namespace sarn::proxy
