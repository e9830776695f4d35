// Runs an operation on a strand of its own. Asio's awaitable operators (`||`, `&&`) cancel the losing
// branch from whichever thread the winner completed on; on a multi-threaded context that cancellation
// can race with the loser starting its next operation and be lost (the loser then never finishes).
// Keeping both branches on one strand serialises them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

namespace ss::detail {

// co_spawn's awaitable completion needs a default-constructible result; sockets and carriers are not.
template <typename T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
  T value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}

template <typename T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto task = asio::co_spawn(asio::make_strand(ex), boxed(std::move(op)), asio::use_awaitable);
  std::optional<T> result = co_await std::move(task);
  co_return std::move(*result);
}

}  // namespace ss::detail
