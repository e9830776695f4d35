// The Ask ui tests' shell: the Guardian live rig with the scripted model layer, whose callbacks wait
// in a step queue until the test runs them, and the Ask sheet's window as a presenting page opens it.
#pragma once

#include "ask/ask_sheet_state.hpp"
#include "ask/ask_state.hpp"
#include "ask_step_queue.hpp"
#include "guardian_live_rig.hpp"

#include <platform/testing/scripted_ask_model.hpp>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>
#include <string>

namespace sarn::app::testing {

// The Ask sheet's window while it is shown, else null.
inline QQuickWindow* askWindow() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w->objectName() == "askSheetWindow" && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
  return nullptr;
}

// The sheet's content in `sheet` (the view or the fallback), null before it is made.
inline QQuickItem* askSheetContent(QQuickWindow* sheet) {
  auto* loader = sheet ? find<QQuickItem>(sheet, "askSheetContent") : nullptr;
  return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
}

inline AskSheetState* askSheetState(QQuickWindow* sheet) {
  auto* content = askSheetContent(sheet);
  return content ? qobject_cast<AskSheetState*>(content->property("sheetState").value<QObject*>()) : nullptr;
}

// The conversation's state in `window`, null while there is none.
inline AskState* askState(QQuickWindow* window) {
  auto* view = window ? find<QQuickItem>(window, "macAskView") : nullptr;
  return view ? qobject_cast<AskState*>(view->property("askState").value<QObject*>()) : nullptr;
}

// The conversation in `window` rests on an ended exchange (the list follows a frame later).
inline bool askAnswered(QQuickWindow* window) {
  auto* st = askState(window);
  const int n = st ? st->list().rowCount() : 0;
  return n > 0 && !st->busy() && !st->list().at(n - 1).streaming;
}

// Shows `rig.window` as a page that opens the slot's window with the given flag; the sheet's
// window once its content is made, else null.
inline QQuickWindow* openAskSheet(GuardianLiveRig& rig, bool forceFallback) {
  const std::string qml = std::string(R"(
    import QtQuick
    import SarnVPN.Firewall
    Window {
      id: page
      width: 700; height: 660
      AskSheetWindow { transientParent: page; visible: true; forceFallback: )") +
                          (forceFallback ? "true" : "false") + " }\n}";
  rig.window = rig.shell->showQml(qml.c_str());
  QQuickWindow* sheet = nullptr;
  if (!rig.window || !rig.until([&] { return (sheet = askWindow()) != nullptr; }) ||
      !rig.until([&] { return askSheetContent(sheet) != nullptr; }))
    return nullptr;
  return sheet;
}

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

  // Runs the held model steps and the queue until the conversation in `window` rests.
  bool play(QQuickWindow* window) {
    until([&] {
      while (steps.step()) queue->drain();
      return steps.tasks.empty();
    });
    return until([&] { return askAnswered(window); });
  }
};

}  // namespace sarn::app::testing
