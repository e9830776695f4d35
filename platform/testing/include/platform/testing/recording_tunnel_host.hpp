// A packet-tunnel host that records what a provider asks of it. Network settings complete at once
// with the scripted error (none by default), or are held until the test completes them.
#pragma once

#include <platform/packet_tunnel.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace sarn::platform::testing {

// Records each settings call and each cancel in arrival order under one mutex, then signals a
// condition variable so that a test can wait for a provider working on another thread. The
// completion of a settings call either runs at once on the calling thread or is queued until
// completeHeld() runs it on its own caller's thread. The getters return copies, which stay valid
// while recording goes on.
class RecordingTunnelHost final : public PacketTunnelHost {
 public:
  nlohmann::json providerConfiguration() const override {
    std::lock_guard lock(mutex_);
    return providerConfiguration_;
  }

  void setTunnelNetworkSettings(PacketTunnelNetworkSettings settings, ErrorCompletion completion) override {
    std::unique_lock lock(mutex_);
    settings_.push_back(std::move(settings));
    if (holdSettings_) {
      // A held call doesn't use settingsError_; completeHeld() supplies its error.
      held_.push_back(std::move(completion));
      changed_.notify_all();
      return;
    }
    // Copied under the lock because failSettings() may change it once the lock is released. The
    // member keeps its value, so later calls report the same error.
    auto error = settingsError_;
    changed_.notify_all();
    // The mutex isn't recursive, so a completion that calls back into the host, say to cancel the
    // tunnel, would deadlock if it ran under the lock.
    lock.unlock();
    completion(std::move(error));
  }

  void cancelTunnelWithError(std::optional<VpnError> error) override {
    std::lock_guard lock(mutex_);
    cancels_.push_back(std::move(error));
    changed_.notify_all();
  }

  std::optional<std::string> tunnelInterfaceName(int fd) const override {
    std::lock_guard lock(mutex_);
    if (auto it = interfaces_.find(fd); it != interfaces_.end()) return it->second;
    return std::nullopt;
  }

  // Scripting.
  void setProviderConfiguration(nlohmann::json configuration) {
    std::lock_guard lock(mutex_);
    providerConfiguration_ = std::move(configuration);
  }
  void failSettings(std::optional<VpnError> error) {
    std::lock_guard lock(mutex_);
    settingsError_ = std::move(error);
  }
  // Turning this off affects new calls only; those already queued still wait for completeHeld().
  void holdSettings(bool hold) {
    std::lock_guard lock(mutex_);
    holdSettings_ = hold;
  }
  void setInterface(int fd, std::string name) {
    std::lock_guard lock(mutex_);
    interfaces_[fd] = std::move(name);
  }
  // Completes the oldest held settings call; false when none is held.
  bool completeHeld(std::optional<VpnError> error = std::nullopt) {
    std::unique_lock lock(mutex_);
    if (held_.empty()) return false;
    // Taken off the queue before the unlock, so two threads can't complete the same call and a
    // completion may queue a new one.
    auto completion = std::move(held_.front());
    held_.erase(held_.begin());
    lock.unlock();
    completion(std::move(error));
    return true;
  }

  // Observations.
  std::vector<PacketTunnelNetworkSettings> settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  std::vector<std::optional<VpnError>> cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  std::size_t heldSettings() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Waits until `pred()` holds (checked whenever the host records something); false on time-out.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // `pred` gets the counts of settings calls, held completions and cancels, in that order, and
    // runs with the mutex locked. It must judge by those arguments, for example settings == 2 &&
    // cancels == 0, since calling settings() or cancels() from it would lock the mutex again.
    return changed_.wait_for(lock, limit, [&] { return pred(settings_.size(), held_.size(), cancels_.size()); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  nlohmann::json providerConfiguration_ = nlohmann::json::object();
  std::optional<VpnError> settingsError_;
  bool holdSettings_ = false;
  std::map<int, std::string> interfaces_;
  std::vector<PacketTunnelNetworkSettings> settings_;
  std::vector<ErrorCompletion> held_;
  std::vector<std::optional<VpnError>> cancels_;
};

}  // namespace sarn::platform::testing
