// What happens when the app has launched and when its main window appears: the ask notifier starts
// first, synchronously; the tunnel controller's one-shot start is queued on the main actor and is
// also called when the main window appears (whichever comes first does the work).
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/navigation.hpp>
#include <sarnvpn/shell/tunnel_control.hpp>

namespace sarn::app {

class AppDelegate {
 public:
  AppDelegate(MainQueue& queue, MacAskNotifier& asks, TunnelControl& tunnel, Navigation& nav)
      : queue_(queue), asks_(asks), tunnel_(tunnel), nav_(nav) {}

  void applicationDidFinishLaunching() {
    asks_.start();
    queue_.post([&tunnel = tunnel_] { tunnel.start(); });
  }
  // Each time a main window comes on screen; `opener` opens "main" from then on.
  void mainWindowAppeared(WindowOpener opener) {
    tunnel_.start();
    nav_.setOpenWindowAction(std::move(opener));
  }
  // Closing the last window leaves the app running with its tray icon.
  static constexpr bool shouldTerminateAfterLastWindowClosed() { return false; }

 private:
  MainQueue& queue_;
  MacAskNotifier& asks_;
  TunnelControl& tunnel_;
  Navigation& nav_;
};

}  // namespace sarn::app
