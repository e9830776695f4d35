/*
 * Backs a QML sheet that shows one notice and lets the user trust or block its host. The notice
 * comes either from a card and a row index or through a setter, in any order, and each accepted
 * input ends in build(). That method waits until the component is complete and a notice can be
 * found, then makes the model once and keeps it. The text getters read through the model and give
 * empty strings before it exists, and the model's changes are passed on as changed().
 */
#include "guardian_home/guardian_notice_detail_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"
#include "guardian/guardian_context_lines_map.hpp"
#include "guardian_home/guardian_home_card_state.hpp"

#include <SarnVPNKit/guardian/score.hpp>

#include <QDateTime>
#include <QQmlEngine>

#include <nlohmann/json.hpp>

namespace sarn::app {
GuardianNoticeDetailState::GuardianNoticeDetailState(QObject* parent) : QObject(parent) {}

GuardianNoticeDetailState::~GuardianNoticeDetailState() {
  // The subscription goes first: its callback uses this object, so it must not be reachable while
  // the model is being destroyed.
  modelChanged_.reset();
  model_.reset();
}

void GuardianNoticeDetailState::componentComplete() {
  // QML assigns the initial properties before this call. build() returns while context_ is null,
  // so those values wait until here.
  context_ = AppContext::of(qmlEngine(this));
  build();
}

QObject* GuardianNoticeDetailState::card() const { return card_.data(); }

void GuardianNoticeDetailState::setCard(QObject* card) {
  // The cast gives null for an object of another type, and build() then finds no notice by this
  // route.
  card_ = qobject_cast<GuardianHomeCardState*>(card);
  build();
}

void GuardianNoticeDetailState::setIndex(int index) {
  if (index == index_) return;
  index_ = index;
  build();
}

void GuardianNoticeDetailState::setNotice(GuardianNotice notice, std::optional<kit::GuardianScore> score) {
  given_.emplace(std::move(notice), std::move(score));
  build();
}

void GuardianNoticeDetailState::showNotice(const QVariantMap& notice) {
  // An empty map is ignored rather than shown as a blank notice, and a repeat of the last map
  // brings nothing new.
  if (notice.isEmpty() || notice == noticeMap_) return;
  noticeMap_ = notice;
  const auto kind = notice.value("kind").toString();
  GuardianNotice n;
  // Any other text, or a missing kind, ends up as blocked.
  n.kind = kind == "flagged" ? GuardianNotice::Kind::flagged
           : kind == "unusual" ? GuardianNotice::Kind::unusual
                               : GuardianNotice::Kind::blocked;
  n.host = notice.value("host").toString().toStdString();
  n.detail = notice.value("detail").toString().toStdString();
  const auto at = notice.value("at").toDateTime();
  // fromUnix() takes seconds, so 1500 ms becomes 1.5; the cast to double before the division keeps
  // the fraction. A missing or unreadable date becomes the present time.
  n.at = at.isValid() ? platform::Date::fromUnix(static_cast<double>(at.toMSecsSinceEpoch()) / 1000) : platform::Date::now();
  std::optional<kit::GuardianScore> score;
  // With exceptions turned off, empty or broken text gives a discarded value instead of a throw,
  // and the score stays unset.
  const auto json = nlohmann::json::parse(notice.value("score").toString().toStdString(), nullptr, false);
  if (!json.is_discarded()) score = kit::GuardianScore::fromJSON(json);
  setNotice(std::move(n), std::move(score));
}

void GuardianNoticeDetailState::build() {
  // Too early without a context; once a model exists the notice is fixed, and later inputs stop
  // here.
  if (!context_ || model_) return;
  std::optional<GuardianNotice> notice;
  std::optional<kit::GuardianScore> score;
  // A notice handed in directly wins over the card and its row.
  if (given_) {
    notice = given_->first;
    score = given_->second;
  } else if (card_ && card_->model() && index_ >= 0) {
    // The index is checked for being negative before the cast, as -1 would turn into a huge row
    // number. The score is looked up by host, so it needs the notice first.
    notice = card_->model()->notice(static_cast<std::size_t>(index_));
    if (notice) score = card_->model()->score(notice->host);
  }
  if (!notice) return;
  AppContext* ctx = context_;
  // The services hold the context's pointer and the address of its texts, so the context must
  // outlive the model.
  model_ = std::make_unique<NoticeDetailModel>(
      NoticeDetailServices{.store = [ctx] { return ctx->settings().store(); },
                           .notify = ctx->notifyCenter(),
                           .source = ctx->guardianSource(),
                           .texts = &ctx->texts(),
                           .formats = nullptr,
                           .protectionName = ctx->brand().protectionName(),
                           .now = {}},
      std::move(*notice), std::move(score));
  modelChanged_ = model_->changed().connect([this] { Q_EMIT changed(); });
  // The properties share this one signal, so QML reads them all again now that the model is there.
  Q_EMIT changed();
}

QString GuardianNoticeDetailState::title() const { return model_ ? q(model_->title()) : QString(); }
QString GuardianNoticeDetailState::host() const { return model_ ? q(model_->host()) : QString(); }
QString GuardianNoticeDetailState::pillLabel() const { return model_ ? q(model_->pillLabel()) : QString(); }
QString GuardianNoticeDetailState::pillTone() const { return model_ ? q(model_->pillTone()) : QString(); }
QString GuardianNoticeDetailState::headline() const { return model_ ? q(model_->headline()) : QString(); }

QVariantMap GuardianNoticeDetailState::contextLines() const {
  if (!model_) return {};
  // context_ needs no check of its own: a model is made only when the context is set.
  return guardianContextLinesMap(model_->contextLines(), context_->texts());
}

QString GuardianNoticeDetailState::summary() const { return model_ ? q(model_->summary().value_or("")) : QString(); }
QString GuardianNoticeDetailState::timeAgo() const { return model_ ? q(model_->timeAgo()) : QString(); }
QString GuardianNoticeDetailState::trustLabel() const { return model_ ? q(model_->trustLabel()) : QString(); }
QString GuardianNoticeDetailState::blockLabel() const { return model_ ? q(model_->blockLabel()) : QString(); }
QString GuardianNoticeDetailState::doneLabel() const { return model_ ? q(model_->doneLabel()) : QString(); }
QString GuardianNoticeDetailState::footer() const { return model_ ? q(model_->footer()) : QString(); }

void GuardianNoticeDetailState::trust() {
  if (model_) model_->trust();
}

void GuardianNoticeDetailState::block() {
  if (model_) model_->block();
}

}  // namespace sarn::app
