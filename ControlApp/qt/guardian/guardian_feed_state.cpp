/*
 * Feeds a short list of notices to QML by polling a traffic source through a GuardianFeedModel.
 * Polling is a chain: poll() starts one request, its completion sets a timer, and the timer calls
 * poll() again while active_ holds. The model's changed signal separately leads to refreshRows(),
 * which rebuilds the visible rows. polling() combines the in-flight flag and the timer, so both
 * are kept current around the change signals.
 */
#include "guardian/guardian_feed_state.hpp"

#include "app_context.hpp"

#include <sarnvpn/connection/config_policy.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
namespace {

// The length is passed along because a string_view need not end in a null character.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace

GuardianFeedState::GuardianFeedState(QObject* parent) : QObject(parent) {}

GuardianFeedState::~GuardianFeedState() {
  // The queued callback captures this, so a timer left pending would call into a destroyed object.
  if (timer_ && context_) context_->queue().cancel(*timer_);
}

void GuardianFeedState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return;
  AppContext* ctx = context_;
  // The context's source serves both roles; without a traffic role there is nothing to poll.
  source_ = std::dynamic_pointer_cast<GuardianTrafficSource>(ctx->guardianSource());
  const StoreProvider store = [ctx] { return ctx->settings().store(); };
  auto policy = std::make_shared<ConfigPolicy>(store, ConfigPolicy::installedFallbackFile());
  model_ = std::make_unique<GuardianFeedModel>(GuardianFeedModel::Services{
      .log = ctx->guardStore(),
      .firstParty = {},
      .categories = [policy] { return policy->current().protectionCategories; },
      .texts = &ctx->texts(),
      .formats = nullptr,
      .now = {}});
  // Every poll publishes the scores; the rows only change when a text does (relative times
  // included), so an idle card redraws nothing.
  modelChanged_ = model_->changed().connect([this] { refreshRows(); });
  // setActive() may have run before the model existed and only recorded the flag; the first poll
  // is then started here.
  if (active_) poll();
}

void GuardianFeedState::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  Q_EMIT activeChanged();
  if (!model_) return;
  // Switching off and on again during a request starts no second one: the running request's
  // completion sees active_ true and carries the chain on.
  if (on && !polling()) poll();
  if (!on) stop();
}

void GuardianFeedState::poll() {
  // The timer that led here has fired, so its id is dropped; otherwise polling() would go on
  // counting it.
  timer_.reset();
  if (!source_ || !active_) {
    Q_EMIT pollingChanged();
    return;
  }
  inFlight_ = true;
  Q_EMIT pollingChanged();
  model_->poll(*source_, [this] {
    inFlight_ = false;
    // The wait starts at completion, so polls don't overlap: a request taking 2 seconds puts the
    // starts about 7 seconds apart.
    if (active_) timer_ = context_->queue().postAfter(kInterval, [this] { poll(); });
    Q_EMIT pollingChanged();
  });
}

// A request in flight is not cancelled, so polling() stays true until its completion, which sets
// no new timer while active_ is false.
void GuardianFeedState::stop() {
  if (timer_) context_->queue().cancel(*timer_);
  timer_.reset();
  Q_EMIT pollingChanged();
}

void GuardianFeedState::refreshRows() {
  const auto& texts = context_->texts();
  const auto& formats = kit::LocaleFormats::shared();
  const auto now = platform::Date::now();
  QVariantList rows;
  const auto& all = model_->notices();
  for (std::size_t i = 0; i < all.size() && i < static_cast<std::size_t>(kShown); ++i) {
    const auto& n = all[i];
    const char* kind = n.kind == GuardianNotice::Kind::blocked   ? "blocked"
                       : n.kind == GuardianNotice::Kind::flagged ? "flagged"
                                                                 : "unusual";
    const auto kindText = n.kind == GuardianNotice::Kind::blocked   ? texts.localized("Blocked", "Blocked")
                          : n.kind == GuardianNotice::Kind::flagged ? texts.localized("Flagged", "Flagged")
                                                                    : texts.localized("Unusual", "Unusual");
    rows.push_back(QVariantMap{{"kind", kind},
                               {"kindText", q(kindText)},
                               {"host", q(n.host)},
                               {"detail", q(n.detail)},
                               {"line", q(kindText + " · " + n.detail)},
                               {"time", q(formats.relative(n.at, now))}});
  }
  const int count = static_cast<int>(all.size());
  // The count covers notices beyond the shown rows: going from 4 to 5 can leave the three rows
  // equal and must still be signalled.
  if (rows == notices_ && count == count_) return;
  notices_ = std::move(rows);
  count_ = count;
  Q_EMIT noticesChanged();
}

}  // namespace sarn::app
