#include "sarnsocket/pipe.hpp"

#include "sarnsocket/error.hpp"

#include <runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Pipe, BackPressureHalfCloseAndClose) {
  sarn::rt::Runtime rt(2, 1);
  auto [a, b] = ss::make_pipe(16);
  rt.block_on([](ss::ByteStream& a, ss::ByteStream& b) -> asio::awaitable<void> {
    // 100 bytes through a 16-byte buffer: the writer waits for the reader.
    Bytes data(100);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](ss::ByteStream& a, Bytes d) -> asio::awaitable<void> {
          co_await a.write_all(d);
          co_await a.shutdown_write();
        }(a, data),
        asio::detached);
    Bytes got;
    std::uint8_t buf[64];
    for (;;) {
      auto n = co_await b.read_some(buf);
      EXPECT_LE(n, 16u);
      if (n == 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, data);
    // The other direction still works after a's half-close.
    Bytes back{1, 2, 3};
    co_await b.write_all(back);
    Bytes three(3);
    co_await ss::read_exact(a, three);
    EXPECT_EQ(three, back);
    // Closing b: a's writes fail, b's reads fail.
    b.close();
    bool failed = false;
    try {
      co_await a.read_some(buf);  // b finished writing: end of stream
      co_await b.read_some(buf);
    } catch (const ss::IoError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  }(*a, *b));
}

}  // namespace
