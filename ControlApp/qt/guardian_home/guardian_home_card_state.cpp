/*
 * Links the home page's QML to a GuardianHomeCardModel. The inputs QML sets are kept in fields and
 * pushed to the model by sync(), so they may arrive before componentComplete() has built it.
 * Changes come back through the model's signal, which refreshes the rows and then emits changed().
 * Texts are read from the model at each call, but the notice rows are kept as a copy to compare
 * the next list with.
 */
#include "guardian_home/guardian_home_card_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <sarnvpn/connection/config_policy.hpp>
#include <sarnvpn/guardian/guardian_profiles.hpp>

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
GuardianHomeCardState::GuardianHomeCardState(QObject* parent) : QObject(parent) {}

GuardianHomeCardState::~GuardianHomeCardState() {
  // The subscription ends first, so a change signalled while the model is being destroyed could no
  // longer reach this object.
  modelChanged_.reset();
  model_.reset();
}

void GuardianHomeCardState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return;
  AppContext* ctx = context_;
  const StoreProvider store = [ctx] { return ctx->settings().store(); };
  // Shared with the categories callback below, which needs the policy for as long as the feed
  // keeps that callback.
  auto policy = std::make_shared<ConfigPolicy>(store, ConfigPolicy::installedFallbackFile());
  const auto& brand = ctx->brand();
  auto profiles = std::make_shared<LiveGuardianProfileSource>(GuardianProfileServices{
      .tunnel = ctx->guardianSource(), .queue = ctx->blocking(), .main = &ctx->queue(), .texts = &ctx->texts()});
  model_ = std::make_unique<GuardianHomeCardModel>(
      GuardianHomeCardServices{
          .queue = &ctx->queue(),
          .store = store,
          .source = ctx->guardianSource(),
          // The context's source serves both roles; without a traffic role nothing is refreshed.
          .traffic = std::dynamic_pointer_cast<GuardianTrafficSource>(ctx->guardianSource()),
          .profiles = std::move(profiles),
          .scoringEnabled = [ctx] { return ctx->homePolicy().scoringEnabled(); },
          .switchChanged = [ctx] { ctx->guardianSwitchChanged().notify(); },
          .showTraffic = [ctx] { ctx->guardianShowTraffic().notify(); },
          .seeAll = [this] { Q_EMIT seeAll(); },
          .texts = &ctx->texts(),
          .formats = nullptr,
          .protectionName = brand.protectionName(),
          .displayName = brand.displayName(),
          .now = {}},
      GuardianFeedModel::Services{.log = ctx->guardStore(),
                                  .firstParty = {},
                                  .categories = [policy] { return policy->current().protectionCategories; },
                                  .texts = &ctx->texts(),
                                  .formats = nullptr,
                                  .now = {}});
  modelChanged_ = model_->changed().connect([this] {
    // The rows are renewed before changed() goes out, so a handler that reads them finds them in
    // step with the model's texts.
    refreshRows();
    Q_EMIT changed();
  });
  // Hands over the inputs QML set before the model existed; the setters' own calls to sync()
  // returned early then.
  sync();
}

void GuardianHomeCardState::sync() {
  if (!model_) return;
  // The pane and the arguments go in before shown, so the model already has them when it learns
  // that the card is on screen.
  model_->setPaneShown(paneShown_);
  model_->setArgs(connected_, blockedToday_);
  model_->setShown(shown_);
  refreshRows();
  // The four inputs notify through changed() too, so it goes out even if the model itself signals
  // nothing.
  Q_EMIT changed();
}

void GuardianHomeCardState::setConnected(bool on) {
  // An equal value stops here, so a binding evaluated again does not push all the inputs once
  // more.
  if (on == connected_) return;
  connected_ = on;
  sync();
}

void GuardianHomeCardState::setBlockedToday(qint64 n) {
  if (n == blockedToday_) return;
  blockedToday_ = n;
  sync();
}

void GuardianHomeCardState::setShown(bool on) {
  if (on == shown_) return;
  shown_ = on;
  sync();
}

void GuardianHomeCardState::setPaneShown(bool on) {
  if (on == paneShown_) return;
  paneShown_ = on;
  sync();
}

QString GuardianHomeCardState::icon() const { return model_ ? q(model_->icon()) : QString(); }
QString GuardianHomeCardState::title() const { return model_ ? q(model_->title()) : QString(); }
QString GuardianHomeCardState::status() const { return model_ ? q(model_->status()) : QString(); }
QString GuardianHomeCardState::count() const { return model_ ? q(model_->count()) : QString(); }
QString GuardianHomeCardState::countCaption() const { return model_ ? q(model_->countCaption()) : QString(); }
QString GuardianHomeCardState::latestTitle() const { return model_ ? q(model_->latestTitle()) : QString(); }
QString GuardianHomeCardState::askTitle() const { return model_ ? q(model_->askTitle()) : QString(); }
QString GuardianHomeCardState::seeAllTitle() const { return model_ ? q(model_->seeAllTitle()) : QString(); }

// Nothing is stored here: the switch's state belongs to the model, and on() reads it back from
// there.
void GuardianHomeCardState::setOn(bool on) {
  if (model_) model_->setOn(on);
}

// The model was given both showTraffic and seeAll in componentComplete(); the second of these
// raises this object's seeAll() signal.
void GuardianHomeCardState::pressSeeAll() {
  if (model_) model_->seeAll();
}

void GuardianHomeCardState::refreshRows() {
  if (!model_) return;
  QVariantList rows;
  for (const auto& r : model_->rows()) {
    rows.push_back(QVariantMap{{"index", qint64(r.index)},
                               {"kind", q(r.kind)},
                               {"symbol", q(r.symbol)},
                               {"tone", q(r.tone)},
                               {"title", q(r.title)},
                               {"detail", q(r.detail)},
                               {"time", q(r.time)}});
  }
  // Unchanged texts redraw nothing.
  if (rows == rows_) return;
  // Stored before the signal, so a handler that calls rows() gets the new list.
  rows_ = std::move(rows);
  Q_EMIT rowsChanged();
}

}  // namespace sarn::app
