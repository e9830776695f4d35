/*
 * Presents the Guardian panel to QML by flattening a sheet model, a traffic header model and a
 * report model into maps, lists and flags. sheet() builds the three on first use and ties the
 * sheet model's changed signal to update(). update() recomputes the values and signals only the
 * groups that differ from what was stored. User actions go the other way, straight to the models,
 * and show up in the properties at the next update(). Polling control goes through start(), which
 * needs both a model and a completed component.
 */
#include "guardian/guardian_panel_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"
#include "guardian/guardian_traffic_support.hpp"

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <QQmlEngine>

namespace sarn::app {
namespace {


// Stores the value only if it differs and returns whether it did, so callers can tie a change
// signal to the result.
template <typename T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

GuardianPanelState::GuardianPanelState(QObject* parent) : QObject(parent) {}

GuardianPanelState::~GuardianPanelState() {
  // The traffic list may still hold the traffic model; the model's timer goes with the panel.
  if (model_) model_->disappear();
}

// Can be called before the component completes; later calls return the same model. When no context
// is found it returns null and keeps nothing, so the next call tries again.
GuardianSheetModel* GuardianPanelState::sheet() {
  if (model_) return model_.get();
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return nullptr;
  AppContext* ctx = context_;
  auto traffic = std::dynamic_pointer_cast<GuardianTrafficSource>(ctx->guardianSource());
  if (!traffic) traffic = std::make_shared<NoGuardianTraffic>();
  const StoreProvider store = [ctx] { return ctx->settings().store(); };
  GuardianPanelTexts texts{.protectionName = ctx->brand().protectionName(),
                           .displayName = ctx->brand().displayName(),
                           .texts = &ctx->texts()};
  model_ = std::make_unique<GuardianSheetModel>(GuardianSheetModel::Services{.queue = &ctx->queue(),
                                                                             .source = ctx->guardianSource(),
                                                                             .traffic = traffic,
                                                                             .center = &ctx->guardian(),
                                                                             .log = ctx->guardStore(),
                                                                             .store = store,
                                                                             .tunnel = &ctx->tunnel(),
                                                                             .switchChanged = &ctx->guardianSwitchChanged(),
                                                                             .texts = texts,
                                                                             .now = {},
                                                                             .inlineLoop = inline_});
  // The header and report models are built on the sheet model's own traffic model, so model_ has
  // to exist first.
  headerModel_ = std::make_unique<GuardianTrafficHeaderModel>(model_->traffic(), texts);
  reportModel_ = std::make_unique<GuardianReportModel>(
      model_->traffic(), model_->binding(),
      GuardianReportModel::Services{.store = store, .notify = ctx->notifyCenter(), .rules = ctx->guardianSource(), .texts = texts});
  // Connected last because update() dereferences the header and report models without checking
  // them.
  modelChanged_ = model_->changed().connect([this] { update(); });
  return model_.get();
}

void GuardianPanelState::componentComplete() {
  // Set before start() is called below, which would otherwise return without doing anything.
  complete_ = true;
  if (!sheet()) return;
  // The properties are filled from the model's present state before appear() or disappear() is
  // called on it.
  update();
  start();
}

// Brings the model in line with active_. Until the component is complete, setActive() only records
// the flag, and componentComplete() applies it through this method.
void GuardianPanelState::start() {
  if (!model_ || !complete_) return;
  if (active_) model_->appear();
  else model_->disappear();
}

void GuardianPanelState::setInline(bool on) {
  if (on == inline_) return;
  // The loop's switch is taken when the model is made: the page sets it before that.
  inline_ = on;
  Q_EMIT inlineChanged();
}

void GuardianPanelState::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  Q_EMIT activeChanged();
  start();
}

QString GuardianPanelState::title() const {
  // context_ is set by sheet(), so the title is empty until that has found a context.
  if (!context_) return {};
  return q(GuardianPanelTexts{.protectionName = context_->brand().protectionName(), .texts = &context_->texts()}.title());
}

// These getters read the copies made by update(), not the traffic model, so their values move
// together with flagsChanged.
bool GuardianPanelState::confirming() const { return flags_[0]; }
bool GuardianPanelState::asking() const { return flags_[1]; }
bool GuardianPanelState::openReport() const { return flags_[2]; }

void GuardianPanelState::setConfirming(bool on) {
  // Writes to the traffic model and leaves flags_ alone. The comparison stops QML from setting a
  // value the model already has, for instance when a binding hands back what it just read.
  if (model_ && model_->traffic().confirming() != on) model_->traffic().setConfirming(on);
}
void GuardianPanelState::setAsking(bool on) {
  if (model_ && model_->traffic().asking() != on) model_->traffic().setAsking(on);
}
void GuardianPanelState::setOpenReport(bool on) {
  if (model_ && model_->traffic().openReport() != on) model_->traffic().setOpenReport(on);
}

QString GuardianPanelState::text(const QString& english) const {
  if (!context_) return english;
  // The English text serves as both lookup key and fallback, so a text without a translation comes
  // out in English.
  const auto key = english.toStdString();
  return q(context_->texts().localized(key, key));
}

void GuardianPanelState::refresh() {
  if (model_) model_->refreshAction();
}

void GuardianPanelState::clear() {
  if (model_) model_->clearTraffic();
}

void GuardianPanelState::send() {
  if (headerModel_) headerModel_->send();
}

void GuardianPanelState::rescan() {
  if (reportModel_) reportModel_->rescan();
}

void GuardianPanelState::block(int index) {
  // The index is the one stored in an item row, which differs from the row's place in the list
  // because section headings take places too. Negative values are refused since the cast would
  // turn -1 into a huge index.
  if (reportModel_ && index >= 0) reportModel_->block(static_cast<std::size_t>(index));
}

// Needs all three models, which holds for both callers: the subscription made at the end of
// sheet(), and componentComplete() after sheet() has succeeded.
void GuardianPanelState::update() {
  const auto& m = *model_;
  const auto& t = m.traffic();
  const auto& h = *headerModel_;

  const bool on = m.protectionOn();
  QVariantMap card{{"on", on},
                   {"title", q(m.title())},
                   {"onTitle", q(m.onTitle())},
                   {"offPill", q(m.offPill())},
                   {"blocked", q(m.blockedTodayLine())},
                   {"description", q(m.statusDescription())},
                   {"checked", on ? q(m.checkedLine()) : QString()}};
  // The card is compared as a whole, so a change in one entry sends a single signal for the map.
  if (assign(card_, std::move(card))) Q_EMIT cardChanged();

  const auto status = h.status();
  QVariantMap header{{"count", q(h.countLine())},
                     {"privacy", q(h.privacyLine())},
                     {"ask", q(h.askLabel())},
                     {"scanEnabled", h.scanEnabled()},
                     {"scanDimmed", h.scanDimmed()},
                     {"scanning", t.scanning()},
                     {"scanLabel", q(h.scanLabel())},
                     {"status", status == GuardianTrafficHeaderModel::Status::none           ? "none"
                                : status == GuardianTrafficHeaderModel::Status::notConnected ? "offline"
                                                                                             : "error"},
                     {"statusText", q(h.statusText())},
                     {"lastScan", h.hasLastScan()},
                     {"lastScanTitle", q(h.lastScanTitle())},
                     {"scannedAgo", q(h.scannedAgo())}};
  const bool headerNew = assign(header_, std::move(header));
  // Both results are stored before they are combined. Written as one || expression, a changed
  // header would skip the second assign and leave canClear_ stale.
  const bool clearNew = assign(canClear_, m.canClear());
  if (headerNew || clearNew) Q_EMIT headerChanged();

  // The confirmation's list is worked out only while it is open.
  QVariantMap confirm;
  // While the confirmation is closed, the map and the host list stay empty, so closing it clears
  // the stored values and signals that once.
  QStringList hosts;
  if (t.confirming()) {
    for (const auto& host : h.confirmHosts()) hosts.push_back(q(host));
    confirm = {{"title", q(h.confirmTitle())},
               {"background", q(h.confirmBackground())},
               {"sends", q(h.confirmSends(static_cast<std::size_t>(hosts.size())))},
               {"cancel", text("Cancel")},
               {"send", text("Send")}};
  }
  // Kept in a variable so the signal can cover both values. In the next line assign stands left of
  // ||, which makes it run whatever this result is.
  const bool confirmNew = assign(confirm_, std::move(confirm));
  if (assign(confirmHosts_, std::move(hosts)) || confirmNew) Q_EMIT confirmChanged();

  // The report likewise, while it is open.
  QVariantMap report;
  // Sections and items go into one flat list, a heading followed by its items: two sections
  // holding 2 and 1 items give 5 rows, told apart by kind.
  QVariantList rows;
  if (t.openReport()) {
    const auto& r = *reportModel_;
    report = {{"title", text("Scan report")},
              {"summary", q(r.summaryLine())},
              {"scannedAgo", q(r.scannedAgo())},
              {"rescanEnabled", r.rescanEnabled()},
              {"scanning", t.scanning()},
              {"rescan", text("Rescan")},
              {"rescanHint", q(r.rescanHint().value_or(""))},
              {"error", q(r.errorLine().value_or(""))}};
    for (const auto& section : r.sections()) {
      rows.push_back(QVariantMap{{"kind", "section"}, {"title", q(r.sectionTitle(section.verdict))}});
      for (const auto index : section.items) {
        // The section holds indexes into the report, not the items themselves; the same index goes
        // into the row so that block() can name the item later.
        const auto row = r.itemRow(index);
        QStringList context;
        for (const auto& line : row.context) context.push_back(q(line));
        rows.push_back(QVariantMap{
            {"kind", "item"},
            {"index", static_cast<int>(index)},
            {"host", q(row.host)},
            {"pill", guardianPillMap(row.pill)},
            {"context", context},
            {"insight", q(row.insight.value_or(""))},
            {"control", row.control == GuardianReportModel::Control::none    ? "none"
                        : row.control == GuardianReportModel::Control::block ? "block"
                                                                             : "blocked"},
            {"blockText", row.control == GuardianReportModel::Control::blocked ? text("Blocked") : text("Block")}});
      }
    }
  }
  const bool reportNew = assign(report_, std::move(report));
  // The rows are assigned first for the same reason as the hosts above: a changed report map must
  // not keep them from being stored.
  if (assign(reportRows_, std::move(rows)) || reportNew) Q_EMIT reportChanged();

  // The flags come last, so QML that opens a dialog on flagsChanged finds the confirmation or
  // report contents already in place.
  const bool flags[3] = {t.confirming(), t.asking(), t.openReport()};
  if (!std::equal(std::begin(flags), std::end(flags), std::begin(flags_))) {
    // Copied before the signal, because handlers read the flags back through the getters. One
    // signal serves all three, even if only one of them changed.
    std::copy(std::begin(flags), std::end(flags), std::begin(flags_));
    Q_EMIT flagsChanged();
  }
}

}  // namespace sarn::app
