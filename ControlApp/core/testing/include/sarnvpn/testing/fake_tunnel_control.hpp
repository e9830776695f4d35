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

// An ask notifier that records its start and the questions handed to it.
class RecordingAskNotifier final : public MacAskNotifier {
 public:
  explicit RecordingAskNotifier(std::vector<std::string>* log = nullptr) : log_(log) {}
  void start() override {
    ++starts;
    if (log_) log_->push_back("asks.start");
  }
  Authorization authorization() const override { return Authorization::notDetermined; }
  void setAsks(std::vector<firewall::FWAsk> asks) override {
    std::vector<std::string> ids;
    for (const auto& a : asks) ids.push_back(a.id);
    handed.push_back(std::move(ids));
  }
  void reconcile() override { ++reconciles; }
  int starts = 0;
  std::vector<std::vector<std::string>> handed;  // the ids of each hand-over
  int reconciles = 0;

 private:
  std::vector<std::string>* log_;
};

}  // namespace sarn::app::testing
