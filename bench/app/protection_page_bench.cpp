// The Protection page (offscreen, software renderer) with 2,000 logged rows over 400 hosts, on
// manual time: the first frame that shows them, and 20 screens scrolled, against a bare list of
// 2,000 text rows in the same run; filter keystrokes typed and erased, each regrouped and drawn,
// in wall and main-thread CPU time against a 16.7 ms frame; and the frames drawn over 30 s of
// reloads that bring the same rows (goal: none).
#include "guardian/protection_page_state.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The main thread's CPU time: on a shared machine it counts this work, not the waits for a core.
double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

using namespace std::chrono_literals;
using namespace sarn::app;
using sarn::app::testing::ShellFixture;

struct Rig {
  testing::ManualMainQueue* queue = nullptr;
  std::shared_ptr<testing::RecordingGuardStore> log;
  std::unique_ptr<ShellFixture> shell;
  std::unique_ptr<QQuickWindow> window;

  Rig() {
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{{"BrandProtectionName", "Shield+"}}, [&](AppContext::Parts& parts) {
      auto q = std::make_unique<testing::ManualMainQueue>();
      queue = q.get();
      parts.queue = std::move(q);
      log = std::make_shared<testing::RecordingGuardStore>(*queue);
      // Two hours old, so the age texts stay as they are while the bench runs.
      const auto base = sarn::platform::Date::now().adding(-7200);
      for (int i = 0; i < 2000; ++i) {
        GuardStore::Row r;
        r.host = "host" + std::to_string(i % 400) + ".tracker.example";
        r.port = i % 3 ? 443 : 80;
        r.reason = "malware";
        r.ts = base.adding(-i);
        log->loaded.push_back(std::move(r));
      }
      parts.guardStore = log;
    });
  }
};

// Scrolls `list` (a ListView) a screen at a time from the top through `screens` screens, a frame
// each; the time of them all.
double scrollMs(QQuickWindow* window, QQuickItem* list, int screens) {
  QElapsedTimer t;
  t.start();
  for (int i = 1; i <= screens; ++i) {
    list->setProperty("contentY", list->height() * i);
    window->grabWindow();
  }
  return t.nsecsElapsed() / 1e6;
}

// Screens a 400-row table of 30-point rows holds in this window: the bare list scrolls as many.
constexpr int kScreens = 20;

}  // namespace

int main() {
  testing::ensureApplication();

  double bareMs = 0, bareScrollMs = 0;
  {
    Rig rig;
    QElapsedTimer t;
    t.start();
    rig.window = rig.shell->showQml(R"(
      import QtQuick
      Window { width: 980; height: 640
        ListView { objectName: "bare"; anchors.fill: parent; model: 2000
                   delegate: Text { text: "host" + index + ".tracker.example"; height: 30 } } })");
    rig.window->grabWindow();
    bareMs = t.nsecsElapsed() / 1e6;
    bareScrollMs = scrollMs(rig.window.get(), testing::find<QQuickItem>(rig.window.get(), "bare"), kScreens);
  }

  Rig rig;
  QElapsedTimer t;
  t.start();
  rig.window = rig.shell->showQml(R"(
    import QtQuick
    import SarnVPN.Shell
    Window { width: 980; height: 640; Loader { objectName: "page"; anchors.fill: parent; source: Pages.source("protection") } })");
  ProtectionPageState* st = nullptr;
  const bool ready = testing::waitFor([&] {
    rig.queue->drain();
    auto* page = testing::find<QQuickItem>(rig.window.get(), "protectionPage");
    st = page ? qobject_cast<ProtectionPageState*>(page->property("pageState").value<QObject*>()) : nullptr;
    return st && st->rowCount() == 400;
  }, 60s);
  if (!ready) return 1;
  rig.window->grabWindow();
  const double pageMs = t.nsecsElapsed() / 1e6;
  std::printf("%-48s %10.1f\n", "bare list of 2,000 rows, first frame ms", bareMs);
  std::printf("%-48s %10.1f   ratio %.2f\n", "page with 2,000 rows over 400 hosts, first frame ms", pageMs,
              pageMs / std::max(bareMs, 1e-3));

  auto* table = testing::find<QQuickItem>(rig.window.get(), "blockedTable");
  const double pageScrollMs = scrollMs(rig.window.get(), table, kScreens);
  table->setProperty("contentY", 0);
  rig.window->grabWindow();
  std::printf("%-48s %10.1f\n", "bare list, 20 screens scrolled ms", bareScrollMs);
  std::printf("%-48s %10.1f   ratio %.2f\n", "page, 20 screens scrolled ms", pageScrollMs,
              pageScrollMs / std::max(bareScrollMs, 1e-3));

  // Keystrokes in the filter, typed then erased: each one regrouped, the model changed and the
  // frame drawn, against a 16.7 ms frame; and a frame of the same window with nothing changed (the
  // software renderer's own cost on this machine).
  t.restart();
  rig.window->grabWindow();
  const double idleFrameMs = t.nsecsElapsed() / 1e6;
  const std::string typed = "host1";
  std::vector<std::string> strokes;
  for (std::size_t n = 1; n <= typed.size(); ++n) strokes.push_back(typed.substr(0, n));
  for (std::size_t n = typed.size(); n-- > 0;) strokes.push_back(typed.substr(0, n));
  double regroupMax = 0, keystrokeMax = 0, keystrokeSum = 0, cpuMax = 0;
  for (const auto& filter : strokes) {
    const double cpu0 = threadCpuMs();
    t.restart();
    st->setFilter(QString::fromStdString(filter));
    const double regroupMs = t.nsecsElapsed() / 1e6;
    regroupMax = std::max(regroupMax, regroupMs);
    rig.window->grabWindow();
    const double ms = t.nsecsElapsed() / 1e6;
    keystrokeMax = std::max(keystrokeMax, ms);
    keystrokeSum += ms;
    const double cpu = threadCpuMs() - cpu0;
    cpuMax = std::max(cpuMax, cpu);
    std::printf("  \"%s\" %.1f ms (model %.1f), cpu %.1f ms\n", filter.c_str(), ms, regroupMs, cpu);
  }
  std::printf("%-48s %10.1f   (a frame: 16.7)\n", "filter keystroke, regroup and model, max ms", regroupMax);
  std::printf("%-48s %10.1f   mean %.1f over %zu, ratio to a frame %.2f\n", "filter keystroke with its frame, max ms",
              keystrokeMax, keystrokeSum / double(strokes.size()), strokes.size(), keystrokeMax / 16.7);
  std::printf("%-48s %10.1f   ratio to a frame %.2f\n", "filter keystroke with its frame, max cpu ms", cpuMax,
              cpuMax / 16.7);
  std::printf("%-48s %10.1f\n", "unchanged frame ms", idleFrameMs);
  QTest::qWait(300);

  sarn::app::testing::FrameCounter frames(rig.window.get());
  const auto reads = rig.log->limits.size();
  for (int i = 0; i < 6; ++i) {
    rig.queue->advance(5s);
    QTest::qWait(50);
  }
  QTest::qWait(300);
  std::printf("30 s of unchanged reloads: %zu reads, %d frames\n", rig.log->limits.size() - reads, frames.frames());
  return 0;
}
