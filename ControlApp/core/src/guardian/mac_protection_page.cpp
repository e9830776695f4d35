/*
 * Turns guard log rows into one entry per host for a protection page, then narrows them by text.
 * Data runs from reload() into rows_, through regroup() into all_, and through refilter() into
 * groups_; a change enters at the first step it affects, so the blocked-only switch regroups while
 * the text filter only refilters. appear() fetches a snapshot, then loads the log and starts a
 * repeating timer, and disappear() ends the timer and the navigation and rule listeners. Replies
 * from the source and the log pass through guarded(), which drops them once the page is gone.
 */
#include <sarnvpn/guardian/mac_protection_page.hpp>

#include <sarnvpn/firewall/apps_page_model.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/shell/navigation.hpp>

#include <FirewallModel/names.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/guardian/score_settings.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace sarn::app {
namespace {

// Changes A to Z only. Other bytes, those of multi-byte UTF-8 characters included, pass through as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Spaces and tabs only: a line break stays and then matches nothing.
std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

void fetchGuardianSnapshot(GuardianSource& source, std::string_view message, GuardianSource::SnapshotDone done) {
  // The filtered source decodes the reply with the depth-bounded reader and hides first-party
  // hosts, logging how many.
  source.snapshot(message, std::move(done));
}

// The callback holds a weak pointer to life_, which expires with the page, so a late call finds
// nothing to lock and skips f. The check does not keep the page alive while f runs, so callbacks
// have to arrive on the thread that destroys the page.
template <typename F>
auto MacProtectionPage::guarded(F f) {
  return [weak = std::weak_ptr<Life>(life_), f = std::move(f)](auto&&... args) mutable {
    if (weak.lock()) f(std::forward<decltype(args)>(args)...);
  };
}

MacProtectionPage::MacProtectionPage(Services services) : s_(std::move(services)) {
  if (!s_.texts) s_.texts = &kit::Localizer::shared();
  if (!s_.now) s_.now = [] { return platform::Date::now(); };
  if (!s_.scoringEnabled) s_.scoringEnabled = [] { return kit::GuardianScoreSettings::current().enabled; };
  if (!s_.categories) s_.categories = [] { return std::map<std::string, int>(); };
  // Must follow the defaults above, which make sure that there is a function to call.
  categories_ = s_.categories();
  if (s_.center) seenRevision_ = s_.center->revision();
  if (s_.center)
    centerChanged_ = s_.center->changed().connect([this] {
      // A new batch merged into the log; today's count may have moved too.
      if (appeared_ && s_.center->revision() != seenRevision_) {
        // Recorded before reload(), so that another signal for the same revision only notifies.
        // While the page is hidden the revision is left alone, since appear() takes the current
        // one and loads everything again.
        seenRevision_ = s_.center->revision();
        reload();
      }
      changed_.notify();
    });
  if (s_.firewall) firewallChanged_ = s_.firewall->changed().connect([this] { changed_.notify(); });
  snapChanged_ = snap_->changed().connect([this] { changed_.notify(); });
}

MacProtectionPage::~MacProtectionPage() {
  rulesAnnounced_.cancel();
  if (timer_ && s_.queue) s_.queue->cancel(*timer_);
}

std::shared_ptr<kit::SharedDefaults> MacProtectionPage::store() const { return s_.store ? s_.store() : nullptr; }

void MacProtectionPage::setSegment(Segment segment) {
  if (segment == segment_) return;
  segment_ = segment;
  changed_.notify();
}

void MacProtectionPage::setFilter(std::string filter) {
  if (filter == filter_) return;
  filter_ = std::move(filter);
  refilter();
}

void MacProtectionPage::setOnlyBlocked(bool on) {
  if (on == onlyBlocked_) return;
  onlyBlocked_ = on;
  regroup();
}

// Folds the rows of a host into one group. For example, a refused row at time 10 on port 443 and a
// passed one at time 20 on port 80 give count 2, refused 1, both ports, and the time, bits and
// reason of the second row.
void MacProtectionPage::regroup() {
  std::vector<Group> groups;
  // The keys are views into the hosts in rows_, so rows_ must not change while this map is in use.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& row : rows_) {
    // Skipped rows are not counted either, so with the switch on a group's count equals its
    // refused number.
    if (onlyBlocked_ && !row.refused) continue;
    auto [it, added] = index.try_emplace(row.host, groups.size());
    // Both counters start at zero because the lines below count the first row as well.
    if (added) groups.push_back(Group{row.host, 0, 0, {}, row.ts, row.bits, row.reason});
    auto& g = groups[it->second];
    ++g.count;
    if (row.refused) ++g.refused;
    g.ports.insert(row.port);
    // Equal times keep the first row's category, in the log's order.
    if (row.ts > g.last) {
      g.last = row.ts;
      g.bits = row.bits;
      g.reason = row.reason;
    }
  }
  // Newest first. Being stable, the sort leaves groups with equal times in the order in which the
  // log first named them.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.last > b.last; });
  // allCategories_[i] is the lowered category text of all_[i]. It is built after the sort and
  // before the move, so that the indexes agree; refilter() relies on that.
  allCategories_.clear();
  allCategories_.reserve(groups.size());
  for (const auto& g : groups) allCategories_.push_back(lower(categoryText(g)));
  all_ = std::move(groups);
  refilter();
}

void MacProtectionPage::refilter() {
  // A filter of blanks alone becomes an empty query and keeps every group. Otherwise a group stays
  // if the query occurs in its host or in its lowered category text.
  const std::string query = lower(trimBlanks(filter_));
  std::vector<Group> groups;
  if (query.empty()) {
    groups = all_;
  } else {
    for (std::size_t i = 0; i < all_.size(); ++i)
      if (all_[i].host.find(query) != std::string::npos || allCategories_[i].find(query) != std::string::npos)
        groups.push_back(all_[i]);
  }
  groups_ = std::move(groups);
  changed_.notify();
}

// Needs a snapshot or the protect-only firewall, then scoring enabled, then the stored switch. A
// switch that was never stored counts as on.
bool MacProtectionPage::protectionOn() const {
  const bool protectOnly = s_.firewall && s_.firewall->isProtectOnlyActive();
  if (!snap() && !protectOnly) return false;
  if (!s_.scoringEnabled()) return false;
  const auto st = store();
  return guardianEnabled(st.get()).value_or(true);
}

// The firewall's own count is used only while there is no snapshot. Once one is held, the centre's
// count is used even if protect-only is active.
std::int64_t MacProtectionPage::blockedTodayCount() const {
  if (!snap() && s_.firewall && s_.firewall->isProtectOnlyActive()) return s_.firewall->protectBlockedToday();
  return s_.center ? s_.center->blockedToday() : 0;
}

std::string MacProtectionPage::titleLine() const {
  if (!s_.protectionName) return {};
  return protectionOn() ? s_.texts->localized("protection_title_on", "%@ \u00B7 On", {*s_.protectionName})
                        : s_.texts->localized("protection_title_off", "%@ \u00B7 Off", {*s_.protectionName});
}

std::string MacProtectionPage::countsLine() const {
  // Plain digits, as the Part's "%lld" writes them.
  return s_.texts->localized("protection_counts", "%lld blocked today \u00B7 %lld destinations listed",
                             {std::to_string(blockedTodayCount()), std::to_string(groups_.size())});
}

// Cached by bits and reason, as many groups can share a pair. The text also depends on
// categories_, so reload() has to clear the cache whenever it replaces that map.
std::string MacProtectionPage::categoryText(const Group& group) const {
  auto key = std::make_pair(group.bits, group.reason);
  if (const auto it = categoryTexts_.find(key); it != categoryTexts_.end()) return it->second;
  auto text = guardianReasonText(static_cast<std::uint64_t>(group.bits), group.reason, categories_, *s_.texts);
  categoryTexts_.emplace(std::move(key), text);
  return text;
}

// Ports 80 and 443, held in that order, give "80, 443"; no ports give an empty string.
std::string MacProtectionPage::portsText(const Group& group) {
  std::string out;
  for (const auto port : group.ports) {
    if (!out.empty()) out += ", ";
    out += std::to_string(port);
  }
  return out;
}

std::string MacProtectionPage::lastText(const Group& group) const {
  return ageText(group.last.unixSeconds(), s_.now().unixSeconds(), *s_.texts);
}

std::string MacProtectionPage::statusText(const Group& group) const {
  return group.refused > 0 ? s_.texts->localized("Blocked", "Blocked") : s_.texts->localized("Noticed", "Noticed");
}

std::int64_t MacProtectionPage::rulesOffMask() const { return RulesPageModel::storedOffMask(store().get()); }

bool MacProtectionPage::isAllowed(const Group& group) const {
  // The host is tried as logged and then normalised, so a rule stored in either form is found.
  return allowed_.contains(group.host) || allowed_.contains(normalizeRuleHost(group.host));
}

std::string MacProtectionPage::emptyText() const {
  if (!groups_.empty()) return {};
  // With no rows at all there is nothing to show yet; with rows but no groups, the filter or the
  // blocked-only switch has hidden them.
  return rows_.empty() ? s_.texts->localized("Nothing blocked yet.", "Nothing blocked yet.")
                       : s_.texts->localized("Nothing matches.", "Nothing matches.");
}

void MacProtectionPage::reload() {
  categories_ = s_.categories();
  categoryTexts_.clear();
  const auto st = store();
  const auto rules = userRules(st.get());
  allowed_ = {rules.allow.begin(), rules.allow.end()};
  // Announced before the log is read, so that new categories and rules show without waiting for
  // rows. Without a log, the rows already held are grouped again.
  changed_.notify();
  if (!s_.log) return regroup();
  s_.log->load(kLogLimit, guarded([this](std::vector<GuardStore::Row> rows) {
    rows_ = std::move(rows);
    regroup();
  }));
}

void MacProtectionPage::allow(const Group& group) {
  const auto st = store();
  // A host that is not storable once normalised changes nothing and sends nothing.
  if (!setUserRule(st.get(), s_.notify, group.host, kit::GuardianMessage::allow, s_.now())) return;
  if (!s_.source) return reload();
  // The rule is already stored here. group may be an element of groups_, so its host is read for
  // the last time before the reload() that replaces them.
  fetchGuardianSnapshot(*s_.source, kit::GuardianMessage::rule(kit::GuardianMessage::allow, normalizeRuleHost(group.host)),
                        guarded([this](std::optional<kit::GuardianSnapshot> snap) {
                          // An empty reply keeps the snapshot already held, and the reload still
                          // runs to show the stored rule.
                          if (snap) snap_->set(std::move(snap));
                          reload();
                        }));
}

void MacProtectionPage::appear() {
  if (appeared_) return;
  appeared_ = true;
  if (s_.navigation) {
    if (s_.navigation->protectionTraffic()) {
      setSegment(Segment::traffic);
      // Cleared after this turn: the page appears while the window still handles the page change
      // that made it, and a change heard there now would make the page again.
      if (s_.queue) {
        s_.queue->post(guarded([this] { s_.navigation->setProtectionTraffic(false); }));
      } else {
        s_.navigation->setProtectionTraffic(false);
      }
    }
    navigationChanged_ = s_.navigation->changed().connect([this] {
      if (s_.navigation->protectionTraffic()) trafficRequested();
    });
  }
  // Changes made while the page was hidden are covered by the load below, so they must not cause a
  // second one.
  if (s_.center) seenRevision_ = s_.center->revision();
  if (s_.notify && s_.queue) {
    // Rules changed elsewhere (the settings window, another process): "Allowed" follows at once.
    // The handler runs on the centre's thread and only queues the reload.
    rulesAnnounced_ = s_.notify->observe(firewall::notifications::protect,
                                         [queue = s_.queue, task = guarded([this] { reload(); })] { queue->post(task); });
  }
  const auto loaded = [this](std::optional<kit::GuardianSnapshot> snap) {
    // Unlike in allow(), an empty reply clears the snapshot here, so protectionOn() then depends
    // on protect-only.
    snap_->set(std::move(snap));
    reload();
    schedule();
  };
  // Without a source the log is still loaded and the timer still starts.
  if (!s_.source) return loaded(std::nullopt);
  fetchGuardianSnapshot(*s_.source, GuardianSource::kGet, guarded(loaded));
}

void MacProtectionPage::disappear() {
  if (!appeared_) return;
  // Cleared first: the centre's listener stays connected, and this flag is what stops it from
  // reloading a hidden page. It also keeps a snapshot reply that arrives later from starting the
  // timer.
  appeared_ = false;
  navigationChanged_.reset();
  rulesAnnounced_.cancel();
  if (timer_ && s_.queue) s_.queue->cancel(*timer_);
  timer_.reset();
}

void MacProtectionPage::schedule() {
  if (!appeared_ || !s_.queue) return;
  timer_ = s_.queue->postAfter(s_.interval, guarded([this] {
    // The timer fires once, so its spent handle is dropped before schedule() sets the next one.
    timer_.reset();
    reload();
    schedule();
  }));
}

void MacProtectionPage::trafficRequested() {
  // Set directly because setSegment() returns early when traffic is already showing. The counter
  // still moves then, so a repeated request can be told apart.
  segment_ = Segment::traffic;
  ++traffic_;
  // If clearing the flag announces a change, the listener from appear() finds it false and does
  // not come back here.
  if (s_.navigation) s_.navigation->setProtectionTraffic(false);
  changed_.notify();
}

}  // namespace sarn::app
