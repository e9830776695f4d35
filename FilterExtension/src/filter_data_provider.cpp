#include <FilterExtension/filter_data_provider.hpp>

#include <FirewallFlows/flow_packet.hpp>
#include <FirewallModel/json.hpp>
#include <FirewallModel/names.hpp>
#include <platform/tunnel_control/preferences_store.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <runtime/log.hpp>

#include <nlohmann/json.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <future>

namespace sarn::filter {
namespace {

using firewall::FWFlow;
using firewall::FWVerdict;
namespace files = firewall::files;
namespace notifications = firewall::notifications;
namespace reasons = firewall::reasons;

std::string bundleText(const platform::BundleInfo* bundle, std::string_view key, std::string_view fallback) {
  if (bundle)
    if (auto text = bundle->text(key); text && !text->empty()) return *text;
  return std::string(fallback);
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string FilterDataProvider::groupOf(const platform::BundleInfo* bundle) { return bundleText(bundle, "BrandAppGroup", ""); }

std::shared_ptr<FilterDataProvider> FilterDataProvider::create(Dependencies dependencies) {
  return std::shared_ptr<FilterDataProvider>(new FilterDataProvider(std::move(dependencies)));
}

FilterDataProvider::FilterDataProvider(Dependencies d)
    : deps_(std::move(d)),
      group_(groupOf(deps_.bundle.get())),
      ownPrefix_(bundleText(deps_.bundle.get(), "BrandAppBundleID", kDefaultOwnPrefix)),
      appKey_(bundleText(deps_.bundle.get(), "BrandCashierKey", "")),
      queue_(asio::make_strand(deps_.executor)) {
  if (!deps_.clock) deps_.clock = rt::steady_clock();
  if (!deps_.now) {
    deps_.now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
  since_ = deps_.now();
}

FilterDataProvider::~FilterDataProvider() = default;

void FilterDataProvider::onQueue(std::function<void(FilterDataProvider&)> work) {
  asio::post(queue_, [weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void FilterDataProvider::drainQueue() {
  std::promise<void> ran;
  asio::post(queue_, [&ran] { ran.set_value(); });
  ran.get_future().wait();
}

void FilterDataProvider::observe(std::string_view name, std::function<void(FilterDataProvider&)> handler) {
  if (!deps_.notify) return;
  auto observation = deps_.notify->observe(name, [weak = weak_from_this(), handler = std::move(handler)] {
    if (auto self = weak.lock()) handler(*self);
  });
  if (observation) observers_.push_back(std::move(observation));
}

void FilterDataProvider::startTimer(std::chrono::milliseconds interval, asio::cancellation_signal& signal,
                                    std::function<void(FilterDataProvider&)> work) {
  auto loop = [](std::weak_ptr<FilterDataProvider> weak, std::shared_ptr<rt::Clock> clock, rt::Clock::time_point deadline,
                 rt::Clock::duration interval, std::function<void(FilterDataProvider&)> work) -> asio::awaitable<void> {
    // Deadlines follow each other exactly, however long the work takes (no leeway).
    for (;;) {
      co_await clock->sleep_until(deadline);
      auto self = weak.lock();
      if (!self) co_return;
      work(*self);
      deadline += interval;
    }
  };
  asio::co_spawn(queue_, loop(weak_from_this(), deps_.clock, deps_.clock->now() + interval, interval, std::move(work)),
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
}

std::string FilterDataProvider::startFilter() {
  loadRules();
  onQueue([](FilterDataProvider& self) { self.resetAsksFile(); });
  onQueue([](FilterDataProvider& self) { self.refreshSettings(); });
  observe(notifications::rules, [](FilterDataProvider& self) {
    // At once, in the notification's own thread: not behind whatever waits on the queue.
    self.loadRules();
    self.onQueue([](FilterDataProvider& s) { s.refreshSettings(); });
  });
  observe(notifications::asks, [](FilterDataProvider& self) { self.onQueue([](FilterDataProvider& s) { s.readAnswers(); }); });
  observe(notifications::protect, [](FilterDataProvider& self) {
    self.onQueue([](FilterDataProvider& s) { s.refreshSettings(); });
  });
  // The timers are made on the queue, where their cancellation signals are used.
  std::promise<void> made;
  asio::post(queue_, [this, &made] {
    startTimer(deps_.timing.settingsInterval, protectTimer_, [](FilterDataProvider& self) { self.refreshSettings(); });
    startTimer(deps_.timing.flushInterval, flush_, [](FilterDataProvider& self) { self.flushFlows(); });
    made.set_value();
  });
  made.get_future().wait();

  std::string error = deps_.applySettings ? deps_.applySettings() : std::string();
  if (!error.empty()) SARN_LOG_ERROR(kLog, "apply failed: {}", error);
  return error;
}

void FilterDataProvider::stopFilter() {
  std::promise<void> cancelled;
  asio::post(queue_, [this, &cancelled] {
    protectTimer_.emit(asio::cancellation_type::terminal);
    flush_.emit(asio::cancellation_type::terminal);
    cancelled.set_value();
  });
  cancelled.get_future().wait();
  for (auto& o : observers_) o.cancel();
  observers_.clear();
  std::map<std::string, Paused> waiting;
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    waiting.swap(paused_);
    questionOf_.clear();
    pausedOfApp_.clear();
    pausedFlows_ = 0;
  }
  if (!waiting.empty()) {
    std::promise<void> ended;
    asio::post(queue_, [&waiting, &ended] {
      for (auto& [id, entry] : waiting) entry.timeout->emit(asio::cancellation_type::terminal);
      ended.set_value();
    });
    ended.get_future().wait();
  }
  // Let through without a record; the questions go with the pending list below.
  for (auto& [id, entry] : waiting)
    for (auto& [flow, pid] : entry.flows) flow->resume(flows::FlowVerdict::allow);
  flushFlows();
  std::promise<void> cleared;
  asio::post(queue_, [this, &cleared] {
    clearPendingAsks();
    cleared.set_value();
  });
  cleared.get_future().wait();
}

void FilterDataProvider::loadRules() {
  if (!deps_.store) return;
  auto loaded = deps_.store->load<firewall::FWRules>(files::rules, group_);
  using Kind = firewall::LoadResult<firewall::FWRules>::Kind;
  switch (loaded.kind) {
    case Kind::value: {
      std::lock_guard guard(lock_);
      rulesUpdatedAt_ = loaded.value->updatedAt;
      rules_ = std::make_shared<const firewall::FWRules>(std::move(*loaded.value));
      rulesError_.reset();
      break;
    }
    case Kind::missing: {
      std::lock_guard guard(lock_);
      rules_ = std::make_shared<const firewall::FWRules>();
      rulesUpdatedAt_.reset();
      rulesError_.reset();
      break;
    }
    case Kind::failed: {
      SARN_LOG_ERROR(kLog, "rules not read, keeping the last: {}", loaded.error);
      std::lock_guard guard(lock_);
      rulesError_ = loaded.error;
      break;
    }
  }
}

void FilterDataProvider::handleNewFlow(std::shared_ptr<flows::NewFlow> flow) {
  if (const auto verdict = decide(flow)) flow->resume(*verdict);
}

std::optional<flows::FlowVerdict> FilterDataProvider::decide(const std::shared_ptr<flows::NewFlow>& flow) {
  const auto& tuple = flow->socketFlow();
  if (!tuple) return flows::FlowVerdict::allow;

  const auto token = flow->auditToken();
  FlowFacts facts;
  facts.app = token ? deps_.identity->identity(token->bytes(), ownPrefix_) : std::string(flows::kUnknownApp);
  if (flows::isOwnIdentifier(facts.app, ownPrefix_)) return flows::FlowVerdict::allow;
  facts.pid = token ? flows::SourceAppIdentity::pid(token->bytes()) : 0;
  facts.address = flows::remoteAddressText(*tuple);
  const auto name = flow->remoteHostname();
  facts.host = lowered(name && !name->empty() ? *name : facts.address);
  facts.port = tuple->remote.port;
  facts.udp = tuple->protocol == IPPROTO_UDP;

  FlowDecision decision;
  {
    std::unique_lock guard(lock_);
    const auto rules = rules_;
    std::optional<ProtectScore> score;
    if (const auto it = protect_.find(facts.host); it != protect_.end()) score = it->second;
    const bool selfProtect = selfProtect_;
    const auto lists = lists_;
    const auto user = userRules_;
    guard.unlock();
    decision = decideFlow(facts, ownPrefix_, DecisionInputs{*rules, score, selfProtect, lists.get(), user->allow, user->deny, deps_.now()});
  }
  if (decision.scoreHost && deps_.scorer) {
    // The scorer is reached only through the queue.
    onQueue([host = facts.host, port = facts.port, address = facts.address](FilterDataProvider& self) {
      self.deps_.scorer->enqueue(host, port, address);
    });
  }
  switch (decision.kind) {
    case FlowDecision::Kind::pass: return flows::FlowVerdict::allow;
    case FlowDecision::Kind::ask: return askUser(facts, flow);
    case FlowDecision::Kind::record: return finish(facts, decision);
  }
  return flows::FlowVerdict::allow;
}

flows::FlowVerdict FilterDataProvider::finish(const FlowFacts& facts, const FlowDecision& decision) {
  record(FWFlow{deps_.now(), facts.app, facts.pid, facts.host, facts.address, facts.port, facts.udp, decision.verdict,
                decision.reason});
  return decision.verdict == FWVerdict::block ? flows::FlowVerdict::drop : flows::FlowVerdict::allow;
}

std::string FilterDataProvider::destinationKey(const FlowFacts& facts) {
  return facts.app + '\n' + facts.host + '\n' + std::to_string(facts.port) + (facts.udp ? "/udp" : "/tcp");
}

void FilterDataProvider::unpause(const Paused& entry) {
  questionOf_.erase(destinationKey(FlowFacts{entry.ask.app, 0, entry.ask.address, entry.ask.host, entry.ask.port, entry.ask.udp}));
  pausedFlows_ -= entry.flows.size();
  if (const auto it = pausedOfApp_.find(entry.ask.app); it != pausedOfApp_.end()) {
    it->second -= std::min(it->second, entry.flows.size());
    if (it->second == 0) {
      pausedOfApp_.erase(it);
      overBudgetLogged_.erase(entry.ask.app);
    }
  }
}

std::optional<flows::FlowVerdict> FilterDataProvider::askUser(const FlowFacts& facts, const std::shared_ptr<flows::NewFlow>& flow) {
  const auto unanswered = [&](std::string_view reason) {
    return finish(facts, FlowDecision{FlowDecision::Kind::record, FWVerdict::learned, std::string(reason), false});
  };
  firewall::FWAsk ask;
  auto timeout = std::make_shared<asio::cancellation_signal>();
  const auto deadline = deps_.clock->now() + deps_.timing.askTimeout;
  {
    std::unique_lock guard(lock_);
    if (stopped_) {
      guard.unlock();
      return unanswered(reasons::learn);
    }
    auto& ofApp = pausedOfApp_[facts.app];
    if (ofApp >= deps_.budget.pausedPerApp || pausedFlows_ >= deps_.budget.pausedInAll) {
      if (ofApp == 0) pausedOfApp_.erase(facts.app);
      const bool first = overBudgetLogged_.insert(facts.app).second;
      const std::size_t all = pausedFlows_;
      guard.unlock();
      if (first)
        SARN_LOG_WARN(kLog, "{} waits for answers on too many flows ({} paused in all); its new flows pass unanswered",
                      facts.app, all);
      return unanswered(reasons::askTimeout);
    }
    ++ofApp;
    ++pausedFlows_;
    const auto key = destinationKey(facts);
    if (const auto asked = questionOf_.find(key); asked != questionOf_.end()) {
      // The question already waits: this flow gets its answer too.
      paused_.at(asked->second).flows.emplace_back(flow, facts.pid);
      return std::nullopt;
    }
    ask = firewall::FWAsk{platform::tunnel_control::newIdentifier(), deps_.now(), facts.app, facts.pid, facts.host,
                          facts.address, facts.port, facts.udp};
    questionOf_.emplace(key, ask.id);
    paused_.emplace(ask.id, Paused{{{flow, facts.pid}}, ask, timeout});
  }
  onQueue([ask = std::move(ask), timeout, deadline](FilterDataProvider& self) {
    {
      // The stop may have let the flow go already; its question is then never written.
      std::lock_guard guard(self.lock_);
      if (!self.paused_.contains(ask.id)) return;
    }
    if (!firewall::encodable(ask)) {
      // It could never be shown, and would keep every other question from the file.
      if (!self.unwritableLogged_.exchange(true))
        SARN_LOG_WARN(kLog, "a question about {} has no JSON form; its flows pass unanswered", ask.host);
      return self.release(ask.id, FWVerdict::learned, reasons::askTimeout, false);
    }
    self.postAsk(ask);
    // The wait holds its own cancellation signal: the slot must outlive the cancelled sleep.
    auto wait = [](std::weak_ptr<FilterDataProvider> weak, std::shared_ptr<rt::Clock> clock, rt::Clock::time_point until,
                   std::string id, std::shared_ptr<asio::cancellation_signal>) -> asio::awaitable<void> {
      co_await clock->sleep_until(until);
      if (auto provider = weak.lock()) provider->release(id, FWVerdict::learned, reasons::askTimeout, false);
    };
    asio::co_spawn(self.queue_, wait(self.weak_from_this(), self.deps_.clock, deadline, ask.id, timeout),
                   asio::bind_cancellation_slot(timeout->slot(), asio::detached));
  });
  return std::nullopt;
}

void FilterDataProvider::resume(const std::string& askID, FWVerdict verdict, std::string_view reason) {
  release(askID, verdict, reason, true);
}

void FilterDataProvider::release(const std::string& askID, FWVerdict verdict, std::string_view reason, bool cancelTimeout) {
  std::optional<Paused> entry;
  {
    std::lock_guard guard(lock_);
    if (const auto it = paused_.find(askID); it != paused_.end()) {
      entry = std::move(it->second);
      paused_.erase(it);
      unpause(*entry);
    }
  }
  if (entry) {
    if (cancelTimeout) entry->timeout->emit(asio::cancellation_type::terminal);
    const auto& a = entry->ask;
    for (const auto& [flow, pid] : entry->flows) {
      record(FWFlow{deps_.now(), a.app, pid, a.host, a.address, a.port, a.udp, verdict, std::string(reason)});
      flow->resume(verdict == FWVerdict::block ? flows::FlowVerdict::drop : flows::FlowVerdict::allow);
    }
  }
  // Answered or not, the question and every answer to it leave the file.
  onQueue([askID](FilterDataProvider& self) { self.clearAsk(askID); });
}

void FilterDataProvider::readAnswers() {
  if (!deps_.store) return;
  const auto loaded = deps_.store->load<firewall::FWAsks>(files::asks, group_);
  if (!loaded.value) return;
  for (const auto& answer : loaded.value->answers) resume(answer.id, answer.verdict, reasons::ask);
}

std::vector<std::string> FilterDataProvider::pausedIDs() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : paused_) ids.push_back(id);
  return ids;
}

void FilterDataProvider::record(FWFlow flow) {
  std::lock_guard guard(lock_);
  fresh_.push_back(std::move(flow));
  if (fresh_.size() > firewall::FWFlows::kMaxFlows) fresh_.pop_front();
}

void FilterDataProvider::flushFlows() {
  std::lock_guard flushing(flushLock_);
  std::deque<FWFlow> fresh;
  {
    std::lock_guard guard(lock_);
    fresh.swap(fresh_);
  }
  if (fresh.empty()) return;
  auto& flows = written_.flows;
  const std::size_t keep = firewall::FWFlows::kMaxFlows - std::min(fresh.size(), firewall::FWFlows::kMaxFlows);
  if (flows.size() > keep) flows.erase(flows.begin(), flows.end() - static_cast<std::ptrdiff_t>(keep));
  flows.insert(flows.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  written_.since = since_;
  if (deps_.store && !deps_.store->save(written_, files::flows, group_)) {
    // A record without a JSON form (a name that is not UTF-8) goes alone; kept, it would leave
    // every later write of the log unwritten too.
    const auto dropped = std::erase_if(flows, [](const FWFlow& f) { return !firewall::encodable(f); });
    if (dropped > 0) {
      if (!unwritableLogged_.exchange(true))
        SARN_LOG_WARN(kLog, "{} flow record(s) without a JSON form left out of the flow log", dropped);
      (void)deps_.store->save(written_, files::flows, group_);
    }
  }
  if (deps_.notify) deps_.notify->post(notifications::flows);
}

namespace {

// Absent or not a Bool counts as on.
bool guardianEnabled(kit::SharedDefaults* defaults) {
  if (!defaults) return true;
  const auto value = defaults->objectForKey(kit::SharedKeys::guardianEnabled.name);
  if (!value) return true;
  const auto* flag = value->get<bool>();
  return !flag || *flag;
}

}  // namespace

FilterDataProvider::UserRules FilterDataProvider::parseUserRules(kit::SharedDefaults* defaults) {
  UserRules rules;
  if (!defaults) return rules;
  const auto text = defaults->stringForKey(kit::SharedKeys::guardianUserRules.name);
  if (!text) return rules;
  const auto doc = nlohmann::json::parse(*text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 4; },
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

void FilterDataProvider::refreshSettings() {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
  }
  const double now = deps_.now();
  const auto defaults = deps_.store ? deps_.store->defaults(group_) : nullptr;
  ScoreTable scores = deps_.readScores ? deps_.readScores() : ScoreTable();

  const bool protectOnly = defaults && defaults->boolForKey(kit::SharedKeys::protectOnly.name);
  const double heartbeat = defaults ? defaults->doubleForKey(kit::SharedKeys::tunnelHeartbeat.name) : 0;
  const bool tunnelUp = kit::tunnelIsUp(heartbeat, now);
  const auto scoring = deps_.scorer ? deps_.scorer->settings() : ProtectScorer::Settings();
  const bool selfProtect = protectOnly && !tunnelUp && guardianEnabled(defaults.get()) && scoring.enabled;

  std::shared_ptr<const ProtectLists> lists;
  {
    std::lock_guard guard(lock_);
    lists = lists_;
  }
  if (selfProtect) {
    const auto source = ProtectLists::sourceOf(defaults.get(), deps_.store ? deps_.store->container(group_) : std::nullopt);
    if (!lists->built() || ProtectLists::stamp(source) != lists->stampText()) {
      lists = std::make_shared<ProtectLists>(ProtectLists::build(source));
      SARN_LOG_INFO(kLog, "protect-only: {} list(s), {} suffixes, {} ranges", lists->lists().size(), lists->domainCount(),
                    lists->networkCount());
    }
  } else if (lists->holdsEntries()) {
    lists = std::make_shared<ProtectLists>();
  }
  auto firstParty = deps_.store ? ProtectFirstParty::load(*deps_.store, group_) : ProtectFirstParty();
  auto user = std::make_shared<const UserRules>(parseUserRules(defaults.get()));
  const auto summaries = lists->lists();
  {
    std::lock_guard guard(lock_);
    protect_ = scores;
    selfProtect_ = selfProtect;
    lists_ = lists;
    firstParty_ = firstParty;
    userRules_ = std::move(user);
  }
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

void FilterDataProvider::scoringRoundFinished(std::optional<ScoreTable> scores, bool protectOnly, bool tunnelUp,
                                              std::vector<firewall::FWProtectState::List> lists) {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    if (scores) protect_ = std::move(*scores);
  }
  writeProtectState(protectOnly, tunnelUp, lists);
}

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
  if (deps_.notify) deps_.notify->post(notifications::scores);
}

bool FilterDataProvider::selfProtect() const {
  std::lock_guard guard(lock_);
  return selfProtect_;
}

std::shared_ptr<const ProtectLists> FilterDataProvider::protectLists() const {
  std::lock_guard guard(lock_);
  return lists_;
}

ProtectFirstParty FilterDataProvider::firstParty() const {
  std::lock_guard guard(lock_);
  return firstParty_;
}

void FilterDataProvider::changeAsks(std::function<void(firewall::FWAsks&)> change) {
  asksChanges_.push_back(std::move(change));
  if (asksWriteDue_) return;
  asksWriteDue_ = true;
  // A rewrite of the whole file per question would cost the square of a burst's questions.
  const auto due = asksWrittenAt_ + deps_.timing.asksWriteSpacing;
  if (std::chrono::steady_clock::now() >= due) {
    onQueue([](FilterDataProvider& self) { self.writeAsks(); });
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(queue_, due);
  timer->async_wait([weak = weak_from_this(), timer](const std::error_code&) {
    if (auto self = weak.lock()) self->writeAsks();
  });
}

void FilterDataProvider::writeAsks() {
  asksWriteDue_ = false;
  if (asksChanges_.empty()) return;
  const auto changes = std::exchange(asksChanges_, {});
  asksWrittenAt_ = std::chrono::steady_clock::now();
  if (deps_.store)
    (void)deps_.store->update(files::asks, group_, [&](firewall::FWAsks& asks) {
      for (const auto& change : changes) change(asks);
    });
  if (deps_.notify) deps_.notify->post(notifications::asks);
}

void FilterDataProvider::postAsk(const firewall::FWAsk& ask) {
  changeAsks([ask](firewall::FWAsks& asks) { asks.pending.push_back(ask); });
}

void FilterDataProvider::clearAsk(const std::string& askID) {
  changeAsks([askID](firewall::FWAsks& asks) { firewall::removeAsk(askID, asks); });
}

void FilterDataProvider::resetAsksFile() {
  changeAsks([](firewall::FWAsks& asks) { asks = firewall::FWAsks(); });
}

void FilterDataProvider::clearPendingAsks() {
  // The last write: nothing queued may stay behind the stop.
  changeAsks([](firewall::FWAsks& asks) { asks.pending.clear(); });
  writeAsks();
}

firewall::FWRules FilterDataProvider::rules() const {
  std::lock_guard guard(lock_);
  return *rules_;
}

std::optional<double> FilterDataProvider::rulesUpdatedAt() const {
  std::lock_guard guard(lock_);
  return rulesUpdatedAt_;
}

std::optional<std::string> FilterDataProvider::rulesError() const {
  std::lock_guard guard(lock_);
  return rulesError_;
}

std::vector<FWFlow> FilterDataProvider::flowLog() const {
  std::lock_guard flushing(flushLock_);
  std::lock_guard guard(lock_);
  const auto& written = written_.flows;
  const std::size_t keep = firewall::FWFlows::kMaxFlows - fresh_.size();
  std::vector<FWFlow> log(written.end() - static_cast<std::ptrdiff_t>(std::min(keep, written.size())), written.end());
  log.insert(log.end(), fresh_.begin(), fresh_.end());
  return log;
}

bool FilterDataProvider::stopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

}  // namespace sarn::filter
