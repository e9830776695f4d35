/*
 * Holds the firewall state the app shows and keeps it in step with files in a shared container.
 * Inward, a named notification queues a reload on the main queue, which reads the file and assigns
 * the new value. Outward, a change is made in memory, saved to its file and then announced by
 * name, so that a reader woken by the name finds the new contents. Turning a service on is a chain
 * of callbacks: activate(), the activator, configure(), saveEnabled() and, for the proxy,
 * startProxyTunnel(). Callbacks that may come late are wrapped in guarded().
 */
#include <sarnvpn/firewall/live_mac_firewall.hpp>

#include <sarnvpn/firewall/apps_model.hpp>

#include <FirewallModel/names.hpp>
#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <runtime/log.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace sarn::app {

using firewall::FWAnswer;
using firewall::FWAppRule;
using firewall::FWAsk;
using firewall::FWAsks;
using firewall::FWFirstParty;
using firewall::FWFlows;
using firewall::FWProtectState;
using firewall::FWRules;
using firewall::FWVerdict;
namespace files = firewall::files;
namespace notifications = firewall::notifications;

namespace {
constexpr const char* kLog = "firewall";
constexpr std::string_view kProtectOnlyKey = kit::SharedKeys::protectOnly.name;
}  // namespace

// Callbacks hold the controller weakly: one that arrives after it is gone does nothing.
template <typename F>
auto LiveMacFirewall::guarded(F f) {
  return [weak = std::weak_ptr<Life>(life_), f = std::move(f)](auto&&... args) mutable {
    if (weak.lock()) f(std::forward<decltype(args)>(args)...);
  };
}

LiveMacFirewall::LiveMacFirewall(Services services) : s_(std::move(services)) {
  if (!s_.now) s_.now = platform::Date::now;
  if (!s_.firstParty) s_.firstParty = [] { return kit::FirstParty::current()->coreExemptEntries(); };
  if (!s_.startOfDay) s_.startOfDay = [](platform::Date d) { return kit::Calendar::current().startOfDay(d); };
  if (!s_.extensions) s_.extensions = std::make_shared<PendingExtensionControl>();
  // Both delegates call back through owner, so it is set before activate() can hand them out.
  filterActivation_.owner = proxyActivation_.owner = this;
  filterActivation_.service = Service::filter;
  proxyActivation_.service = Service::proxy;

  // Rules come before flows, because reloadFlows() builds the app rows from both and appIdentity()
  // may take a name from a rule and cache it.
  assign(&State::rules, s_.store->loadRules(s_.group));
  reloadFlows();
  reloadAsks();  // not handed to the notifier: it reads them itself when it starts
  reloadProtectState();
  exportFirstParty();
  if (s_.notify) {
    // The handlers run on the centre's thread: each only queues its reload on the main queue.
    const auto observe = [this](std::string_view name, void (LiveMacFirewall::*reload)()) {
      observations_.push_back(s_.notify->observe(name, [queue = s_.queue, task = guarded([this, reload] { (this->*reload)(); })] {
        queue->post(task);
      }));
    };
    observe(notifications::flows, &LiveMacFirewall::reloadFlows);
    observe(notifications::asks, &LiveMacFirewall::reloadAsks);
    observe(notifications::scores, &LiveMacFirewall::reloadProtectState);
  }
  s_.extensions->load(ExtensionControl::Service::filter,
                      guarded([this](const ExtensionControl::Loaded& l) { updateFilterStatus(l); }));
  s_.extensions->load(ExtensionControl::Service::proxy,
                      guarded([this](const ExtensionControl::Loaded& l) { updateProxyStatus(l); }));
  // From here on setAsks() also reaches the notifier.
  ready_ = true;
}

LiveMacFirewall::~LiveMacFirewall() {
  observations_.clear();  // waits for a handler that runs now
  // At most one expiry timer is pending, and askExpiry_ holds it.
  if (askExpiry_) s_.queue->cancel(*askExpiry_);
}

void LiveMacFirewall::post(std::string_view name) {
  if (s_.notify) s_.notify->post(name);
}

// Files

void LiveMacFirewall::reloadFlows() {
  auto loaded = s_.store->load<FWFlows>(files::flows, s_.group);
  if (loaded.value) {
    assign(&State::flows, std::move(loaded.value->flows));
    assign(&State::since, std::optional(loaded.value->since));
  } else {
    // Without a readable file the list starts empty and counts from now.
    assign(&State::flows, std::vector<firewall::FWFlow>{});
    assign(&State::since, std::optional(now()));
  }
  // Must follow the assignments above, as the rows are computed from the stored flows.
  rebuildApps();
  exportFirstParty();
}

void LiveMacFirewall::reloadAsks() {
  const double at = now();
  std::vector<FWAsk> kept;
  auto loaded = s_.store->load<FWAsks>(files::asks, s_.group);
  if (loaded.value)
    for (auto& a : loaded.value->pending)
      if (at - a.at < kAskLifetime) kept.push_back(std::move(a));
  std::stable_sort(kept.begin(), kept.end(), [](const FWAsk& a, const FWAsk& b) { return a.at < b.at; });
  setAsks(std::move(kept));
  // A reload can come from a notification while a timer is still waiting; that one is replaced so
  // they do not pile up.
  if (askExpiry_) s_.queue->cancel(*askExpiry_);
  askExpiry_.reset();
  if (asks().empty()) return;
  // Clamped before it becomes a duration: a question dated far ahead would overflow it.
  const double delay = std::clamp(kAskLifetime - (at - asks().front().at), kMinExpiryDelay, kMaxExpiryDelay);
  const auto wait = std::chrono::duration_cast<MainQueue::Clock::duration>(std::chrono::duration<double>(delay));
  askExpiry_ = s_.queue->postAfter(wait, guarded([this] {
    // This timer has fired, so its handle is cleared before reloadAsks() would try to cancel it.
    askExpiry_.reset();
    reloadAsks();
  }));
}

void LiveMacFirewall::reloadProtectState() {
  const auto store = s_.defaults ? s_.defaults() : nullptr;
  // The setting and the report have separate sources: protectOnly is what the user chose,
  // protectState what the file last reported, or empty without one.
  assign(&State::protectOnly, kit::SharedSettings::read(store.get()).protectOnly);
  auto loaded = s_.store->load<FWProtectState>(files::protect, s_.group);
  assign(&State::protectState, std::move(loaded.value));
}

void LiveMacFirewall::exportFirstParty() {
  auto entries = s_.firstParty();
  // Called on each flow reload, so an unchanged list must not cost a write.
  if (exportedFirstParty_ == entries) return;
  exportedFirstParty_ = entries;
  s_.store->save(FWFirstParty{.entries = std::move(entries), .updatedAt = now()}, files::firstParty, s_.group);
}

void LiveMacFirewall::setAsks(std::vector<FWAsk> asks) {
  assign(&State::asks, std::move(asks));
  pushAsksToNotifier();
}

void LiveMacFirewall::pushAsksToNotifier() {
  if (!ready_ || !s_.notifier) return;
  // The notifier keeps its own list, which has to be replaced before reconcile() plans from it.
  s_.notifier->setAsks(asks());
  s_.notifier->reconcile();
}

// Derived values

bool LiveMacFirewall::isProtectOnlyActive() const {
  const auto& report = protectState();
  // The user's setting alone is not enough: the filter must be active and a fresh report must
  // confirm protect-only mode with the tunnel down. An old report proves nothing about the
  // present.
  return protectOnly() && status().is(Status::Kind::active) && report && report->protectOnly && !report->tunnelUp &&
         now() - report->updatedAt < kProtectReportFresh;
}

bool LiveMacFirewall::isExtensionSilent() const {
  const auto& report = protectState();
  // Applies just to an active filter, so one that is off or awaiting approval does not count as
  // silent. A missing report counts like an outdated one.
  return status().is(Status::Kind::active) && (!report || now() - report->updatedAt > kSilentAfter);
}

std::optional<std::string> LiveMacFirewall::sharedFilePath(std::string_view name) const {
  const auto dir = s_.store->container(s_.group);
  if (!dir) return std::nullopt;
  // An empty name asks for the folder itself.
  return name.empty() ? dir->string() : (*dir / name).string();
}

// Rules

void LiveMacFirewall::editRule(const std::string& app, const std::function<void(FWAppRule&)>& change) {
  // Edits a copy of the whole rule set and commits it in one go. An app without a rule starts from
  // a default one, which the edit then creates.
  FWRules next = rules();
  const auto found = next.apps.find(app);
  FWAppRule rule = found == next.apps.end() ? FWAppRule{} : found->second;
  change(rule);
  // Stored with the rule so that appIdentity() still has a name when the app directory does not
  // know the app.
  rule.name = appIdentity(app).name;  // follows the installed app
  next.apps[app] = std::move(rule);
  commitRules(std::move(next));
}

void LiveMacFirewall::setPolicy(const std::string& app, FWAppRule::Policy policy) {
  editRule(app, [&](FWAppRule& r) { r.policy = policy; });
}

void LiveMacFirewall::setRoute(const std::string& app, FWAppRule::Route route) {
  editRule(app, [&](FWAppRule& r) { r.route = route; });
}

void LiveMacFirewall::setHostRule(const std::string& app, const std::string& host, std::optional<FWVerdict> verdict) {
  editRule(app, [&](FWAppRule& r) {
    // Removing the host from both lists first keeps it in at most one of them, and there once.
    // Allowing a blocked host moves it from denyHosts to allowHosts; no verdict just removes it.
    std::erase(r.allowHosts, host);
    std::erase(r.denyHosts, host);
    if (verdict == FWVerdict::allow) r.allowHosts.push_back(host);
    else if (verdict == FWVerdict::block) r.denyHosts.push_back(host);
  });
}

std::optional<FWVerdict> LiveMacFirewall::hostRule(const std::string& app, const std::string& host) const {
  const auto found = rules().apps.find(app);
  if (found == rules().apps.end()) return std::nullopt;
  const auto has = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), host) != list.end(); };
  // Block wins should a loaded file list the host in both. Hosts are compared as exact text.
  if (has(found->second.denyHosts)) return FWVerdict::block;
  if (has(found->second.allowHosts)) return FWVerdict::allow;
  return std::nullopt;
}

void LiveMacFirewall::changeRules(const std::function<void(FWRules&)>& change) {
  FWRules next = rules();
  change(next);
  commitRules(std::move(next));
}

void LiveMacFirewall::saveRules() { commitRules(rules()); }

// Every rule edit ends here. The rules are saved before the name is posted, and the rows are
// rebuilt last because they depend on the rules.
void LiveMacFirewall::commitRules(FWRules next) {
  next.updatedAt = now();
  assign(&State::rules, std::move(next));
  s_.store->save(rules(), files::rules, s_.group);  // a failed save is silent; the change stays in memory
  post(notifications::rules);
  rebuildApps();
}

void LiveMacFirewall::setProtectOnly(bool on) {
  assign(&State::protectOnly, on);
  // Written before the notification goes out, so whoever reads the setting on hearing it gets the
  // new value.
  if (const auto store = s_.defaults ? s_.defaults() : nullptr) store->setBool(on, kProtectOnlyKey);
  exportFirstParty();
  post(notifications::protect);
}

// Answers

void LiveMacFirewall::answer(const FWAsk& shownAsk, FWVerdict verdict, FWAnswer::Scope scope) {
  const FWAsk ask = shownAsk;  // a caller may hand in an element of asks(), which this replaces
  // Host and app scope leave a lasting rule; a one-time answer leaves none and is just recorded
  // below.
  if (scope == FWAnswer::Scope::host) setHostRule(ask.app, ask.host, verdict);
  if (scope == FWAnswer::Scope::app)
    setPolicy(ask.app, verdict == FWVerdict::block ? FWAppRule::Policy::block : FWAppRule::Policy::allow);

  auto shown = asks();
  std::erase_if(shown, [&](const FWAsk& a) { return a.id == ask.id; });
  // The ask disappears from the app and its notification at once, whatever becomes of the file.
  setAsks(std::move(shown));

  // Only this ask's pending entry goes: earlier answers with its id stay for the filter.
  const FWAnswer recorded{.id = ask.id, .verdict = verdict, .scope = scope};
  // Edits the contents of the file rather than writing asks() over it, so pending asks not yet
  // read here are kept.
  const auto after = s_.store->update(files::asks, s_.group, [&](FWAsks& file) {
    std::erase_if(file.pending, [&](const FWAsk& a) { return a.id == ask.id; });
    file.answers.push_back(recorded);
  });
  // The update returns the resulting contents. If the new answer is not the last entry, it was not
  // recorded.
  if (after.answers.empty() || after.answers.back() != recorded) {
    // The filter lets the flow pass as "ask-timeout" when its time runs out.
    if (!std::exchange(answerFailureLogged_, true)) SARN_LOG_WARN(kLog, "answer not recorded");
  } else {
    answerFailureLogged_ = false;
  }
  post(notifications::asks);
}

void LiveMacFirewall::answer(const std::vector<FWAsk>& shownGroup, FWVerdict verdict, FWAnswer::Scope scope) {
  const std::vector<FWAsk> group = shownGroup;  // may be asks() itself, which each answer replaces
  // Expects all asks of the group to belong to one app, since the policy is set for the first
  // one's app.
  if (scope == FWAnswer::Scope::app && !group.empty())
    setPolicy(group.front().app, verdict == FWVerdict::block ? FWAppRule::Policy::block : FWAppRule::Policy::allow);
  // The policy is already set, so the single answers go out as one-time. For three asks this
  // commits the rules once instead of four times.
  const auto each = scope == FWAnswer::Scope::app ? FWAnswer::Scope::once : scope;
  for (const auto& a : group) answer(a, verdict, each);
}

// Apps

MacFirewall::AppIdentity LiveMacFirewall::appIdentity(const std::string& app) {
  // Remembered because each rebuild of the app rows looks names up through here.
  if (const auto hit = infoCache_.find(app); hit != infoCache_.end()) return hit->second;
  const auto fallback = fallbackAppName(app);
  // The weakest name, kept if none of the sources below has a better one.
  AppIdentity who{.name = displayName(fallback).value_or(fallback), .icon = std::nullopt};
  constexpr std::string_view kPath = "path:";
  if (app.starts_with(kPath)) {
    const std::string_view path = std::string_view(app).substr(kPath.size());
    // For "path:/usr/bin/curl" the name is looked up from "curl" and the icon from the full path;
    // without a slash the whole text is used.
    const auto slash = path.find_last_of('/');
    const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (auto name = displayName(last)) who.name = std::move(*name);
    if (s_.apps) who.icon = s_.apps->iconForExecutable(path);
  } else if (auto found = s_.apps ? s_.apps->application(app) : std::nullopt) {
    // Replaces the icon as well as the name.
    who = std::move(*found);
  } else if (const auto rule = rules().apps.find(app); rule != rules().apps.end() && rule->second.name) {
    who.name = *rule->second.name;
  }
  return infoCache_.emplace(app, std::move(who)).first->second;
}

void LiveMacFirewall::rebuildApps() {
  const auto today = s_.startOfDay(s_.now());
  // If the start of the day cannot be determined, minus infinity makes every flow count as
  // today's.
  auto rows = buildAppRows(flows(), rules(), [this](const std::string& id) { return appIdentity(id); },
                           today ? today->unixSeconds() : -std::numeric_limits<double>::infinity());
  assign(&State::apps, std::move(rows.apps));
  assign(&State::protectBlockedToday, rows.protectBlockedToday);
}

std::vector<MacFirewall::Destination> LiveMacFirewall::destinations(std::string_view app) const {
  return destinationsOf(flows(), app);
}

// Services

void LiveMacFirewall::setStatus(Service s, Status status) {
  assign(s == Service::filter ? &State::status : &State::proxyStatus, std::move(status));
}

std::string LiveMacFirewall::restartText() const {
  // The key finds the translation, while the English text is what is formatted when there is no
  // localizer.
  constexpr std::string_view key = "Restart your Mac to finish installing the %@ extension, then turn it on again.";
  constexpr std::string_view english = "Restart this computer to finish installing the %@ service, then turn it on again.";
  return s_.texts ? s_.texts->localized(key, english, {s_.displayName})
                  : kit::Localizer::format(english, {s_.displayName});
}

void LiveMacFirewall::activate(Service service) {
  auto& d = delegate(service);
  if (d.request) return;  // one request per service at a time
  // The request and the status are set before submit(), so that a delegate call made from inside
  // it finds the request and its status is not overwritten afterwards.
  d.request = nextRequest_++;
  setStatus(service, Status{Status::Kind::awaitingApproval, {}});
  const auto& activator = service == Service::filter ? s_.filterActivator : s_.proxyActivator;
  if (activator) {
    activator->submit(*d.request, d);
  } else {
    // With nothing to activate, completion is reported through the queue, and configuration then
    // takes the same path as after a real activation.
    s_.queue->post(guarded([this, service, id = *d.request] {
      delegate(service).requestDidFinish(id, ActivationDelegate::Result::completed);
    }));
  }
}

void LiveMacFirewall::Activation::requestNeedsUserApproval(RequestId) {
  owner->setStatus(service, Status{Status::Kind::awaitingApproval, {}});
}

void LiveMacFirewall::Activation::requestDidFinish(RequestId, Result result) {
  // Cleared first, whatever the result, so that activate() accepts a new request.
  request.reset();
  // Nothing is configured before the restart; the text tells the user to turn the service on
  // again.
  if (result == Result::willCompleteAfterReboot) return owner->setStatus(service, Status::error(owner->restartText()));
  // Copied so that the callback holds the controller and the service rather than this delegate.
  auto* fw = owner;
  const auto s = service;
  fw->s_.extensions->load(s, fw->guarded([fw, s](const ExtensionControl::Loaded& l) { fw->configure(s, l); }));
}

void LiveMacFirewall::Activation::requestDidFail(RequestId, std::string description) {
  request.reset();
  owner->setStatus(service, Status::error(std::move(description)));
}

// Reached after an activation and from askForApproval(). Any error ends the chain and becomes the
// status.
void LiveMacFirewall::configure(Service service, const ExtensionControl::Loaded& loaded) {
  if (loaded.error) return setStatus(service, Status::error(*loaded.error));
  s_.extensions->saveEnabled(service, guarded([this, service](const std::optional<std::string>& error) {
    if (error) return setStatus(service, Status::error(*error));
    // Saving is the last step for the filter; the proxy still has to be started.
    if (service == Service::filter) return setStatus(service, Status{Status::Kind::active, {}});
    // The proxy runs once its service is started; the reload's own error is not looked at.
    s_.extensions->load(Service::proxy, guarded([this](const ExtensionControl::Loaded&) { startProxyTunnel(); }));
  }));
}

void LiveMacFirewall::startProxyTunnel() {
  s_.extensions->start(Service::proxy, guarded([this](const std::optional<std::string>& error) {
    setStatus(Service::proxy, error ? Status::error(*error) : Status{Status::Kind::active, {}});
  }));
}

// Just reads the state again, without enabling or starting anything.
void LiveMacFirewall::checkAgain(Service service) {
  s_.extensions->load(service, guarded([this, service](const ExtensionControl::Loaded& l) {
    if (service == Service::filter) updateFilterStatus(l);
    else updateProxyStatus(l);
  }));
}

// Skips the activator and goes straight to enabling the service.
void LiveMacFirewall::askForApproval(Service service) {
  s_.extensions->load(service, guarded([this, service](const ExtensionControl::Loaded& l) { configure(service, l); }));
}

void LiveMacFirewall::updateFilterStatus(const ExtensionControl::Loaded& loaded) {
  if (loaded.error) return assign(&State::status, Status::error(*loaded.error));
  const bool enabled = loaded.configuration && loaded.configuration->enabled;
  // A service not yet enabled is what one expects while waiting for approval, so the waiting
  // status stays instead of turning to off. In any other state the same result means off.
  if (status().is(Status::Kind::awaitingApproval) && !enabled) return;
  assign(&State::status, Status{enabled ? Status::Kind::active : Status::Kind::off, {}});
}

void LiveMacFirewall::updateProxyStatus(const ExtensionControl::Loaded& loaded) {
  if (loaded.error) return assign(&State::proxyStatus, Status::error(*loaded.error));
  const auto& c = loaded.configuration;
  if (proxyStatus().is(Status::Kind::awaitingApproval) && (!c || !c->enabled)) return;
  // Unlike the filter, the proxy must also be connected. Enabled but not connected shows as off,
  // even when approval was awaited.
  assign(&State::proxyStatus, Status{c && c->enabled && c->connected ? Status::Kind::active : Status::Kind::off, {}});
}

}  // namespace sarn::app
