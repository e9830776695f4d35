/*
 * Forwards tasks to a main queue until close() is called. Posters hold the shared state, and
 * queued tasks check its flag when they run, so closing also drops those already waiting.
 */
#include <sarnvpn/shell/main_hop.hpp>

namespace sarn::app {

MainHop::MainHop(MainQueue* main) { state_->main = main; }

MainHop::Post MainHop::poster() const {
  return [state = state_](MainQueue::Task task) {
    std::lock_guard guard(state->lock);
    if (!state->main) return;
    state->main->post([state, task = std::move(task)] {
      if (state->open) task();
    });
  };
}

void MainHop::close() {
  std::lock_guard guard(state_->lock);
  state_->main = nullptr;
  state_->open = false;
}

}  // namespace sarn::app
