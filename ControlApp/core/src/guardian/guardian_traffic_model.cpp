/*
 * Holds the traffic screen's state: the current flows, cached scores, filters, expanded groups and
 * the last scan report. Data arrives from the source through callbacks wrapped by guarded, is
 * stored, and is then announced through changed_. dataRevision_ goes up only when flows or scores
 * are replaced, which lets observers tell new data from a mere change of filter or flag. A scan
 * works on the hosts picked by scanHosts, and a successful result is kept both here and in the
 * report store.
 */
#include <sarnvpn/guardian/guardian_traffic_model.hpp>

#include <SarnVPNKit/guardian/endpoints.hpp>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

namespace sarn::app {

template <typename F>
auto GuardianTrafficModel::guarded(F f) {
  // The callback holds only a weak reference to life_, so a reply arriving after the model is gone
  // does not touch its members. In that case the caller's done is not run either.
  return [weak = std::weak_ptr<Life>(life_), f = std::move(f)](auto&&... args) mutable {
    if (weak.lock()) f(std::forward<decltype(args)>(args)...);
  };
}

GuardianTrafficModel::GuardianTrafficModel(std::shared_ptr<GuardianTrafficSource> source, Services services)
    : source_(std::move(source)), s_(std::move(services)) {
  if (!s_.now) s_.now = [] { return platform::Date::now(); };
  if (!s_.ownHost) s_.ownHost = kit::GuardianEndpoints::ownHost();
  // Restores the last saved report, so one is available before any new scan; without a store the
  // model starts empty.
  if (s_.store) {
    if (auto saved = GuardianReportStore(s_.store).load()) {
      report_ = std::move(saved->report);
      reportAt_ = saved->savedAt;
    }
  }
}

GuardianTrafficModel::~GuardianTrafficModel() = default;

void GuardianTrafficModel::setConfirming(bool on) {
  confirming_ = on;
  changed_.notify();
}

void GuardianTrafficModel::setAsking(bool on) {
  asking_ = on;
  changed_.notify();
}

void GuardianTrafficModel::setOpenReport(bool on) {
  openReport_ = on;
  changed_.notify();
}

void GuardianTrafficModel::setKindFilter(GuardianTrafficFilter kind) {
  filters_.kind = kind;
  changed_.notify();
}

void GuardianTrafficModel::setQuery(std::string query) {
  filters_.query = std::move(query);
  changed_.notify();
}

void GuardianTrafficModel::setToggled(std::map<std::string, bool, std::less<>> toggled) {
  toggled_ = std::move(toggled);
  changed_.notify();
}

void GuardianTrafficModel::setToggled(std::string_view group, bool expanded) {
  toggled_.insert_or_assign(std::string(group), expanded);
  changed_.notify();
}

void GuardianTrafficModel::loadCache() {
  cache_ = source_->cachedScores();
  ++dataRevision_;
  changed_.notify();
}

void GuardianTrafficModel::reload(Done done) {
  source_->flows(guarded([this, done = std::move(done)](std::optional<kit::GuardianFlows> flows) {
    // An empty reply is stored as well and means there are no flows now. clear differs: on an
    // empty reply it keeps the old flows.
    flows_ = std::move(flows);
    ++dataRevision_;
    changed_.notify();
    loadCache();
    if (done) done();
  }));
}

void GuardianTrafficModel::clear(Done done) {
  source_->clear(guarded([this, done = std::move(done)](std::optional<kit::GuardianFlows> flows) {
    if (flows) {
      flows_ = std::move(flows);
      ++dataRevision_;
      changed_.notify();
    }
    loadCache();
    if (done) done();
  }));
}

// Puts rows that are both unusual and rare first, so they survive the cap in scanHosts. With rows
// a, b, c where only b qualifies, the result is b, a, c. A host without a cached score cannot
// qualify.
std::vector<kit::GuardianFlow> GuardianTrafficModel::scanCandidates() const {
  if (!flows_) return {};
  const auto& rows = flows_->flows;
  std::vector<kit::GuardianFlow> out;
  out.reserve(rows.size());
  // The views refer to host strings inside flows_, which must not change while this set is in use.
  std::set<std::string_view> firstHosts;
  for (const auto& row : rows) {
    if (!row.unusual) continue;
    const auto* score = cache_.score(row.host);
    if (!score || !score->isRare()) continue;
    out.push_back(row);
    firstHosts.insert(row.host);
  }
  for (const auto& row : rows)
    if (!firstHosts.contains(row.host)) out.push_back(row);
  return out;
}

std::vector<kit::GuardianFlow> GuardianTrafficModel::scanHosts() const {
  auto rows = scanCandidates();
  // Own hosts go before the cap is applied, so they do not use up places meant for others.
  std::erase_if(rows, [&](const kit::GuardianFlow& f) { return kit::GuardianEndpoints::isOwn(f.host, *s_.ownHost); });
  if (rows.size() > kMaxScanHosts) rows.resize(kMaxScanHosts);
  return rows;
}

void GuardianTrafficModel::scan(Done done) {
  const auto finish = [&done] {
    if (done) done();
  };
  // Only one scan runs at a time. A refused request still calls done, so the caller is not left
  // waiting.
  if (!flows_ || scanning_) return finish();
  scanning_ = true;
  scanError_.reset();
  changed_.notify();
  source_->scan(scanHosts(), guarded([this, done = std::move(done)](GuardianTrafficSource::ScanResult result) {
    scanning_ = false;
    // On failure the previous report stays in place and only the error is set; the error is
    // cleared again when the next scan starts.
    if (auto* error = std::get_if<GuardianScanError>(&result)) {
      scanError_ = *error;
    } else {
      const auto at = s_.now();
      report_ = std::move(std::get<kit::GuardianScanReport>(result));
      reportAt_ = at;
      if (s_.store) GuardianReportStore(s_.store).save(*report_, at);
      openReport_ = true;
    }
    changed_.notify();
    if (done) done();
  }));
}

// Resets group, protocol and country but leaves the kind and query filters alone. It does not
// notify, so callers can change more first and announce once.
void GuardianTrafficModel::clearSelections() {
  filters_.group.reset();
  filters_.protocol.reset();
  filters_.country.reset();
}

void GuardianTrafficModel::clearFilters() {
  clearSelections();
  changed_.notify();
}

void GuardianTrafficModel::selectGroup(const std::string& group) {
  // Must be read before clearSelections wipes it. Choosing the selected group again removes the
  // filter; choosing another one also opens it, overriding an earlier collapse.
  const bool again = filters_.group == group;
  clearSelections();
  if (!again) {
    filters_.group = group;
    toggled_.insert_or_assign(group, true);
  }
  changed_.notify();
}

void GuardianTrafficModel::selectProtocol(GuardianProtocol protocol) {
  const bool again = filters_.protocol == protocol;
  clearSelections();
  if (!again) filters_.protocol = protocol;
  changed_.notify();
}

void GuardianTrafficModel::selectCountry(const std::string& code) {
  const bool again = filters_.country == code;
  clearSelections();
  if (!again) filters_.country = code;
  changed_.notify();
}

bool GuardianTrafficModel::isExpanded(std::string_view group, std::span<const GuardianFlowFacts> rows) const {
  // The user's own choice comes first, so a group collapsed by hand stays closed even when its
  // rows need attention.
  if (const auto it = toggled_.find(group); it != toggled_.end()) return it->second;
  if (GuardianFlowFacts::anyNeedsAttention(rows)) return true;
  return filters_.group && *filters_.group == group;
}

}  // namespace sarn::app
