// A tunnel connection as a byte stream (sarn::rt::ByteStream): the carrier's two chunk channels
// behind read/write/half-close/close. Writes throw std::system_error (broken pipe) once the
// connection is gone.
#pragma once

#include "wgtcp/carrier.hpp"

#include <runtime/byte_stream.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace wgtcp {

using ByteStream = sarn::rt::ByteStream;

// A tunnel connection over the ends the carrier answered an OpenRequest with. Writes are cut
// into chunks of at most `max_chunk` bytes.
class ChannelStream final : public ByteStream {
 public:
  explicit ChannelStream(StreamEnds ends, std::size_t max_chunk = carrier::kChunkToClient);
  ~ChannelStream() override { close(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<void> shutdown_write() override;
  void close() override;

 private:
  std::optional<sarn::rt::StreamSender<Chunk>> to_tunnel_;
  std::optional<sarn::rt::StreamReceiver<Chunk>> from_tunnel_;
  StreamWaker waker_;
  Chunk partial_;
  std::size_t partial_off_ = 0;
  std::size_t max_chunk_;
};

}  // namespace wgtcp
