// The carrier's per-stream byte channels: the channel of channel.hpp, where one side polls with the
// non-waiting try_reserve / try_recv and the other side awaits.
#pragma once

#include "runtime/channel.hpp"

#include <cstddef>
#include <utility>

namespace sarn::rt {

template <typename T>
using StreamSender = Sender<T>;
template <typename T>
using StreamReceiver = Receiver<T>;
template <typename T>
using StreamPermit = Permit<T>;

template <typename T>
std::pair<StreamSender<T>, StreamReceiver<T>> stream_channel(std::size_t capacity) {
  return channel<T>(capacity);
}

}  // namespace sarn::rt
