/*
 * Carries a byte stream over a pair of chunk channels. Reads use up one received chunk before
 * awaiting the next, writes cut the data into chunks, and the waker is woken after a chunk moves
 * or an end is dropped. Once the sending end is gone write_all throws broken_pipe, though reading
 * can go on after shutdown_write.
 */
#include "wgtcp/byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace wgtcp {

// A zero limit becomes 1, because write_all would otherwise take 0 bytes per pass and never
// finish.
ChannelStream::ChannelStream(StreamEnds ends, std::size_t max_chunk)
    : to_tunnel_(std::move(ends.to_tunnel)),
      from_tunnel_(std::move(ends.from_tunnel)),
      waker_(std::move(ends.waker)),
      max_chunk_(max_chunk ? max_chunk : 1) {}

asio::awaitable<std::size_t> ChannelStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  // Looping skips empty chunks, since returning 0 for one would look like end of stream.
  while (partial_off_ >= partial_.size()) {
    if (!from_tunnel_) co_return 0;
    auto next = co_await from_tunnel_->recv();
    if (!next) co_return 0;
    partial_ = std::move(*next);
    partial_off_ = 0;
    waker_.wake();  // room in the channel: bytes the carrier held back can follow
  }
  const std::size_t n = std::min(buffer.size(), partial_.size() - partial_off_);
  std::memcpy(buffer.data(), partial_.data() + partial_off_, n);
  partial_off_ += n;
  co_return n;
}

asio::awaitable<void> ChannelStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (!to_tunnel_) throw std::system_error(std::make_error_code(std::errc::broken_pipe));
    const std::size_t n = std::min(data.size(), max_chunk_);
    Chunk chunk(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    auto op = to_tunnel_->send(std::move(chunk));
    if (!co_await std::move(op)) throw std::system_error(std::make_error_code(std::errc::broken_pipe));
    waker_.wake();
    data = data.subspan(n);
  }
}

asio::awaitable<void> ChannelStream::shutdown_write() {
  to_tunnel_.reset();
  waker_.wake();
  co_return;
}

void ChannelStream::close() {
  to_tunnel_.reset();
  from_tunnel_.reset();
  waker_.wake();
}

}  // namespace wgtcp
