/*
 * Shows one eSIM of the store's list to QML, with its status, usage, details and top-up plans.
 * ready() looks the eSIM up by iccid and builds the model; without a match the getters stay empty
 * and the actions do nothing. Changes in the model come back as changed(), and the first one after
 * the plans have loaded also builds their rows. The checkout sheet can read the chosen plan and
 * the eSIM through model().
 */
#include "esim/esim_detail_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <nlohmann/json.hpp>

namespace sarn::app {
ESimDetailState::ESimDetailState(QObject* parent) : ESimStateBase(parent) {}
ESimDetailState::~ESimDetailState() = default;

void ESimDetailState::ready() {
  auto& store = context_->esimStore();
  // Points into the store's list and is used only within this call. No match leaves the page
  // without a model.
  const esim::ESim* sim = nullptr;
  for (const auto& s : store.sims())
    if (q(s.iccid) == iccid_) sim = &s;
  if (!sim) return;
  model_ = std::make_unique<esim::ESimDetailModel>(esim::ESimDetailModel::Parts{store, *sim, eventSender(), {}});
  sub_ = model_->changed().connect([this] {
    // The plans come once per page: their rows are made once, when they arrive.
    if (!rowsMade_ && model_->topupsLoaded()) {
      // Set even when the load ended without a list, so the rows then stay empty for the life of
      // the page. Without the flag, each later change would append the same plans again.
      rowsMade_ = true;
      if (model_->topups())
        for (const auto& plan : *model_->topups()) topupRows_ << esimPlanRow(*context_, plan);
    }
    Q_EMIT changed();
  });
  Q_EMIT changed();
}

QString ESimDetailState::title() const { return model_ ? q(model_->title()) : QString(); }
QString ESimDetailState::flag() const { return model_ ? q(model_->flag()) : QString(); }
QString ESimDetailState::line() const { return model_ ? q(model_->sim().line) : QString(); }
QString ESimDetailState::phase() const { return model_ ? q(esim::phaseText(model_->phase())) : QString(); }

QVariantMap ESimDetailState::status() const {
  if (!model_) return {};
  const auto s = model_->status();
  return {{"text", q(s.text)}, {"tint", q(esim::tintName(s.tint))}};
}

// Without a usage row the map is empty, which tells the view to leave the row out. Missing
// validity, minutes or texts become empty strings instead.
QVariantMap ESimDetailState::usage() const {
  const auto row = model_ ? model_->usageRow() : std::nullopt;
  if (!row) return {};
  return {{"unlimited", row->unlimited},
          {"remaining", q(row->remaining)},
          {"ofTotal", q(row->ofTotal)},
          {"fraction", row->fractionLeft},
          {"validity", q(row->validity.value_or(""))},
          {"minutes", q(row->minutes.value_or(""))},
          {"texts", q(row->texts.value_or(""))}};
}

QString ESimDetailState::number() const { return model_ ? q(model_->sim().msisdn.value_or("")) : QString(); }
QString ESimDetailState::installLabel() const { return model_ ? q(model_->installLabel()) : QString(); }

QVariantList ESimDetailState::detailRows() const {
  QVariantList out;
  if (model_)
    for (const auto& r : model_->detailRows()) out << QVariantMap{{"label", q(r.label)}, {"value", q(r.value)}};
  return out;
}

QString ESimDetailState::topupFooter() const { return model_ ? q(model_->topupFooter().value_or("")) : QString(); }

void ESimDetailState::appeared() {
  if (model_) model_->appeared();
}
// The index counts along topups(). A negative one must stop here, because the cast to an unsigned
// type would turn -1 into the largest std::size_t.
void ESimDetailState::acceptTopup(int index) {
  if (model_ && index >= 0) model_->acceptTopup(std::size_t(index));
}
void ESimDetailState::openInstall() {
  if (model_) model_->openInstall();
}
void ESimDetailState::closeInstall() {
  if (model_) model_->closeInstall();
}
// A checkout sheet opened with topupOf copies the plan in its own ready(), so the choice must
// still stand until then.
void ESimDetailState::closeCheckout() {
  if (model_) model_->closeCheckout();
}

}  // namespace sarn::app
