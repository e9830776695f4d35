/*
 * Scores the destinations seen by the tunnel, turns the scores into automatic rules, alerts on
 * refused or unusual flows and publishes the widget state. TunnelGuardianPasses adapts this to
 * GuardianWork and creates one GuardianPassRunner on first use, with weak hooks back into the
 * work. A score pass starts on the queue, performs its HTTP request on the blocking executor and
 * comes back to the queue, where finishScorePass merges the reply, renews the rules and notifies.
 * beginRun and stop change the run number, so a late reply is dropped.
 */
#include "TunnelExtension/guardian_passes.hpp"

#include "TunnelExtension/sarn_socket_packet_tunnel_provider.hpp"
#include "TunnelExtension/strand_timer.hpp"

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/context_text.hpp>
#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>
#include <SarnVPNKit/guardian/score_reply.hpp>
#include <SarnVPNKit/guardian/scorer.hpp>
#include <SarnVPNKit/shield.hpp>

#include <asio/post.hpp>

#include <algorithm>
#include <map>
#include <utility>

namespace sarn::tunnel {

namespace {

// A refusal this old or older raises no alert: 599 seconds still does, 600 does not.
constexpr std::int64_t kRecentRefusalSecs = 600;

double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The runner has to be owned by a shared_ptr: the score timer and the score pass reach it through
// weak_from_this, which is empty otherwise.
std::shared_ptr<GuardianPassRunner> GuardianPassRunner::create(Options options) {
  return std::shared_ptr<GuardianPassRunner>(new GuardianPassRunner(std::move(options)));
}

GuardianPassRunner::GuardianPassRunner(Options options) : options_(std::move(options)) {
  // Unset hooks get the real clocks here, so later code calls both unchecked. The clock drives the
  // timer; now dates scores, alerts, statistics and widget states.
  if (!options_.clock) options_.clock = rt::steady_clock();
  if (!options_.now) options_.now = [] { return platform::Date::now(); };
  ownStats_.since = options_.now();
}

GuardianPassRunner::~GuardianPassRunner() {
  if (scoreTimer_) scoreTimer_->cancel();
}

// A store hook decides even when it returns null; the brand is asked only when there is no hook.
// Callers must expect null.
std::shared_ptr<kit::SharedDefaults> GuardianPassRunner::store() const {
  if (options_.store) return options_.store();
  const auto brand = kit::BrandRuntime::shared();
  return brand ? brand->defaults() : nullptr;
}

// The result is never null: an empty set stands in for a missing one, so callers dereference it
// unchecked.
std::shared_ptr<const kit::FirstPartySet> GuardianPassRunner::firstParty() const {
  auto fp = options_.firstParty ? options_.firstParty() : kit::FirstParty::current();
  return fp ? fp : std::make_shared<const kit::FirstPartySet>();
}

const kit::SarnSocketClient& GuardianPassRunner::core() const {
  return options_.core ? *options_.core : kit::SarnSocketClient::shared();
}

const kit::GuardianNotifier& GuardianPassRunner::notifier() const {
  return options_.notifier ? *options_.notifier : kit::GuardianNotifier::shared();
}

bool GuardianPassRunner::on() const {
  return options_.guardianOn ? options_.guardianOn() : isGuardianOn();
}

std::string GuardianPassRunner::alertName() const {
  const auto brand = kit::BrandRuntime::shared();
  if (!brand) return {};
  return brand->protectionName().value_or(brand->displayName());
}

void GuardianPassRunner::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// With a counters hook the change goes to the hook's figures and ownStats_ stays untouched.
// Without one, the copy taken first lets a change that alters nothing skip the save.
void GuardianPassRunner::count(const std::function<void(kit::FirstPartyStats&)>& change) {
  if (options_.counters) {
    options_.counters(change);
    return;
  }
  const kit::FirstPartyStats before = ownStats_;
  change(ownStats_);
  if (ownStats_ != before) ownStats_.save(store().get());
}

std::int64_t GuardianPassRunner::purgeCache(const kit::FirstPartySet& fp) {
  std::int64_t purged = 0;
  // The callback answers true only when entries were removed, and purged carries their number out
  // of the lambda.
  scores_.update([&](kit::GuardianScoreCache& cache) {
    purged = cache.purge(fp);
    return purged > 0;
  });
  return purged;
}

// Raising run_ disowns a request still in flight: its outcome carries the old number and
// finishScorePass drops it, so scoring_ can be cleared at once. Clearing lastAlerts_ and
// lastWidgetState_ lets the first alert pass and the first widget write go ahead without waiting
// for their spacing.
void GuardianPassRunner::beginRun() {
  ++run_;
  stopped_ = false;
  scoring_ = false;
  lastAlerts_.reset();
  lastWidgetState_.reset();
  ownStats_ = kit::FirstPartyStats{};
  ownStats_.since = options_.now();
  if (scoreTimer_) std::exchange(scoreTimer_, nullptr)->cancel();
}

// Afterwards no score pass or score timer starts until beginRun clears stopped_. A request already
// running is not interrupted; only its reply is dropped.
void GuardianPassRunner::stop() {
  stopped_ = true;
  ++run_;  // a reply still to come belongs to no run
  scoring_ = false;
  if (scoreTimer_) std::exchange(scoreTimer_, nullptr)->cancel();
}

void GuardianPassRunner::startScoreTimer() {
  // The old timer goes first, even when the stop flag or the settings then prevent a new one, so a
  // restart with scoring switched off also ends the timer that was running.
  if (scoreTimer_) std::exchange(scoreTimer_, nullptr)->cancel();
  if (stopped_) return;
  const auto settings = options_.settings ? options_.settings() : kit::GuardianScoreSettings::current();
  if (!settings.enabled) return;
  // The platform's 5 s leeway has no counterpart here: the timer fires on time.
  std::weak_ptr<GuardianPassRunner> weak = weak_from_this();
  // The callback holds the runner weakly. The runner owns the timer, so a strong pointer would
  // form a cycle and keep the destructor from running.
  scoreTimer_ = StrandTimer::start(options_.queue, options_.clock, options_.timing.firstScore,
                                   std::chrono::seconds(settings.intervalSecs), [weak] {
                                     if (auto self = weak.lock()) self->scorePass();
                                   });
}

void GuardianPassRunner::applyAutoRules() {
  if (!on()) {
    // When the Guardian is off an empty list is sent rather than nothing, so that automatic rules
    // set earlier do not stay in force.
    core().setAutoRules(R"({"rules":[]})");
    return;
  }
  // Maps each selected country code to its profile's name, or to the code itself when there is no
  // profile.
  std::map<std::string, std::string, std::less<>> countries;
  for (const auto& code : kit::GuardianProfileStore::selectedCountries()) {
    const auto profile = kit::GuardianProfileStore::profile("country:" + code);
    countries.emplace(code, profile ? profile->name : code);
  }
  const auto fp = firstParty();
  const auto now = options_.now();
  const auto& cache = scores_.load();
  // Only the first-party scores with the verdict "blocked" count as withheld rules: three such
  // hosts in the table, one of them blocked, give 3 and 1.
  std::int64_t firstPartyScores = 0, withheld = 0;
  if (!fp->isEmpty()) {
    for (const auto& [host, score] : cache.entries) {
      if (!fp->matches(host)) continue;
      ++firstPartyScores;
      if (score.verdict == "blocked") ++withheld;
    }
  }
  // autoRulesJSON leaves first-party hosts out itself; the file is purged for the other readers.
  if (firstPartyScores > 0) {
    // Purged again under the file's lock, so a score merged meanwhile by another process stays.
    const std::int64_t purged = purgeCache(*fp);
    // The figure comes from the locked purge, not from the loop above. If another process has
    // removed the entries by then, purged is 0 and nothing is counted or logged.
    if (purged > 0) {
      count([&](kit::FirstPartyStats& s) {
        s.cachePurged += purged;
        s.autoRulesDropped += withheld;
      });
      log("first-party: " + std::to_string(purged) + " cached score(s) purged, " + std::to_string(withheld) +
          " automatic rule(s) withheld");
    }
  }
  const std::string reply = core().setAutoRules(cache.autoRulesJSON(countries, now, *fp));
  if (reply.starts_with("err")) log("guardian auto rules: " + reply);
}

void GuardianPassRunner::scorePass() {
  if (stopped_) return;
  const auto settings = options_.settings ? options_.settings() : kit::GuardianScoreSettings::current();
  const std::int64_t limit = settings.batch;
  // scoring_ stays set until the outcome is back, so a timer tick during a slow request does not
  // send a second one.
  if (!on() || scoring_) return;
  const std::uint16_t port = core().socksPort();
  const auto defaults = store();
  const std::string cid = defaults ? defaults->stringForKey("cid").value_or("") : "";
  // The request goes through the local SOCKS port and carries the cid, so without either of them
  // there is nothing to send.
  if (port == 0 || cid.empty()) return;

  const auto fp = firstParty();
  // Purged before the table is loaded, so that the batch is picked against a table without
  // first-party scores.
  if (const std::int64_t purged = purgeCache(*fp); purged > 0)
    count([&](kit::FirstPartyStats& s) { s.cachePurged += purged; });
  const auto& cache = scores_.load();
  const auto now = options_.now();
  const auto flows = core().flows().flows;
  // Counted before the batch is picked, so withheld destinations appear in the figures even when
  // the batch comes out empty and the pass ends there.
  const std::int64_t withheld = std::count_if(flows.begin(), flows.end(), [&](const kit::GuardianFlow& f) {
    return fp->matches(f.host) && cache.needsScore(f.host, now);
  });
  if (withheld > 0) count([&](kit::FirstPartyStats& s) { s.scoreSkipped += withheld; });
  const auto batch = kit::GuardianScorer::batch(flows, cache, limit, *fp, now);
  if (withheld > 0) log("guardian score: " + std::to_string(withheld) + " first-party destination(s) withheld");
  if (batch.empty()) return;

  auto request = kit::GuardianScorer::scoreRequest(cid, batch);
  if (!request) return;
  // One value replaces all three limits: with 5 s the whole request, not just the connect, must
  // end within 5 s. When it is unset, the limits from scoreRequest stay.
  if (const auto limitTime = options_.timing.requestLimit) {
    request->limits.connect = request->limits.idle = *limitTime;
    request->limits.total = *limitTime;
  }
  std::unique_ptr<platform::HttpClient> client;
  if (options_.session) {
    client = options_.session(port);
  } else if (auto session = kit::GuardianScorer::tunnelSession(port, false)) {
    client = std::make_unique<platform::HttpSession>(std::move(*session));
  }
  if (!client) return;

  // The returns above leave scoring_ false. From here on only finishScorePass, beginRun or stop
  // clears it, so a return added between this line and the post would block later passes.
  scoring_ = true;
  // perform blocks, so it runs away from the queue. The lambda owns the client, the request and
  // the first-party set and keeps only a weak pointer to the runner, which may go away meanwhile.
  // The outcome is posted back because the runner's state is used on the queue.
  asio::post(options_.blocking, [weak = weak_from_this(), client = std::shared_ptr<platform::HttpClient>(std::move(client)),
                                 request = std::move(*request), batchSize = batch.size(), fp, run = run_] {
    Outcome outcome{client->perform(request), batchSize, fp, run};
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->options_.queue, [weak, outcome = std::move(outcome)]() mutable {
      if (auto self = weak.lock()) self->finishScorePass(std::move(outcome));
    });
  });
}

void GuardianPassRunner::finishScorePass(Outcome outcome) {
  // Checked before scoring_ is cleared: an outcome from an earlier run must not clear the flag
  // that guards a request of the present run.
  if (stopped_ || outcome.run != run_) return;
  scoring_ = false;
  // The reply is judged by the set the request was built with, even if the current first-party set
  // has changed since.
  const auto& fp = *outcome.firstParty;
  const auto& response = outcome.result.response;
  std::optional<kit::GuardianScoreResponse> reply;
  // Only a 200 without a transport error is parsed. Other outcomes, and a body that does not
  // parse, end in the failure line below, with status 0 when no response came.
  if (response && response->status == 200 && !outcome.result.error)
    reply = kit::GuardianScoreResponse::fromJSONText(response->body);
  if (!reply) {
    std::string line = "guardian score: " + std::to_string(outcome.batchSize) + " host(s), status " +
                       std::to_string(response ? response->status : 0);
    if (outcome.result.error) line += " " + std::to_string(outcome.result.error->code);
    log(line);
    return;
  }

  // This only counts the first-party verdicts for the figures and the log; reply itself is left as
  // it came, and the merge gets the same set.
  const std::int64_t ignored = std::count_if(reply->scores.begin(), reply->scores.end(),
                                             [&](const auto& item) { return fp.matches(item.host); });
  if (ignored > 0) {
    count([&](kit::FirstPartyStats& s) { s.verdictIgnored += ignored; });
    log("guardian score: " + std::to_string(ignored) + " first-party verdict(s) ignored");
  }
  const auto flagged = mergeScores(*reply, fp);
  applyAutoRules();
  notifier().notify(flagged, alertName());
  log("guardian score: " + std::to_string(reply->scores.size()) + " scored, " + std::to_string(flagged.size()) +
      " flagged");
}

std::vector<kit::GuardianScore> GuardianPassRunner::mergeScores(const kit::GuardianScoreResponse& reply,
                                                                const kit::FirstPartySet& fp) {
  // Under the file's lock: the filter daemon merges its own verdicts into the same file. Through
  // the passes' reader, so the automatic rules that follow start from the table just written.
  std::vector<kit::GuardianScore> flagged;
  const auto now = options_.now();
  // The callback answers true without comparing tables, unlike the one in purgeCache, and hands
  // the flagged scores out through the captured vector.
  scores_.update([&](kit::GuardianScoreCache& cache) {
    flagged = cache.merge(reply, now, fp);
    return true;
  });
  return flagged;
}

kit::GuardianNotifier::AlertItem GuardianPassRunner::blockedAlertItem(const kit::GuardianEvent& event,
                                                                  const kit::GuardianScoreCache* cache) const {
  // The category is the label unless the event has a reason; then the profile name for that reason
  // is used, or the reason itself if no name is found.
  std::string label = event.category;
  if (event.reason) label = kit::GuardianProfileStore::name(*event.reason).value_or(*event.reason);
  std::optional<std::string> who;
  if (cache) {
    // The lookup uses a lower-case copy, so "Ads.Example" is sought as "ads.example". Only A to Z
    // are changed, whatever the locale, and the alert still shows the host as the event gave it.
    std::string host = event.host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (const auto* score = cache->score(host)) {
      const auto localizer = notifier().appBundle();
      who = kit::GuardianContextText(score->ctx ? &*score->ctx : nullptr, score, std::nullopt, *localizer).who;
    }
  }
  // The label "Trackers" and the who text "Ad network" give "Trackers. Ad network"; without a
  // cached score the label stands alone.
  return {event.host, who ? label + ". " + *who : label};
}

void GuardianPassRunner::postFlowAlerts() {
  // The spacing first: it runs after every notes drain and every snapshot the app polls, and the
  // switch reads the scoring settings out of the whole stored configuration.
  const auto now = options_.now();
  if (lastAlerts_ && now.since(*lastAlerts_) < seconds(options_.timing.alertSpacing)) return;
  if (!on()) return;
  // Set after the switch check, so a call while the Guardian is off does not start a new spacing,
  // and before the search, so a pass that finds nothing does.
  lastAlerts_ = now;
  const std::string name = alertName();
  const auto fp = firstParty();

  std::int64_t suppressed = 0;
  std::vector<kit::GuardianEvent> refusals;
  for (const auto& e : core().guardianSnapshot().recent) {
    // A refusal in the category "user" raises no alert, however recent it is.
    if (!e.refused || e.category == "user" || e.secsAgo >= kRecentRefusalSecs) continue;
    if (fp->matches(e.host)) {
      ++suppressed;
      continue;
    }
    refusals.push_back(e);
  }
  if (!refusals.empty()) {
    const auto& cache = scores_.load();
    std::vector<kit::GuardianNotifier::AlertItem> items;
    for (const auto& e : refusals) items.push_back(blockedAlertItem(e, &cache));
    notifier().notify(kit::GuardianNotifier::Kind::blocked, items, name);
  }

  std::vector<kit::GuardianFlow> unusual;
  for (auto& f : core().flows().flows) {
    // Hosts for which isOwn holds are left out without being counted; first-party hosts are left
    // out and added to suppressed.
    if (!f.unusual || kit::GuardianEndpoints::isOwn(f.host)) continue;
    if (fp->matches(f.host)) {
      ++suppressed;
      continue;
    }
    unusual.push_back(std::move(f));
  }
  // One count covers both loops. It stands before the early return, so suppressed refusals are
  // counted even when no unusual flow is left.
  if (suppressed > 0) count([&](kit::FirstPartyStats& s) { s.alertsSuppressed += suppressed; });
  if (unusual.empty()) return;
  std::vector<kit::GuardianNotifier::AlertItem> items;
  // The number shown is the sum of both counters: 3 connections and 2 UDP ones read as "5
  // connections".
  for (const auto& f : unusual)
    items.push_back({f.host, notifier().localized("guardian_flow_connections", "%lld connections",
                                                  {f.connections + f.udpConnections})});
  notifier().notify(kit::GuardianNotifier::Kind::unusual, items, name);
}

void GuardianPassRunner::publishWidgetState(kit::WidgetTunnelState::Phase phase, bool sessionProtected) {
  if (!(options_.widgets ? options_.widgets() : kit::SystemSurfaces::enabled())) return;
  const auto defaults = store();
  // Both the phase and the session have to agree, so a phase other than on is published as
  // unprotected whatever the session says.
  const bool isProtected = phase == kit::WidgetTunnelState::Phase::on && sessionProtected;
  const std::string region = defaults ? defaults->stringForKey("entitledRegion").value_or("") : "";
  kit::WidgetTunnelState state(phase, isProtected, region, options_.now());
  const bool same = state.sameState(lastWidgetState_);
  // An unchanged state is written again only once widgetRefresh has passed, which renews its
  // stored time. The reload below follows a change of state alone, so such a rewrite does not
  // redraw the widgets.
  if (same && lastWidgetState_ && state.at.since(lastWidgetState_->at) < seconds(options_.timing.widgetRefresh)) return;
  kit::WidgetStateStore::write(state, kit::WidgetStateStore::tunnelKey, defaults.get());
  lastWidgetState_ = std::move(state);
  if (!same) {
    if (options_.reloadWidgets) options_.reloadWidgets();
    else kit::SystemSurfaces::reloadAll();
  }
}

TunnelGuardianPasses::TunnelGuardianPasses(asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}

// Gives null while the work has no provider, and the calls below then do nothing; a later call
// tries again. Once made, the runner is kept, and its first run begins here.
GuardianPassRunner* TunnelGuardianPasses::runner(GuardianWork& work) {
  if (runner_) return runner_.get();
  auto provider = work.provider();
  if (!provider) return nullptr;
  // The score timer and the replies use the provider's Guardian strand. The notes timer runs there
  // too, so a score pass and a notes drain do not overlap.
  GuardianPassRunner::Options o{.queue = provider->guardianQueue().strand(), .blocking = blocking_};
  o.clock = work.options().clock;
  // The provider's wall clock; the runner holds the work weakly, as the work holds the provider.
  std::weak_ptr<GuardianWork> weak = work.shared_from_this();
  o.now = [weak] {
    auto w = weak.lock();
    return w ? platform::Date::fromUnix(w->nowSeconds()) : platform::Date::now();
  };
  o.store = [weak] { auto w = weak.lock(); return w ? w->store() : nullptr; };
  o.log = [weak](std::string_view line) {
    if (auto w = weak.lock()) w->log(line);
  };
  // Counts go to the session's fpStats instead of the runner's own figures, and the copy taken
  // before the change lets an unchanged set go unsaved.
  o.counters = [weak](const std::function<void(kit::FirstPartyStats&)>& change) {
    auto w = weak.lock();
    if (!w) return;
    const kit::FirstPartyStats before = w->session().fpStats;
    change(w->session().fpStats);
    w->saveStatsIfChanged(before);
  };
  // The two sets of timings use different names: scoreFirst becomes firstScore and widgetRewrite
  // becomes widgetRefresh. requestLimit is not set here and keeps its default.
  const auto& t = work.options().timing;
  o.timing.firstScore = t.scoreFirst;
  o.timing.alertSpacing = t.alertSpacing;
  o.timing.widgetRefresh = t.widgetRewrite;
  runner_ = GuardianPassRunner::create(std::move(o));
  runner_->beginRun();
  return runner_.get();
}

void TunnelGuardianPasses::applyAutoRules(GuardianWork& work) {
  if (auto* r = runner(work)) r->applyAutoRules();
}

// The timer handed on is null when scoring is switched off; finishGuardian checks for that before
// it cancels.
void TunnelGuardianPasses::startScoreTimer(GuardianWork& work) {
  auto* r = runner(work);
  if (!r) return;
  r->startScoreTimer();
  // The work cancels it at the stop as well.
  work.passState().scoreTimer = r->scoreTimer();
}

void TunnelGuardianPasses::scorePass(GuardianWork& work) {
  if (auto* r = runner(work)) r->scorePass();
}

void TunnelGuardianPasses::publishWidgetState(GuardianWork& work, kit::WidgetTunnelState::Phase phase) {
  if (auto* r = runner(work)) r->publishWidgetState(phase, work.session().gSession.isProtected());
}

void TunnelGuardianPasses::postFlowAlerts(GuardianWork& work) {
  if (auto* r = runner(work)) r->postFlowAlerts();
}

// Looks at runner_ directly, since going through runner() could create one just to stop it.
void TunnelGuardianPasses::stop(GuardianWork&) {
  if (runner_) runner_->stop();
}

}  // namespace sarn::tunnel
