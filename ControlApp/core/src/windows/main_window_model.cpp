/*
 * Turns the VPN state and the counters into what the main window shows: status text, colour role,
 * error line and sidebar rows. SidebarModel takes its pages from visiblePages() for the brand, and
 * joins each with its title, symbol and badge. statusText() and statusColor() also serve the menu
 * bar, so a change to them shows in both places.
 */
#include <sarnvpn/windows/main_window_model.hpp>

namespace sarn::app {

std::string_view roleName(StatusRole role) {
  switch (role) {
    case StatusRole::orange: return "orange";
    case StatusRole::green: return "green";
    case StatusRole::error: return "error";
    // Breaking out to the return below, with no default case, lets compilers warn when a new role
    // is not handled.
    case StatusRole::secondary: break;
  }
  return "secondary";
}

std::string statusText(const VpnState& state, const kit::Localizer& texts) {
  switch (state.kind) {
    case VpnState::Kind::connecting: return texts.localized("Connecting…", "Connecting…");
    case VpnState::Kind::connected: return texts.localized("Connected", "Connected");
    case VpnState::Kind::disconnecting: return texts.localized("Disconnecting…", "Disconnecting…");
    case VpnState::Kind::error: return texts.localized("Connection failed", "Connection failed");
    case VpnState::Kind::disconnected: break;
  }
  return texts.localized("Not connected", "Not connected");
}

StatusRole statusColor(const VpnState& state) {
  switch (state.kind) {
    case VpnState::Kind::connecting:
    case VpnState::Kind::disconnecting: return StatusRole::orange;
    case VpnState::Kind::connected: return StatusRole::green;
    case VpnState::Kind::error: return StatusRole::error;
    case VpnState::Kind::disconnected: break;
  }
  return StatusRole::secondary;
}

std::string_view pageSymbol(Page page) {
  switch (page) {
    case Page::home: return "house";
    case Page::protection: return "checkmark.shield";
    case Page::apps: return "app.badge.checkmark";
    case Page::map: return "globe.americas";
    case Page::timeline: return "chart.bar.xaxis";
    case Page::esim: return "simcard";
    case Page::account: return "person.crop.circle";
  }
  return "house";
}

// While connected, the tunnel's own count wins even if protect-only is active as well. Pages
// without a counter give 0.
std::int64_t badge(Page page, const BadgeCounts& counts) {
  switch (page) {
    case Page::apps: return std::int64_t(counts.pendingAsks);
    case Page::protection:
      if (counts.state.is(VpnState::Kind::connected)) return counts.blockedToday;
      if (counts.protectOnlyActive) return counts.protectBlockedToday;
      return 0;
    default: return 0;
  }
}

std::vector<SidebarModel::Row> SidebarModel::rows(const BadgeCounts& counts) const {
  std::vector<Row> out;
  for (Page p : visiblePages(brand_))
    out.push_back({p, pageTitle(p, brand_, texts_), std::string(pageSymbol(p)), badge(p, counts)});
  return out;
}

// A page that this brand does not list gives no value, so no row is highlighted while it is shown.
std::optional<Page> SidebarModel::highlighted(Page shown) const {
  for (Page p : visiblePages(brand_))
    if (p == shown) return p;
  return std::nullopt;
}

void SidebarModel::select(Navigation& navigation, std::optional<Page> selection) {
  // A cleared selection leaves the current page in place.
  if (selection) navigation.setPage(*selection);
}

// lastError may outlast the failure it describes, so it is passed on only in the error state.
std::optional<std::string> statusErrorLine(const VpnState& state, const std::optional<std::string>& lastError) {
  if (!state.is(VpnState::Kind::error)) return std::nullopt;
  return lastError;
}

}  // namespace sarn::app
