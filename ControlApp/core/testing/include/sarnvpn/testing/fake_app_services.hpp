// Doubles of the firewall controller and the question notifier, as the settings window sees them:
// values the test sets (with a change signal), calls counted.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/settings/settings_model.hpp>

namespace sarn::app::testing {

class FakeAskNotifier final : public MacAskNotifier {
 public:
  void start() override {}
  Authorization authorization() const override { return authorization_; }
  void requestAuthorization() override { ++requests; }
  void refreshAuthorization() override { ++refreshes; }
  void setAuthorization(Authorization a) {
    authorization_ = a;
    changed().notify();
  }
  int requests = 0;
  int refreshes = 0;

 private:
  Authorization authorization_ = Authorization::notDetermined;
};

class FakeFirewall final : public MacFirewall {
 public:
  void setProtectOnly(bool on) override {
    ++protectOnlyWrites;
    assign(&State::protectOnly, on);
  }
  int protectOnlyWrites = 0;
};

class RecordingDesktopSettings final : public DesktopSettingsOpener {
 public:
  bool openNotificationSettings() override {
    ++opens;
    return true;
  }
  int opens = 0;
};

}  // namespace sarn::app::testing
