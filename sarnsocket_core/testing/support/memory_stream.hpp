// In-memory ByteStream and a synchronous coroutine runner for the carrier tests and fuzz targets.
#pragma once

#include "sarnsocket/byte_stream.hpp"
#include "sarnsocket/error.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ss::testing {

// Serves `input` in pieces of at most `chunk` bytes (or in the sizes listed in `pieces`, then at
// most `chunk`), then end of stream; records every write call. Segments are split deterministically.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> input = {}, std::size_t chunk = SIZE_MAX)
      : input_(std::move(input)), chunk_(chunk ? chunk : 1) {}
  MemoryStream(std::vector<std::uint8_t> input, std::vector<std::size_t> pieces)
      : input_(std::move(input)), chunk_(SIZE_MAX), pieces_(std::move(pieces)) {}

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    ++reads;
    if (closed) throw IoError(ErrorKind::NotConnected, "closed");
    const std::size_t limit = next_piece_ < pieces_.size() ? pieces_[next_piece_] : chunk_;
    const std::size_t n = std::min({buffer.size(), input_.size() - pos_, limit});
    if (next_piece_ < pieces_.size()) {
      if (n == pieces_[next_piece_])
        ++next_piece_;
      else
        pieces_[next_piece_] -= n;  // a short buffer takes part of the piece
    }
    if (n) std::memcpy(buffer.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override {
    if (closed) throw IoError(ErrorKind::BrokenPipe, "closed");
    writes.emplace_back(data.begin(), data.end());
    output.insert(output.end(), data.begin(), data.end());
    co_return;
  }
  asio::awaitable<void> shutdown_write() override {
    write_shut = true;
    co_return;
  }
  void close() override { closed = true; }

  std::size_t unread() const { return input_.size() - pos_; }

  std::vector<std::vector<std::uint8_t>> writes;
  std::vector<std::uint8_t> output;
  std::size_t reads = 0;
  bool write_shut = false;
  bool closed = false;

 private:
  std::vector<std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  std::vector<std::size_t> pieces_;
  std::size_t next_piece_ = 0;
};

// Runs a coroutine to completion on a private single-threaded context; rethrows its exception.
template <typename T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return fut.get();
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace ss::testing
