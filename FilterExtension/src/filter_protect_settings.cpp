// The filter's protect settings: the shared settings read on each refresh, the user's host rules,
// and the protect state it writes.
#include <FilterExtension/filter_data_provider.hpp>

#include <FirewallModel/names.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/shared_keys.hpp>

#include <runtime/log.hpp>

#include "lowered.hpp"

#include <nlohmann/json.hpp>

namespace sarn::filter {
namespace {

namespace files = firewall::files;
namespace notifications = firewall::notifications;

}  // namespace

// Text that isn't a JSON object gives empty lists. Each list is taken whole or not at all:
// {"allow": ["a.com", 5], "deny": ["b.com"]} gives no allow entries and one deny entry.
FilterDataProvider::UserRules FilterDataProvider::parseUserRules(std::string_view text) {
  UserRules rules;
  // The callback discards values nested deeper than four levels; the final false turns a syntax
  // error into a discarded document instead of an exception.
  const auto doc = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 4; },
                                         false);
  if (doc.is_discarded() || !doc.is_object()) return rules;
  const auto hosts = [&](const char* key, std::vector<std::string>& into) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return;
    std::vector<std::string> out;
    for (const auto& h : *it) {
      if (!h.is_string()) return;  // an array of texts, or nothing
      out.push_back(lowered(h.get<std::string>()));
    }
    into = std::move(out);
  };
  hosts("allow", rules.allow);
  hosts("deny", rules.deny);
  return rules;
}

// Runs on queue_, since it uses the scorer. Settings and files are read without lock_ and the
// results published in one locked step, so decide() sees scores, lists and user rules of the same
// refresh.
void FilterDataProvider::refreshSettings() {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
  }
  const double now = deps_.now();
  const auto defaults = deps_.store ? deps_.store->defaults(group_) : nullptr;
  ScoreTable scores = deps_.readScores ? deps_.readScores() : ScoreTable();

  const auto shared = kit::SharedSettings::read(defaults.get());
  const bool protectOnly = shared.protectOnly;
  const bool tunnelUp = shared.tunnelUp(now);
  const auto scoring = deps_.scorer ? deps_.scorer->settings() : ProtectScorer::Settings();
  // With the tunnel up, for example, this is false even in protect-only mode: the lists are
  // emptied below and no scoring round starts.
  const bool selfProtect = protectOnly && !tunnelUp && shared.guardianEnabled && scoring.enabled;

  std::shared_ptr<const ProtectLists> lists;
  {
    std::lock_guard guard(lock_);
    lists = lists_;
  }
  if (selfProtect) {
    const auto source = ProtectLists::sourceOf(defaults.get(), deps_.store ? deps_.store->container(group_) : std::nullopt);
    // The timer leads here at each interval, so lists whose source has kept its stamp are reused
    // rather than built anew.
    if (!lists->built() || ProtectLists::stamp(source) != lists->stampText()) {
      lists = std::make_shared<ProtectLists>(ProtectLists::build(source));
      SARN_LOG_INFO(kLog, "protect-only: {} list(s), {} suffixes, {} ranges", lists->lists().size(), lists->domainCount(),
                    lists->networkCount());
    }
  } else if (lists->holdsEntries()) {
    // An empty object is swapped in rather than the old one cleared, because a flow being decided
    // may still be reading that one.
    lists = std::make_shared<ProtectLists>();
  }
  auto firstParty = deps_.store ? ProtectFirstParty::load(*deps_.store, group_) : ProtectFirstParty();
  auto user = std::make_shared<const UserRules>(parseUserRules(shared.guardianUserRules));
  const auto summaries = lists->lists();
  {
    std::lock_guard guard(lock_);
    protect_ = scores;
    selfProtect_ = selfProtect;
    lists_ = lists;
    firstParty_ = firstParty;
    userRules_ = std::move(user);
  }
  // The round isn't waited for: the state is written below at once, and again by
  // scoringRoundFinished() with the mode and list summaries captured here.
  if (selfProtect && deps_.scorer) {
    const std::string cid = defaults ? defaults->stringForKey("cid").value_or("") : "";
    // The completion runs on the queue already.
    deps_.scorer->runRound(scoring, cid, scores, firstParty, now, queue_,
                           [weak = weak_from_this(), protectOnly, tunnelUp, summaries](std::optional<ScoreTable> table) {
                             if (auto self = weak.lock()) self->scoringRoundFinished(std::move(table), protectOnly, tunnelUp, summaries);
                           });
  }
  writeProtectState(protectOnly, tunnelUp, summaries);
}

// Without a table the scores stay as they are, but the state is still written, since the round may
// have changed the scorer's report.
void FilterDataProvider::scoringRoundFinished(std::optional<ScoreTable> scores, bool protectOnly, bool tunnelUp,
                                              std::vector<firewall::FWProtectState::List> lists) {
  {
    std::lock_guard guard(lock_);
    // A reply that comes after the stop must change neither the scores nor the state file.
    if (stopped_) return;
    if (scores) protect_ = std::move(*scores);
  }
  writeProtectState(protectOnly, tunnelUp, lists);
}

// Belongs on queue_, where the scorer's fields are used, and must be called without lock_, which
// it takes itself.
void FilterDataProvider::writeProtectState(bool protectOnly, bool tunnelUp,
                                           const std::vector<firewall::FWProtectState::List>& lists) {
  firewall::FWProtectState state;
  {
    std::lock_guard guard(lock_);
    state.rulesUpdatedAt = rulesUpdatedAt_;
    state.rulesError = rulesError_;
  }
  const auto report = deps_.scorer ? deps_.scorer->report() : ProtectScorer::Report();
  state.protectOnly = protectOnly;
  state.tunnelUp = tunnelUp;
  state.lists = lists;
  state.pending = report.pending;
  state.scored = report.scored;
  state.lastScoreAt = report.lastScoreAt;
  state.lastError = report.lastError;
  state.updatedAt = deps_.now();
  if (deps_.store) {
    if (const auto shared = deps_.store->container(group_)) state.container = shared->string();
    (void)deps_.store->save(state, files::protect, group_);
  }
  // Posted after the save, so that whoever reads the file on this notice finds the new state.
  if (deps_.notify) deps_.notify->post(notifications::scores);
}

bool FilterDataProvider::selfProtect() const {
  std::lock_guard guard(lock_);
  return selfProtect_;
}

// The caller shares ownership, so the lists stay valid after a refresh has replaced them.
std::shared_ptr<const ProtectLists> FilterDataProvider::protectLists() const {
  std::lock_guard guard(lock_);
  return lists_;
}

ProtectFirstParty FilterDataProvider::firstParty() const {
  std::lock_guard guard(lock_);
  return firstParty_;
}

}  // namespace sarn::filter
