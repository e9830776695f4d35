/*
 * Builds the menu bar's label and the contents of its panel from a snapshot of the tunnel, the
 * region and the counters. make() fills a new MenuBarPanel on each call and keeps nothing, so the
 * caller builds another when its input changes. Rows that do not apply, such as the rates while
 * not connected, are left unset.
 */
#include <sarnvpn/windows/menu_bar_model.hpp>

namespace sarn::app {
namespace {

using Kind = VpnState::Kind;

// Shows an en dash in place of a rate that is still empty.
std::string orDash(const std::string& rate) { return rate.empty() ? "\u2013" : rate; }

}  // namespace

MenuBarLabel menuBarLabel(const VpnState& state, const std::string& displayName, const kit::Localizer& texts) {
  std::string symbol = "shield";
  switch (state.kind) {
    case Kind::connecting:
    case Kind::disconnecting: symbol = "shield.lefthalf.filled"; break;
    case Kind::connected: symbol = "checkmark.shield.fill"; break;
    case Kind::error: symbol = "exclamationmark.shield"; break;
    case Kind::disconnected: break;
  }
  return {symbol, texts.localized("%@: %@", "%@: %@", {displayName, statusText(state, texts)})};
}

// Names what a press would do, not the state: "Cancel" while connecting, and "Connect" again after
// an error.
std::string MenuBarPanel::connectTitleFor(const VpnState& state, const kit::Localizer& texts) {
  switch (state.kind) {
    case Kind::connecting: return texts.localized("Cancel", "Cancel");
    case Kind::connected: return texts.localized("Disconnect", "Disconnect");
    case Kind::disconnecting: return texts.localized("Disconnecting…", "Disconnecting…");
    case Kind::disconnected:
    case Kind::error: break;
  }
  return texts.localized("Connect", "Connect");
}

MenuBarPanel MenuBarPanel::make(const MenuBarPanelInput& in, const kit::Localizer& texts) {
  const VpnState& state = in.tunnel.state;
  const bool connected = state.is(Kind::connected);
  MenuBarPanel p;
  p.headerSymbol = connected ? "checkmark.shield.fill" : "shield";
  p.headerRole = connected ? StatusRole::green : StatusRole::secondary;
  // The app:: is needed because the member statusText hides the free function of the same name in
  // here.
  p.statusText = app::statusText(state, texts);
  p.statusRole = statusColor(state);
  p.showsTimer = connected && in.tunnel.connectedSince.has_value();
  p.connectTitle = connectTitleFor(state, texts);
  // Connecting leaves the button enabled, since it then reads "Cancel".
  p.connectEnabled = !state.is(Kind::disconnecting);
  p.connectTint = connected ? Tint::secondary : Tint::crimson;
  if (state.is(Kind::error)) p.errorLine = in.tunnel.lastError;

  p.region = {"globe", texts.localized("Region", "Region"), regionLabel(in.selectedRegion, in.regions, texts)};
  if (connected) {
    p.download = InfoRow{"arrow.down", texts.localized("Download", "Download"), orDash(in.tunnel.downRate)};
    p.upload = InfoRow{"arrow.up", texts.localized("Upload", "Upload"), orDash(in.tunnel.upRate)};
  }
  if (in.protectionName) {
    // The number is not localised; only "Off" is.
    std::string count;
    // Picks the count in the same order as badge() in the main window, so both show the same
    // number; where badge() gives 0 for no protection, this reads "Off".
    if (connected) count = std::to_string(in.counts.blockedToday) + " blocked today";
    else if (in.counts.protectOnlyActive) count = std::to_string(in.counts.protectBlockedToday) + " blocked today";
    else count = texts.localized("Off", "Off");
    p.protection = LinkRow{*in.protectionName, count};
  }
  if (const auto n = in.counts.pendingAsks; n > 0) {
    // One and many are separate texts, so each can be translated whole: 1 gives "1 connection
    // waiting", 3 fills the %lld form.
    p.asks = LinkRow{n == 1 ? texts.localized("1 connection waiting", "1 connection waiting")
                            : texts.localized("%lld connections waiting", "%lld connections waiting",
                                              {std::int64_t(n)}),
                     texts.localized("Answer", "Answer")};
  }
  p.openTitle = texts.localized("Open %@", "Open %@", {in.displayName});
  p.settingsTitle = texts.localized("Settings…", "Settings…");
  p.quitTitle = texts.localized("Quit", "Quit");
  return p;
}

}  // namespace sarn::app
