// The app's start-up and idle costs beside a bare Qt Quick window of the same modules, measured
// in the same run, each in a process of its own (offscreen, software renderer): time to the first
// frame, resident memory, frames and CPU time over an idle stretch on Home. Then Home over a
// stand-in tunnel: the dial's frames while connecting, frames and CPU while connected with a
// statistics update every second, and memory over 6,000 updates fed as fast as the page takes them.
// usage: bench_app [--idle-seconds N] [--runs N] [--updates N]
#include "app_context.hpp"
#include "shell/qml_modules.hpp"
#include "shell/scenes.hpp"

#include <sarnvpn/testing/fake_tunnel_control.hpp>

#include <platform/testing/temp_dir.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs each measurement in a fresh process: main starts its own binary again through run, and
// child does the measuring and prints one line of five numbers. run reads that line from a pipe
// back into a Sample, so the print order in child and the scan order in run must stay the same.
// main first alternates bare window and app and compares medians, then makes one run each of
// connecting, connected and churn. The exit code is 0 when every goal is met, 1 when a run fails
// and 2 when a goal is missed.
struct Sample {
  double firstFrameMs = 0;
  double rssMB = 0;
  int idleFrames = 0;  // frames over the measured stretch
  // Churn reuses these two fields: the frame count holds the number of updates fed, and this one
  // holds elapsed wall time in ms, not CPU time.
  double idleCpuMs = 0;
  double extra = 0;  // churn: resident memory before the updates (MB)
};

// The same modules the shell imports, one window of the same size, one text.
constexpr const char* kBaseline = R"qml(
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
ApplicationWindow {
    width: 1040; height: 760; visible: true
    color: "#f8f9fa"
    RowLayout {
        anchors.fill: parent
        Text { Layout.alignment: Qt.AlignCenter; text: "Home"; textFormat: Text.PlainText }
    }
}
)qml";

// Skips the six characters of the label and lets stod stop at the unit: 122880 kB gives 120 MB.
// Without such a line the result is 0.
double rssMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// User plus system time of the whole process, all threads included, so only the difference of two
// calls means anything. 1 s and 500000 us give 1500 ms.
double cpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A statistics sample as the controller publishes it once a second.
sarn::app::TunnelFields connectedFields(int n) {
  sarn::app::TunnelFields f;
  f.state = sarn::app::VpnState::connected();
  f.connectedSince = sarn::platform::Date::now();
  // The rate texts differ between any n and n + 1, so consecutive updates bring new text; the
  // number runs from 100 to 999 and starts again at n = 900.
  f.downRate = std::to_string(100 + n % 900) + " KB/s";
  f.upRate = std::to_string(10 + n % 90) + " KB/s";
  // Widened before multiplying: as an int the product would overflow from n = 17395 on.
  f.sessionRx = std::uint64_t(n) * 123457;
  f.sessionTx = std::uint64_t(n) * 23456;
  return f;
}

// Runs in the child: builds the window, waits for its first frame, then measures.
//   baseline, app: an idle stretch on Home; connecting: the dial's sweep; connected: a statistics
//   update every second; churn: `count` updates, each after the previous one was drawn.
int child(const std::string& kind, int idleSeconds, int count) {
  // Started before the application object exists, so the first-frame time includes Qt's set-up but
  // not the loading of the process.
  QElapsedTimer clock;
  clock.start();
  // Declared ahead of the application and window objects so that the directory outlives them; the
  // variables below point the home, runtime and shared paths into it.
  sarn::platform::testing::TempDir tmp{"sarn-bench-app"};
  ::setenv("SARNVPN_SHARED_ROOT", (tmp.path() / "shared").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  ::setenv("HOME", tmp.path().c_str(), 1);
  // The graphics API has to be chosen before the first window is created, and the style before any
  // QML that imports Controls is loaded.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QQuickStyle::setStyle("Basic");
  // QApplication keeps references to argc and argv, so both must live as long as it does.
  int argc = 1;
  char name[] = "bench_app";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  // Leaves the timer's quit below to end the event loop, whatever happens to the window.
  QApplication::setQuitOnLastWindowClosed(false);

  // Destruction runs in reverse order: scenes go before the context they refer to, and the
  // baseline window before its engine.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QObject> baselineWindow;
  std::unique_ptr<sarn::app::AppContext> context;
  std::unique_ptr<sarn::app::Scenes> scenes;
  // Not owning: the fake itself moves into the context's parts. Stays null for baseline and app.
  sarn::app::testing::FakeTunnelControl* tunnel = nullptr;
  QQuickWindow* window = nullptr;
  if (kind == "baseline") {
    engine = std::make_unique<QQmlEngine>();
    QQmlComponent component(engine.get());
    component.setData(kBaseline, QUrl::fromLocalFile((tmp.path() / "baseline.qml").c_str()));
    baselineWindow.reset(component.create());
    // Null if the QML failed to build, which the window check below turns into exit code 1.
    window = qobject_cast<QQuickWindow*>(baselineWindow.get());
  } else {
    sarn::app::registerQmlModules();
    auto parts = sarn::app::AppContext::installedParts();
    if (kind != "app") {
      auto fake = std::make_unique<sarn::app::testing::FakeTunnelControl>();
      tunnel = fake.get();
      parts.tunnel = std::move(fake);
    }
    context = std::make_unique<sarn::app::AppContext>(std::move(parts));
    scenes = std::make_unique<sarn::app::Scenes>(*context, sarn::app::Scenes::Options{.quit = [] {}, .useTray = false});
    context->delegate().applicationDidFinishLaunching();
    scenes->openMain();
    window = scenes->mainWindow();
  }
  if (!window) {
    std::fprintf(stderr, "bench_app: no window for %s\n", kind.c_str());
    return 1;
  }
  Sample s;
  int frames = 0;
  bool first = false;
  // The direct connection reads the clock at the swap itself, not when a queued call gets
  // delivered.
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
    ++frames;
    if (!first) {
      first = true;
      s.firstFrameMs = double(clock.nsecsElapsed()) / 1e6;
    }
  }, Qt::DirectConnection);
  QElapsedTimer wait;
  wait.start();
  while (!first && wait.elapsed() < 10000) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
  // The tunnel state changes only after the wait for the first frame, so that time is taken on the
  // untouched page.
  if (tunnel && kind == "connecting") tunnel->setState(sarn::app::VpnState::connecting());
  if (tunnel && kind != "connecting") tunnel->set(connectedFields(0));
  QTimer stats;
  int updates = 0;
  if (kind == "connected") {
    QObject::connect(&stats, &QTimer::timeout, &app, [&] { tunnel->set(connectedFields(++updates)); });
    stats.start(1000);
  }
  if (kind == "churn") {
    // Settle, then feed the updates, each once the previous one is on screen.
    const QElapsedTimer settle = [] { QElapsedTimer t; t.start(); return t; }();
    while (settle.elapsed() < 1500) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Warm-up: what the first updates allocate for good lands before the starting memory is read
    // and does not count as growth.
    for (int i = 1; i <= 200; ++i) {
      tunnel->set(connectedFields(i));
      app.processEvents();
    }
    s.extra = rssMB();
    QElapsedTimer run;
    run.start();
    for (int i = 0; i < count; ++i) {
      // The frame count before the update tells when a new frame has come. The 100 ms limit below
      // keeps an update that draws nothing from stalling the run.
      const int before = frames;
      tunnel->set(connectedFields(1000 + i));
      QElapsedTimer drawn;
      drawn.start();
      while (frames == before && drawn.elapsed() < 100) app.processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    s.idleFrames = count;
    s.idleCpuMs = double(run.elapsed());
    s.rssMB = rssMB();
    std::printf("%.3f %.3f %d %.3f %.3f\n", s.firstFrameMs, s.rssMB, s.idleFrames, s.idleCpuMs, s.extra);
    return 0;
  }
  // Start-up settles (activation, late layout) before the idle stretch is measured.
  QTimer::singleShot(1000, &app, [&] {
    const int framesBefore = frames;
    const double cpuBefore = cpuMs();
    // The two starting values are captured by copy because the outer lambda has returned by the
    // time this one fires; the rest lives in child until exec returns.
    QTimer::singleShot(idleSeconds * 1000, &app, [&, framesBefore, cpuBefore] {
      s.idleFrames = frames - framesBefore;
      s.idleCpuMs = cpuMs() - cpuBefore;
      s.rssMB = rssMB();
      app.quit();
    });
  });
  app.exec();
  std::printf("%.3f %.3f %d %.3f %.3f\n", s.firstFrameMs, s.rssMB, s.idleFrames, s.idleCpuMs, s.extra);
  return first ? 0 : 1;
}

// Stdout goes into the pipe while stderr stays shared, so a child's messages still reach the
// terminal. An exec that fails exits with 127 and counts as a failed run.
bool run(const char* self, const std::string& kind, int idleSeconds, int count, Sample& out) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    const std::string idle = std::to_string(idleSeconds), n = std::to_string(count);
    ::execl(self, self, "--child", kind.c_str(), idle.c_str(), n.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buf[256];
  // Ends when the last write end closes, hence the parent's own close above. Reading comes before
  // waitpid so the child can never block on a full pipe.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal fails here, as does output that does not begin with five numbers.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::sscanf(text.c_str(), "%lf %lf %d %lf %lf", &out.firstFrameMs, &out.rssMB, &out.idleFrames, &out.idleCpuMs,
                     &out.extra) == 5;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle,
// 3 for 1, 2, 3, 4; an empty vector is not allowed, and runs is at least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  int idleSeconds = 10, runs = 3, updates = 6000;
  for (int i = 1; i + 1 < argc; i += 2) {
    // Text that is not a number becomes 0 and is raised to 1, which keeps the later divisions by
    // the idle seconds defined.
    if (std::string(argv[i]) == "--idle-seconds") idleSeconds = std::max(1, std::atoi(argv[i + 1]));
    else if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (std::string(argv[i]) == "--updates") updates = std::max(1, std::atoi(argv[i + 1]));
  }
  std::vector<Sample> samples[2];
  const char* kinds[] = {"baseline", "app"};
  for (int r = 0; r < runs; ++r)
    for (int k = 0; k < 2; ++k) {
      // Kinds alternate within each round, so a slow drift of the machine touches both sides
      // alike.
      Sample s;
      if (!run(argv[0], kinds[k], idleSeconds, updates, s)) {
        std::fprintf(stderr, "bench_app: the %s run failed\n", kinds[k]);
        return 1;
      }
      samples[k].push_back(s);
    }
  auto med = [&](int k, auto field) {
    std::vector<double> v;
    for (const auto& s : samples[k]) v.push_back(double(s.*field));
    return median(v);
  };
  const double ff[2] = {med(0, &Sample::firstFrameMs), med(1, &Sample::firstFrameMs)};
  const double rss[2] = {med(0, &Sample::rssMB), med(1, &Sample::rssMB)};
  const double cpu[2] = {med(0, &Sample::idleCpuMs), med(1, &Sample::idleCpuMs)};
  // The worst run counts here, not the median: one stray idle frame in any app run misses the
  // goal.
  int maxFrames[2] = {0, 0};
  for (int k = 0; k < 2; ++k)
    for (const auto& s : samples[k]) maxFrames[k] = std::max(maxFrames[k], s.idleFrames);

  std::printf("app start-up and idle, median of %d runs, %d s idle on Home (offscreen, software)\n", runs, idleSeconds);
  std::printf("%-22s %12s %12s %8s\n", "", "bare window", "sarnvpn", "ratio");
  std::printf("%-22s %12.1f %12.1f %8.2f\n", "first frame (ms)", ff[0], ff[1], ff[1] / ff[0]);
  std::printf("%-22s %12.1f %12.1f %8.2f\n", "RSS (MB)", rss[0], rss[1], rss[1] / rss[0]);
  std::printf("%-22s %12d %12d\n", "idle frames (max)", maxFrames[0], maxFrames[1]);
  std::printf("%-22s %12.1f %12.1f\n", "idle CPU (ms)", cpu[0], cpu[1]);
  const bool framesOk = maxFrames[1] == 0, firstOk = ff[1] <= 3 * ff[0], rssOk = rss[1] <= 120;
  std::printf("goals: no idle frame %s; first frame <= 3x bare %s; RSS <= 120 MB %s\n", framesOk ? "met" : "MISSED",
              firstOk ? "met" : "MISSED", rssOk ? "met" : "MISSED");

  // Home over a stand-in tunnel, beside the idle figures above.
  Sample connecting, connected, churn;
  if (!run(argv[0], "connecting", idleSeconds, updates, connecting) || !run(argv[0], "connected", idleSeconds, updates, connected) ||
      !run(argv[0], "churn", idleSeconds, updates, churn)) {
    std::fprintf(stderr, "bench_app: a Home run failed\n");
    return 1;
  }
  const auto perSecond = [&](const Sample& x) { return x.idleFrames / double(idleSeconds); };
  // Milliseconds over seconds times 10 is a percentage of one core: 200 ms over 10 s gives 2.
  const auto corePercent = [&](const Sample& x) { return x.idleCpuMs / (idleSeconds * 10.0); };
  std::printf("\nHome, %d s each (offscreen, software)\n", idleSeconds);
  std::printf("%-34s %10s %10s\n", "", "frames/s", "CPU %core");
  std::printf("%-34s %10.1f %10.2f\n", "idle (disconnected)", maxFrames[1] / double(idleSeconds), cpu[1] / (idleSeconds * 10.0));
  std::printf("%-34s %10.1f %10.2f\n", "connecting (dial sweep)", perSecond(connecting), corePercent(connecting));
  std::printf("%-34s %10.1f %10.2f\n", "connected, stats every second", perSecond(connected), corePercent(connected));
  // Can be negative when memory was given back, hence the signed format.
  const double growth = churn.rssMB - churn.extra;
  std::printf("%-34s %d updates in %.1f s, RSS %.1f -> %.1f MB (%+.2f MB)\n", "connected, updates back to back", churn.idleFrames,
              churn.idleCpuMs / 1000, churn.extra, churn.rssMB, growth);
  // The dial has a floor as well as a ceiling: over 10 s, 280 to 305 frames pass.
  const bool dialOk = perSecond(connecting) >= 28 && perSecond(connecting) <= 30.5;
  const bool statsOk = perSecond(connected) <= 2 && corePercent(connected) <= 2;
  const bool churnOk = growth <= 2;
  std::printf("goals: dial 28-30 frames/s %s; connected <= 2 frames/s and <= 2 %% of a core %s; RSS growth <= 2 MB %s\n",
              dialOk ? "met" : "MISSED", statsOk ? "met" : "MISSED", churnOk ? "met" : "MISSED");
  return framesOk && firstOk && rssOk && dialOk && statsOk && churnOk ? 0 : 2;
}
