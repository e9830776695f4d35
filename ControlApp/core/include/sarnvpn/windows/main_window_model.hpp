// The main window's words and numbers: the tunnel's status caption and its colour (shared with the
// menu-bar panel), the sidebar's rows with their badges, and how a selection reaches the
// navigation. The window itself keeps no state: the page lives in `Navigation`.
#pragma once

#include <sarnvpn/shell/navigation.hpp>
#include <sarnvpn/shell/page.hpp>
#include <sarnvpn/shell/vpn_state.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

// The palette colours a status is drawn in.
enum class StatusRole { secondary, orange, green, error };
std::string_view roleName(StatusRole role);

std::string statusText(const VpnState& state, const kit::Localizer& texts);
StatusRole statusColor(const VpnState& state);

// The symbol of a page's sidebar row.
std::string_view pageSymbol(Page page);

// What the badges count.
struct BadgeCounts {
  VpnState state;
  std::size_t pendingAsks = 0;
  std::int64_t blockedToday = 0;  // the Guardian centre's
  bool protectOnlyActive = false;
  std::int64_t protectBlockedToday = 0;
};

// Apps: the pending questions; Protection: today's blocked count while connected, else Protect
// Mode's while it is active, else 0; every other page 0 (0 is not drawn).
std::int64_t badge(Page page, const BadgeCounts& counts);

class SidebarModel {
 public:
  struct Row {
    Page page;
    std::string title, symbol;
    std::int64_t badge = 0;
    friend bool operator==(const Row&, const Row&) = default;
  };

  SidebarModel(const kit::BrandRuntime& brand, const kit::Localizer& texts) : brand_(brand), texts_(texts) {}

  // One row per visible page, in order.
  std::vector<Row> rows(const BadgeCounts& counts) const;
  // The highlighted row: the page shown, unless the brand does not show it.
  std::optional<Page> highlighted(Page shown) const;
  // A selection from the list; an empty one leaves the page as it was.
  static void select(Navigation& navigation, std::optional<Page> selection);

 private:
  const kit::BrandRuntime& brand_;
  const kit::Localizer& texts_;
};

// The status line's error text, shown only in the error state.
std::optional<std::string> statusErrorLine(const VpnState& state, const std::optional<std::string>& lastError);

}  // namespace sarn::app
