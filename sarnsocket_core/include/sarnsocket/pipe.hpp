// An in-memory, bounded, bidirectional byte pipe: two connected ByteStream ends. A full direction
// makes the writer wait (back-pressure); half-close and close behave like a TCP connection's.
#pragma once

#include "sarnsocket/byte_stream.hpp"

#include <cstddef>
#include <memory>
#include <utility>

namespace ss {

// Each direction buffers at most `capacity` bytes.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_pipe(std::size_t capacity);

}  // namespace ss
