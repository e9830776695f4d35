// FilterDataProvider: the filter's one object. It loads the user's firewall rules, watches the
// shared files' notifications, runs its timers on a serial queue, gives every new outbound flow a
// verdict, and keeps the flow log that the app reads.
#pragma once

#include <FilterExtension/flow_decision.hpp>
#include <FirewallFlows/new_flow.hpp>
#include <FilterExtension/protect.hpp>
#include <FilterExtension/protect_first_party.hpp>
#include <FilterExtension/protect_lists.hpp>
#include <FirewallFlows/source_app_identity.hpp>
#include <FirewallModel/firewall_store.hpp>
#include <platform/bundle_info.hpp>
#include <platform/notify_center.hpp>
#include <runtime/clock.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::filter {

class FilterDataProvider : public std::enable_shared_from_this<FilterDataProvider> {
 public:
  static constexpr std::string_view kLog = "com.sarnvpn.filter";
  static constexpr std::string_view kDefaultOwnPrefix = "com.sarnvpn.ios";

  struct Timing {
    std::chrono::milliseconds settingsInterval{60'000};
    std::chrono::milliseconds flushInterval{2'000};
    std::chrono::milliseconds askTimeout{20'000};  // a question unanswered this long lets the flow pass
    // The asks file is written at most once in this: the changes of a burst share one write.
    std::chrono::milliseconds asksWriteSpacing{250};
  };

  // Flows held for the user's answer. Each holds its first packet in the kernel's queue, which
  // lets everything through unseen once full: an app past its budget, or any app once all are
  // spent, gets the unanswered question's verdict at once instead of a pause.
  struct Budget {
    std::size_t pausedPerApp = 64;
    std::size_t pausedInAll = 1024;
  };

  struct Dependencies {
    std::shared_ptr<const platform::BundleInfo> bundle;
    std::shared_ptr<firewall::FirewallStore> store;
    std::shared_ptr<platform::NotifyCenter> notify;  // none: no other process is heard
    std::shared_ptr<flows::SourceAppIdentity> identity;
    // Puts the filter in the flows' way; gives why not, or nothing.
    std::function<std::string()> applySettings;
    // The protect-only scorer; none: nothing is scored and scoring counts as switched on.
    std::shared_ptr<ProtectScorer> scorer;
    // The cached scores ("guardian-scores.json"); none: no scores.
    std::function<ScoreTable()> readScores;
    asio::any_io_executor executor;  // `queue` is a strand on it
    std::shared_ptr<rt::Clock> clock;  // the timers' time
    std::function<double()> now;       // seconds since 1970, for records
    Timing timing;
    Budget budget;
  };

  static std::shared_ptr<FilterDataProvider> create(Dependencies dependencies);
  // The application group the bundle names ("BrandAppGroup"), or "".
  static std::string groupOf(const platform::BundleInfo* bundle);
  ~FilterDataProvider();

  // The start sequence; gives the error of applying the filter settings, or nothing.
  std::string startFilter();
  // The stop sequence: timers and observers end, waiting flows are let through, the flow log is
  // written. Decisions made afterwards still hold (asks become learned).
  void stopFilter();

  // Returns once the work queued so far has run. Never call it from the queue.
  void drainQueue();

  // Decides a flow and answers it, unless it waits for the user.
  void handleNewFlow(std::shared_ptr<flows::NewFlow> flow);
  // The verdict for a flow; none while the flow waits for the user's answer.
  std::optional<flows::FlowVerdict> decide(const std::shared_ptr<flows::NewFlow>& flow);

  // Reloads the rules from "firewall-rules.json".
  void loadRules();
  // Appends a decision to the flow log (the newest 3000 are kept).
  void record(firewall::FWFlow flow);
  // Writes the flow log when it changed since the last write.
  void flushFlows();

  // Releases the paused flow `askID`, if it still waits (block refuses it), records the decision,
  // and removes the question and its answers from the asks file. Runs on `queue`.
  void resume(const std::string& askID, firewall::FWVerdict verdict, std::string_view reason);
  // Takes the answers in the asks file; runs on `queue` after every asks notification.
  void readAnswers();
  // Ids of the flows waiting for an answer.
  std::vector<std::string> pausedIDs() const;

  // The settings tick: protect-only mode, scores, lists and the user's own rules, then the protect
  // state. Runs on `queue`.
  void refreshSettings();
  struct UserRules {
    std::vector<std::string> allow, deny;  // lower case, in order
  };
  // The text of SharedKeys::guardianUserRules: a JSON object with "allow" and "deny" arrays of hosts;
  // anything else: none.
  static UserRules parseUserRules(std::string_view text);
  bool selfProtect() const;
  std::shared_ptr<const ProtectLists> protectLists() const;
  ProtectFirstParty firstParty() const;

  const std::string& group() const { return group_; }
  const std::string& ownPrefix() const { return ownPrefix_; }
  const std::string& appKey() const { return appKey_; }
  firewall::FWRules rules() const;
  std::optional<double> rulesUpdatedAt() const;
  std::optional<std::string> rulesError() const;
  std::vector<firewall::FWFlow> flowLog() const;
  bool stopped() const;

 private:
  explicit FilterDataProvider(Dependencies dependencies);

  void writeProtectState(bool protectOnly, bool tunnelUp, const std::vector<firewall::FWProtectState::List>& lists);
  void scoringRoundFinished(std::optional<ScoreTable> scores, bool protectOnly, bool tunnelUp,
                            std::vector<firewall::FWProtectState::List> lists);
  // Questions and their answers.
  std::optional<flows::FlowVerdict> askUser(const FlowFacts& facts, const std::shared_ptr<flows::NewFlow>& flow);
  // The four changes of the asks file, each followed by the asks notification.
  void postAsk(const firewall::FWAsk& ask);
  void clearAsk(const std::string& askID);
  void resetAsksFile();
  void clearPendingAsks();
  // Queues a change of the asks file; the queued changes are written together, spaced apart.
  void changeAsks(std::function<void(firewall::FWAsks&)> change);
  // Writes the queued changes in one update, then posts the asks notification.
  void writeAsks();
  void release(const std::string& askID, firewall::FWVerdict verdict, std::string_view reason, bool cancelTimeout);

  void observe(std::string_view name, std::function<void(FilterDataProvider&)> handler);
  // Runs `work` on `queue` every `interval` from one interval after now, until `signal` fires.
  void startTimer(std::chrono::milliseconds interval, asio::cancellation_signal& signal,
                  std::function<void(FilterDataProvider&)> work);
  void onQueue(std::function<void(FilterDataProvider&)> work);
  flows::FlowVerdict finish(const FlowFacts& facts, const FlowDecision& decision);

  Dependencies deps_;
  // Fields of the provider, in the order of its description.
  const std::string group_;
  const std::string ownPrefix_;
  const std::string appKey_;
  mutable std::mutex lock_;
  asio::strand<asio::any_io_executor> queue_;
  // Immutable snapshots: a decision takes a reference under the lock, never a copy of the rules.
  std::shared_ptr<const firewall::FWRules> rules_ = std::make_shared<const firewall::FWRules>();
  ScoreTable protect_;
  bool selfProtect_ = false;
  std::shared_ptr<const ProtectLists> lists_ = std::make_shared<ProtectLists>();
  ProtectFirstParty firstParty_;
  std::shared_ptr<const UserRules> userRules_ = std::make_shared<const UserRules>();
  std::optional<double> rulesUpdatedAt_;
  std::optional<std::string> rulesError_;
  asio::cancellation_signal protectTimer_;
  // Decisions not yet flushed, newest last: a decision only appends here under `lock_`, so the
  // flush's copy and write of the whole log never hold up a flow.
  std::deque<firewall::FWFlow> fresh_;
  double since_ = 0;
  // The log as last written, newest last; the flush's own (taken before `lock_`, never after).
  mutable std::mutex flushLock_;
  firewall::FWFlows written_;
  asio::cancellation_signal flush_;
  std::vector<platform::NotifyObservation> observers_;
  // One question per app and destination: the flows that come while it waits join it.
  struct Paused {
    std::vector<std::pair<std::shared_ptr<flows::NewFlow>, std::int32_t>> flows;  // with each flow's pid
    firewall::FWAsk ask;
    std::shared_ptr<asio::cancellation_signal> timeout;  // used on `queue` only
  };
  static std::string destinationKey(const FlowFacts& facts);
  // Takes the flows of a question out of the counts (under `lock_`).
  void unpause(const Paused& entry);
  std::atomic<bool> unwritableLogged_{false};
  std::map<std::string, Paused> paused_;
  std::map<std::string, std::string> questionOf_;        // destination key -> ask id
  std::map<std::string, std::size_t> pausedOfApp_;       // app -> flows paused
  std::size_t pausedFlows_ = 0;
  std::set<std::string> overBudgetLogged_;               // apps told of once, until they pause none
  bool stopped_ = false;
  // The asks file's queued changes and when it was last written; used on `queue` only.
  std::vector<std::function<void(firewall::FWAsks&)>> asksChanges_;
  bool asksWriteDue_ = false;
  std::chrono::steady_clock::time_point asksWrittenAt_{};
};

}  // namespace sarn::filter
