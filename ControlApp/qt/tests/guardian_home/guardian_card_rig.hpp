// The protection card alone in a window over the Guardian ui rig (the live source on the in-memory
// VPN service, manual time), with a home policy the test sets.
#pragma once

#include "guardian_home/guardian_home_card_state.hpp"
#include "guardian_live_rig.hpp"

#include <sarnvpn/testing/fake_home_policy.hpp>

#include <QQuickItem>

#include <string>
#include <string_view>

namespace sarn::app::testing {

inline kit::GuardianFlow noticeFlow(std::string host, std::int64_t lastSecsAgo, bool unusual = true,
                                    std::int64_t connections = 3) {
  kit::GuardianFlow f;
  f.host = std::move(host);
  f.lastSecsAgo = lastSecsAgo;
  f.unusual = unusual;
  f.connections = connections;
  return f;
}

// Made before the rig, which fills it while it builds the shell.
struct PolicySlot {
  FakeHomePolicy* policy = nullptr;
};

struct GuardianCardRig : PolicySlot, GuardianLiveRig {
  GuardianCardRig()
      : GuardianLiveRig([this](AppContext::Parts& parts) {
          auto p = std::make_unique<FakeHomePolicy>();
          policy = p.get();
          parts.homePolicy = std::move(p);
        }) {}

  void showCard(bool connected, int blockedToday = 12345) {
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.GuardianHome
      import SarnVPN.Style
      Window {
        width: 460; height: 300
        color: Theme.pageBackground
        GuardianHomeCard { x: 20; y: 20; width: parent.width - 40 }
      })");
    ASSERT_TRUE(window);
    card()->setProperty("blockedToday", blockedToday);
    card()->setProperty("connected", connected);
  }
  QQuickItem* card() { return find<QQuickItem>(window.get(), "guardianCard"); }
  QQuickItem* item(const char* name) { return find<QQuickItem>(window.get(), name); }
  bool shown(const char* name) {
    auto* i = item(name);
    return i && i->isVisible();
  }
  QString text(const char* name) { return item(name)->property("text").toString(); }
  GuardianHomeCardState* state() {
    return qobject_cast<GuardianHomeCardState*>(card()->property("cardState").value<QObject*>());
  }
  // How often the tunnel was sent `message`.
  std::size_t sent(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& m : guardianMessagesLogged(fixtures.path())) n += m == message;
    return n;
  }
};

}  // namespace sarn::app::testing
