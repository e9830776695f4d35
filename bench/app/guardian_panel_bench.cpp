// The Guardian panel (offscreen, software renderer) over the live source on the in-memory VPN
// service with 3,000 destinations, on manual time: the time until the first frame that shows the
// data, as a ratio to a bare window's first frame in the same run; the frames drawn over 30 s of
// live passes that bring the same answers (goal: none); and the resident memory over 1,000 passes
// (goal: at most 2 MB more).
// usage: bench_guardian_panel [--passes N]
#include "guardian/guardian_panel_state.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/testing/temp_dir.hpp>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace sarn::app;
using sarn::app::testing::ShellFixture;

constexpr const char* kBundle = "com.sarnvpn.bench.tunnel";

// Takes the second field of statm, the resident pages, times the page size: 25,600 pages of 4,096
// bytes give 100 MB. If the file cannot be read, the result is 0.
double residentMB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Members are destroyed in reverse order, so the window goes before the shell that made it, and
// the fixture folder goes last. `queue` is only borrowed: `parts.queue` takes the ownership.
struct Rig {
  sarn::platform::testing::TempDir fixtures{"sarn-bench-panel"};
  testing::ManualMainQueue* queue = nullptr;
  std::shared_ptr<testing::FakeVpnService> vpn;
  std::unique_ptr<ShellFixture> shell;
  std::unique_ptr<QQuickWindow> window;

  // Both answer files are written before the shell is built, so no request can come ahead of them.
  // With 0 destinations the report is valid but has no flows.
  explicit Rig(int destinations) {
    sarn::kit::GuardianFlows flows{600, {}};
    for (int i = 0; i < destinations; ++i) {
      sarn::kit::GuardianFlow f;
      // The remainder spreads the hosts over 300 groups: with 3,000 destinations, 0, 300, 600 and
      // so on share group0, ten to a group.
      f.host = "host" + std::to_string(i) + ".group" + std::to_string(i % 300) + ".example";
      f.ports = {443};
      // Falls by one per destination, so no two totals are equal: 100,000 down to 97,001 for
      // 3,000. The port's share below must stay the same amount, as 443 is the only port.
      f.bytesDown = 100000 - i;
      f.portBytes = {{443, 100000 - i}};
      f.connections = 1;
      f.lastSecsAgo = 900;
      f.cc = i % 2 ? "DE" : "US";
      flows.flows.push_back(std::move(f));
    }
    std::ofstream(fixtures / "guardian-flows") << flows.toJSON().dump();
    sarn::kit::GuardianSnapshot snap;
    snap.enabled = true;
    std::ofstream(fixtures / "guardian-get") << snap.toJSON().dump();
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{}, [&](AppContext::Parts& parts) {
      auto q = std::make_unique<testing::ManualMainQueue>();
      // Taken before the move, which leaves `q` empty.
      queue = q.get();
      parts.queue = std::move(q);
      vpn = std::make_shared<testing::FakeVpnService>(*queue);
      vpn->saved = {{"first", kBundle, "", "", nlohmann::json::object(), true}};
      vpn->statuses["first"] = {VpnStatus::connected, std::nullopt};
      vpn->answerGuardianFrom(fixtures.path());
      parts.guardianSource = std::make_shared<FirstPartyFiltered>(
          std::make_shared<LiveGuardianSource>(vpn, vpn, kBundle),
          [] { return std::make_shared<const sarn::kit::FirstPartySet>(); });
    });
  }
  // The manual queue has to be drained on each poll, or the replies posted to it would not run and
  // `done` could not come true.
  bool until(const std::function<bool()>& done) {
    return testing::waitFor([&] {
      queue->drain();
      return done();
    }, 60s);
  }
  // Looked up afresh on each call and null until the panel has its state, so callers can poll it.
  GuardianPanelState* state() {
    auto* panel = testing::find<QQuickItem>(window.get(), "guardianPanel");
    return panel ? qobject_cast<GuardianPanelState*>(panel->property("panelState").value<QObject*>()) : nullptr;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int passes = 1000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--passes")) passes = std::atoi(argv[i + 1]);
  testing::ensureApplication();

  // The bare window's first frame.
  double bareMs = 0;
  {
    // Same shell with an empty report, built before the clock starts. The block ends its life
    // before the panel's rig is made.
    Rig rig(0);
    QElapsedTimer t;
    t.start();
    rig.window = rig.shell->showQml("import QtQuick\nWindow { width: 620; height: 860; Rectangle { anchors.fill: parent } }");
    rig.window->grabWindow();
    bareMs = t.nsecsElapsed() / 1e6;
  }

  Rig rig(3000);
  QElapsedTimer t;
  t.start();
  rig.window = rig.shell->showQml(R"(
    import QtQuick
    import SarnVPN.Guardian
    Window { width: 620; height: 860; GuardianPanel { anchors.fill: parent; inline: true } })");
  // The count in the header shows that the report has reached the panel. The text must match the
  // number given to the rig above.
  if (!rig.window || !rig.until([&] { return rig.state() && rig.state()->header().value("count").toString().contains("3,000"); }))
    return 1;
  rig.window->grabWindow();
  const double panelMs = t.nsecsElapsed() / 1e6;
  std::printf("%-44s %10.1f\n", "bare window, first frame ms", bareMs);
  std::printf("%-44s %10.1f   ratio %.2f\n", "panel with 3,000 destinations, first frame ms", panelMs, panelMs / std::max(bareMs, 1e-3));

  // 30 s of live passes with the same answers.
  rig.queue->advance(5s);
  // Lets the frames of the pass just run be drawn before counting starts.
  QTest::qWait(300);
  testing::FrameCounter frames(rig.window.get());
  const auto asked = rig.vpn->messageCount("guardian-flows");
  // Six steps of 5 s make the 30 s on the manual clock, in about 0.3 s of real waiting.
  for (int i = 0; i < 6; ++i) {
    rig.queue->advance(5s);
    QTest::qWait(50);
  }
  QTest::qWait(300);
  std::printf("30 s of unchanged live passes: %zu passes, %d frames\n", rig.vpn->messageCount("guardian-flows") - asked,
              frames.frames());

  // Memory over many passes.
  const double before = residentMB();
  for (int i = 0; i < passes; ++i) {
    rig.queue->advance(5s);
    // Events are handled on every 50th pass only, 20 times in 1,000 passes. The call after the
    // loop handles what the last passes left, before memory is read again.
    if (i % 50 == 0) QCoreApplication::processEvents();
  }
  QCoreApplication::processEvents();
  const double after = residentMB();
  std::printf("resident memory over %d passes: %.1f MB -> %.1f MB (%+.2f MB)\n", passes, before, after, after - before);
  return 0;
}
