/*
 * Holds the QML side of the eSIM list, restoring, the access code, number plans, the tab's root
 * and a linked destination. Each class follows one pattern: ready() builds a model from the app
 * context, subscribes to its changes and passes them on as changed(), while getters return
 * defaults until the model exists. The list and the number plans also keep finished rows, which
 * are rebuilt before changed() goes out, so QML does not read rows older than the signal.
 */
#include "esim/esim_mine_states.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <sarnvpn/esim/esim_detail_model.hpp>
#include <sarnvpn/esim/wire_texts.hpp>

namespace sarn::app {

ESimMineState::ESimMineState(QObject* parent) : ESimStateBase(parent) {}
ESimMineState::~ESimMineState() = default;

void ESimMineState::ready() {
  model_ = std::make_unique<esim::ESimMineModel>(context_->esimStore());
  // Used both as the change handler and for the first fill. It clears the old sections first, as
  // it would otherwise append to them.
  auto rebuild = [this] {
    sections_.clear();
    const auto& locale = context_->esimStore().texts().locale;
    for (const auto& s : model_->sections()) {
      QVariantList sims;
      for (const auto& sim : s.sims) {
        // Each row is worked out for its section's phase and the model's shownAt(), so all rows of
        // one rebuild use the same basis.
        const auto row = esim::SimRow::of(sim, s.phase, model_->shownAt(), locale);
        // Stays an empty QVariant when the row has no usage, which QML sees as undefined and can
        // test before drawing the bar.
        QVariant usage;
        if (row.usage)
          usage = QVariantMap{{"bar", row.usage->bar},
                              {"fraction", row.usage->fractionLeft},
                              {"amount", q(row.usage->amount)},
                              {"validity", q(row.usage->validity.value_or(""))}};
        sims.push_back(QVariantMap{{"iccid", q(sim.iccid)},
                                   {"title", q(row.title)},
                                   {"flag", q(row.flag)},
                                   {"line", q(row.line)},
                                   {"status", QVariantMap{{"text", q(row.status.text)}, {"tint", q(esim::tintName(row.status.tint))}}},
                                   {"usage", usage},
                                   {"phase", q(esim::phaseText(s.phase))}});
      }
      sections_.push_back(QVariantMap{{"title", text(q(s.title))}, {"sims", sims}});
    }
    Q_EMIT changed();
  };
  sub_ = model_->changed().connect(rebuild);
  // The model may already have sections to show, and subscribing alone would not bring them up
  // before the next change.
  rebuild();
}

// Gives the view a name for what to show. Without a model it is "loading", so the list does not
// look empty before it has been asked for.
QString ESimMineState::block() const {
  if (!model_) return "loading";
  switch (model_->block()) {
    case esim::ESimMineModel::Block::loading: return "loading";
    case esim::ESimMineModel::Block::list: return "list";
    case esim::ESimMineModel::Block::empty: return "empty";
  }
  return "loading";
}

// An empty list has two readings: after a store error the model's own text is shown, otherwise the
// usual hint, looked up by its key.
QString ESimMineState::emptyText() const {
  if (!model_) return {};
  return context_->esimStore().simsError() ? q(model_->emptyText()) : keyed(q(esim::ESimMineModel::kEmptyHintKey), q(esim::ESimMineModel::kEmptyHint));
}

void ESimMineState::appeared() {
  if (model_) model_->appeared();
}
void ESimMineState::reload() {
  if (model_) model_->reload();
}

ESimRestoreState::ESimRestoreState(QObject* parent) : ESimStateBase(parent) {}
ESimRestoreState::~ESimRestoreState() = default;

void ESimRestoreState::ready() {
  model_ = std::make_unique<esim::ESimRestoreModel>(context_->esimStore());
  sub_ = model_->changed().connect([this] { Q_EMIT changed(); });
  Q_EMIT changed();
}

QString ESimRestoreState::code() const { return model_ ? q(model_->code()) : QString(); }
void ESimRestoreState::setCode(const QString& code) {
  // A text field bound both ways writes back the value it has just been given. Skipping an equal
  // code keeps that echo from reaching the model.
  if (model_ && code != this->code()) model_->setCode(code.toStdString());
}

QString ESimRestoreState::message() const {
  if (!model_ || !model_->message()) return {};
  return q(*model_->message());
}

void ESimRestoreState::restore() {
  if (model_) model_->restore();
}

ESimAccessCodeState::ESimAccessCodeState(QObject* parent) : ESimStateBase(parent) {}
ESimAccessCodeState::~ESimAccessCodeState() = default;

void ESimAccessCodeState::ready() {
  model_ = std::make_unique<esim::ESimAccessCodeModel>(context_->esimStore());
  // Subscribed before load(), so that a change announced during the call itself is not missed.
  sub_ = model_->changed().connect([this] { Q_EMIT changed(); });
  model_->load();
}

QString ESimAccessCodeState::code() const { return model_ && model_->code() ? q(*model_->code()) : QString(); }
QString ESimAccessCodeState::error() const { return model_ && model_->error() ? q(*model_->error()) : QString(); }

ESimNumberState::ESimNumberState(QObject* parent) : ESimStateBase(parent) {}
ESimNumberState::~ESimNumberState() = default;

void ESimNumberState::ready() {
  model_ = std::make_unique<esim::ESimNumberModel>(esim::ESimNumberModel::Parts{context_->esimStore(), eventSender()});
  // Formats the plans afresh on each change, with the store's current locale. The list is cleared
  // first so that a refresh replaces the plans and does not add to them.
  auto rebuild = [this] {
    const auto& locale = context_->esimStore().texts().locale;
    plans_.clear();
    for (const auto& p : model_->numberPlans())
      plans_.push_back(QVariantMap{{"slug", q(p.slug)},
                                   {"days", q(esim::daysText(p.days, locale))},
                                   {"minutes", QString::number(p.voiceMin) + text(" min")},
                                   {"texts", QString::number(p.sms) + text(" texts")},
                                   {"data", q(p.dataText(locale))},
                                   {"price", q(esim::priceText(p.priceMinor, locale))}});
    Q_EMIT changed();
  };
  sub_ = model_->changed().connect(rebuild);
  rebuild();
}

QString ESimNumberState::error() const { return model_ && model_->error() ? q(*model_->error()) : QString(); }
// Empty until there is a lowest price, so the view does not show "From " with nothing after it.
QString ESimNumberState::fromText() const {
  const auto lowest = model_ ? model_->lowestPrice() : std::nullopt;
  if (!lowest) return {};
  return text("From ") + q(esim::priceText(*lowest, context_->esimStore().texts().locale));
}

void ESimNumberState::appeared() {
  if (model_) model_->appeared();
}
void ESimNumberState::load(bool refresh) {
  if (model_) model_->load(refresh);
}

ESimTabRootState::ESimTabRootState(QObject* parent) : ESimStateBase(parent) {}
ESimTabRootState::~ESimTabRootState() = default;

void ESimTabRootState::ready() {
  model_ = std::make_unique<esim::ESimTabRootModel>(
      esim::ESimTabRootModel::Parts{*context_->webLinks(), context_->navigation(), context_->queue()});
  sub_ = model_->changed().connect([this] { Q_EMIT changed(); });
  // Called after subscribing, so changes it causes are heard. The changed() that follows covers
  // the case where it causes none.
  model_->appeared();
  Q_EMIT changed();
}

// Any state other than "mine", including no model yet, reads as "shop". The setter mirrors this: a
// text it does not know selects the shop.
QString ESimTabRootState::segment() const {
  return model_ && model_->segment() == esim::ESimTabRootModel::Segment::mine ? "mine" : "shop";
}
void ESimTabRootState::setSegment(const QString& segment) {
  if (model_)
    model_->setSegment(segment == "mine" ? esim::ESimTabRootModel::Segment::mine : esim::ESimTabRootModel::Segment::shop);
}
QString ESimTabRootState::linkedDestination() const {
  return model_ && model_->linkedDestination() ? q(*model_->linkedDestination()) : QString();
}
void ESimTabRootState::linkedClosed() {
  if (model_) model_->linkedClosed();
}
void ESimTabRootState::openNumber() {
  if (model_) model_->openNumber();
}
void ESimTabRootState::numberClosed() {
  if (model_) model_->numberClosed();
}

ESimLinkedState::ESimLinkedState(QObject* parent) : ESimStateBase(parent) {}
ESimLinkedState::~ESimLinkedState() = default;

// Stores the id and tells bindings, but does not touch a model that exists. ready() reads the id
// once, so it has to be set before then.
void ESimLinkedState::setLinkId(const QString& id) {
  if (id == linkId_) return;
  linkId_ = id;
  Q_EMIT changed();
}

void ESimLinkedState::ready() {
  model_ = std::make_unique<esim::ESimLinkedDestinationModel>(context_->esimStore(), linkId_.toStdString());
  sub_ = model_->changed().connect([this] { Q_EMIT changed(); });
  // Comes last, so that the subscription already catches whatever the load reports.
  model_->load();
}

// Empty while no destination has been found, which lets QML wait for an id before it opens the
// page.
QString ESimLinkedState::destId() const { return model_ && model_->dest() ? q(model_->dest()->id) : QString(); }
void ESimLinkedState::retry() {
  if (model_) model_->retry();
}

}  // namespace sarn::app
