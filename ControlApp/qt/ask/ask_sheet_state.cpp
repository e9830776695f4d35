/*
 * Chooses the sheet's content in componentComplete, since neither forceFallback nor the QML engine
 * is settled in the constructor.
 */
#include "ask/ask_sheet_state.hpp"

#include "app_context.hpp"

#include <QQmlEngine>

namespace sarn::app {

void AskSheetState::componentComplete() {
  AppContext* ctx = AppContext::of(qmlEngine(this));
  if (!ctx) return;
  choice_ = MacAskSheet{.forceFallback = forceFallback_}.content(ctx->askModel(), ctx->texts());
  Q_EMIT chosen();
}

}  // namespace sarn::app
