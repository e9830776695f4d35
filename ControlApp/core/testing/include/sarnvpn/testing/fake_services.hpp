// A Guardian centre and a firewall controller whose published values the test sets.
#pragma once

#include <sarnvpn/shell/app_services.hpp>

namespace sarn::app::testing {

class FakeGuardianCenter final : public GuardianCenter {
 public:
  std::int64_t blockedToday() const override { return blocked_; }
  bool acknowledged() const override { return false; }
  std::optional<ProtectionInfo> protection() const override { return std::nullopt; }
  void setBlockedToday(std::int64_t n) override {
    blocked_ = n;
    changed().notify();
  }
  std::int64_t revision() const override { return revision_; }
  // A batch of events merged into the log.
  void merged() {
    ++revision_;
    changed().notify();
  }

 private:
  std::int64_t blocked_ = 0;
  std::int64_t revision_ = 0;
};

class FakeMacFirewall final : public MacFirewall {
 public:
  void setProtectOnly(bool on) override { assign(&State::protectOnly, on); }
  bool isProtectOnlyActive() const override { return active_; }
  void set(bool protectOnlyActive, std::int64_t protectBlockedToday) {
    active_ = protectOnlyActive;
    assign(&State::protectBlockedToday, protectBlockedToday);
  }
  // `n` questions of one app, a second apart.
  void setPendingAsks(std::size_t n) {
    std::vector<firewall::FWAsk> asks(n);
    for (std::size_t i = 0; i < n; ++i) asks[i] = {.id = "ask-" + std::to_string(i), .at = 1.7e9 + double(i), .app = "path:/usr/bin/curl"};
    assign(&State::asks, std::move(asks));
  }

 private:
  bool active_ = false;
};

}  // namespace sarn::app::testing
