// The Protection page (offscreen, software renderer) with 2,000 logged rows over 400 hosts, on
// manual time: the first frame that shows them against a bare list of 2,000 text rows in the same
// run; one filter keystroke, regrouped and drawn, against a 16.7 ms frame; and the frames drawn over
// 30 s of reloads that bring the same rows (goal: none).
#include "guardian/protection_page_state.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QTest>

#include <cstdio>

namespace {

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

}  // namespace

int main() {
  testing::ensureApplication();

  double bareMs = 0;
  {
    Rig rig;
    QElapsedTimer t;
    t.start();
    rig.window = rig.shell->showQml(R"(
      import QtQuick
      Window { width: 980; height: 640
        ListView { anchors.fill: parent; model: 2000; delegate: Text { text: "host" + index + ".tracker.example"; height: 30 } } })");
    rig.window->grabWindow();
    bareMs = t.nsecsElapsed() / 1e6;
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

  // One keystroke in the filter: the regroup alone, then its frame against a frame of the same
  // window with nothing changed (the software renderer's own cost on this machine).
  t.restart();
  rig.window->grabWindow();
  const double idleFrameMs = t.nsecsElapsed() / 1e6;
  t.restart();
  st->setFilter("host1");
  const double regroupMs = t.nsecsElapsed() / 1e6;
  t.restart();
  rig.window->grabWindow();
  const double frameMs = t.nsecsElapsed() / 1e6;
  std::printf("%-48s %10.1f   (a frame: 16.7)\n", "filter keystroke, regroup ms", regroupMs);
  std::printf("%-48s %10.1f   unchanged frame %.1f, ratio %.2f\n", "filter keystroke, its frame ms", frameMs, idleFrameMs,
              frameMs / std::max(idleFrameMs, 1e-3));
  st->setFilter("");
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
