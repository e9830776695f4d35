// The Guardian traffic sections above the destination list (map, class bar, attention cards,
// country chips; offscreen, software renderer) fed a new 3,000-flow report every 5 s for a minute,
// against the same window fed an equal report as often, same run. Measured per update: the time
// from the report's arrival to the sections' new values, the frames drawn while the update settles
// (goal: the tiles' spring only), and the frames drawn in the rest of the interval (goal: none);
// an equal report should draw nothing at all.
// The update time is set against the same list state fed the same reports with nothing drawn from
// it, in the same run.
// usage: bench_guardian_overview [--seconds N] [--interval S]
#include "guardian/guardian_traffic_overview_state.hpp"
#include "guardian/guardian_traffic_sections_state.hpp"
#include "guardian_bench_rig.hpp"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

using namespace sarn;
using namespace sarn::app;
using sarn::app::bench::Rig;
using sarn::app::bench::report;
using sarn::app::testing::FrameCounter;

// The same list state with nothing drawn from it: the update's cost without the sections.
constexpr const char* kBareWindow = R"qml(
import QtQuick
import SarnVPN.Guardian
Window { width: 640; height: 760; GuardianTrafficSectionsState { objectName: "sections" } }
)qml";

constexpr const char* kWindow = R"qml(
import QtQuick
import SarnVPN.Guardian
import SarnVPN.Style
Window {
  width: 640; height: 760
  color: Theme.card
  GuardianTrafficSectionsState { id: sections; objectName: "sections" }
  GuardianTrafficOverview { objectName: "overview"; x: 16; y: 16; width: parent.width - 32; sections: sections }
}
)qml";

struct Phase {
  double updateMs = 0;      // report arrival to the sections' new values, per update
  double settleFrames = 0;  // per update, in the first half of its interval
  double idleFrames = 0;    // per update, in the second half
};

// `updates` reloads `intervalMs` apart, each with the report of round(u).
Phase run(Rig& rig, QQuickWindow* window, GuardianTrafficSectionsState* sections, int updates, int intervalMs,
          const std::function<int(int)>& round) {
  Phase out;
  for (int u = 0; u < updates; ++u) {
    rig.write(report(round(u)));
    const auto asked = rig.vpn->messageCount("guardian-flows");
    const auto builds = sections->sections()->builds();
    FrameCounter settle(window);
    QElapsedTimer t;
    t.start();
    sections->reload();
    // The reply is posted to the main queue; the sections update when it runs (an equal report
    // builds the facts again and changes nothing else).
    rig.until([&] { return rig.vpn->messageCount("guardian-flows") > asked && sections->sections()->builds() > builds; });
    out.updateMs += double(t.nsecsElapsed()) / 1e6;
    QTest::qWait(intervalMs / 2);
    out.settleFrames += settle.frames();
    FrameCounter idle(window);
    QTest::qWait(intervalMs - intervalMs / 2);
    out.idleFrames += idle.frames();
  }
  out.updateMs /= updates;
  out.settleFrames /= updates;
  out.idleFrames /= updates;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = sarn::app::bench::argument(argc, argv, "--seconds", 60, 1);
  const double interval = sarn::app::bench::argument(argc, argv, "--interval", 5, 0.5);
  sarn::app::testing::ensureApplication();
  Rig rig;
  auto window = rig.open(kWindow);
  if (!window) return 1;
  auto* sections = sarn::app::testing::find<GuardianTrafficSectionsState>(window.get(), "sections");
  auto* item = sarn::app::testing::find<QQuickItem>(window.get(), "overview");
  auto* overview = item ? qobject_cast<GuardianTrafficOverviewState*>(item->property("overviewState").value<QObject*>())
                        : nullptr;
  if (!sections || !overview) return 1;
  if (!rig.until([&] { return overview->tiles()->count() == 9; })) return 1;
  QTest::qWait(1000);  // the first layout and its frames

  const int updates = std::max(1, int(seconds / interval));
  const int intervalMs = int(interval * 1000);
  const Phase fresh = run(rig, window.get(), sections, updates, intervalMs, [](int u) { return u + 1; });
  run(rig, window.get(), sections, 1, intervalMs, [](int) { return 0; });  // back to the first report
  const Phase equal = run(rig, window.get(), sections, updates, intervalMs, [](int) { return 0; });
  std::printf("%d updates %.1f s apart, 3,000 flows each, %d cards, %d countries\n", updates, interval,
              overview->cards()->count(), overview->chips()->count());
  std::printf("new report:   %.2f ms to the new values; %.1f frames while it settles (goal: the spring only), "
              "%.1f frames until the next (goal: 0)\n",
              fresh.updateMs, fresh.settleFrames, fresh.idleFrames);
  std::printf("equal report: %.2f ms to the (same) values; %.1f frames while it settles, %.1f until the next "
              "(goal: 0 and 0)\n",
              equal.updateMs, equal.settleFrames, equal.idleFrames);
  window.reset();

  auto bare = rig.shell->showQml(kBareWindow);
  auto* bareSections = bare ? sarn::app::testing::find<GuardianTrafficSectionsState>(bare.get(), "sections") : nullptr;
  if (!bareSections) return 1;
  QTest::qWait(1000);
  const Phase alone = run(rig, bare.get(), bareSections, updates, intervalMs, [](int u) { return u + 1; });
  std::printf("the list state alone: %.2f ms per new report; with the sections %.2f ms: ratio %.2f\n", alone.updateMs,
              fresh.updateMs, fresh.updateMs / std::max(alone.updateMs, 1e-3));
  return 0;
}
