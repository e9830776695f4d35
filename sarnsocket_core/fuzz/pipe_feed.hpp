// Drives the fuzz input through one end of an in-memory pipe while the code under test reads the
// other end.
#pragma once

#include "sarnsocket/byte_stream.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace ss::fuzzing {

// Writes the input and half-closes; a peer that stopped reading ends the write quietly.
inline asio::awaitable<void> feed(ByteStream& raw, std::vector<std::uint8_t> bytes) {
  try {
    co_await raw.write_all(bytes);
  } catch (...) {
  }
  co_await raw.shutdown_write();
}

// Reads and drops whatever the code under test answers, so it never waits for room.
inline asio::awaitable<void> drain(ByteStream& raw) {
  std::array<std::uint8_t, 4096> buf{};
  try {
    while (co_await raw.read_some(buf) > 0) {
    }
  } catch (...) {
  }
}

}  // namespace ss::fuzzing
