// What both ends of the control socket share: the socket, the log target, the size of one read and
// the completion token that hands errors back as values.
#pragma once

#include "strand_signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <string_view>

namespace sarn::platform::tunnel_control {

using Socket = asio::local::stream_protocol::socket;

inline constexpr std::string_view kLog = "platform::tunnel_control";
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace sarn::platform::tunnel_control
