// GuardianPassRunner: the Guardian work the tunnel daemon does on its own schedule while a tunnel runs.
// The scoring pass sends the machine's unscored destinations to the scoring service through the
// tunnel's own SOCKS port and merges the verdicts into the score cache; the automatic-rules pass
// turns the cache into the core's automatic block rules; the alert pass tells the user about refused
// connections and unusual flows; the widget record tells the widgets how the tunnel stands.
//
// Everything but the scoring request runs on the Guardian queue's strand. The request blocks, so it
// runs on the blocking executor and posts its outcome back to the strand. A reply that arrives after
// `stop` (or in a later run) changes nothing.
#pragma once

#include "TunnelExtension/guardian_work.hpp"

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/first_party_stats.hpp>
#include <SarnVPNKit/guardian/notifier.hpp>
#include <SarnVPNKit/guardian/records.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <SarnVPNKit/guardian/score_settings.hpp>
#include <SarnVPNKit/sarn_socket_client.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/widget_records.hpp>
#include <platform/date.hpp>
#include <platform/http_session.hpp>
#include <runtime/clock.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::tunnel {

class StrandTimer;

class GuardianPassRunner : public std::enable_shared_from_this<GuardianPassRunner> {
 public:
  // Production keeps these; tests shorten them.
  struct Timing {
    std::chrono::milliseconds firstScore{30'000};    // the score timer's first tick
    std::chrono::milliseconds alertSpacing{30'000};  // alert passes at most this often
    std::chrono::milliseconds widgetRefresh{60'000};  // an unchanged widget record is rewritten after this
    // The scoring request's connect, idle and total limit; none: the scorer's own.
    std::optional<std::chrono::milliseconds> requestLimit;
  };
  // The HTTP client that reaches the scoring service through the SOCKS port; none when there is none.
  using SessionFactory = std::function<std::unique_ptr<platform::HttpClient>(std::uint16_t socksPort)>;
  // Applies a change to the run's first-party counters; the owner saves them when they changed.
  using CounterUpdate = std::function<void(const std::function<void(kit::FirstPartyStats&)>&)>;

  struct Options {
    asio::strand<asio::any_io_executor> queue;  // "tunnel.guardian" (no default: a strand needs an executor)
    asio::any_io_executor blocking;             // where the scoring request waits for its reply
    std::shared_ptr<rt::Clock> clock = rt::steady_clock();  // the score timer
    std::function<platform::Date()> now = [] { return platform::Date::now(); };  // ages and record times
    const kit::SarnSocketClient* core = nullptr;  // none: the process's core
    std::function<std::shared_ptr<kit::SharedDefaults>()> store;  // none: the brand's store
    std::function<std::shared_ptr<const kit::FirstPartySet>()> firstParty;  // none: FirstParty::current
    std::function<kit::GuardianScoreSettings()> settings;  // none: GuardianScoreSettings::current
    std::function<bool()> guardianOn;                        // none: isGuardianOn
    const kit::GuardianNotifier* notifier = nullptr;        // none: the process's notifier
    std::function<void(std::string_view)> log;              // the provider's log; none: silent
    SessionFactory session;                                 // none: the scorer's tunnel session
    std::function<bool()> widgets;                          // none: SystemSurfaces::enabled
    std::function<void()> reloadWidgets;                    // none: SystemSurfaces::reloadAll
    CounterUpdate counters;                                 // none: a record of this object's own
    Timing timing;
  };

  static std::shared_ptr<GuardianPassRunner> create(Options options);
  ~GuardianPassRunner();
  GuardianPassRunner(const GuardianPassRunner&) = delete;
  GuardianPassRunner& operator=(const GuardianPassRunner&) = delete;

  // The rest on the queue.
  // A new run: no request counts as in flight, alerts and the widget record start afresh, and a
  // reply of an earlier run is dropped.
  void beginRun();
  // The score timer, once per run and only when scoring is enabled now.
  void startScoreTimer();
  // The end of the run: the timer cancelled; a reply still to come is dropped.
  void stop();

  void applyAutoRules();
  void scorePass();
  // A scoring reply merged into the score cache (first-party items left out); the flagged scores
  // stored, in reply order. The automatic rules are not touched.
  std::vector<kit::GuardianScore> mergeScores(const kit::GuardianScoreResponse& reply, const kit::FirstPartySet& fp);
  void postFlowAlerts();
  // `sessionProtected`: the exit acknowledged the capabilities and reported protection on.
  void publishWidgetState(kit::WidgetTunnelState::Phase phase, bool sessionProtected);
  // One alert item for a refused connection: the profile's name (else the reason, else the
  // category), then the cached score's who text.
  kit::GuardianNotifier::AlertItem blockedAlertItem(const kit::GuardianEvent& event,
                                                    const kit::GuardianScoreCache* cache) const;

  // For tests and diagnostics.
  bool scoring() const { return scoring_; }
  bool hasScoreTimer() const { return scoreTimer_ != nullptr; }
  const std::shared_ptr<StrandTimer>& scoreTimer() const { return scoreTimer_; }
  const kit::FirstPartyStats& ownCounters() const { return ownStats_; }
  // How often the passes parsed the score cache file.
  std::uint64_t scoreParses() const { return scores_.parses(); }

 private:
  explicit GuardianPassRunner(Options options);

  struct Outcome {
    platform::HttpResult result;
    std::size_t batchSize = 0;
    std::shared_ptr<const kit::FirstPartySet> firstParty;
    std::uint64_t run = 0;
  };
  void finishScorePass(Outcome outcome);
  bool on() const;
  std::shared_ptr<kit::SharedDefaults> store() const;
  std::shared_ptr<const kit::FirstPartySet> firstParty() const;
  const kit::SarnSocketClient& core() const;
  const kit::GuardianNotifier& notifier() const;
  std::string alertName() const;
  void log(const std::string& line) const;
  void count(const std::function<void(kit::FirstPartyStats&)>& change);
  // Purges first-party scores from the file (under its lock); how many.
  std::int64_t purgeCache(const kit::FirstPartySet& fp);

  Options options_;
  // The run's state, touched only on the queue.
  std::shared_ptr<StrandTimer> scoreTimer_;
  bool scoring_ = false;
  bool stopped_ = false;
  std::uint64_t run_ = 0;
  std::optional<platform::Date> lastAlerts_;
  std::optional<kit::WidgetTunnelState> lastWidgetState_;
  kit::FirstPartyStats ownStats_;
  kit::GuardianScoreCacheReader scores_;  // the passes' view of the file, and their writes to it
};

// GuardianWork's passes: one runner per provider, made at the first call (on the Guardian queue)
// with the provider's queue, log, clock and store and the run's counters and protection state.
class TunnelGuardianPasses final : public GuardianPasses {
 public:
  // `blocking`: where scoring requests wait.
  explicit TunnelGuardianPasses(asio::any_io_executor blocking);

  void applyAutoRules(GuardianWork& work) override;
  void startScoreTimer(GuardianWork& work) override;
  void scorePass(GuardianWork& work) override;
  void publishWidgetState(GuardianWork& work, kit::WidgetTunnelState::Phase phase) override;
  void postFlowAlerts(GuardianWork& work) override;
  void stop(GuardianWork& work) override;

 private:
  GuardianPassRunner* runner(GuardianWork& work);
  asio::any_io_executor blocking_;
  std::shared_ptr<GuardianPassRunner> runner_;
};

}  // namespace sarn::tunnel
