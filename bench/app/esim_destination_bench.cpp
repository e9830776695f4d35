// The destination page's trip-length stepper (offscreen, software renderer) against the local
// eSIM service, driven from the keyboard 10 times a second for 10 s (each press a change, up and
// down through the seven lengths), as a held key would:
// - frames drawn per change while the page draws on its own (goal: at most 2), against the frames
//   the same page draws left idle for as long (goal: none);
// - time from a press until its frame is drawn, against drawing the unchanged page in the same run
//   (goal: no frame over 16 ms);
// - recommendation requests: the presses come faster than the 150 ms pause, so the service is
//   asked once, after the last (goal: one request per pause), while every step is its own event.
// usage: bench_esim_destination [--seconds S] [--rate N]
#include "esim_page_bench_rig.hpp"

#include <QTest>

#include <cstdio>

namespace {

using namespace sarn::app;
using namespace std::chrono_literals;
using namespace sarn::app::bench;
namespace ui = sarn::app::testing;

std::size_t planChangedEvents(const sarn::esimservice::ESimService& service) {
  std::size_t n = 0;
  for (const auto& r : service.requests()) n += r.path == "/v1/events" && r.body.find("plan_changed") != std::string::npos;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = esimArgument(argc, argv, "--seconds", 10, 1);
  const double rate = esimArgument(argc, argv, "--rate", 10, 1);
  const int presses = int(seconds * rate);
  ESimPageRig rig;
  auto window = rig.show(R"(ESimDestinationView { objectName: "page"; anchors.fill: parent; destId: "US" })");
  if (!window) return failedAt("bench_esim_destination", 1);
  auto* page = ui::find<QQuickItem>(window.get(), "page");
  QObject* state = page ? page->property("destination").value<QObject*>() : nullptr;
  auto* stepper = ui::find<QQuickItem>(window.get(), "tripStepper");
  if (!state || !stepper) return failedAt("bench_esim_destination", 2);
  auto& server = rig.service.server();
  if (!ui::waitFor([&] { return state->property("loaded").toBool() && server.count("/v1/recommend") == 1 &&
                            !state->property("recLoading").toBool(); }, 20s))
    return failedAt("bench_esim_destination", 3);
  // The stepper on screen, holding the keyboard focus (its arrow keys step).
  auto* scroll = ui::find<QQuickItem>(window.get(), "destinationScroll");
  if (!scroll) return failedAt("bench_esim_destination", 4);
  scroll->setProperty("contentY", stepper->mapToItem(scroll->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y() - 200);
  stepper->forceActiveFocus();
  QTest::qWait(1000);

  // Idle: frames, and the cost of drawing the unchanged page.
  ui::FrameCounter idle(window.get());
  QTest::qWait(int(seconds * 1000));
  const int idleFrames = idle.frames();
  FrameTimes still;
  for (int i = 0; i < 20; ++i) still.ms.push_back(changeToFrame(window.get(), [] {}));

  // Pressing at the rate, the page drawing on its own.
  int index = stepper->property("value").toInt();
  int direction = 1;
  const auto press = [&] {
    if (index + direction < 0 || index + direction > 6) direction = -direction;
    index += direction;
    QTest::keyClick(window.get(), direction > 0 ? Qt::Key_Up : Qt::Key_Down);
  };
  const std::size_t asked = server.count("/v1/recommend"), events = planChangedEvents(rig.service);
  ui::FrameCounter stepping(window.get());
  QElapsedTimer pace;
  pace.start();
  for (int i = 0; i < presses; ++i) {
    press();
    const qint64 next = qint64((i + 1) * 1000.0 / rate);
    if (next > pace.elapsed()) QTest::qWait(int(next - pace.elapsed()));
  }
  const int steppingFrames = stepping.frames();
  const bool stepped = state->property("dayIndex").toInt() == index;
  const std::size_t askedWhileStepping = server.count("/v1/recommend") - asked;
  // The pause after the last press, then the answer.
  ui::FrameCounter answer(window.get());
  if (!ui::waitFor([&] { return server.count("/v1/recommend") > asked && !state->property("recLoading").toBool(); }, 10s))
    return failedAt("bench_esim_destination", 5);
  QTest::qWait(500);
  const int answerFrames = answer.frames();
  const std::size_t askedAfter = server.count("/v1/recommend") - asked;
  if (!ui::waitFor([&] { return planChangedEvents(rig.service) - events == std::size_t(presses); }, 10s)) return failedAt("bench_esim_destination", 6);

  // Each press until its frame.
  FrameTimes pressed;
  for (int i = 0; i < presses; ++i) {
    pressed.ms.push_back(changeToFrame(window.get(), press));
    QTest::qWait(int(1000 / rate));
  }

  std::printf("%d presses in %.1f s: %d frames, %.2f per change (goal: at most 2); idle page over %.1f s: %d frames "
              "(goal: 0); stepper followed: %s\n",
              presses, seconds, steppingFrames, double(steppingFrames) / presses, seconds, idleFrames, stepped ? "yes" : "NO");
  std::printf("press to frame: %.2f ms mean, %.2f worst, %zu over 16 ms; unchanged page drawn: %.2f ms mean, %.2f worst; "
              "ratio %.2f\n",
              pressed.mean(), pressed.worst(), pressed.over(16), still.mean(), still.worst(),
              pressed.mean() / std::max(still.mean(), 1e-3));
  std::printf("recommendation requests: %zu while pressing, %zu in all after the last pause (goal: 0 and 1); its answer "
              "drew %d frames (none when it names the plan already shown); plan_changed events: %d\n",
              askedWhileStepping, askedAfter, answerFrames, presses);
  return 0;
}
