// The destination list with 3,000 destinations in 300 open groups (offscreen, software renderer),
// moved from top to bottom at 60 steps a second: time per frame as a ratio to a bare ListView of
// 3,000 text rows moved the same way in the same run (goal: at most 1.5×); one keystroke of search
// until its frame is drawn (goal: within 16 ms); frames while nothing changes, and around a refresh
// with an equal report (goal: none).
// usage: bench_guardian_list [--steps N] [--interval S]
#include "guardian/guardian_traffic_sections_state.hpp"
#include "guardian_bench_rig.hpp"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace sarn;
using namespace sarn::app;
using sarn::app::bench::Rig;
using sarn::app::testing::FrameCounter;
using sarn::app::testing::find;

constexpr const char* kListWindow = R"qml(
import QtQuick
import SarnVPN.Guardian
import SarnVPN.Style
Window {
  width: 520; height: 760
  color: Theme.card
  GuardianTrafficList { objectName: "list"; anchors.fill: parent; anchors.margins: 10 }
}
)qml";

// As many rows, about as tall as a destination row, one text each.
constexpr const char* kBareWindow = R"qml(
import QtQuick
Window {
  width: 520; height: 760
  ListView {
    objectName: "rows"
    anchors.fill: parent; anchors.margins: 10
    model: 3300
    delegate: Text {
      required property int index
      width: ListView.view.width
      height: 72
      text: "h" + index + ".g" + (index % 300) + ".example"
    }
  }
}
)qml";

// Moves `view` through its rows in `steps` steps paced at 60 a second; the mean time of a step's
// frame (the move, the new rows and the drawing) in milliseconds.
double scroll(QQuickWindow* window, QQuickItem* view, int steps) {
  const int count = view->property("count").toInt();
  QElapsedTimer pace, t;
  pace.start();
  double total = 0;
  for (int s = 0; s <= steps; ++s) {
    t.start();
    QMetaObject::invokeMethod(view, "positionViewAtIndex", Q_ARG(int, count * s / std::max(steps, 1)),
                              Q_ARG(int, 1 /* Beginning */));
    const QImage frame = window->grabWindow();
    total += double(t.nsecsElapsed()) / 1e6;
    if (frame.isNull()) return -1;
    const qint64 next = qint64((s + 1) * 1000.0 / 60);
    if (next > pace.elapsed()) QTest::qWait(int(next - pace.elapsed()));
  }
  return total / (steps + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = int(sarn::app::bench::argument(argc, argv, "--steps", 600, 1));
  const double interval = sarn::app::bench::argument(argc, argv, "--interval", 5, 0.5);
  sarn::app::testing::ensureApplication();
  Rig rig;
  auto window = rig.open(kListWindow);
  if (!window) return 1;
  auto* list = find<QQuickItem>(window.get(), "list");
  auto* state = list ? qobject_cast<GuardianTrafficSectionsState*>(list->property("listState").value<QObject*>()) : nullptr;
  auto* rows = find<QQuickItem>(window.get(), "destinations");
  if (!state || !rows) return 1;
  // Every group holds an unusual destination, so every group is open: 300 headers, 3,000 rows.
  if (!rig.until([&] { return state->rowCount() == 3300; })) return 1;
  QTest::qWait(500);

  const double listMs = scroll(window.get(), rows, steps);
  auto bare = rig.shell->showQml(kBareWindow);
  if (!bare) return 1;
  QTest::qWait(500);
  const double bareMs = scroll(bare.get(), find<QQuickItem>(bare.get(), "rows"), steps);
  bare.reset();
  std::printf("%d steps through %d rows: %.2f ms per frame; bare list of text rows: %.2f ms; ratio %.2f "
              "(goal: at most 1.5)\n",
              steps, state->rowCount(), listMs, bareMs, listMs / std::max(bareMs, 1e-3));

  // Search, one keystroke at a time, each until its frame is drawn.
  QMetaObject::invokeMethod(rows, "positionViewAtIndex", Q_ARG(int, 0), Q_ARG(int, 1));
  auto* search = find<QQuickItem>(window.get(), "destinationSearch");
  if (!search) return 1;
  search->forceActiveFocus();
  double worst = 0, sum = 0;
  int keys = 0;
  QElapsedTimer t;
  for (const char* text : {"h", "h1", "h12", "h1", "h", ""}) {
    t.start();
    if (std::strlen(text) > std::size_t(state->query().size()))
      QTest::keyClick(window.get(), text[std::strlen(text) - 1]);
    else
      QTest::keyClick(window.get(), Qt::Key_Backspace);
    const QImage frame = window->grabWindow();
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (frame.isNull() || state->query() != QString::fromLatin1(text)) return 1;
    worst = std::max(worst, ms);
    sum += ms;
    ++keys;
  }
  std::printf("search: %d keystrokes, %.2f ms mean, %.2f ms worst from key to frame (goal: within 16 ms)\n", keys,
              sum / keys, worst);

  // Nothing changes, then an equal report arrives: no frame either way. The search field gives up
  // the focus first, as its blinking cursor would draw.
  search->setFocus(false);
  QTest::qWait(500);
  FrameCounter idle(window.get());
  QTest::qWait(int(interval * 500));
  const int still = idle.frames();
  FrameCounter refresh(window.get());
  const auto builds = state->sections()->builds();
  state->reload();
  if (!rig.until([&] { return state->sections()->builds() > builds; })) return 1;
  QTest::qWait(int(interval * 500));
  std::printf("frames over %.1f s with nothing new: %d; over %.1f s around a refresh with an equal report: %d "
              "(goal: 0 and 0)\n",
              interval / 2, still, interval / 2, refresh.frames());
  return 0;
}
