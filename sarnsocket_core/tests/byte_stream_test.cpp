/*
 * Drives one loopback TCP connection with both ends in a single coroutine: the client sends and
 * half-closes, the server sees the end, answers, then closes. Since nobody reads while a write is
 * pending, the exchange relies on the kernel buffering five bytes each way.
 */
#include "sarnsocket/byte_stream.hpp"
#include "sarnsocket/error.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>

namespace {

TEST(ByteStream, TcpReadExactHalfCloseAndEarlyEof) {
  sarn::rt::Runtime rt(2);
  // Port 0 lets the system pick a free port, which the client learns from local_endpoint.
  asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::address_v4::loopback(), 0});
  auto run = [](asio::ip::tcp::acceptor& acc) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
    auto server = ss::make_tcp_stream(co_await acc.async_accept(asio::use_awaitable));
    auto c = ss::make_tcp_stream(std::move(client));

    const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    co_await c->write_all(hello);
    co_await c->shutdown_write();
    std::vector<std::uint8_t> got(5);
    co_await ss::read_exact(*server, got);
    EXPECT_EQ(got, hello);
    std::uint8_t b;
    EXPECT_EQ(co_await server->read_some({&b, 1}), 0u);  // the half-close reads as end of stream
    // The other direction still works after the half-close.
    co_await server->write_all(hello);
    co_await ss::read_exact(*c, got);
    EXPECT_EQ(got, hello);
    server->close();
    // The five answer bytes are already consumed, so this read meets the close with nothing
    // delivered.
    std::vector<std::uint8_t> more(3);
    try {
      co_await ss::read_exact(*c, more);
      ADD_FAILURE() << "read past the end";
    } catch (const ss::IoError& e) {
      EXPECT_EQ(e.kind(), ss::ErrorKind::UnexpectedEof);
    }
  };
  rt.block_on(run(acceptor));
}

}  // namespace
