// An ordered, reliable byte stream: a TCP connection, a Noise carrier or a Yamux stream. One task may
// read while another writes; two concurrent readers (or writers) are not allowed.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ss {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; 0 means the peer finished sending. Throws IoError on failure.
  virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes all of `data`. Throws IoError on failure.
  virtual asio::awaitable<void> write_all(std::span<const std::uint8_t> data) = 0;
  // Half-close: no more writes; reads go on.
  virtual asio::awaitable<void> shutdown_write() = 0;
  // Ends both directions at once; pending operations fail.
  virtual void close() = 0;
};

// Reads exactly buffer.size() bytes; throws IoError(UnexpectedEof) when the stream ends first.
asio::awaitable<void> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

// A ByteStream over a connected TCP socket.
std::unique_ptr<ByteStream> make_tcp_stream(asio::ip::tcp::socket socket);

// Moves a TCP stream's connection to the I/O context behind `ex`, so its completions run there.
// Any other stream, or one with operations pending, is returned unchanged.
std::unique_ptr<ByteStream> move_tcp_stream(std::unique_ptr<ByteStream> stream, const asio::any_io_executor& ex);

}  // namespace ss
