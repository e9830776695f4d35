// The destination list with 3,000 destinations in 300 open groups (offscreen, software renderer),
// moved from top to bottom at 60 steps a second: time per frame as a ratio to a bare ListView of
// 3,000 text rows moved the same way in the same run (goal: at most 1.5×), and for reference to a
// ListView of the same rows drawing only their texts; one keystroke of search until its filter has
// run and its frame is drawn (goal: within 16 ms); frames while nothing changes, and around a
// refresh with an equal report (goal: none).
// usage: bench_guardian_list [--steps N] [--rounds R] [--interval S]
#include "guardian/guardian_traffic_sections_state.hpp"
#include "guardian_bench_rig.hpp"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <numeric>
#include <vector>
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

// The same rows with the texts a destination row shows (host, verdict, four flags, counters,
// detail) as plain Text items in fixed places: no capsules, colours, handlers or header parts.
// Against it, the ratio tells the row's own cost from that of drawing its texts at all.
constexpr const char* kSameTextsWindow = R"qml(
import QtQuick
Window {
  property QtObject rows
  width: 520; height: 760
  ListView {
    objectName: "rows"
    anchors.fill: parent; anchors.margins: 10
    model: rows
    reuseItems: true
    delegate: Item {
      required property string title
      required property string verdictText
      required property string flag0Text
      required property string flag1Text
      required property string flag2Text
      required property string flag3Text
      required property string flowLine
      required property string detailLine
      width: ListView.view.width
      height: flag0Text === "" ? 55 : 74
      Text { x: 18; y: 3; width: parent.width - 100; text: title; textFormat: Text.PlainText; font.pixelSize: 14; font.weight: Font.DemiBold; elide: Text.ElideMiddle }
      Text { x: parent.width - 80; y: 5; text: verdictText; textFormat: Text.PlainText; font.pixelSize: 10 }
      Row {
        x: 18; y: 23; spacing: 4
        Text { text: flag0Text; textFormat: Text.PlainText; font.pixelSize: 10 }
        Text { text: flag1Text; textFormat: Text.PlainText; font.pixelSize: 10 }
        Text { text: flag2Text; textFormat: Text.PlainText; font.pixelSize: 10 }
        Text { text: flag3Text; textFormat: Text.PlainText; font.pixelSize: 10 }
      }
      Text { x: 18; y: parent.height - 34; width: parent.width - 22; text: flowLine; textFormat: Text.PlainText; font.pixelSize: 11; elide: Text.ElideRight }
      Text { x: 18; y: parent.height - 18; width: parent.width - 22; text: detailLine; textFormat: Text.PlainText; font.pixelSize: 11; elide: Text.ElideRight }
    }
  }
}
)qml";

// Moves `view` through its rows in `steps` steps paced at 60 a second, adding the time of each
// step's frame (the move, the new rows and the drawing) in milliseconds to `frames`.
bool scroll(QQuickWindow* window, QQuickItem* view, int steps, std::vector<double>& frames) {
  const int count = view->property("count").toInt();
  QElapsedTimer pace, t;
  pace.start();
  for (int s = 0; s <= steps; ++s) {
    t.start();
    QMetaObject::invokeMethod(view, "positionViewAtIndex", Q_ARG(int, count * s / std::max(steps, 1)),
                              Q_ARG(int, 1 /* Beginning */));
    const QImage frame = window->grabWindow();
    frames.push_back(double(t.nsecsElapsed()) / 1e6);
    if (frame.isNull()) return false;
    const qint64 next = qint64((s + 1) * 1000.0 / 60);
    if (next > pace.elapsed()) QTest::qWait(int(next - pace.elapsed()));
  }
  return true;
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(std::max<std::size_t>(v.size(), 1)); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = int(sarn::app::bench::argument(argc, argv, "--steps", 600, 1));
  const int rounds = int(sarn::app::bench::argument(argc, argv, "--rounds", 2, 1));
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

  auto bare = rig.shell->showQml(kBareWindow);
  auto same = rig.shell->showQml(kSameTextsWindow);
  if (!bare || !same) return 1;
  same->setProperty("rows", QVariant::fromValue<QObject*>(state));
  auto* bareRows = find<QQuickItem>(bare.get(), "rows");
  auto* sameRows = find<QQuickItem>(same.get(), "rows");
  if (!bareRows || !sameRows || !rig.until([&] { return sameRows->property("count").toInt() == 3300; })) return 1;
  QTest::qWait(500);
  // Rounds in turn, so a busy machine weighs on every list alike; the median is the steadier
  // figure where other work preempts single frames.
  std::vector<double> listMs, bareMs, sameMs;
  for (int round = 0; round < rounds; ++round)
    if (!scroll(window.get(), rows, steps, listMs) || !scroll(bare.get(), bareRows, steps, bareMs) ||
        !scroll(same.get(), sameRows, steps, sameMs))
      return 1;
  bare.reset();
  same.reset();
  std::printf("%d x %d steps through %d rows, ms per frame (mean / median): list %.2f / %.2f; bare list of text rows "
              "%.2f / %.2f; ratio %.2f / %.2f (goal: at most 1.5)\n",
              rounds, steps, state->rowCount(), mean(listMs), median(listMs), mean(bareMs), median(bareMs),
              mean(listMs) / std::max(mean(bareMs), 1e-3), median(listMs) / std::max(median(bareMs), 1e-3));
  std::printf("  the same rows drawing only their texts (%.2f / %.2f ms): ratio %.2f / %.2f; those texts against the "
              "bare list: %.2f / %.2f\n",
              mean(sameMs), median(sameMs), mean(listMs) / std::max(mean(sameMs), 1e-3),
              median(listMs) / std::max(median(sameMs), 1e-3), mean(sameMs) / std::max(mean(bareMs), 1e-3),
              median(sameMs) / std::max(median(bareMs), 1e-3));

  // Search, one keystroke at a time, each until its frame is drawn.
  QMetaObject::invokeMethod(rows, "positionViewAtIndex", Q_ARG(int, 0), Q_ARG(int, 1));
  auto* search = find<QQuickItem>(window.get(), "destinationSearch");
  if (!search) return 1;
  search->forceActiveFocus();
  std::vector<double> keyMs;
  QElapsedTimer t;
  for (int round = 0; round < rounds; ++round) {
    for (const char* text : {"h", "h1", "h12", "h1", "h", ""}) {
      t.start();
      if (std::strlen(text) > std::size_t(state->query().size()))
        QTest::keyClick(window.get(), text[std::strlen(text) - 1]);
      else
        QTest::keyClick(window.get(), Qt::Key_Backspace);
      // The filter runs on the next turn of the event loop (keys typed before it share it): the
      // time runs until it has, and its frame is drawn.
      const std::string typed = text;
      while (state->traffic()->query() != typed) {
        if (t.elapsed() > 10'000) return 1;
        QCoreApplication::processEvents();
      }
      const QImage frame = window->grabWindow();
      keyMs.push_back(double(t.nsecsElapsed()) / 1e6);
      if (frame.isNull()) return 1;
    }
  }
  std::printf("search: %zu keystrokes, from key to frame %.2f ms mean, %.2f ms median, %.2f ms worst (goal: within "
              "16 ms)\n",
              keyMs.size(), mean(keyMs), median(keyMs), *std::max_element(keyMs.begin(), keyMs.end()));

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
