// Yamux frames from a peer: the first input byte picks the session's role, the rest is what the
// peer sends. Accepted streams are read to the end, so data, window and close handling all run.
#include "sarnsocket/pipe.hpp"
#include "pipe_feed.hpp"
#include "sarnsocket/yamux.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using ss::fuzzing::drain;
using ss::fuzzing::feed;

asio::awaitable<void> read_stream(std::unique_ptr<ss::yamux::Stream> s) {
  std::array<std::uint8_t, 1024> buf{};
  try {
    while (co_await s->read_some(buf) > 0) {
    }
  } catch (...) {
  }
}

asio::awaitable<void> accept_all(ss::yamux::Session& session) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await session.accept();
    if (!s) co_return;
    asio::co_spawn(ex, read_stream(std::move(s)), asio::detached);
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
  {
    ss::yamux::Session session(io.get_executor(), std::move(mine), cfg);
    asio::co_spawn(io, accept_all(session), asio::detached);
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
