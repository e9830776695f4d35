/*
 * Names the app's pages, decides which of them a brand shows, and builds the menu texts and
 * shortcuts from that one list. Choosing a page sets it in the navigation and then opens the main
 * window. The last two functions settle light or dark from the user's choice and what the desktop
 * reports.
 */
#include <sarnvpn/shell/commands.hpp>
#include <sarnvpn/shell/navigation.hpp>
#include <sarnvpn/shell/page.hpp>
#include <sarnvpn/style/theme.hpp>

namespace sarn::app {

// pageFromRaw() searches these same strings, so they must stay distinct for a page to survive the
// round trip.
std::string_view rawValue(Page page) {
  switch (page) {
    case Page::home: return "home";
    case Page::protection: return "protection";
    case Page::apps: return "apps";
    case Page::map: return "map";
    case Page::timeline: return "timeline";
    case Page::esim: return "esim";
    case Page::account: return "account";
  }
  return "home";
}

std::optional<Page> pageFromRaw(std::string_view raw) {
  for (Page p : kAllPages)
    if (rawValue(p) == raw) return p;
  // An unknown string gives no page, leaving the fallback to the caller.
  return std::nullopt;
}

std::string pageTitle(Page page, const kit::BrandRuntime& brand, const kit::Localizer& texts) {
  switch (page) {
    case Page::home: return texts.localized("tab_home", "Home");
    case Page::protection:
      // The brand's own name for the feature is shown as it is; only the generic title is
      // localized.
      if (auto name = brand.protectionName()) return *name;
      return texts.localized("Protection", "Protection");
    case Page::apps: return texts.localized("Apps", "Apps");
    case Page::map: return texts.localized("Map", "Map");
    case Page::timeline: return texts.localized("Timeline", "Timeline");
    case Page::esim: return "eSIM";
    case Page::account: return texts.localized("Account", "Account");
  }
  return {};
}

// Keeps the order of kAllPages and drops eSIM or protection when the brand lacks them. Commands
// builds its page items from this list, so hidden pages get no menu item either.
std::vector<Page> visiblePages(const kit::BrandRuntime& brand) {
  std::vector<Page> out;
  const bool esim = brand.featureESIM();
  const bool protection = brand.protectionName().has_value();
  for (Page p : kAllPages) {
    if (p == Page::esim && !esim) continue;
    if (p == Page::protection && !protection) continue;
    out.push_back(p);
  }
  return out;
}

// Activates the app first, then uses the window action if one is set; the reopen hook is only the
// substitute for a missing action.
void Navigation::openMain() {
  if (hooks_.activate) hooks_.activate();
  if (openWindowAction_) {
    openWindowAction_(kMainWindowID);
    return;
  }
  if (hooks_.reopen) hooks_.reopen();
}

std::string pageShortcut(Page page) { return std::string("Ctrl+") + shortcutKey(page); }

std::string Commands::connectionMenuTitle() const { return texts_.localized("Connection", "Connection"); }

std::string Commands::connectionItemTitle() const {
  // Only the connected state offers "Disconnect"; a tunnel still connecting shows "Connect".
  if (tunnel_.state().is(VpnState::Kind::connected)) return texts_.localized("Disconnect", "Disconnect");
  return texts_.localized("Connect", "Connect");
}

std::string Commands::viewMenuTitle() const { return texts_.localized("View", "View"); }

std::vector<Commands::PageItem> Commands::pageItems() const {
  std::vector<PageItem> out;
  for (Page p : visiblePages(brand_)) out.push_back({p, pageTitle(p, brand_, texts_), pageShortcut(p)});
  return out;
}

void Commands::choosePage(Page page) {
  // The page is set before the window opens, so the window can show it from the start.
  nav_.setPage(page);
  if (openWindow_) openWindow_(kMainWindowID);
}

// A missing, "system" or unknown value forces nothing and leaves the decision to the desktop.
std::optional<Appearance> forcedAppearance(const std::optional<std::string>& theme) {
  if (!theme) return std::nullopt;
  if (*theme == "light") return Appearance::light;
  if (*theme == "dark") return Appearance::dark;
  return std::nullopt;
}

Appearance effectiveAppearance(std::optional<Appearance> forced, std::optional<Appearance> desktopScheme,
                               bool desktopWindowIsDark) {
  // The user's choice wins over the desktop's stated scheme, and the darkness of its windows
  // counts only when both are absent.
  if (forced) return *forced;
  if (desktopScheme) return *desktopScheme;
  return desktopWindowIsDark ? Appearance::dark : Appearance::light;
}

}  // namespace sarn::app
