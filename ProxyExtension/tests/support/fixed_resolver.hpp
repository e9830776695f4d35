// A direct resolver for tests whose answer is known when it is asked: `answer` runs at once (it may
// record the question) and its result is handed back as the awaitable the relays expect.
#pragma once

#include <ProxyExtension/tcp_relay.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace sarn::proxy::testing {

using Answer = std::function<std::optional<asio::ip::address>(const std::string& name, const PhysicalInterface& interface)>;

// A named coroutine with its one parameter by value: a lambda coroutine taking parameters by value
// freed a frame that was not its own when built with GCC 12.
inline asio::awaitable<std::optional<asio::ip::address>> answered(std::optional<asio::ip::address> address) {
  co_return address;
}

inline DirectResolver fixedResolver(Answer answer) {
  return [answer = std::move(answer)](std::string name, PhysicalInterface interface) {
    return answered(answer(name, interface));
  };
}

}  // namespace sarn::proxy::testing
