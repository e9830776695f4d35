// The rings home page's words: the phase's headline and caption, the rates line, the protection
// row, "Try Again", the lower section's inset and the travel add-ons. A pure function of what the
// home page hands in; the view lays it out.
#pragma once

#include <sarnvpn/shell/vpn_state.hpp>

#include <SarnVPNKit/localizer.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sarn::app {

struct RingsHomeInput {
  VpnState state;
  int connectPhase = 0;
  std::string downRate, upRate;  // formatted; empty while no rate is known
  bool showOffers = false;
  std::optional<std::int64_t> protectedCount;  // absent hides the protection row
  bool hasProtectionCard = false;
  std::optional<std::string> protectionName;
  bool usesEnglishUI = true;
};

struct RingsHome {
  // The palette colours the view draws with.
  enum class Role { ink, inkMuted, success, windowMark };
  struct Offer {
    std::string icon, title, line;
    friend bool operator==(const Offer&, const Offer&) = default;
  };

  std::string stateKey;  // "off", "ing", "on", "ding", "err"
  std::optional<std::string> icon;
  Role iconRole = Role::ink;
  std::string title;
  Role titleRole = Role::ink;
  std::string caption;
  bool captionIsRates = false;  // monospaced, with its own accessibility label
  std::string captionAccessibility;
  std::optional<std::string> protectionRow;
  bool tryAgain = false;
  double lowerTopInset = 24;
  bool showOffers = false;
  std::vector<Offer> offers;

  // Fixed texts of the page.
  std::string tryAgainTitle, protectionHint, offersTitle, offersNote;

  static constexpr double kInsetWithCard = 16;
  static constexpr double kInsetWithoutCard = 24;

  // `routeStatusText`: the caption of a connection attempt's route (the configuration policy's).
  static RingsHome make(const RingsHomeInput& in, const kit::Localizer& texts,
                        const std::function<std::string(int)>& routeStatusText);
  // The rates line: "↓ " down, three spaces, "↑ " up.
  static std::string ratesLine(const std::string& down, const std::string& up);
};

}  // namespace sarn::app
