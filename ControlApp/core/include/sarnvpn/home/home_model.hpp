// The home page: what it shows of the tunnel controller, the Guardian centre and the firewall
// (today's blocked count, the protection row's count, the Guardian card's arguments, the session
// panel's rows) and what its buttons do. It keeps no tunnel state of its own.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/home/home_policy.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/navigation.hpp>
#include <sarnvpn/home/rings_home_model.hpp>
#include <sarnvpn/shell/tunnel_control.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sarn::app {

class HomeModel {
 public:
  struct Sources {
    TunnelControl& tunnel;
    Navigation& navigation;
    GuardianCenter& guardian;
    MacFirewall& firewall;
    MainQueue& queue;
    const kit::BrandRuntime& brand;
    const kit::Localizer& texts;
    HomePolicy& policy;
    // The stored SharedKeys::guardianEnabled flag; none when absent or not a flag.
    std::function<std::optional<bool>()> guardianEnabled;
  };

  struct CardArgs {
    bool connected = false;
    std::int64_t blockedToday = 0;
    friend bool operator==(const CardArgs&, const CardArgs&) = default;
  };

  struct SessionRow {
    std::string symbol, label, value;
    bool monospaced = false;
    bool clock = false;  // the connected time, advanced by the view
    friend bool operator==(const SessionRow&, const SessionRow&) = default;
  };

  static constexpr std::chrono::milliseconds kNumberDelay{350};
  static constexpr double kMaxWidth = 520;
  static constexpr double kPanelWidth = 260;

  explicit HomeModel(Sources sources) : s_(std::move(sources)) {}

  bool connected() const { return s_.tunnel.state().is(VpnState::Kind::connected); }
  std::int64_t blockedTodayCount() const;
  std::optional<std::int64_t> protectedCount() const;
  std::optional<CardArgs> protectionCard() const;
  RingsHomeInput ringsInput() const;
  RingsHome rings() const;

  // The session panel, shown only while connected.
  bool showsSessionPanel() const { return connected(); }
  std::string sessionTitle() const;
  std::vector<SessionRow> sessionRows(platform::Date now) const;
  // "M:SS" below an hour, "H:MM:SS" from then on; a date in the future counts as 0.
  static std::string connectedClock(double seconds);

  // Actions.
  void toggle() { s_.tunnel.toggle(); }
  void regionPicked(const std::string& id) { s_.tunnel.selectRegion(id); }
  void openData();
  void openNumber();
  void openProtection() { s_.navigation.setPage(Page::protection); }
  void seeAllProtection();

 private:
  Sources s_;
};

}  // namespace sarn::app
