// Activation without a service manager: the tunnel daemon runs as a child process, in a session
// of its own. A request finishes when the daemon reports READY=1 on its NOTIFY_SOCKET (the
// sd_notify protocol, from the daemon's own process only), or at once when the daemon already
// answers on its control socket; it fails when the daemon exits first or is not ready in time.
#pragma once

#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/connection/tunnel_extension.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sarn::app {

class ChildProcessActivator final : public TunnelActivator {
 public:
  struct Options {
    std::vector<std::string> argv;         // the daemon and its arguments
    std::vector<std::string> environment;  // NAME=value, added to this process's environment
    std::optional<std::filesystem::path> socketPath;  // a daemon already answering here is active
    std::optional<std::filesystem::path> output;      // the daemon's standard output and error
    std::chrono::milliseconds readyTimeout{20000};
    // The daemon outlives the activator unless this is set (tests).
    bool stopWithActivator = false;
    std::chrono::milliseconds stopTimeout{5000};
  };

  ChildProcessActivator(MainQueue& queue, Options options);
  ~ChildProcessActivator() override;
  ChildProcessActivator(const ChildProcessActivator&) = delete;
  ChildProcessActivator& operator=(const ChildProcessActivator&) = delete;

  // Main queue only.
  void submit(ActivationDelegate::RequestId request, ActivationDelegate& delegate) override;

  // The daemon started last, while it runs.
  std::optional<pid_t> pid();

  struct Launch;

 private:
  void reap();
  void settle(std::shared_ptr<Launch> launch);

  MainQueue& queue_;
  Options options_;
  std::shared_ptr<Launch> launch_;  // the daemon started last
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace sarn::app
