// A Guardian centre and a firewall controller whose published values the test sets.
#pragma once

#include <sarnvpn/shell/app_services.hpp>

namespace sarn::app::testing {

class FakeGuardianCenter final : public GuardianCenter {
 public:
  std::int64_t blockedToday() const override { return blocked_; }
  bool acknowledged() const override { return false; }
  std::optional<ProtectionInfo> protection() const override { return std::nullopt; }
  void setBlockedToday(std::int64_t n) {
    blocked_ = n;
    changed().notify();
  }

 private:
  std::int64_t blocked_ = 0;
};

class FakeMacFirewall final : public MacFirewall {
 public:
  std::size_t pendingAskCount() const override { return asks_; }
  std::int64_t protectBlockedToday() const override { return protectBlocked_; }
  bool protectOnly() const override { return protectOnly_; }
  void setProtectOnly(bool on) override { protectOnly_ = on; }
  bool isProtectOnlyActive() const override { return active_; }
  void set(bool protectOnlyActive, std::int64_t protectBlockedToday) {
    active_ = protectOnlyActive;
    protectBlocked_ = protectBlockedToday;
    changed().notify();
  }
  void setPendingAsks(std::size_t n) {
    asks_ = n;
    changed().notify();
  }

 private:
  bool protectOnly_ = false, active_ = false;
  std::int64_t protectBlocked_ = 0;
  std::size_t asks_ = 0;
};

}  // namespace sarn::app::testing
