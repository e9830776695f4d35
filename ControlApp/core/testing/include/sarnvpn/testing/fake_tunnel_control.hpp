// A tunnel controller for tests and screenshots: fields set by the test, calls counted, the
// one-shot start kept as the real controller keeps it.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/tunnel_control.hpp>

#include <string>
#include <vector>

namespace sarn::app::testing {

class FakeTunnelControl final : public TunnelControl {
 public:
  // Optional shared record of calls ("tunnel.start" …) to check the order against other fakes.
  explicit FakeTunnelControl(std::vector<std::string>* log = nullptr) : log_(log) {}

  void start() override {
    ++startCalls;
    record("tunnel.start");
    if (started) return;
    started = true;
    ++startsPerformed;
    record("tunnel.started");
  }
  void toggle() override {
    ++toggles;
    record("tunnel.toggle");
  }
  void selectRegion(std::string_view region) override {
    regions.emplace_back(region);
    record("tunnel.region");
  }

  void dismissError() override {
    ++dismissals;
    if (state().is(VpnState::Kind::error)) setState(VpnState::disconnected());
  }

  void set(TunnelFields f) { publish(std::move(f)); }
  void setState(VpnState s) {
    TunnelFields f = fields();
    if (s.is(VpnState::Kind::error)) f.lastError = s.errorText;
    f.state = std::move(s);
    publish(std::move(f));
  }

  int startCalls = 0;
  int startsPerformed = 0;
  bool started = false;
  int toggles = 0;
  int dismissals = 0;
  std::vector<std::string> regions;

 private:
  void record(const char* what) {
    if (log_) log_->push_back(what);
  }
  std::vector<std::string>* log_;
};

// An ask notifier that records its start.
class RecordingAskNotifier final : public MacAskNotifier {
 public:
  explicit RecordingAskNotifier(std::vector<std::string>* log = nullptr) : log_(log) {}
  void start() override {
    ++starts;
    if (log_) log_->push_back("asks.start");
  }
  Authorization authorization() const override { return Authorization::notDetermined; }
  int starts = 0;

 private:
  std::vector<std::string>* log_;
};

}  // namespace sarn::app::testing
