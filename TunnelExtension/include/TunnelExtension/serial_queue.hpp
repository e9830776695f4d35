// A serial queue: work runs one item at a time, in order, on a strand of a thread pool.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <cassert>
#include <functional>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

namespace sarn::tunnel {

class SerialQueue {
 public:
  SerialQueue(std::string label, asio::any_io_executor pool) : label_(std::move(label)), strand_(asio::make_strand(pool)) {}

  const std::string& label() const { return label_; }
  bool isCurrent() const { return strand_.running_in_this_thread(); }
  // Where work of this queue runs (timers of the queue are spawned onto it).
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  void async(std::function<void()> work) { asio::post(strand_, std::move(work)); }

  // Runs `work` on the queue and waits for it. Never from the queue itself: it would wait forever.
  template <typename F>
  auto sync(F work) -> std::invoke_result_t<F> {
    assert(!isCurrent() && "sync onto the queue it runs on");
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::move(work));
    auto result = task.get_future();
    asio::post(strand_, [&task] { task(); });
    return result.get();
  }

 private:
  std::string label_;
  asio::strand<asio::any_io_executor> strand_;
};

}  // namespace sarn::tunnel
