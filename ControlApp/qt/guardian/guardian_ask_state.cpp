/*
 * Runs a question-and-answer session for QML on top of a GuardianAskModel that is built once the
 * component is complete. ask() turns a raw question into a model call, and the model's answered
 * signal leads to append(), which converts new answers into rows that QML can read. chips()
 * depends on those rows, so it shares their change signal. Without an app context no model is
 * made, and the asking methods do nothing.
 */
#include "guardian/guardian_ask_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <sarnvpn/connection/config_policy.hpp>

#include <SarnVPNKit/guardian/score_settings.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <SarnVPNKit/shared_defaults.hpp>

#include <QDateTime>
#include <QQmlEngine>

#include <nlohmann/json.hpp>

namespace sarn::app {
GuardianAskState::GuardianAskState(QObject* parent) : QObject(parent) {}

GuardianAskState::~GuardianAskState() = default;

// The engine is looked up here and not in the constructor, because QML gives the object its
// context only after constructing it.
void GuardianAskState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return;
  AppContext* ctx = context_;
  const auto& texts = ctx->texts();
  const auto displayName = ctx->brand().displayName();
  texts_ = {{"title", q(texts.localized("ask_button", "Ask %@", {displayName}))},
            {"done", q(texts.localized("Done", "Done"))},
            {"freeText", q(texts.localized("Ask anything about your traffic", "Ask anything about your traffic"))}};
  // The store is fetched again on each call and may be null, hence the check below; freeTextShown_
  // then keeps its false default.
  const StoreProvider store = [ctx] { return ctx->settings().store(); };
  if (const auto settings = store()) {
    const auto config = settings->stringForKey("config");
    freeTextShown_ = kit::GuardianScoreSettings::from(config ? std::optional<std::string_view>(*config) : std::nullopt)
                         .askServer;
  }
  // The categories callback shares ownership of the policy, which therefore outlives this
  // function.
  auto policy = std::make_shared<ConfigPolicy>(store, ConfigPolicy::installedFallbackFile());
  model_ = std::make_unique<GuardianAskModel>(GuardianAskModel::Services{
      .traffic = std::dynamic_pointer_cast<GuardianTrafficSource>(ctx->guardianSource()),
      .log = ctx->guardStore(),
      .calendar = kit::Calendar::current(),
      .now = [ctx] { return ctx->wallClock(); },
      .texts = &texts,
      .formats = nullptr,
      .displayName = displayName,
      .isProfile = {},
      .categories = [policy] { return policy->current().protectionCategories; },
      .newId = {}});
  answered_ = model_->answered().connect([this] { append(); });
  Q_EMIT readyChanged();
  Q_EMIT answersChanged();
}

QVariantList GuardianAskState::chips() const {
  QVariantList out;
  if (!context_) return out;
  for (const auto question : kGuardianQuestions) {
    if (question == GuardianQuestion::overview && answers_.isEmpty()) continue;
    out.push_back(QVariantMap{{"question", q(guardianQuestionRaw(question))},
                              {"title", q(guardianQuestionTitle(question, context_->texts()))}});
  }
  return out;
}

void GuardianAskState::ask(const QString& question) {
  const auto parsed = guardianQuestionFromRaw(question.toStdString());
  if (!model_ || !parsed) return;
  // Counted before the model is called, so a completion that ran at once would still bring the
  // count back to where it was. Two overlapping asks give 2, and each completion takes one off.
  ++asking_;
  Q_EMIT askingChanged();
  model_->ask(*parsed, [this] {
    --asking_;
    Q_EMIT askingChanged();
  });
}

void GuardianAskState::appear() {
  // The asking_ test keeps a second appearance from repeating the overview while the first one is
  // still being worked out.
  if (model_ && model_->answers().empty() && asking_ == 0) ask(QStringLiteral("overview"));
}

void GuardianAskState::append() {
  const auto& texts = context_->texts();
  // Answers are only ever appended: the rows made before stay as they are.
  for (auto i = static_cast<std::size_t>(answers_.size()); i < model_->answers().size(); ++i) {
    // The loop starts at the number of rows already built: with 2 rows and 3 model answers, only
    // index 2 is converted.
    const auto& a = model_->answers()[i];
    QStringList sentences;
    for (const auto& s : a.sentences) sentences.push_back(q(s));
    QVariantList lines;
    for (const auto& line : a.lines)
      lines.push_back(QVariantMap{{"host", q(line.host)}, {"text", q(line.text)}, {"tone", q(guardianToneName(line.tone))}});
    answers_.push_back(QVariantMap{{"id", q(a.id)},
                                   {"question", q(guardianQuestionRaw(a.question))},
                                   {"title", q(guardianQuestionTitle(a.question, texts))},
                                   {"sentences", sentences},
                                   {"lines", lines}});
  }
  Q_EMIT answersChanged();
}

QVariantMap GuardianAskState::notice(const QString& host, const QString& text) const {
  QString score;
  if (model_)
    if (const auto* s = model_->cache().score(host.toStdString())) score = q(s->toJSON().dump());
  // The platform clock stands in when no context was found. Below, seconds become the milliseconds
  // Qt expects, so 1700000000 turns into 1700000000000.
  const auto now = context_ ? context_->wallClock() : platform::Date::now();
  return {{"kind", QStringLiteral("flagged")},
          {"host", host},
          {"detail", text},
          {"at", QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now.unixSeconds() * 1000))},
          {"score", score}};
}

}  // namespace sarn::app
