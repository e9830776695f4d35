/*
 * Turns an eSIM the user holds into texts and rows, and keeps the state of its detail page.
 * SimStatus and SimRow are computed from the phase, date and locale passed in, while
 * ESimDetailModel keeps its own date and phase so that its status, usage and labels describe the
 * same moment. appeared() renews both and fetches the top-up plans once on the worker. Those plans
 * then decide whether top-up rows show and what acceptTopup() may open.
 */
#include <sarnvpn/esim/esim_detail_model.hpp>

#include <sarnvpn/esim/flags.hpp>
#include <sarnvpn/esim/wire_texts.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "text_case.hpp"

namespace sarn::app::esim {

namespace {

// Below nothing is left, not a debt: a negative amount from the service reads as none.
std::string amountText(double megabytes, const EsimLocale& locale) {
  return dataSizeTextMB(std::max(megabytes, 0.0), locale);
}

// Tests the total, not what is left: 0 of 100 still gives a row reading 0, while a total of 0 or a
// missing value gives none.
bool positiveCount(const std::optional<std::int64_t>& remaining, const std::optional<std::int64_t>& total) {
  return remaining && total && *total >= 1;
}

}  // namespace

SimStatus SimStatus::of(const ESim& sim, ESim::Phase phase, const EsimLocale& locale) {
  switch (phase) {
    case ESim::Phase::active: return {locale.text("Active"), Tint::green};
    case ESim::Phase::upcoming: return {locale.text("Not installed"), Tint::tint};
    case ESim::Phase::past: break;
  }
  // Only the past phase gets here. Either source can mark the data as used up; the status of the
  // eSIM is compared in lower case, that of the usage exactly.
  const bool usedUp = textcase::lower(sim.status) == "depleted" || (sim.usage && sim.usage->status == "FINISHED");
  return {locale.text(usedUp ? "Used up" : "Expired"), Tint::secondary};
}

std::string_view tintName(SimStatus::Tint tint) {
  switch (tint) {
    case SimStatus::Tint::green: return "green";
    case SimStatus::Tint::tint: return "tint";
    case SimStatus::Tint::secondary: return "secondary";
  }
  return "tint";
}

// The flag sent with the eSIM comes first, then one derived from the destination id, and a globe
// when neither exists.
std::string simFlag(const ESim& sim) {
  if (!sim.flag.empty()) return sim.flag;
  if (auto flag = flagEmoji(sim.destinationId)) return *flag;
  return "\U0001F30D";
}

SimRow SimRow::of(const ESim& sim, ESim::Phase phase, platform::Date now, const EsimLocale& locale) {
  SimRow row{sim.destination.empty() ? sim.destinationId : sim.destination, simFlag(sim), sim.line,
             SimStatus::of(sim, phase, locale), std::nullopt};
  // A limited plan with a total of 0 gets no usage block, since there is nothing to measure
  // against. An unlimited one gets a block whatever its total, but without a bar.
  if (const auto& u = sim.usage; u && (u->isUnlimited || u->total > 0)) {
    UsageBlock block;
    block.bar = !u->isUnlimited;
    block.fractionLeft = u->fractionLeft();
    block.amount = u->isUnlimited ? locale.text("Unlimited data")
                                  : locale.text("%@ left of %@", {amountText(u->remaining, locale), amountText(u->total, locale)});
    block.validity = u->validityText(now, locale);
    row.usage = std::move(block);
  }
  return row;
}

// phase_ is computed from now_, and both read parts_, so the members must be initialised in this
// order.
ESimDetailModel::ESimDetailModel(Parts parts)
    : parts_(std::move(parts)),
      now_(parts_.now ? parts_.now() : platform::Date::now()),
      phase_(parts_.sim.phase(now_, parts_.sim.hasCallsAndTexts())),
      hop_(&parts_.store.main()) {}

ESimDetailModel::~ESimDetailModel() = default;

SimStatus ESimDetailModel::status() const { return SimStatus::of(parts_.sim, phase_, parts_.store.texts().locale); }

std::optional<ESimDetailModel::UsageRow> ESimDetailModel::usageRow() const {
  const auto& u = parts_.sim.usage;
  if (!u) return std::nullopt;
  const auto& locale = parts_.store.texts().locale;
  UsageRow row;
  row.unlimited = u->isUnlimited;
  // For unlimited data the amounts and the fraction keep their defaults; validity, minutes and
  // texts are filled either way.
  if (!row.unlimited) {
    row.remaining = amountText(u->remaining, locale);
    row.ofTotal = locale.text("left of %@", {amountText(u->total, locale)});
    row.fractionLeft = u->fractionLeft();
  }
  row.validity = u->validityText(now_, locale);
  if (positiveCount(u->remainingVoice, u->totalVoice)) row.minutes = locale.text("%lld min", {*u->remainingVoice});
  if (positiveCount(u->remainingText, u->totalText)) row.texts = locale.text("%lld texts", {*u->remainingText});
  return row;
}

std::string ESimDetailModel::installLabel() const {
  return text(phase_ == ESim::Phase::upcoming ? "Install eSIM" : "Install again");
}

std::vector<ESimDetailModel::CopyRow> ESimDetailModel::detailRows() const {
  std::vector<CopyRow> rows{{text("ICCID"), parts_.sim.iccid}};
  if (!parts_.sim.orderId.empty()) rows.push_back({text("Order"), parts_.sim.orderId});
  return rows;
}

// A missing rechargeable value counts as yes; only an explicit false hides the rows.
bool ESimDetailModel::showsTopupRows() const {
  return topups_ && !topups_->empty() && parts_.sim.rechargeable.value_or(true);
}

std::optional<std::string> ESimDetailModel::topupFooter() const {
  // Under the "cannot be reloaded" line a promise that data is added would contradict it.
  if (!showsTopupRows()) return std::nullopt;
  return text(kTopupFooter);
}

// Time may have passed since construction or the last appearance, so an eSIM can have moved to
// another phase. Observers are told before the early return below, so this refresh shows even when
// no fetch starts.
void ESimDetailModel::appeared() {
  now_ = parts_.now ? parts_.now() : platform::Date::now();
  phase_ = parts_.sim.phase(now_, parts_.sim.hasCallsAndTexts());
  changed_.notify();
  // Once per page, whatever the answer; a second appearance while it runs sends nothing either.
  if (topupsLoaded_ || fetching_) return;
  fetching_ = true;
  parts_.store.worker()([api = parts_.store.api(), iccid = parts_.sim.iccid, post = hop_.poster(), this] {
    auto plans = api.topups(iccid);
    post([this, plans = std::move(plans)]() mutable {
      fetching_ = false;
      // Set even when no plans came back, so a failed fetch is not repeated on a later appearance.
      topupsLoaded_ = true;
      topups_ = std::move(plans);
      changed_.notify();
      if (topups_ && !topups_->empty()) track("topup_prompt_shown", {{"n", topups_->size()}});
    });
  });
}

void ESimDetailModel::acceptTopup(std::size_t index) {
  // showsTopupRows() comes first because it proves that topups_ holds a list before its size is
  // read. With three plans, indexes 0 to 2 pass.
  if (!showsTopupRows() || index >= topups_->size()) return;
  const Plan& plan = (*topups_)[index];
  track("topup_accepted", {{"plan", plan.slug}});
  checkout_ = plan;
  changed_.notify();
}

void ESimDetailModel::closeCheckout() {
  if (!checkout_) return;
  checkout_.reset();
  changed_.notify();
}

void ESimDetailModel::openInstall() {
  installOpen_ = true;
  changed_.notify();
}

void ESimDetailModel::closeInstall() {
  if (!installOpen_) return;
  installOpen_ = false;
  changed_.notify();
}

void ESimDetailModel::track(const char* name, nlohmann::json props) const {
  if (parts_.track) parts_.track(name, parts_.sim.destinationId, std::move(props));
}

}  // namespace sarn::app::esim
