// The core's byte streams (sarn::rt::ByteStream, failures thrown as IoError): TCP connections, and
// the exact read the framings use.
#pragma once

#include <runtime/byte_stream.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ss {

using ByteStream = sarn::rt::ByteStream;

// A stream that can lend its received bytes where they lie (a decrypted frame) instead of copying
// them out: a demultiplexer then copies each payload byte once, into the buffer it belongs to.
class ViewSource {
 public:
  // Up to `max` received bytes, taken as read; they stay valid until the next read of any kind.
  // Empty when the peer finished sending. Fails as read_some does.
  virtual asio::awaitable<std::span<const std::uint8_t>> read_view(std::size_t max) = 0;

 protected:
  ~ViewSource() = default;
};

// Reads exactly buffer.size() bytes; throws IoError(UnexpectedEof) when the stream ends first.
asio::awaitable<void> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

// A ByteStream over a connected TCP socket.
std::unique_ptr<ByteStream> make_tcp_stream(asio::ip::tcp::socket socket);

// Moves a TCP stream's connection to the I/O context behind `ex`, so its completions run there.
// Any other stream, or one with operations pending, is returned unchanged.
std::unique_ptr<ByteStream> move_tcp_stream(std::unique_ptr<ByteStream> stream, const asio::any_io_executor& ex);

}  // namespace ss
