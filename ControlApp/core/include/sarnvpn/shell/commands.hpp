// The app's menu commands: a "Connection" menu whose one item connects or disconnects, and a
// "View" menu with one item per shown page. Command is Ctrl here.
#pragma once

#include <sarnvpn/shell/navigation.hpp>
#include <sarnvpn/shell/tunnel_control.hpp>

#include <string>
#include <vector>

namespace sarn::app {

// The shortcut texts the menus register and the settings window lists.
inline constexpr std::string_view kConnectShortcut = "Ctrl+K";
inline constexpr std::string_view kQuitShortcut = "Ctrl+Q";
std::string pageShortcut(Page page);  // "Ctrl+1" … "Ctrl+7"

class Commands {
 public:
  struct PageItem {
    Page page;
    std::string title;
    std::string shortcut;
    friend bool operator==(const PageItem&, const PageItem&) = default;
  };

  Commands(TunnelControl& tunnel, Navigation& nav, WindowOpener openWindow, const kit::BrandRuntime& brand,
           const kit::Localizer& texts)
      : tunnel_(tunnel), nav_(nav), openWindow_(std::move(openWindow)), brand_(brand), texts_(texts) {}

  std::string connectionMenuTitle() const;
  // "Disconnect" only while connected; "Connect" in every other state.
  std::string connectionItemTitle() const;
  void connectionAction() { tunnel_.toggle(); }

  std::string viewMenuTitle() const;
  std::vector<PageItem> pageItems() const;
  // Switches the page, then opens "main" with the commands' own opener (no activation, no fallback).
  void choosePage(Page page);

 private:
  TunnelControl& tunnel_;
  Navigation& nav_;
  WindowOpener openWindow_;
  const kit::BrandRuntime& brand_;
  const kit::Localizer& texts_;
};

}  // namespace sarn::app
