/*
 * Builds the texts, icons and flags of the home screen from one input value and keeps no state.
 * make() first lets the connection state choose title, caption and icon, then adds the parts that
 * depend on other inputs: the spoken caption, the protection row, the inset and the offers. Fixed
 * labels are filled in for every state, so flags such as tryAgain tell what applies.
 */
#include <sarnvpn/home/rings_home_model.hpp>

namespace sarn::app {
namespace {

std::string stateKeyOf(VpnState::Kind k) {
  switch (k) {
    case VpnState::Kind::connecting: return "ing";
    case VpnState::Kind::connected: return "on";
    case VpnState::Kind::disconnecting: return "ding";
    case VpnState::Kind::error: return "err";
    case VpnState::Kind::disconnected: break;
  }
  return "off";
}

}  // namespace

std::string RingsHome::ratesLine(const std::string& down, const std::string& up) {
  return "\u2193 " + down + "   " + "\u2191 " + up;
}

RingsHome RingsHome::make(const RingsHomeInput& in, const kit::Localizer& texts,
                          const std::function<std::string(int)>& routeStatusText) {
  using K = VpnState::Kind;
  const auto l = [&](const char* key) { return texts.localized(key, key); };
  // Fixed English desktop wording, or the shared touch text.
  const auto clickOrTap = [&](const char* click, const char* tap) { return in.usesEnglishUI ? std::string(click) : l(tap); };

  RingsHome h;
  h.stateKey = stateKeyOf(in.state.kind);
  switch (in.state.kind) {
    case K::disconnected:
      h.title = l("Not connected");
      h.titleRole = Role::inkMuted;
      h.caption = clickOrTap("Click to connect", "Tap to connect");
      break;
    case K::connecting: {
      h.title = l("Connecting\u2026");
      // An empty function must not be called, as std::function would throw; the caption is then
      // left empty.
      const std::string route = routeStatusText ? routeStatusText(in.connectPhase) : std::string();
      // The status text serves as its own lookup key, and an empty one is not looked up.
      h.caption = route.empty() ? route : texts.localized(route, route);
      break;
    }
    case K::connected:
      h.icon = "lock.fill";
      h.iconRole = Role::success;
      h.title = l("Connected");
      h.titleRole = Role::success;
      // The download rate alone decides whether rates are shown; an empty upload rate would still
      // appear as a bare arrow.
      if (!in.downRate.empty()) {
        h.caption = ratesLine(in.downRate, in.upRate);
        h.captionIsRates = true;
        h.captionAccessibility = texts.localized("Download %@, upload %@", "Download %@, upload %@", {in.downRate, in.upRate});
      } else {
        h.caption = clickOrTap("Click to disconnect", "Tap to disconnect");
      }
      break;
    case K::disconnecting:
      h.title = l("Disconnecting");
      h.caption = l("Stopping\u2026");
      break;
    case K::error:
      h.icon = "exclamationmark.triangle.fill";
      h.iconRole = Role::windowMark;
      h.title = l("Connection Failed");
      // Error text from the tunnel is shown as it came, without a translation lookup.
      h.caption = in.state.errorText.empty() ? l("Try again or check your network.") : in.state.errorText;
      h.tryAgain = true;
      break;
  }
  // A rates caption already has a spoken form that replaces the arrows with words. Other captions
  // are read out as shown.
  if (!h.captionIsRates) h.captionAccessibility = h.caption;

  if (in.state.is(K::connected) && in.protectedCount && !in.hasProtectionCard) {
    const std::int64_t count = *in.protectedCount;
    if (in.protectionName) {
      // With a brand name a count of 0 reads "On" and 3 reads "3 blocked today". Without a name
      // the row below gives the number even when it is 0.
      const std::string status = count > 0 ? texts.localized("guardian_blocked_today", "%lld blocked today", {count}) : l("On");
      h.protectionRow = *in.protectionName + " \u00b7 " + status;
    } else {
      h.protectionRow = texts.localized("status_protected_blocked", "Protected \u00b7 %lld blocked today", {count});
    }
  }

  h.lowerTopInset = in.hasProtectionCard ? kInsetWithCard : kInsetWithoutCard;
  h.showOffers = in.showOffers;
  if (in.showOffers)
    h.offers = {{"simcard.fill", l("Travel eSIM"), l("Mobile data abroad")},
                {"phone.badge.plus", l("US number"), l("A second line")}};
  h.tryAgainTitle = l("Try Again");
  h.protectionHint = l("Shows what was blocked");
  h.offersTitle = l("Travel add-ons");
  h.offersNote = l("Optional, bought separately. Not needed for the VPN.");
  return h;
}

}  // namespace sarn::app
