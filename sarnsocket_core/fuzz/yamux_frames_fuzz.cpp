// Yamux frames from a peer: the first input byte picks the session's role, whether the transport
// lends its bytes (and in what pieces) and whether streams are read by copy or by peek; the rest is
// what the peer sends. Accepted streams are read to the end, so data, window and close handling
// all run.
#include "sarnsocket/pipe.hpp"
#include "pipe_feed.hpp"
#include "sarnsocket/yamux.hpp"
#include "support/lending_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using ss::fuzzing::drain;
using ss::fuzzing::feed;

asio::awaitable<void> read_stream(std::unique_ptr<ss::yamux::Stream> s, bool peek) {
  std::array<std::uint8_t, 1024> buf{};
  try {
    if (!peek) {
      while (co_await s->read_some(buf) > 0) {
      }
      co_return;
    }
    // Peeked bytes are checked against a copy taken at once, after the session had its turn.
    const auto ex = co_await asio::this_coro::executor;
    for (std::size_t max = 1;; max = max * 2 + 3) {
      const auto spans = co_await s->peek(max);
      const std::size_t n = spans[0].size() + spans[1].size();
      if (n == 0) co_return;
      std::vector<std::uint8_t> copy(spans[0].begin(), spans[0].end());
      copy.insert(copy.end(), spans[1].begin(), spans[1].end());
      co_await asio::post(ex, asio::use_awaitable);
      if (!std::equal(spans[0].begin(), spans[0].end(), copy.begin()) ||
          !std::equal(spans[1].begin(), spans[1].end(), copy.begin() + spans[0].size()))
        __builtin_trap();
      s->consume(n);
    }
  } catch (...) {
  }
}

asio::awaitable<void> accept_all(ss::yamux::Session& session, bool peek) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await session.accept();
    if (!s) co_return;
    asio::co_spawn(ex, read_stream(std::move(s), peek), asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= ss::yamux::HEADER_SIZE) {
    ss::yamux::decode_header(std::span<const std::uint8_t, ss::yamux::HEADER_SIZE>(data, ss::yamux::HEADER_SIZE));
  }
  if (size == 0) return 0;
  asio::io_context io;
  auto [mine, raw] = ss::make_pipe(1 << 16);
  ss::yamux::Config cfg;
  cfg.client = (data[0] & 1) != 0;
  cfg.max_streams = 16;  // the limit paths are reachable with short inputs
  const bool peek = (data[0] & 2) != 0;
  if (data[0] & 4) {
    static constexpr std::array<std::size_t, 8> kPieces{1, 5, 11, 12, 13, 100, 4096, 65536};
    mine = std::make_unique<ss::testing::LendingStream>(std::move(mine), kPieces[(data[0] >> 3) & 7]);
  }
  {
    ss::yamux::Session session(io.get_executor(), std::move(mine), cfg);
    asio::co_spawn(io, accept_all(session, peek), asio::detached);
    asio::co_spawn(io, feed(*raw, std::vector<std::uint8_t>(data + 1, data + size)), asio::detached);
    asio::co_spawn(io, drain(*raw), asio::detached);
    io.run_for(std::chrono::seconds(2));
    session.close();
  }
  raw->close();
  io.restart();
  io.run_for(std::chrono::seconds(1));
  return 0;
}
