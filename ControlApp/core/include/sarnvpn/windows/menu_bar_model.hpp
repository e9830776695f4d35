// The tray's two views: the icon (symbol by state, a spoken label) and the panel that drops from
// it, row by row. Pure functions of the published values handed in; the panel keeps no state.
#pragma once

#include <sarnvpn/windows/main_window_model.hpp>
#include <sarnvpn/home/region_card_model.hpp>
#include <sarnvpn/shell/tunnel_control.hpp>

#include <SarnVPNKit/localizer.hpp>

#include <optional>
#include <string>

namespace sarn::app {

struct MenuBarLabel {
  std::string symbol;
  std::string accessibility;  // display name + ": " + status
  friend bool operator==(const MenuBarLabel&, const MenuBarLabel&) = default;
};
MenuBarLabel menuBarLabel(const VpnState& state, const std::string& displayName, const kit::Localizer& texts);

struct MenuBarPanelInput {
  TunnelFields tunnel;
  BadgeCounts counts;  // its state is the tunnel's
  std::string displayName;
  std::optional<std::string> protectionName;
  std::string selectedRegion = "auto";
  RegionList regions;
};

struct MenuBarPanel {
  enum class Tint { secondary, crimson };
  struct InfoRow {
    std::string symbol, title, value;
    friend bool operator==(const InfoRow&, const InfoRow&) = default;
  };
  struct LinkRow {
    std::string title, value;
    friend bool operator==(const LinkRow&, const LinkRow&) = default;
  };

  // Header.
  std::string headerSymbol;
  StatusRole headerRole = StatusRole::secondary;
  std::string statusText;
  StatusRole statusRole = StatusRole::secondary;
  bool showsTimer = false;  // counting up from `connectedSince`
  // Connect button.
  std::string connectTitle;
  bool connectEnabled = true;
  Tint connectTint = Tint::crimson;
  std::optional<std::string> errorLine;
  // Rows.
  InfoRow region;
  std::optional<InfoRow> download, upload;
  std::optional<LinkRow> protection;  // title: the protection name; value: the count text
  std::optional<LinkRow> asks;        // title: "n connections waiting"; value: "Answer"
  // Footer.
  std::string openTitle, settingsTitle, quitTitle;

  friend bool operator==(const MenuBarPanel&, const MenuBarPanel&) = default;

  static MenuBarPanel make(const MenuBarPanelInput& in, const kit::Localizer& texts);
  static std::string connectTitleFor(const VpnState& state, const kit::Localizer& texts);
};

}  // namespace sarn::app
