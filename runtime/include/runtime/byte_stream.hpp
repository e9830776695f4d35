// An ordered, reliable byte stream: a TCP connection, a Noise carrier, a Yamux stream, a tunnel
// connection of the WireGuard engine. One task may read while another writes; two concurrent
// readers (or writers) are not allowed. Failures are thrown, as the implementation's error type.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace sarn::rt {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; 0 means the peer finished sending.
  virtual asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes all of `data`.
  virtual asio::awaitable<void> write_all(std::span<const std::uint8_t> data) = 0;
  // Half-close: no more writes; reads go on.
  virtual asio::awaitable<void> shutdown_write() = 0;
  // Ends both directions at once; pending operations fail.
  virtual void close() = 0;
};

}  // namespace sarn::rt
