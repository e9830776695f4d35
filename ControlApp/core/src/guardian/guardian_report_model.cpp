/*
 * Turns the scan report held by the traffic model into the sections, rows and lines of the report
 * screen, and blocks a host on request. Sections hold positions in the report's items, not copies,
 * so they fit only the report they were built from. Whether a row offers a block or shows one in
 * place is worked out from the current rules each time the row is built.
 */
#include <sarnvpn/guardian/guardian_report_model.hpp>

#include <sarnvpn/guardian/guardian_rules.hpp>

#include <SarnVPNKit/guardian/context_text.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <utility>

namespace sarn::app {

// Empty when there is no report time, so that no line claims a scan.
std::string guardianScannedAgo(const GuardianTrafficModel& model, const GuardianPanelTexts& texts, platform::Date now) {
  if (!model.reportAt()) return {};
  return texts.localizer().localized("guardian_scanned_ago", "Scanned %@",
                                     {texts.locale().relative(*model.reportAt(), now)});
}

GuardianReportModel::GuardianReportModel(GuardianTrafficModel& model, std::shared_ptr<GuardianBinding> binding,
                                         Services services)
    : model_(model), binding_(std::move(binding)), s_(std::move(services)) {
  // deniedHosts() dereferences the binding without a test, so a missing one is replaced by an
  // empty one here.
  if (!binding_) binding_ = std::make_shared<GuardianBinding>();
  if (!s_.now) s_.now = [] { return platform::Date::now(); };
}

GuardianReportModel::~GuardianReportModel() = default;

std::string_view GuardianReportModel::verdictClass(std::string_view verdict) {
  // The loop leaves out the last class, as that is the one returned when nothing matches: an
  // unknown verdict lands there instead of vanishing from the report. The result views
  // kVerdictOrder and not the argument, so it may outlive the caller's string.
  for (std::size_t i = 0; i + 1 < kVerdictOrder.size(); ++i)
    if (verdict == kVerdictOrder[i]) return kVerdictOrder[i];
  return kVerdictOrder[3];
}

std::vector<GuardianReportModel::Section> GuardianReportModel::sections() const {
  std::vector<Section> out;
  if (!model_.report()) return out;
  const auto& items = model_.report()->items;
  // The outer loop sets the order of the sections, the inner one keeps the report's order within
  // each. Items with the verdicts "known", "blocked", "known" give "known" the positions 0 and 2
  // and "blocked" the position 1. A class without items gets no section.
  for (const auto cls : kVerdictOrder) {
    Section s{std::string(cls), {}};
    for (std::size_t i = 0; i < items.size(); ++i)
      if (verdictClass(items[i].verdict) == cls) s.items.push_back(i);
    if (!s.items.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Any class not named here shares the title "No record", in line with the fallback in
// verdictClass().
std::string GuardianReportModel::sectionTitle(std::string_view cls) const {
  if (cls == "blocked") return s_.texts.localized("Flagged");
  if (cls == "suspicious") return s_.texts.localized("Suspicious");
  if (cls == "known") return s_.texts.localized("Known services");
  return s_.texts.localized("No record");
}

std::string GuardianReportModel::summaryLine() const {
  if (!model_.report()) return {};
  const auto& sum = model_.report()->summary;
  const auto& texts = s_.texts.localizer();
  const auto& formats = s_.texts.locale();
  // Counts are shown as the service gave them, negative ones included.
  std::string out = texts.localized("guardian_summary_destinations", "%lld destinations", {formats.integer(sum.total)});
  out += " \u00B7 " + texts.localized("guardian_summary_flagged", "%lld flagged", {formats.integer(sum.flagged)});
  // The suspicious part appears only above zero; the other counts are shown even when they are 0.
  if (sum.suspicious > 0)
    out += " \u00B7 " + texts.localized("guardian_summary_suspicious", "%lld suspicious", {formats.integer(sum.suspicious)});
  out += " \u00B7 " + texts.localized("guardian_summary_known", "%lld known services", {formats.integer(sum.known)});
  return out;
}

std::string GuardianReportModel::scannedAgo() const { return guardianScannedAgo(model_, s_.texts, s_.now()); }

// The presence of flows stands for being connected, so the hint shows only while there are none.
std::optional<std::string> GuardianReportModel::rescanHint() const {
  if (model_.flows()) return std::nullopt;
  return s_.texts.localized("Scanning works while you're connected.");
}

std::optional<std::string> GuardianReportModel::errorLine() const {
  if (!model_.scanError()) return std::nullopt;
  return errorText(*model_.scanError(), s_.texts.localizer());
}

// The English sentence is both the lookup key and the fallback, so rewording it here also changes
// the key its translations are found by.
std::string GuardianReportModel::errorText(GuardianScanError error, const kit::Localizer& texts) {
  std::string_view english = "The scan didn't finish. Try again.";
  switch (error) {
    case GuardianScanError::offline: english = "You're offline. Connect and try again."; break;
    case GuardianScanError::busy: english = "The checker is busy. Try again in a minute."; break;
    case GuardianScanError::timedOut: english = "The scan took too long. Try again."; break;
    case GuardianScanError::quota: english = "You've reached today's scan limit. Try again tomorrow."; break;
    case GuardianScanError::failed: break;
  }
  return texts.localized(english, english);
}

std::set<std::string, std::less<>> GuardianReportModel::deniedHosts() const {
  // The local pointer keeps the store alive for as long as the raw pointer is in use below.
  const auto store = s_.store ? s_.store() : nullptr;
  return guardianRuleSets(*binding_, store.get()).deny;
}

GuardianReportModel::ItemRow GuardianReportModel::itemRow(const kit::GuardianScanReport::Item& item) const {
  const auto& texts = s_.texts.localizer();
  ItemRow row;
  row.host = item.host;
  row.pill = GuardianTrafficSectionsModel::verdictPill(item.verdict);
  // The pill arrives with English text, which serves as the key of its own translation.
  row.pill.text = texts.localized(row.pill.text, row.pill.text);
  // The item's own fields stand in for a score where it has no context of its own.
  kit::GuardianScore score;
  score.host = item.host;
  score.verdict = item.verdict;
  score.label = item.label;
  score.service = item.service;
  score.org = item.asname;
  score.cc = item.cc;
  // Points into `item`, so it must not be used beyond this call.
  const kit::GuardianContext* ctx = item.ctx ? &*item.ctx : nullptr;
  const kit::GuardianContextText context(ctx, &score, item.cc, texts);
  // This fixes the order of the context lines; absent and empty ones are skipped, so a row may
  // have none.
  for (const auto* line : {&context.reason, &context.who, &context.rdns})
    if (*line && !(*line)->empty()) row.context.push_back(**line);
  // Only the first insight is shown, and an empty first one is not replaced by the next.
  if (!item.insights.empty() && !item.insights.front().empty()) row.insight = item.insights.front();
  // Other verdicts leave the control at its default and save reading the rules.
  if (item.verdict == "blocked" || item.verdict == "suspicious") {
    // The deny list holds normalised hosts: a host reported as "Bad.Example." is blocked once
    // "bad.example" is listed.
    const auto denied = deniedHosts();
    row.control = denied.contains(item.host) || denied.contains(normalizeRuleHost(item.host)) ? Control::blocked
                                                                                              : Control::block;
  }
  return row;
}

// Needs a report to be present; a position past the end makes at() throw.
GuardianReportModel::ItemRow GuardianReportModel::itemRow(std::size_t index) const {
  return itemRow(model_.report()->items.at(index));
}

void GuardianReportModel::block(std::size_t index) {
  // A position may come from a report that has since been replaced by a shorter one, so one past
  // the end is ignored.
  if (!model_.report() || index >= model_.report()->items.size()) return;
  const auto store = s_.store ? s_.store() : nullptr;
  // A weak handle to this model's life goes along, so passing it does not keep the model's life
  // token alive.
  applyGuardianRule(store.get(), s_.notify, s_.rules.get(), binding_, std::weak_ptr<Life>(life_),
                    kit::GuardianMessage::deny, model_.report()->items[index].host, s_.now());
}

}  // namespace sarn::app
