// The Ask view (offscreen, software renderer) fed one reply as 2,000 snapshots as fast as they
// arrive: a generation thread posts each snapshot to the GUI thread as its own task, `--interval-us`
// apart (0: all at once), the way the model layer hands them over, already read. Measured:
//   - the exchange's row updates and the frames drawn while the reply streams, against the frame
//     intervals it spans (goal: at most one per interval), and the closest two of each;
//   - frames after the answer ends: while its last state is drawn, then over the next second
//     (goal: none);
//   - main-thread time per snapshot (the conversation's update, the list row and the frames it
//     draws), as a ratio to reading the same partial text alone (what the generation thread does
//     per snapshot), in the same run.
// The offscreen platform paces window updates at 5 ms, not at a display's refresh, so a frame the
// app asked for once can be drawn twice within one 16 ms interval; the bench paces updates like a
// 60 Hz display (QT_QPA_UPDATE_IDLE_TIME=16) unless the variable is set, and says which it used.
// usage: bench_ask_view [--snapshots N] [--interval-us U]
#include "ask/ask_state.hpp"
#include "guardian_bench_rig.hpp"

#include <sarnvpn/ask/partial_json.hpp>

#include <platform/ask_model.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickItem>
#include <QTest>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sarn;
using namespace sarn::app;
using sarn::app::bench::Rig;

constexpr double kFrameMs = 1000.0 / 60;

// A reply of about 12 kB: a long summary, five findings, three rules.
std::string wholeReply() {
  std::string summary;
  for (int i = 0; summary.size() < 9000; ++i)
    summary += "Sentence " + std::to_string(i) + " says that h" + std::to_string(i % 40) +
               ".example took a share of today's traffic, mostly over port 443. ";
  std::string out = R"({"summary":")" + summary + R"(","findings":[)";
  for (int i = 0; i < 5; ++i)
    out += std::string(i ? "," : "") + "\"h" + std::to_string(i) + ".example sent more than usual this hour\"";
  out += R"(],"suggestedRules":[)";
  for (int i = 0; i < 3; ++i)
    out += std::string(i ? "," : "") + R"({"host":"h)" + std::to_string(i) +
           R"(.example","verdict":"block","why":"It talks far more than the rest."})";
  return out + "]}";
}

struct Snapshot {
  nlohmann::json partial;
  std::string raw;
};

// The reply cut at `count` evenly spaced places, each read as the model layer reads it.
std::vector<Snapshot> snapshots(const std::string& whole, int count) {
  std::vector<Snapshot> out;
  for (int i = 1; i <= count; ++i) {
    const std::string raw = whole.substr(0, whole.size() * std::size_t(i) / std::size_t(count));
    if (auto read = readPartialJson(raw)) out.push_back({std::move(read->value), raw});
  }
  return out;
}

// Reading every snapshot's text alone, per snapshot, best of five rounds.
double decodeNsPerSnapshot(const std::vector<Snapshot>& snaps) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    QElapsedTimer t;
    t.start();
    std::size_t keys = 0;
    for (const auto& s : snaps)
      if (auto read = readPartialJson(s.raw)) keys += read->value.size();
    best = std::min(best, double(t.nsecsElapsed()) / double(snaps.size()));
    if (keys == 0) std::printf("(no snapshot read)\n");
  }
  return best;
}

double threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// The on-device model as the view meets it: available, and each reply held until the bench feeds it.
class FedModel final : public platform::AskModel {
 public:
  struct Reply {
    platform::AskSnapshotHandler onSnapshot;
    std::function<void()> onEnd;
  };
  platform::AskAvailability availability() override { return platform::AskAvailability::yes(); }
  void prewarm(const std::string&) override {}
  std::unique_ptr<platform::AskSession> makeSession(std::vector<platform::AskTool>, std::string) override {
    return std::make_unique<Session>(this);
  }
  std::optional<Reply> pending;

 private:
  class Session final : public platform::AskSession {
   public:
    explicit Session(FedModel* model) : model_(model) {}
    void respond(std::string, std::string, platform::AskOptions, platform::AskSnapshotHandler onSnapshot,
                 std::function<void()> onEnd, std::function<void(platform::AskFailure)>) override {
      model_->pending = Reply{std::move(onSnapshot), std::move(onEnd)};
    }

   private:
    FedModel* model_;
  };
};

constexpr const char* kWindow = R"qml(
import QtQuick
import SarnVPN.Ask
Window { width: 640; height: 600; MacAskView { objectName: "view"; anchors.fill: parent } }
)qml";

}  // namespace

int main(int argc, char** argv) {
  const int count = int(sarn::app::bench::argument(argc, argv, "--snapshots", 2000, 10));
  const auto interval = std::chrono::microseconds(
      std::int64_t(sarn::app::bench::argument(argc, argv, "--interval-us", 500, 0)));
  if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME")) qputenv("QT_QPA_UPDATE_IDLE_TIME", "16");
  std::printf("window updates paced at %s ms (QT_QPA_UPDATE_IDLE_TIME)\n",
              qgetenv("QT_QPA_UPDATE_IDLE_TIME").constData());
  sarn::app::testing::ensureApplication();
  FedModel* model = nullptr;
  Rig rig([&](AppContext::Parts& parts) {
    auto m = std::make_unique<FedModel>();
    model = m.get();
    parts.askModel = std::move(m);
  });
  auto window = rig.open(kWindow);
  if (!window) return 1;
  auto* view = sarn::app::testing::find<QQuickItem>(window.get(), "view");
  auto* st = view ? qobject_cast<AskState*>(view->property("askState").value<QObject*>()) : nullptr;
  if (!st) return 1;
  // The overview is asked on showing; its reply waits for the feed.
  if (!rig.until([&] { return model->pending.has_value() && st->list().rowCount() == 1; })) return 1;
  QTest::qWait(1000);  // the new exchange's scroll and its frames

  const auto snaps = snapshots(wholeReply(), count);
  const double decodeNs = decodeNsPerSnapshot(snaps);

  QElapsedTimer clock;
  std::mutex framesMutex;
  std::vector<double> frames;  // ms since the first snapshot was posted
  QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&] {
    std::lock_guard lock(framesMutex);
    frames.push_back(double(clock.nsecsElapsed()) / 1e6);
  }, Qt::DirectConnection);

  // The view's own updates: each changes the exchange's one row.
  int updates = 0;
  double closestUpdate = 1e300, lastUpdate = -1e300;
  QObject::connect(&st->list(), &QAbstractItemModel::dataChanged, window.get(), [&] {
    const double at = double(clock.nsecsElapsed()) / 1e6;
    ++updates;
    closestUpdate = std::min(closestUpdate, at - lastUpdate);
    lastUpdate = at;
  });

  const auto reply = *model->pending;
  double handlerNs = 0;
  double endedMs = 0;
  QEventLoop loop;
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);  // a bound, should the feed never end
  const double cpuBefore = threadCpuNs();
  clock.start();
  std::thread feed([&] {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < snaps.size(); ++i) {
      QMetaObject::invokeMethod(qApp, [&, i] {
        QElapsedTimer t;
        t.start();
        reply.onSnapshot(snaps[i].partial, snaps[i].raw);
        handlerNs += double(t.nsecsElapsed());
      }, Qt::QueuedConnection);
      if (interval.count() > 0) std::this_thread::sleep_until(start + interval * (i + 1));
    }
    QMetaObject::invokeMethod(qApp, [&] {
      reply.onEnd();
      endedMs = double(clock.nsecsElapsed()) / 1e6;
      loop.quit();
    }, Qt::QueuedConnection);
  });
  loop.exec();
  feed.join();
  if (endedMs == 0) {
    std::printf("the reply never ended\n");
    return 1;
  }
  // The last flush is a frame interval after the end; the next second should draw nothing.
  QTest::qWait(1250);
  const double cpuNs = threadCpuNs() - cpuBefore;
  const double afterMs = double(clock.nsecsElapsed()) / 1e6;

  std::vector<double> shown;
  {
    std::lock_guard lock(framesMutex);
    shown = frames;
  }
  int during = 0, closing = 0, idle = 0;
  double closest = 1e300;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const double at = shown[i];
    if (at <= endedMs) ++during;
    else if (at <= endedMs + 250) ++closing;
    else ++idle;
    if (i > 0 && at <= endedMs + 250) closest = std::min(closest, at - shown[i - 1]);
  }
  const auto& row = st->list().at(0);
  std::printf("%zu snapshots of a %zu-byte reply, %lld us apart, over %.0f ms; the exchange ends with %lld "
              "characters, %lld findings, %lld suggestions\n",
              snaps.size(), snaps.back().raw.size(), static_cast<long long>(interval.count()), endedMs,
              static_cast<long long>(row.summary.size()), static_cast<long long>(row.findings.size()),
              static_cast<long long>(row.suggestions.size()));
  std::printf("row updates: %d over %.0f frame intervals (goal: at most one per interval); closest two %.1f ms apart\n",
              updates, endedMs / kFrameMs, updates > 1 ? closestUpdate : 0.0);
  std::printf("frames while streaming: %d over %.0f frame intervals (goal: at most one per interval); "
              "closest two frames %.1f ms apart\n",
              during, endedMs / kFrameMs, shown.size() > 1 ? closest : 0.0);
  std::printf("frames after the end: %d while its last state is drawn (250 ms), %d over the next %.0f ms "
              "(goal: 0)\n",
              closing, idle, afterMs - endedMs - 250);
  std::printf("reading a snapshot's text alone: %.1f us per snapshot (the baseline)\n", decodeNs / 1e3);
  std::printf("the view's snapshot handler: %.1f us per snapshot: ratio %.2f\n", handlerNs / double(snaps.size()) / 1e3,
              handlerNs / double(snaps.size()) / std::max(decodeNs, 1.0));
  std::printf("main thread in all (handler, list updates, frames, to a second after the end): %.1f us per "
              "snapshot: ratio %.2f\n",
              cpuNs / double(snaps.size()) / 1e3, cpuNs / double(snaps.size()) / std::max(decodeNs, 1.0));
  return 0;
}
