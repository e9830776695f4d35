// The Ask ui tests' shell: the Guardian live rig with the scripted model layer, whose callbacks wait
// in a step queue until the test runs them, and the Ask sheet's window as the presenting page opens it.
#pragma once

#include "ask/ask_state.hpp"
#include "ask_step_queue.hpp"
#include "guardian_live_rig.hpp"

#include <platform/testing/scripted_ask_model.hpp>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

namespace sarn::app::testing {

// Made before the rig, whose parts hand the model in.
struct HeldAskModel {
  StepQueue steps;
  platform::testing::ScriptedAskModel* model = nullptr;
  // The parts' model: the scripted one reporting `availability`.
  std::function<void(AppContext::Parts&)> install(platform::AskAvailability availability) {
    return [this, availability](AppContext::Parts& parts) {
      auto m = std::make_unique<platform::testing::ScriptedAskModel>(steps.post());
      m->setAvailability(availability);
      model = m.get();
      parts.askModel = std::move(m);
    };
  }
};

struct AskRig : HeldAskModel, GuardianLiveRig {
  explicit AskRig(platform::AskAvailability availability = platform::AskAvailability::yes(), Options options = {})
      : GuardianLiveRig(options, install(availability)) {}

  // The Ask sheet's window while it is shown, else null.
  static QQuickWindow* askWindow() {
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (w->objectName() == "askSheetWindow" && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
    return nullptr;
  }
  // The conversation's state in `window`, null while there is none.
  static AskState* askState(QQuickWindow* window) {
    auto* view = window ? find<QQuickItem>(window, "macAskView") : nullptr;
    return view ? qobject_cast<AskState*>(view->property("askState").value<QObject*>()) : nullptr;
  }
  // Runs the held model steps and the queue until the conversation in `window` rests on an ended
  // exchange (the list follows a frame later).
  bool play(QQuickWindow* window) {
    until([&] {
      while (steps.step()) queue->drain();
      return steps.tasks.empty();
    });
    return until([&] {
      auto* st = askState(window);
      const int n = st ? st->list().rowCount() : 0;
      return n > 0 && !st->busy() && !st->list().at(n - 1).streaming;
    });
  }
};

}  // namespace sarn::app::testing
