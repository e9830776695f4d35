// Scripted sources for the traffic atlas: a flow table and score cache, the filter's rows and the
// refusal log. Each answers at once, or holds its completions until the test releases them one by
// one, so passes can be interleaved and cut off at every step.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/guard_store_row.hpp>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <stdexcept>
#include <vector>

namespace sarn::app::testing {

class ScriptedTrafficSource final : public GuardianTrafficSource {
 public:
  bool answerAtOnce = true;
  std::optional<kit::GuardianFlows> reply;  // the answer at once
  kit::GuardianScoreCache cache;
  std::deque<FlowsDone> waiting;             // when not answering at once

  void flows(FlowsDone done) override {
    if (answerAtOnce) return done(reply);
    waiting.push_back(std::move(done));
  }
  // Answers the oldest request; throws when none waits.
  void release(std::optional<kit::GuardianFlows> r) {
    if (waiting.empty()) throw std::logic_error("no flows request waits");
    auto done = std::move(waiting.front());
    waiting.pop_front();
    done(std::move(r));
  }
  void clear(FlowsDone done) override { done(std::nullopt); }
  void scoreNow() override {}
  kit::GuardianScoreCache cachedScores() override { return cache; }
  void scan(std::vector<kit::GuardianFlow>, ScanDone done) override { done(GuardianScanError::failed); }
};

// A firewall controller whose flow rows (and app rows, rules, status, log start and app names) the
// test sets.
class FlowRowsFirewall final : public MacFirewall {
 public:
  FlowRowsFirewall() = default;
  explicit FlowRowsFirewall(std::vector<firewall::FWFlow> rows) { setFlows(std::move(rows)); }
  void setFlows(std::vector<firewall::FWFlow> rows) { assign(&State::flows, std::move(rows)); }
  void setApps(std::vector<AppInfo> apps) { assign(&State::apps, std::move(apps)); }
  void setRules(firewall::FWRules rules) { assign(&State::rules, std::move(rules)); }
  void setStatus(Status status) { assign(&State::status, std::move(status)); }
  void setSince(std::optional<double> since) { assign(&State::since, since); }
  // An id without a name here is its own name.
  std::map<std::string, std::string> names;
  std::vector<std::string> identityLookups;
  AppIdentity appIdentity(const std::string& app) override {
    identityLookups.push_back(app);
    const auto it = names.find(app);
    return {it == names.end() ? app : it->second, std::nullopt};
  }
};

class ScriptedGuardLog final : public GuardStore {
 public:
  bool answerAtOnce = true;
  std::vector<GuardStoreRow> rows;  // the answer at once
  std::deque<RowsDone> waiting;
  std::vector<std::int64_t> limits;

  void append(std::vector<Row>, platform::Date, CountDone done) override { done(0); }
  void load(std::int64_t limit, RowsDone done) override {
    limits.push_back(limit);
    if (answerAtOnce) return done(rows);
    waiting.push_back(std::move(done));
  }
  void release(std::vector<GuardStoreRow> r) {
    if (waiting.empty()) throw std::logic_error("no log read waits");
    auto done = std::move(waiting.front());
    waiting.pop_front();
    done(std::move(r));
  }
  void refusedCount(platform::Date, CountDone done) override { done(0); }
};

}  // namespace sarn::app::testing
