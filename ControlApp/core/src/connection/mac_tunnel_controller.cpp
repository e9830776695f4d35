/*
 * Drives one VPN tunnel configuration from the user's actions and the session's status changes,
 * and publishes the result as TunnelFields. connect() writes the settings, starts the profile job,
 * then loads, configures, saves and reloads the configuration before it sends the start. The
 * status changes that follow come through applyStatus() into update(), which sets the state and
 * starts or stops the statistics timer and the Guardian polling. Callbacks that touch the
 * controller are wrapped by guarded(), and timers and jobs carry a generation or a shared record,
 * so that late answers to an older one are recognised.
 */
#include <sarnvpn/connection/mac_tunnel_controller.hpp>

#include <SarnVPNKit/redaction.hpp>
#include <runtime/log.hpp>

#include <algorithm>

namespace sarn::app {
namespace {

constexpr std::string_view kGetStats = "get-stats";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Callbacks hold the controller weakly: one that arrives after it is gone does nothing.
template <typename F>
auto MacTunnelController::guarded(F f) {
  // The token is looked at before the call and not held during it, so wrapped callbacks and the
  // destructor have to run on the same thread.
  return [weak = std::weak_ptr<Life>(life_), f = std::move(f)](auto&&... args) mutable {
    if (weak.lock()) f(std::forward<decltype(args)>(args)...);
  };
}

MacTunnelController::MacTunnelController(Services services)
    : keepAlive_(std::move(services.keepAlive)), s_(std::move(services)) {
  // Fills in what may be left out, so that later code can use the account, the guard store, the
  // guardian and the background runner without a null check. The queue and the preferences have no
  // default and must be supplied.
  if (!s_.account) s_.account = std::make_shared<InertAccountStore>();
  if (!s_.guardStore) s_.guardStore = std::make_shared<InertGuardStore>();
  if (!s_.guardian) {
    inertCenter_ = std::make_shared<InertGuardianCenter>();
    s_.guardian = inertCenter_.get();
  }
  // Without a background runner the job runs inside the call, so connect() then builds the profile
  // before it goes on.
  if (!s_.background) s_.background = [](std::function<void()> job) { job(); };
  // Comes after the background runner is settled, because the source made here takes a copy of it.
  if (!s_.guardianSource)
    s_.guardianSource = std::make_shared<FirstPartyFiltered>(std::make_shared<LiveGuardianSource>(
        s_.preferences, s_.session, s_.tunnelBundleID,
        LiveGuardianSource::Services{.store = s_.store,
                                     .queue = s_.background,
                                     .main = s_.queue,
                                     .language = s_.texts ? s_.texts->language() : "en"}));
  if (!s_.now) s_.now = platform::Date::now;
}

MacTunnelController::~MacTunnelController() {
  // The token goes first, so that whatever the next steps set off already finds its guard closed.
  life_.reset();
  if (s_.session) s_.session->observe(nullptr);
  if (statsTick_) s_.queue->cancel(statsTick_);
  if (guardianTask_ && guardianTask_->sleeping) s_.queue->cancel(guardianTask_->sleep);
}

// ---- start-up ----------------------------------------------------------------------------------

void MacTunnelController::start() {
  if (started_) return;
  started_ = true;
  if (s_.refreshConfiguration) s_.refreshConfiguration();
  // The id is made only for a store that can keep it.
  if (auto st = store(); st && s_.clientID) st->setObject(kit::Object(s_.clientID()), "cid");
  // A private key an earlier version left in the group-readable settings goes now.
  if (auto st = store(); st && kit::removeWgtcpSecrets(*st))
    SARN_LOG_WARN("sarnvpn", "removed a WireGuard-over-TCP private key left in the shared settings");
  s_.account->refreshStatus();
  s_.guardStore->refusedCount(s_.now(), guarded([this](std::int64_t count) { s_.guardian->setBlockedToday(count); }));
  // The observer is in place before the load begins, so a status change that comes during the load
  // is not missed; applyStatus() can follow it without an adopted configuration.
  registerObserver();
  s_.preferences->loadAll(guarded([this](ControlResult<VpnPreferences::Configurations> list) {
    loadManagers(std::move(list));
  }));
}

// Follows the tunnel without the rest of start(): no client id is stored, no old key is removed,
// and the connect-on-launch setting is not looked at. start() may still be called later.
void MacTunnelController::observe() {
  if (started_ || observing_) return;
  observing_ = true;
  registerObserver();
  s_.preferences->loadAll(guarded([this](ControlResult<VpnPreferences::Configurations> list) {
    const auto* c = list ? VpnPreferences::firstTunnel(list.value(), s_.tunnelBundleID) : nullptr;
    adopt(c ? std::optional(*c) : std::nullopt, false);
  }));
}

void MacTunnelController::registerObserver() {
  s_.session->observe(guarded([this](const SessionStatusChange& change) { applyStatus(change); }));
}

void MacTunnelController::loadManagers(ControlResult<VpnPreferences::Configurations> list) {
  // A failed load counts as an empty list.
  const auto* c = list ? VpnPreferences::firstTunnel(list.value(), s_.tunnelBundleID) : nullptr;
  adopt(c ? std::optional(*c) : std::nullopt, true);
}

void MacTunnelController::adopt(std::optional<TunnelConfiguration> manager, bool connectOnLaunch) {
  manager_ = std::move(manager);
  // The session's status is taken over before the launch setting is tested, because that test
  // reads the state: a tunnel that is already up must not be started again.
  if (manager_) update(s_.session->status(manager_->identifier));
  adopted_ = true;
  if (connectOnLaunch) {
    const auto st = store();
    if (st && st->boolForKey("macConnectOnLaunch") && state().is(VpnState::Kind::disconnected)) connect();
  }
  // The list is moved out before the calls, so that a callback cannot change it under the loop. A
  // callback that calls whenAdopted() again is served at once, since adopted_ is already true.
  auto waiting = std::move(onAdopted_);
  onAdopted_.clear();
  for (auto& f : waiting) f();
}

void MacTunnelController::whenAdopted(std::function<void()> f) {
  if (adopted_) return f();
  onAdopted_.push_back(std::move(f));
}

// ---- connect -----------------------------------------------------------------------------------

void MacTunnelController::connect() {
  // The error and its text go in one edit, before the first asynchronous step. This is also the
  // way out of the error state, which update() keeps through a disconnected status.
  change([](TunnelFields& f) {
    f.lastError.reset();
    f.state = VpnState::connecting();
  });
  const std::string selected = selectedRegion();
  const auto order = s_.transportOrder ? s_.transportOrder() : std::vector<std::string>{};
  // The comparison is exact, so the order has to hold the name in lower case.
  const bool wgtcp = std::find(order.begin(), order.end(), "wgtcp") != order.end();
  if (auto st = store()) {
    // The automatic choice is stored as the empty text: "auto" becomes "", while "de" stays "de".
    st->setObject(kit::Object(selected == "auto" ? std::string() : selected), "entitledRegion");
    st->setBool(wgtcp, "wgtcpAllowed");
  }
  // Begun before the configuration steps, so that the profile has a chance to be ready by the time
  // startTunnel() looks for it.
  publishWgtcpProfile(wgtcp);

  // A system extension has to be activated before it can be configured; handleActivation() then
  // goes on with the same load and start as below.
  if (endsWith(s_.tunnelBundleID, "sysext")) {
    if (!s_.extension) s_.extension = std::make_shared<TunnelExtension>(nullptr);
    s_.extension->activate(guarded([this](const TunnelExtension::Outcome& o) { handleActivation(o); }));
    return;
  }
  s_.preferences->loadAll(guarded([this](ControlResult<VpnPreferences::Configurations> list) {
    installAndStart(std::move(list));
  }));
}

void MacTunnelController::publishWgtcpProfile(bool wanted) {
  // The number ties a profile job to its connect. If job 1 answers after a second connect has
  // raised the number to 2, its profile is dropped and the fields reset here stay with job 2.
  const std::uint64_t generation = ++profile_.generation;
  // When no profile is wanted there is nothing to wait for: it is ready at once with no value, and
  // startTunnel() hands that empty profile to the service.
  profile_.ready = !wanted;
  profile_.handed = false;
  profile_.startSent = false;
  profile_.value.reset();
  if (!wanted) {
    if (auto st = store()) st->removeObjectForKey("wgtcpConfig");
    return;
  }
  // The shared settings get the profile without its secrets (its endpoints serve the first-party
  // set); the whole profile goes to the tunnel service alone. May finish before or after the start.
  auto done = guarded([this, generation](std::optional<nlohmann::json> profile) {
    if (generation != profile_.generation) return;
    profile_.value = std::move(profile);
    profile_.ready = true;
    // A start that did not wait gets the profile at its next start.
    if (profile_.startSent) handOverProfile(nullptr);
  });
  // The job may run off the main queue, so it holds copies of what it needs and not this. The
  // controller's fields are touched in done, which is posted back to the queue.
  s_.background([store = s_.store, profile = s_.wgtcpProfile, queue = s_.queue, done = std::move(done)]() mutable {
    const auto text = profile ? profile() : std::nullopt;
    std::optional<nlohmann::json> whole;
    if (text) {
      // Text that is not a JSON object counts as no profile.
      if (auto doc = nlohmann::json::parse(text->text(), nullptr, false); doc.is_object()) whole = std::move(doc);
    }
    if (const auto st = store ? store() : nullptr) {
      // Without a public version to store, the entry is removed, so that the settings do not keep
      // the profile of an earlier connect.
      if (auto open = text ? kit::publicWgtcpProfile(text->text()) : std::nullopt)
        st->setObject(kit::Object(std::move(*open)), "wgtcpConfig");
      else
        st->removeObjectForKey("wgtcpConfig");
    }
    queue->post([done = std::move(done), whole = std::move(whole)]() mutable { done(std::move(whole)); });
  });
}

void MacTunnelController::handOverProfile(std::function<void()> then) {
  // Set when the request goes out and not when it is answered, so that the profile is not handed
  // over a second time meanwhile.
  profile_.handed = true;
  s_.session->setWgtcpProfile(profile_.value, guarded([then = std::move(then)](ControlResult<void> r) {
    if (!r) SARN_LOG_WARN("sarnvpn", "the tunnel service did not take the WireGuard-over-TCP profile: {}", r.failure().message);
    // Runs after a refusal too: the start waits for the answer, but does not depend on it being a
    // good one.
    if (then) then();
  }));
}

void MacTunnelController::handleActivation(const TunnelExtension::Outcome& outcome) {
  using Kind = TunnelExtension::Outcome::Kind;
  switch (outcome.kind) {
    case Kind::activated:
      // If an earlier outcome left an error on show, such as a request for approval, this puts the
      // state back to connecting.
      setState(VpnState::connecting());
      s_.preferences->loadAll(guarded([this](ControlResult<VpnPreferences::Configurations> list) {
        installAndStart(std::move(list));
      }));
      return;
    case Kind::needsApproval:
    case Kind::needsReboot: {
      // Unlike fail(), no clearing: the message stays until the next connect.
      std::string text = outcome.kind == Kind::needsApproval ? approvalText() : rebootText();
      change([&](TunnelFields& f) {
        f.lastError = text;
        f.state = VpnState::error(text);
      });
      return;
    }
    case Kind::failed: fail(outcome.text); return;
  }
}

void MacTunnelController::installAndStart(ControlResult<VpnPreferences::Configurations> list) {
  if (!list) return fail(list.failure().message);
  const auto* found = VpnPreferences::firstTunnel(list.value(), s_.tunnelBundleID);
  // Building on the configuration found keeps its identifier and the fields configure() does not
  // set, so the save concerns that one; an empty TunnelConfiguration stands for a new one.
  TunnelConfiguration c = configure(found ? *found : TunnelConfiguration{});
  s_.preferences->save(std::move(c), guarded([this](ControlResult<TunnelConfiguration> saved) {
    if (!saved) return fail(saved.failure().message);
    // Copied out first, because the value is moved into the next callback in the same call that
    // needs the identifier.
    const std::string identifier = saved.value().identifier;
    s_.preferences->load(identifier, guarded([this, saved = std::move(saved.value())](ControlResult<TunnelConfiguration> reloaded) {
      // Whatever the reload says, the start goes ahead.
      startTunnel(reloaded ? std::move(reloaded.value()) : saved);
    }));
  }));
}

nlohmann::json MacTunnelController::providerConfiguration() {
  // The region is left empty here; the one chosen is written by connect() to the shared settings
  // as "entitledRegion".
  return nlohmann::json{{"transport", "auto"}, {"region", ""}, {"protocol", "auto"}};
}

TunnelConfiguration MacTunnelController::configure(TunnelConfiguration c) const {
  c.providerBundleIdentifier = s_.tunnelBundleID;
  c.serverAddress = s_.displayName;
  c.providerConfiguration = providerConfiguration();
  c.localizedDescription = s_.displayName;
  c.enabled = true;
  return c;
}

void MacTunnelController::startTunnel(TunnelConfiguration c) {
  // Set before the start goes out, so that applyStatus() can match the changes it causes by
  // identifier and stopTunnel() knows what to stop.
  manager_ = std::move(c);
  const std::string identifier = manager_->identifier;
  // The profile known by now goes first, so that this start uses it; the start never waits for
  // the profile job itself.
  if (profile_.ready && !profile_.handed) {
    // The start is sent from the answer to the hand-over, which keeps the two in order. A profile
    // that is not ready yet lets the start go alone, and the profile job then hands it over
    // because startSent is set.
    handOverProfile(guarded([this, identifier] { sendStart(identifier); }));
    return;
  }
  sendStart(identifier);
}

void MacTunnelController::sendStart(const std::string& identifier) {
  profile_.startSent = true;
  s_.session->start(identifier, guarded([this, identifier](ControlResult<void> started) {
    if (!started) return fail(started.failure().message);  // no time-out is armed
    const auto startedAt = s_.queue->now();
    s_.queue->postAfter(s_.timing.connectTimeout, guarded([this, startedAt, identifier] {
      checkConnectTimeout(startedAt, identifier);
    }));
  }));
}

// Does nothing once the state has left connecting. A tunnel that is reasserting also shows
// connecting, but it still has its connectedSince and is therefore left alone. The elapsed time is
// measured from the accepted start.
void MacTunnelController::checkConnectTimeout(Clock::time_point startedAt, std::string identifier) {
  if (!state().is(VpnState::Kind::connecting) || fields().connectedSince) return;
  if (s_.queue->now() - startedAt < s_.timing.connectTimeoutElapsed) return;
  // The error is set before the stop, because update() keeps an error when the disconnected status
  // comes in. The other way round the reason could be lost.
  fail(localized("Connection timeout", "Connection timeout", {}));
  s_.session->stop(identifier);
}

// ---- disconnect, region, errors ------------------------------------------------------------------

void MacTunnelController::toggle() {
  const auto& st = state();
  if (st.is(VpnState::Kind::connecting) || st.is(VpnState::Kind::connected)) stopTunnel();
  else connect();
}

void MacTunnelController::stopTunnel() {
  // The state follows the tunnel's status, not this call.
  if (manager_) return s_.session->stop(manager_->identifier);
  // With nothing adopted the configuration is looked up first. The callback holds the session and
  // the bundle id itself and is not guarded, so the stop still goes out if the controller goes
  // meanwhile.
  s_.preferences->loadAll([session = s_.session, bundle = s_.tunnelBundleID](ControlResult<VpnPreferences::Configurations> list) {
    if (!list) return;
    if (const auto* c = VpnPreferences::firstTunnel(list.value(), bundle)) session->stop(c->identifier);
  });
}

void MacTunnelController::selectRegion(std::string_view region) {
  if (auto st = store()) st->setObject(kit::Object(std::string(region)), "selectedRegion");
  // Unless connected, the choice is just stored and takes effect at the next connect. When
  // connected, the tunnel is stopped and connect() runs after a fixed delay, without waiting for
  // the disconnected status.
  if (!state().is(VpnState::Kind::connected)) return;
  stopTunnel();
  s_.queue->postAfter(s_.timing.reconnectDelay, guarded([this] { connect(); }));
}

std::string MacTunnelController::selectedRegion() const {
  const auto st = store();
  return st ? st->stringForKey("selectedRegion").value_or("auto") : "auto";
}

void MacTunnelController::fail(std::string text) {
  change([&](TunnelFields& f) {
    f.lastError = text;
    f.state = VpnState::error(text);
  });
  // The error stays until the user dismisses it or connects again: a failure that went away by
  // itself would leave the page reading "Not connected" with no trace of what happened.
}

void MacTunnelController::clearError() {
  // Leaves any state but an error alone; lastError keeps its text until the next connect().
  if (state().is(VpnState::Kind::error)) setState(VpnState::disconnected());
}

// The first text is the key for the translation and has the Mac wording; the second is the English
// shown here, with the display name put in for %@.
std::string MacTunnelController::approvalText() const {
  return localized("Approve the %@ extension in System Settings > General > Login Items & Extensions, then connect again.",
                   "Approve starting the %@ tunnel service when this computer asks for an administrator, then "
                   "connect again.",
                   {s_.displayName});
}

std::string MacTunnelController::rebootText() const {
  return localized("Restart your Mac to finish updating the %@ extension, then connect again.",
                   "Restart this computer to finish updating the %@ tunnel service, then connect again.",
                   {s_.displayName});
}

// ---- status ------------------------------------------------------------------------------------

void MacTunnelController::applyStatus(const SessionStatusChange& change) {
  // Once a configuration is adopted, its identifier alone decides; the provider is compared just
  // while there is none.
  if (manager_) {
    if (change.identifier == manager_->identifier) update(change.status);
    return;  // another configuration, or a second one of the tunnel
  }
  // A configuration of the tunnel started elsewhere is followed without being adopted.
  if (change.providerBundleIdentifier == s_.tunnelBundleID) update(change.status);
}

void MacTunnelController::update(SessionStatus status) {
  switch (status.status) {
    case VpnStatus::invalid:
    case VpnStatus::disconnected:
      if (!state().is(VpnState::Kind::error)) setState(VpnState::disconnected());
      change([](TunnelFields& f) { f.connectedSince.reset(); });
      stopStatsTimer();
      // The cancel works through guardianTask_, so it has to come before the reset. Callbacks
      // still waiting hold the task record themselves, and the loop check they lead to clears the
      // acknowledgement and the protection.
      cancelGuardianTask();
      guardianTask_.reset();
      return;
    case VpnStatus::connecting:
    case VpnStatus::reasserting:
      setState(VpnState::connecting());
      return;
    case VpnStatus::connected: {
      // The state comes before the polling, since guardianLoop() ends a task that finds another
      // state.
      setState(VpnState::connected());
      // A tunnel that was up before the app brings its own date, so the time counts from its real
      // start; without a date it counts from now.
      const auto since = status.connectedDate ? *status.connectedDate : s_.now();
      change([&](TunnelFields& f) { f.connectedSince = since; });
      startStatsTimer();
      startGuardianPolling();
      return;
    }
    case VpnStatus::disconnecting:
      setState(VpnState::disconnecting());
      return;
  }
}

// ---- statistics --------------------------------------------------------------------------------

void MacTunnelController::startStatsTimer() {
  // Stopping the old timer also clears the figures on show, so a new session starts from zero.
  stopStatsTimer();
  stats_.base.reset();  // the next sample starts the session
  statsTimer_ = ++statsGeneration_;
  statsDue_ = s_.queue->now() + s_.timing.statsInterval;
  scheduleStatsTick();
}

void MacTunnelController::scheduleStatsTick() {
  const auto generation = *statsTimer_;
  // A tick that is already overdue would give a negative delay; it is sent at once instead.
  const auto delay = std::max(Clock::duration::zero(), statsDue_ - s_.queue->now());
  statsTick_ = s_.queue->postAfter(delay, guarded([this, generation] {
    if (statsTimer_ != generation) return;
    // The handle is spent now, and zero means that no tick is waiting, so stopStatsTimer() does
    // not try to cancel it.
    statsTick_ = 0;
    // Fixed ticks like a repeating timer; ticks missed while the queue was busy are skipped.
    const auto now = s_.queue->now();
    // The due time moves by whole intervals. With a tick due at 10 s, an interval of 1 s and the
    // clock at 12.5 s it goes to 11, 12 and 13, so the ticks at 11 and 12 are skipped and the
    // rhythm stays.
    do statsDue_ += s_.timing.statsInterval;
    while (statsDue_ <= now);
    requestStats();
    // If the request led to a stop or a restart of the timer, this chain ends here; otherwise two
    // chains would tick side by side.
    if (statsTimer_ == generation) scheduleStatsTick();
  }));
}

void MacTunnelController::stopStatsTimer() {
  if (statsTick_) s_.queue->cancel(statsTick_);
  statsTick_ = 0;
  statsTimer_.reset();
  change([](TunnelFields& f) {
    f.downRate.clear();
    f.upRate.clear();
    f.downBytesPerSecond = f.upBytesPerSecond = 0;
    f.sessionRx = 0;
    f.sessionTx = 0;
  });
}

void MacTunnelController::requestStats() {
  if (!manager_ || s_.session->status(manager_->identifier).status != VpnStatus::connected) return;
  // statsTimer_ has a value here because the call comes from a tick whose generation has just
  // matched.
  const auto generation = *statsTimer_;
  s_.session->sendMessage(manager_->identifier, Bytes(kGetStats.begin(), kGetStats.end()),
                          guarded([this, generation](std::optional<Bytes> reply) {
                            // A reply to a stopped timer would revive cleared figures or become the
                            // next session's base.
                            if (statsTimer_ != generation || !reply) return;
                            if (const auto sample = parseStatsReply(*reply)) applyCounters(*sample);
                          }));
}

void MacTunnelController::applyCounters(TunnelCounters sample) {
  // The deltas are shown as bytes per second without a division by the time passed, which presumes
  // samples one second apart.
  const auto f = stats_.apply(sample);
  change([&](TunnelFields& t) {
    t.sessionTx = f.sessionTx;
    t.sessionRx = f.sessionRx;
    t.upRate = rateText(f.txDelta);
    t.downRate = rateText(f.rxDelta);
    t.upBytesPerSecond = f.txDelta;
    t.downBytesPerSecond = f.rxDelta;
  });
}

// ---- Guardian polling ----------------------------------------------------------------------------

void MacTunnelController::startGuardianPolling() {
  // The old task is cancelled before its record is replaced, so that it stops by itself while the
  // new one takes over.
  cancelGuardianTask();
  auto task = std::make_shared<GuardianTask>();
  task->id = ++nextGuardianTask_;
  guardianTask_ = task;
  // Runs as a task of its own after the status change that started it.
  s_.queue->post(guarded([this, task] {
    s_.guardian->setAcknowledged(false);
    s_.guardian->setProtection(std::nullopt);
    s_.guardStore->refusedCount(s_.now(), guarded([this](std::int64_t count) { s_.guardian->setBlockedToday(count); }));
    guardianLoop(task);
  }));
}

void MacTunnelController::cancelGuardianTask() {
  const auto task = guardianTask_;
  if (!task || task->cancelled || task->finished) return;
  task->cancelled = true;
  if (task->sleeping) {
    // The cut sleep goes straight to the loop check, which ends the task.
    s_.queue->cancel(task->sleep);
    // The cancelled sleep will not run its callback, which would have cleared this flag.
    task->sleeping = false;
    s_.queue->post(guarded([this, task] { guardianLoop(task); }));
  }
  // A pass in flight finishes its steps first.
}

void MacTunnelController::guardianLoop(const std::shared_ptr<GuardianTask>& task) {
  if (task->finished) return;
  // The state is checked as well as the flag, because a change to connecting or disconnecting does
  // not cancel the task; it then ends at its next check. Coming back to connected starts a new
  // task through update().
  if (task->cancelled || !state().is(VpnState::Kind::connected)) {
    task->finished = true;
    s_.guardian->setAcknowledged(false);
    s_.guardian->setProtection(std::nullopt);
    return;
  }
  guardianPass(task);
}

void MacTunnelController::guardianPass(const std::shared_ptr<GuardianTask>& task) {
  // The centre's pass holds the source weakly: one still queued when the controller goes must not
  // keep the control-socket client alive past the run time it runs on.
  s_.guardian->refresh(s_.guardianSource, guarded([this, task] {
    // The sleep begins when the pass is over, so the passes of one task do not overlap and the
    // interval is the pause between them. A task cancelled during its pass goes to the loop check
    // without sleeping.
    if (task->cancelled) return guardianLoop(task);
    task->sleeping = true;
    task->sleep = s_.queue->postAfter(s_.timing.guardianInterval, guarded([this, task] {
      task->sleeping = false;
      guardianLoop(task);
    }));
  }));
}

// ---- fields ------------------------------------------------------------------------------------

void MacTunnelController::setState(VpnState s) {
  change([&](TunnelFields& f) { f.state = std::move(s); });
}

// The edit works on a copy that is published as a whole, so fields that belong together, like the
// error state and its text, should go into one call. Two calls in a row publish the state between
// them as well.
void MacTunnelController::change(const std::function<void(TunnelFields&)>& edit) {
  TunnelFields next = fields();
  edit(next);
  publish(std::move(next));
}

std::shared_ptr<kit::SharedDefaults> MacTunnelController::store() const { return s_.store ? s_.store() : nullptr; }

// Without a text service the English text is formatted with the arguments and the key goes unused.
std::string MacTunnelController::localized(std::string_view key, std::string_view english,
                                           std::initializer_list<kit::LocalizerArg> args) const {
  if (s_.texts) return s_.texts->localized(key, english, args);
  return kit::Localizer::format(english, args);
}

}  // namespace sarn::app
