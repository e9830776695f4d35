// An ordered, reliable byte stream as the service's SOCKS5 front sees a tunnel connection: the
// carrier's two chunk channels behind read/write/half-close/close. One task may read while another
// writes; two concurrent readers (or writers) are not allowed.
#pragma once

#include "wgtcp/carrier.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace wgtcp {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; 0 means the other side finished sending.
  virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes all of `data`. Throws std::system_error (broken pipe) once the connection is gone.
  virtual asio::awaitable<void> write_all(std::span<const std::uint8_t> data) = 0;
  // Half-close: no more writes; reads go on.
  virtual asio::awaitable<void> shutdown_write() = 0;
  // Ends both directions at once.
  virtual void close() = 0;
};

// A tunnel connection over the ends the carrier answered an OpenRequest with. Writes are cut
// into chunks of at most `max_chunk` bytes.
class ChannelStream final : public ByteStream {
 public:
  explicit ChannelStream(StreamEnds ends, std::size_t max_chunk = carrier::kChunkToClient);
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<void> shutdown_write() override;
  void close() override;

 private:
  std::optional<sarn::rt::StreamSender<Chunk>> to_tunnel_;
  std::optional<sarn::rt::StreamReceiver<Chunk>> from_tunnel_;
  Chunk partial_;
  std::size_t partial_off_ = 0;
  std::size_t max_chunk_;
};

}  // namespace wgtcp
