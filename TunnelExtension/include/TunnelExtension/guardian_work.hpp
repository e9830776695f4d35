// GuardianWork: the tunnel run's Guardian. It answers the app's "guardian-…" commands, hands the
// stored rules, categories and switch to the core at engine start, drains the core's control notes
// (capabilities, cursor, protection, echoed rules; the rest waits for the app) and sanitises the
// snapshot and flow replies of first-party hosts. The passes that act on their own schedule
// (automatic rules, scoring, widget record, alerts) are a GuardianPasses it calls.
// One object per provider; everything but the single-rule, switch and category steps and the
// start's core calls runs on the provider's "tunnel.guardian" queue.
#pragma once

#include "TunnelExtension/provider_log.hpp"

#include <SarnVPNKit/guardian/first_party_stats.hpp>
#include <SarnVPNKit/guardian/records.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/widget_records.hpp>
#include <runtime/clock.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::tunnel {

class SarnSocketPacketTunnelProvider;
class SerialQueue;
class StrandTimer;
class GuardianWork;

// Guardian is on: the scoring settings enabled and SharedKeys::guardianEnabled true or absent (true without
// a store). Any thread.
bool isGuardianOn();

// What one tunnel run learned and counted; reset at every start, touched only on the Guardian queue.
struct GuardianSession {
  // This run's capability and protection state from the control notes; the rest stays empty.
  kit::GuardianSnapshot gSession;
  // Notes for the app, oldest first, exactly as the core wrote them.
  std::deque<nlohmann::ordered_json> pendingNotes;
  kit::FirstPartyStats fpStats;
  std::set<std::string> fpClearedHosts;  // hosts whose flow marks a flows reply cleared
  std::set<std::string> fpHiddenHosts;   // hosts whose block events a snapshot reply hid
};

// The passes' own state; fresh with the provider, only on the Guardian queue.
struct GuardianPassState {
  std::shared_ptr<StrandTimer> scoreTimer;
  bool scoring = false;  // a scoring request in flight
  std::optional<kit::WidgetTunnelState> lastWidgetState;
  std::optional<rt::Clock::time_point> lastAlerts;  // none: the distant past
};

// The Guardian's scheduled passes. Each default does nothing.
class GuardianPasses {
 public:
  virtual ~GuardianPasses() = default;
  virtual void applyAutoRules(GuardianWork&) {}
  // Once the tunnel is up; the timer lives in the pass state.
  virtual void startScoreTimer(GuardianWork&) {}
  virtual void scorePass(GuardianWork&) {}
  virtual void publishWidgetState(GuardianWork&, kit::WidgetTunnelState::Phase) {}
  virtual void postFlowAlerts(GuardianWork&) {}
  // At the stop: a scoring reply still to come changes nothing.
  virtual void stop(GuardianWork&) {}
};

class GuardianWork : public std::enable_shared_from_this<GuardianWork> {
 public:
  // Production keeps these; tests shorten them.
  struct Timing {
    std::chrono::milliseconds notesFirst{2'000};
    std::chrono::milliseconds notesPeriod{5'000};
    std::chrono::milliseconds scoreFirst{30'000};
    std::chrono::milliseconds alertSpacing{30'000};
    std::chrono::milliseconds widgetRewrite{60'000};
  };
  struct Options {
    std::shared_ptr<rt::Clock> clock = rt::steady_clock();  // the timers' time
    Timing timing;
    std::shared_ptr<GuardianPasses> passes;  // none: no passes
  };

  static constexpr std::size_t kPendingNotesKept = 200;

  static std::shared_ptr<GuardianWork> create(Options options);
  // Neither one of the commands with replies of their own nor one with steps before the snapshot:
  // such a message only queues the snapshot on the Guardian queue.
  static bool answeredWithSnapshotOnly(std::string_view message);
  ~GuardianWork();
  void attach(std::weak_ptr<SarnSocketPacketTunnelProvider> provider);

  // --- The lifecycle's steps.
  // On the Guardian queue at the start: leftover notes drained, the run's state afresh.
  void resetGuardianSession();
  // On the engine start thread before the core starts.
  void loadGuardianState();
  // Once the tunnel is up: the notes timer, and the score timer queued on the Guardian queue.
  void startTimers();
  // No notes tick runs after it.
  void cancelTimers();
  // On the Guardian queue during the stop: the score timer cancelled, leftover notes drained.
  void finishGuardian();

  // A "guardian-…" command with a reply wanted; any thread but the Guardian queue.
  std::optional<std::string> handleGuardianMessage(const std::string& message);
  // The same, answered through `reply`: a command answered with the snapshot alone (the app's
  // poll) runs on the Guardian queue and replies from there, so the calling worker does not wait
  // on it; the others reply before this returns.
  void handleGuardianMessage(const std::string& message, std::function<void(std::optional<std::string>)> reply);

  // --- Guardian queue work.
  void startNotesTimer();
  void drainControlNotes();
  void drainLeftoverNotes();
  void applyRulesDocument(const nlohmann::json& document);
  kit::GuardianSnapshot sanitizedSnapshot();
  std::string sanitizeFlows(const std::string& flowsJSON);

  // The passes, through GuardianPasses.
  void applyAutoRules();
  void scorePass();
  void publishWidgetState(kit::WidgetTunnelState::Phase phase);
  void postFlowAlerts();

  // --- For the passes (Guardian queue).
  GuardianSession& session() { return session_; }
  GuardianPassState& passState() { return passState_; }
  // Writes the first-party counters when they differ from `before`.
  void saveStatsIfChanged(const kit::FirstPartyStats& before);
  std::shared_ptr<SarnSocketPacketTunnelProvider> provider() const { return provider_.lock(); }
  // The provider's settings store; none without a provider or a store.
  std::shared_ptr<kit::SharedDefaults> store() const;
  void log(std::string_view message) const;
  // Wall time, seconds since 1970, from the provider's clock.
  double nowSeconds() const;
  const Options& options() const { return options_; }

  // --- Pure steps.
  // The rules JSON for the core: `host` normalised, removed from both lists, appended to the
  // verdict's list, "categories_off" the mask's low 16 bits.
  static std::string mergeUserRules(const std::string& rulesJSON, std::string_view verdict, std::string_view host,
                                    std::int64_t categoriesOff);
  // "guardian-rule:<verdict>:<host>" cut into its parts: empty pieces dropped, the rest after two
  // parts whole (so an IPv6 host keeps its colons).
  static std::vector<std::string> ruleParts(std::string_view message);
  // The mask of "guardian-categories:<n>": a decimal 64-bit integer with an optional sign, else 0.
  static std::int64_t parseMask(std::string_view text);

 private:
  explicit GuardianWork(Options options);
  SerialQueue* queue() const;
  void singleRule(const std::string& message);
  void guardianSwitch(const std::string& message);
  void categoryMask(const std::string& message);
  std::optional<std::string> snapshotReply();
  // Drains the notes and encodes the sanitised snapshot; on the Guardian queue.
  std::optional<std::string> snapshotText();
  std::string flowsReply();

  Options options_;
  std::weak_ptr<SarnSocketPacketTunnelProvider> provider_;
  GuardianSession session_;
  GuardianPassState passState_;
  std::mutex timerMutex_;
  std::shared_ptr<StrandTimer> notesTimer_;
  bool cancelled_ = false;
};

}  // namespace sarn::tunnel
