// The provider's work that belongs to the Guardian, the first-party set, the health check, the
// heartbeat and the app messages. The lifecycle calls these at its fixed points; each default does
// nothing, so the tunnel runs without them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::tunnel {

class SerialQueue;

class ProviderHooks {
 public:
  virtual ~ProviderHooks() = default;

  // On the Guardian queue at the start: leftover notes drained, the run's Guardian state afresh.
  virtual void resetGuardianSession() {}
  // On the core thread: the configuration (with the control cursor) as the core gets it, with the
  // first-party never-block entries added.
  virtual std::string withCoreExemptions(std::string config) { return config; }
  // On the core thread, after the configuration was loaded: the first-party lines and counters.
  virtual void firstPartyLoaded() {}
  // On the core thread before the core starts: the stored Guardian choices into the core.
  virtual void loadGuardianState() {}
  // After the start completed without error: health check, heartbeat, notes and score timers, the
  // one-time statistics line and exit test.
  virtual void startPeriodicWork() {}
  // First step of the stop: no timer tick may run after it.
  virtual void cancelTimers() {}
  // On the stats queue: one heartbeat pass.
  virtual void heartbeat() {}
  // On the Guardian queue during the stop: the score timer cancelled, leftover notes drained.
  virtual void finishGuardian() {}
  // An app message; `reply` is empty when the app wants none, else called once (none: no data).
  virtual void handleAppMessage(const std::string& /*data*/, const std::function<void(std::optional<std::string>)>& reply) {
    if (reply) reply(std::nullopt);
  }
  // True when handleAppMessage only queues work for this message and never waits.
  virtual bool queuesAppMessageOnly(std::string_view /*data*/) const { return false; }
};

}  // namespace sarn::tunnel
