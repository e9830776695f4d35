/*
 * Joins the conversation's model and view logic to QML. componentComplete builds both from the
 * engine's context; before that, or without a context, calls from QML do nothing or return empty
 * values. Input goes in through view_, and changes come back through the model's signal, which
 * starts a one-shot timer. When it fires, flush copies exchanges into list_ and announces the
 * properties that moved.
 */
#include "ask/ask_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <sarnvpn/ask/ask_reply.hpp>
#include <sarnvpn/connection/config_policy.hpp>
#include <sarnvpn/connection/guardian_source.hpp>

#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <QDateTime>
#include <QQmlEngine>

#include <nlohmann/json.hpp>

namespace sarn::app {
namespace {


// One visible update per frame at most, however fast the reply streams.
constexpr int kFrameMs = 16;

}  // namespace

AskState::AskState(QObject* parent) : QObject(parent) {
  frame_.setSingleShot(true);
  frame_.setInterval(kFrameMs);
  connect(&frame_, &QTimer::timeout, this, &AskState::flush);
}

// Members go in reverse order of declaration: the subscription first, then view_, then the model_
// that view_ was given a bare pointer to. Keep that order in the class.
AskState::~AskState() = default;

void AskState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return;
  AppContext* ctx = context_;
  const auto& t = ctx->texts();
  const auto displayName = ctx->brand().displayName();
  // Keyed by the original texts; the English values name this computer.
  texts_ = {
      {"title", q(t.localized("ask_button", "Ask %@", {displayName}))},
      {"done", q(t.localized("Done", "Done"))},
      {"header", q(t.localized("Answered on this Mac by the on-device model, from this Mac's own traffic.",
                               "Answered on this computer by the on-device model, from this computer's own traffic."))},
      {"progress", q(t.localized("Looking at this Mac's traffic…", "Looking at this computer's traffic…"))},
      {"placeholder",
       q(t.localized("Ask anything about this Mac's traffic", "Ask anything about this computer's traffic"))},
      {"send", q(t.localized("Send", "Send"))},
      {"apply", q(t.localized("Apply", "Apply"))},
      {"applied", q(t.localized("Applied", "Applied"))},
      {"notApplicable", q(t.localized("Not seen on this Mac, so it cannot be applied.",
                                      "Not seen on this computer, so it cannot be applied."))}};

  // The policy gets a function it can call for the store, while rulesStore below gets the result
  // of one call made here.
  const StoreProvider store = [ctx] { return ctx->settings().store(); };
  auto policy = std::make_shared<ConfigPolicy>(store, ConfigPolicy::installedFallbackFile());
  // Null when there is no Guardian source or it carries no traffic; both users below are then
  // handed a null pointer.
  auto traffic = std::dynamic_pointer_cast<GuardianTrafficSource>(ctx->guardianSource());
  // The texts pointer owns nothing: it pairs an empty owner with the address of t, so the
  // localizer is not freed through it. Like the bare pointers and the lambdas over ctx, it
  // requires the context to outlive this object.
  model_ = std::make_unique<MacAskModel>(MacAskModel::Services{
      .facts = {.atlas = &ctx->trafficAtlas(),
                .traffic = traffic,
                .firewall = &ctx->firewall(),
                .guardStore = ctx->guardStore(),
                .rulesStore = store(),
                .categories = [policy] { return policy->current().protectionCategories; },
                .texts = std::shared_ptr<const kit::Localizer>(std::shared_ptr<void>(), &t),
                .now = [ctx] { return ctx->wallClock(); },
                .startOfDay = {},
                .firstParty = {}},
      .model = &ctx->askModel(),
      .instructions = askInstructions(ctx->brand()),
      .rules = ctx->guardianSource(),
      .notify = ctx->notifyCenter(),
      .formats = nullptr,
      .displayName = displayName,
      .isProfile = {},
      .newId = {}});
  view_ = std::make_unique<MacAskView>(MacAskView::Services{.model = model_.get(),
                                                            .askModel = &ctx->askModel(),
                                                            .instructions = askInstructions(ctx->brand()),
                                                            .scoreSource = traffic,
                                                            .firstParty = {},
                                                            .texts = &t,
                                                            .now = [ctx] { return ctx->wallClock(); }});
  // Connected only once view_ exists: flush checks model_ alone and then uses view_, so no change
  // may arrive between the two.
  changed_ = model_->changed().connect([this] { modelChanged(); });
  Q_EMIT readyChanged();
  Q_EMIT presetsChanged();
}

// The number given to QML is the enum's value, while askPreset uses its argument as an index into
// kMacAskPresets. The array must therefore list the presets in enum order, starting from 0.
QVariantList AskState::presets() const {
  QVariantList out;
  if (!view_) return out;
  for (const auto preset : view_->visiblePresets())
    out.push_back(QVariantMap{{"preset", static_cast<int>(preset)},
                              {"question", q(macAskPresetQuestion(preset, context_->texts()))}});
  return out;
}

QString AskState::text() const { return view_ ? q(view_->text) : QString(); }

void AskState::setText(const QString& text) {
  // Writing back the text already held emits nothing, so a field bound both ways settles after one
  // round.
  if (!view_ || q(view_->text) == text) return;
  const bool could = canSend();
  view_->text = text.toStdString();
  Q_EMIT textChanged();
  if (could != canSend()) Q_EMIT canSendChanged();
}

void AskState::appear() {
  if (view_) view_->loadOnAppear();
}

void AskState::send() {
  if (!view_) return;
  const bool could = canSend();
  view_->send();
  // view_->text is a plain member with no signal of its own, so the text is announced after a send
  // whether or not it changed.
  Q_EMIT textChanged();
  if (could != canSend()) Q_EMIT canSendChanged();
}

void AskState::askPreset(int preset) {
  if (!view_ || preset < 0 || preset >= static_cast<int>(kMacAskPresets.size())) return;
  view_->ask(kMacAskPresets[static_cast<std::size_t>(preset)]);
}

void AskState::apply(int row, int id) {
  if (!view_ || row < 0) return;
  // Noted before the call, so that a flush caused by it already covers this row even when it is
  // not the last. The row stays in the set afterwards; put is silent while nothing differs.
  applyRows_.insert(static_cast<std::size_t>(row));
  view_->apply(static_cast<std::size_t>(row), id);
}

// Opens the line in view_, copies the resulting notice into a map and closes it again, so view_
// keeps no open detail between calls. The copy comes before closeDetail because the notice and
// score are read through a reference and a pointer. Qt counts time in milliseconds, hence the
// factor: 12 seconds become 12000.
QVariant AskState::notice(const QString& host, const QString& text) {
  if (!view_) return {};
  view_->openLine(host.toStdString(), text.toStdString());
  const auto& notice = view_->detail();
  if (!notice) return {};
  const auto* score = view_->detailScore();
  const QVariantMap out{{"kind", QStringLiteral("flagged")},
                        {"host", q(notice->host)},
                        {"detail", q(notice->detail)},
                        {"at", QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(notice->at.unixSeconds() * 1000))},
                        {"score", score ? q(score->toJSON().dump()) : QString()}};
  view_->closeDetail();  // the sheet holds the open notice; the view only makes it
  return out;
}

void AskState::modelChanged() {
  // A running timer is left alone. Restarting it would put off the flush for as long as changes
  // kept coming faster than the interval; as it is, changes at 0, 5 and 12 ms share one flush at
  // about 16 ms.
  if (!frame_.isActive()) frame_.start();
}

void AskState::flush() {
  if (!model_) return;
  const auto& exchanges = model_->exchanges();
  // Only the streaming exchange (the last) changes by itself; older rows change when one of their
  // suggestions is applied, so each flush costs the same however long the conversation is.
  const auto count = exchanges.size();
  // The test on count keeps count - 1 from wrapping round when there are no exchanges. With 3
  // exchanges and 3 rows the start is 2, so the last row is compared again. Starting no later than
  // rowCount() matters too, since put ignores a row beyond the next free one.
  for (auto i = std::min<std::size_t>(static_cast<std::size_t>(list_.rowCount()), count ? count - 1 : 0); i < count; ++i)
    list_.put(static_cast<int>(i), row(exchanges[i]));
  // Comes after the loop above, when the list has a row for each exchange, so these calls change
  // rows in place.
  for (const auto i : applyRows_)
    if (i < count) list_.put(static_cast<int>(i), row(exchanges[i]));
  if (presetCount_ != view_->visiblePresets().size()) {
    presetCount_ = view_->visiblePresets().size();
    Q_EMIT presetsChanged();
  }
  // The model's signal does not say what changed, so busy is compared with the value last
  // announced and QML hears only when it flips.
  if (wasBusy_ != model_->busy()) {
    wasBusy_ = model_->busy();
    Q_EMIT busyChanged();
  }
  if (couldSend_ != canSend()) {
    couldSend_ = canSend();
    Q_EMIT canSendChanged();
  }
}

// Builds the whole row afresh on each call and leaves it to put to find what differs. A
// suggestion's id goes out here and comes back through apply together with the row number.
AskExchangeRow AskState::row(const MacAskExchange& e) const {
  AskExchangeRow r;
  r.question = q(e.question);
  r.summary = q(e.summary);
  for (const auto& f : e.findings) r.findings.push_back(q(f));
  if (MacAskView::showsSuggestions(e))
    for (const auto& s : e.suggestions)
      r.suggestions.push_back(QVariantMap{{"id", s.id},
                                          {"title", q(view_->suggestionTitle(s))},
                                          {"why", q(s.why)},
                                          {"block", s.block},
                                          {"valid", s.valid},
                                          {"applied", s.applied}});
  r.streaming = e.streaming;
  // A missing note and an empty one look the same to QML.
  r.note = e.note ? q(*e.note) : QString();
  // Here e.preset is the standard answer itself, not the number askPreset takes. Without it,
  // sentences and lines stay empty.
  r.standard = e.preset.has_value();
  if (e.preset) {
    for (const auto& s : e.preset->sentences) r.sentences.push_back(q(s));
    for (const auto& line : e.preset->lines)
      r.lines.push_back(QVariantMap{{"host", q(line.host)}, {"text", q(line.text)}, {"tone", q(guardianToneName(line.tone))}});
  }
  return r;
}

}  // namespace sarn::app
