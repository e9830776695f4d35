// The tunnel controller's stand-in while the app has none that reaches the tunnel service: it
// stays disconnected, and a connect attempt ends in the error state with the service's absence.
#pragma once

#include <sarnvpn/shell/tunnel_control.hpp>

#include <SarnVPNKit/shared_defaults.hpp>

#include <memory>

namespace sarn::app {

class UnavailableTunnelControl final : public TunnelControl {
 public:
  static constexpr const char* kNotRunning = "The tunnel service is not running.";
  // `store`: the settings store the region choice goes to; may be null.
  explicit UnavailableTunnelControl(std::shared_ptr<kit::SharedDefaults> store) : store_(std::move(store)) {}

  void start() override { started_ = true; }
  void toggle() override {
    TunnelFields f = fields();
    if (f.state.is(VpnState::Kind::connecting) || f.state.is(VpnState::Kind::connected)) {
      f.state = VpnState::disconnected();
    } else {
      f.state = VpnState::error(kNotRunning);
      f.lastError = kNotRunning;
    }
    publish(std::move(f));
  }
  void selectRegion(std::string_view region) override {
    if (store_) store_->setObject(kit::Object(std::string(region)), "selectedRegion");
  }
  void dismissError() override {
    if (!state().is(VpnState::Kind::error)) return;
    TunnelFields f = fields();
    f.state = VpnState::disconnected();
    publish(std::move(f));
  }
  bool started() const { return started_; }

 private:
  std::shared_ptr<kit::SharedDefaults> store_;
  bool started_ = false;
};

}  // namespace sarn::app
