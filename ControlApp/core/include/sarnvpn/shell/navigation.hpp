// Navigation: which page the main window shows, the two one-shot requests other pages use, and the
// way any part of the app brings the main window up. The window only follows `page`.
#pragma once

#include <sarnvpn/shell/page.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <functional>
#include <string_view>

namespace sarn::app {

inline constexpr std::string_view kMainWindowID = "main";

// Opens (or brings forward) the window with the given identifier.
using WindowOpener = std::function<void(std::string_view windowID)>;

class Navigation {
 public:
  // What the app does for openMain: take focus, and show a main window when no opener is stored.
  struct AppHooks {
    std::function<void()> activate;
    std::function<void()> reopen;  // none: nothing answers a reopen
  };

  Page page() const { return page_; }
  void setPage(Page page) { change(page_, page); }
  bool protectionTraffic() const { return protectionTraffic_; }
  void setProtectionTraffic(bool on) { change(protectionTraffic_, on); }
  bool esimOpenNumber() const { return esimOpenNumber_; }
  void setEsimOpenNumber(bool on) { change(esimOpenNumber_, on); }
  // Not published: storing it tells nobody.
  const WindowOpener& openWindowAction() const { return openWindowAction_; }
  void setOpenWindowAction(WindowOpener opener) { openWindowAction_ = std::move(opener); }

  void setAppHooks(AppHooks hooks) { hooks_ = std::move(hooks); }
  // Activates the app, then opens "main" through the stored opener, or takes the reopen path.
  // Never changes the page.
  void openMain();

  Signal& changed() { return changed_; }

 private:
  template <typename T>
  void change(T& field, T value) {
    if (field == value) return;
    field = value;
    changed_.notify();
  }

  Page page_ = Page::home;
  bool protectionTraffic_ = false;
  bool esimOpenNumber_ = false;
  WindowOpener openWindowAction_;
  AppHooks hooks_;
  Signal changed_;
};

}  // namespace sarn::app
