// What views and menus use of the tunnel controller: its published fields, its one-shot start,
// connect/disconnect and the region choice. The controller implements it; tests use a fake.
#pragma once

#include <sarnvpn/shell/signal.hpp>
#include <sarnvpn/shell/vpn_state.hpp>

#include <platform/date.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

struct TunnelFields {
  VpnState state;
  std::optional<platform::Date> connectedSince;
  std::string downRate;  // formatted; empty until the first statistics sample
  std::string upRate;
  std::uint64_t sessionRx = 0;
  std::uint64_t sessionTx = 0;
  std::optional<std::string> lastError;  // kept after the error state ends
  // The rates as numbers (bytes per second), for tools that write their own figures.
  std::uint64_t downBytesPerSecond = 0;
  std::uint64_t upBytesPerSecond = 0;
  friend bool operator==(const TunnelFields&, const TunnelFields&) = default;
};

class TunnelControl {
 public:
  virtual ~TunnelControl() = default;

  const TunnelFields& fields() const { return fields_; }
  const VpnState& state() const { return fields_.state; }
  // Emitted after any published field changed.
  Signal& changed() { return changed_; }

  // One-shot start-up; every later call returns at once.
  virtual void start() = 0;
  // Stops a connecting or connected tunnel, else connects.
  virtual void toggle() = 0;
  // Stores the region choice ("auto" or a region id); reconnects when connected.
  virtual void selectRegion(std::string_view region) = 0;
  // The user has read the failure: an error state becomes disconnected; `lastError` stays until
  // the next connect. A failure is never put away by time alone.
  virtual void dismissError() = 0;

 protected:
  // Publishes new field values; observers hear of it only when something changed.
  void publish(TunnelFields next) {
    if (next == fields_) return;
    fields_ = std::move(next);
    changed_.notify();
  }

 private:
  TunnelFields fields_;
  Signal changed_;
};

}  // namespace sarn::app
