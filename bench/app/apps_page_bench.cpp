// The Apps page over the live firewall controller (offscreen, software renderer): scrolling the
// app list and the destination table frame by frame with 3,000 flows of 200 apps, beside the same
// page with 30 flows in the same run (mean and worst frame times, and their ratios); then frames
// drawn while the flows file is reloaded every 2 s: one redraw per reload, none between.
// usage: bench_apps_page [--reloads N] [--interval-ms N]
#include "firewall/apps_page_state.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/firewall/live_mac_firewall.hpp>

#include <FirewallModel/names.hpp>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>

namespace {

using namespace sarn::app;
using namespace sarn::firewall;
using sarn::app::testing::ShellFixture;

constexpr const char* kWindow = R"qml(
import QtQuick
import SarnVPN.Style
import SarnVPN.Firewall
Window {
    width: 1040; height: 760
    color: Theme.appBackground
    AppsPage { objectName: "page"; anchors.fill: parent }
}
)qml";

struct Scroll {
  double meanMs = 0, worstMs = 0;
};

struct PageRun {
  std::unique_ptr<ShellFixture> shell;
  std::unique_ptr<QQuickWindow> window;
  LiveMacFirewall* fw = nullptr;

  PageRun(int flows, int apps) {
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{}, [&](AppContext::Parts& parts) {
      auto store = std::make_shared<FirewallStore>(parts.brand);
      const double now = sarn::platform::Date::now().unixSeconds();
      FWFlows log{.flows = {}, .since = now - 3600};
      for (int i = 0; i < flows; ++i)
        log.append(FWFlow{.at = now - 3600 + i, .app = "org.example.App" + std::to_string(i % apps), .pid = 1,
                          .host = "host" + std::to_string(i % 97) + ".example.com", .address = "192.0.2.1",
                          .port = 443, .verdict = i % 7 ? FWVerdict::allow : FWVerdict::block, .reason = "learn"});
      store->save(log, files::flows, "group.com.sarnvpn");
      parts.makeFirewall = [this, store](MainQueue& queue, MacAskNotifier& notifier) {
        auto made = std::make_unique<LiveMacFirewall>(
            LiveMacFirewall::Services{.queue = &queue, .store = store, .group = "group.com.sarnvpn", .notifier = &notifier});
        fw = made.get();
        return made;
      };
    });
    window = shell->showQml(kWindow);
  }

  // Moves a list by one row at a time and times each frame it takes.
  Scroll scroll(const char* name, int steps) {
    auto* view = sarn::app::testing::find<QQuickItem>(window.get(), name);
    Scroll out;
    if (!view) return out;
    QElapsedTimer t;
    double total = 0;
    for (int i = 0; i < steps; ++i) {
      const qreal max = std::max<qreal>(0, view->property("contentHeight").toReal() - view->height());
      view->setProperty("contentY", max > 0 ? std::fmod(i * 30.0, max) : 0);
      t.start();
      window->grabWindow();  // one full frame on the software renderer
      const double ms = t.nsecsElapsed() / 1e6;
      total += ms;
      out.worstMs = std::max(out.worstMs, ms);
    }
    out.meanMs = total / steps;
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int reloads = 3, intervalMs = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--reloads")) reloads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--interval-ms")) intervalMs = std::atoi(argv[i + 1]);
  }
  sarn::app::testing::ensureApplication();
  Scroll list[2], table[2];
  const int sizes[2][2] = {{30, 10}, {3000, 200}};
  for (int k = 0; k < 2; ++k) {
    PageRun page(sizes[k][0], sizes[k][1]);
    if (!page.window || !page.fw) return 1;
    sarn::app::testing::waitFor([&] { return !page.fw->apps().empty(); });
    list[k] = page.scroll("appRows", 200);
    table[k] = page.scroll("destinationRows", 200);
  }
  std::printf("%-28s %10s %10s %10s %10s\n", "", "mean ms", "worst ms", "ratio mean", "ratio worst");
  const char* names[2] = {"list", "table"};
  const Scroll* runs[2] = {list, table};
  for (int i = 0; i < 2; ++i) {
    std::printf("%-28s %10.2f %10.2f\n", (std::string(names[i]) + " scroll, 30 flows").c_str(), runs[i][0].meanMs, runs[i][0].worstMs);
    std::printf("%-28s %10.2f %10.2f %10.2f %10.2f\n", (std::string(names[i]) + " scroll, 3,000 flows").c_str(),
                runs[i][1].meanMs, runs[i][1].worstMs, runs[i][1].meanMs / std::max(runs[i][0].meanMs, 1e-3),
                runs[i][1].worstMs / std::max(runs[i][0].worstMs, 1e-3));
  }

  // Reloads: the page is recomputed and drawn once per reload, and nothing is drawn between.
  PageRun page(3000, 200);
  auto* state = sarn::app::testing::find<QQuickItem>(page.window.get(), "page")->property("pageState").value<AppsPageState*>();
  QTest::qWait(300);
  sarn::app::testing::FrameCounter frames(page.window.get());
  const int refreshesBefore = state->refreshes();
  for (int r = 0; r < reloads; ++r) {
    page.fw->reloadFlows();
    QTest::qWait(intervalMs);
  }
  std::printf("reloads %d every %d ms: %d recomputations, %d frames\n", reloads, intervalMs,
              state->refreshes() - refreshesBefore, frames.frames());
  return 0;
}
