/*
 * Looks after the Guardian's state during a tunnel session: it clears the session, loads stored
 * rules and the category mask into the core, runs the notes timer and forwards the passes to a
 * replaceable GuardianPasses object. The provider is held weakly, so the helpers return null or do
 * nothing once it is gone. The notes timer and cancelled_ share timerMutex_, and a cancelled
 * object starts no timers again.
 */
#include "TunnelExtension/guardian_work.hpp"

#include "TunnelExtension/sarn_socket_packet_tunnel_provider.hpp"
#include "TunnelExtension/strand_timer.hpp"
#include "guardian_json.hpp"

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/score_settings.hpp>
#include <SarnVPNKit/sarn_socket_client.hpp>

#include <utility>

namespace sarn::tunnel {

using kit::GuardianMessage;
using namespace guardian_json;

// Scoring and the Guardian's own switch must both be on. A switch that was never stored counts as
// on, so its presence is tested before its value is read.
bool isGuardianOn() {
  if (!kit::GuardianScoreSettings::current().enabled) return false;
  const auto store = kit::BrandRuntime::shared()->defaults();
  if (!store || !store->objectForKey(kit::GuardianMessage::enabledKey)) return true;
  return store->boolForKey(kit::GuardianMessage::enabledKey);
}

std::shared_ptr<GuardianWork> GuardianWork::create(Options options) {
  return std::shared_ptr<GuardianWork>(new GuardianWork(std::move(options)));
}

GuardianWork::GuardianWork(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = rt::steady_clock();
  // Without passes given, a plain GuardianPasses object stands in, so the forwarding methods at
  // the end need no null check.
  if (!options_.passes) options_.passes = std::make_shared<GuardianPasses>();
}

GuardianWork::~GuardianWork() { cancelTimers(); }

void GuardianWork::attach(std::weak_ptr<SarnSocketPacketTunnelProvider> provider) { provider_ = std::move(provider); }

SerialQueue* GuardianWork::queue() const {
  auto p = provider();
  return p ? &p->guardianQueue() : nullptr;
}

std::shared_ptr<kit::SharedDefaults> GuardianWork::store() const {
  auto p = provider();
  return p && p->environment().brand ? p->environment().brand->defaults() : nullptr;
}

void GuardianWork::log(std::string_view message) const {
  if (auto p = provider()) p->log(message);
}

double GuardianWork::nowSeconds() const {
  auto p = provider();
  const auto now = p ? p->environment().clock() : systemNow();
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

void GuardianWork::saveStatsIfChanged(const kit::FirstPartyStats& before) {
  if (session_.fpStats == before) return;
  if (auto s = store()) session_.fpStats.save(s.get());
}

void GuardianWork::resetGuardianSession() {
  // Leftover notes go before the new session is set; otherwise the next regular drain would apply
  // them to it.
  drainLeftoverNotes();
  session_ = GuardianSession{};  // counters at 0, "since" now
}

void GuardianWork::loadGuardianState() {
  const auto s = store();
  if (s) {
    if (const auto rules = s->stringForKey(GuardianMessage::rulesKey); rules && !rules->empty()) core().setUserRules(*rules);
  }
  if (const auto mask = storedMask(s.get()); mask != 0) core().setCategoriesOff(mask);
  // Blocking is switched on after the stored rules and the mask are loaded, so it starts with them
  // in place.
  core().setBlockingEnabled(true);
  auto* q = queue();
  if (!q) return;
  // sync waits for the queue, so the profiles and automatic rules are set before this returns, and
  // capturing plain this is enough.
  q->sync([this] {
    const auto refused = core().syncProfiles(isGuardianOn());
    if (!refused.empty()) log("guardian profiles: " + std::to_string(refused.size()) + " refused");
    applyAutoRules();
  });
}

void GuardianWork::startTimers() {
  startNotesTimer();
  auto* q = queue();
  if (!q) return;
  // The score timer is started on the queue, where the passes run. cancelTimers may come before
  // this gets its turn, so cancelled_ is checked here as well, and the lock is released before the
  // passes are called.
  q->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->timerMutex_);
      if (self->cancelled_) return;
    }
    self->options_.passes->startScoreTimer(*self);
  });
}

void GuardianWork::startNotesTimer() {
  auto* q = queue();
  if (!q) return;
  // One lock covers the check and the new timer, so cancelTimers either finds this timer or has
  // already kept it from being made.
  std::lock_guard lock(timerMutex_);
  if (cancelled_) return;
  if (auto old = std::exchange(notesTimer_, nullptr)) old->cancel();
  notesTimer_ = StrandTimer::start(q->strand(), options_.clock, options_.timing.notesFirst, options_.timing.notesPeriod,
                                   [weak = weak_from_this()] {
                                     if (auto self = weak.lock()) self->drainControlNotes();
                                   });
}

void GuardianWork::cancelTimers() {
  std::shared_ptr<StrandTimer> timer;
  {
    std::lock_guard lock(timerMutex_);
    cancelled_ = true;
    // Taken out under the lock but cancelled after it, so cancel does not run with timerMutex_
    // held.
    timer = std::move(notesTimer_);
  }
  if (timer) timer->cancel();
}

// The score timer and the passes stop before the last drain, which saves the cursor from notes
// still waiting in the core.
void GuardianWork::finishGuardian() {
  if (auto timer = std::exchange(passState_.scoreTimer, nullptr)) timer->cancel();
  options_.passes->stop(*this);
  drainLeftoverNotes();
}

void GuardianWork::applyAutoRules() { options_.passes->applyAutoRules(*this); }
void GuardianWork::scorePass() { options_.passes->scorePass(*this); }
void GuardianWork::publishWidgetState(kit::WidgetTunnelState::Phase phase) {
  options_.passes->publishWidgetState(*this, phase);
}
void GuardianWork::postFlowAlerts() { options_.passes->postFlowAlerts(*this); }

}  // namespace sarn::tunnel
