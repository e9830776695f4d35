// MainHop: how a job on another thread reaches back to its owner on the main queue. The owner
// hands `poster()` to its jobs and closes the hop when it goes (the destructor does); a job that
// finishes afterwards posts nothing, and a task already posted does not run.
#pragma once

#include <sarnvpn/shell/main_queue.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace sarn::app {

class MainHop {
 public:
  using Post = std::function<void(MainQueue::Task)>;

  // `main` must outlive the hop's open life.
  explicit MainHop(MainQueue* main);
  ~MainHop() { close(); }
  MainHop(const MainHop&) = delete;
  MainHop& operator=(const MainHop&) = delete;

  // Callable from any thread, as long as the poster exists.
  Post poster() const;
  // Main thread.
  void close();

 private:
  struct State {
    std::mutex lock;
    MainQueue* main = nullptr;
    bool open = true;  // read and cleared on the main thread only
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace sarn::app
