#include <FilterExtension/filter_data_provider.hpp>

#include <FilterExtension/flow_packet.hpp>
#include <FirewallModel/names.hpp>
#include <runtime/log.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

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
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
  }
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
      rules_ = std::move(*loaded.value);
      rulesError_.reset();
      break;
    }
    case Kind::missing: {
      std::lock_guard guard(lock_);
      rules_ = firewall::FWRules();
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

void FilterDataProvider::handleNewFlow(std::shared_ptr<NewFlow> flow) {
  if (const auto verdict = decide(flow)) flow->resume(*verdict);
}

std::optional<FlowVerdict> FilterDataProvider::decide(const std::shared_ptr<NewFlow>& flow) {
  const auto& tuple = flow->socketFlow();
  if (!tuple) return FlowVerdict::allow;

  const auto token = flow->auditToken();
  FlowFacts facts;
  facts.app = token ? deps_.identity->identity(token->bytes(), ownPrefix_) : std::string(kUnknownApp);
  if (isOwnIdentifier(facts.app, ownPrefix_)) return FlowVerdict::allow;
  facts.pid = token ? SourceAppIdentity::pid(token->bytes()) : 0;
  facts.address = remoteAddressText(*tuple);
  const auto name = flow->remoteHostname();
  facts.host = lowered(name && !name->empty() ? *name : facts.address);
  facts.port = tuple->remote.port;
  facts.udp = tuple->protocol == IPPROTO_UDP;

  FlowDecision decision;
  {
    std::unique_lock guard(lock_);
    const firewall::FWRules rules = rules_;
    std::optional<ProtectScore> score;
    if (const auto it = protect_.find(facts.host); it != protect_.end()) score = it->second;
    const bool selfProtect = selfProtect_;
    const auto lists = lists_;
    const auto userAllow = userAllow_;
    const auto userDeny = userDeny_;
    guard.unlock();
    decision = decideFlow(facts, ownPrefix_, DecisionInputs{rules, score, selfProtect, lists.get(), userAllow, userDeny, deps_.now()});
  }
  if (decision.scoreHost && deps_.scoreHost) {
    // The scorer is reached only through the queue.
    onQueue([host = facts.host, port = facts.port, address = facts.address](FilterDataProvider& self) {
      self.deps_.scoreHost(host, port, address);
    });
  }
  switch (decision.kind) {
    case FlowDecision::Kind::pass: return FlowVerdict::allow;
    case FlowDecision::Kind::ask: return askUser(facts, flow);
    case FlowDecision::Kind::record: return finish(facts, decision);
  }
  return FlowVerdict::allow;
}

FlowVerdict FilterDataProvider::finish(const FlowFacts& facts, const FlowDecision& decision) {
  record(FWFlow{deps_.now(), facts.app, facts.pid, facts.host, facts.address, facts.port, facts.udp, decision.verdict,
                decision.reason});
  return decision.verdict == FWVerdict::block ? FlowVerdict::drop : FlowVerdict::allow;
}

std::optional<FlowVerdict> FilterDataProvider::askUser(const FlowFacts& facts, const std::shared_ptr<NewFlow>&) {
  // Questions are not built yet: an ask is answered as a stopped provider answers it.
  return finish(facts, FlowDecision{FlowDecision::Kind::record, FWVerdict::learned, std::string(reasons::learn), false});
}

void FilterDataProvider::record(FWFlow flow) {
  std::lock_guard guard(lock_);
  flows_.push_back(std::move(flow));
  while (flows_.size() > firewall::FWFlows::kMaxFlows) flows_.pop_front();
  dirty_ = true;
}

void FilterDataProvider::flushFlows() {
  firewall::FWFlows copy;
  {
    std::lock_guard guard(lock_);
    if (!dirty_) return;
    dirty_ = false;
    copy.flows.assign(flows_.begin(), flows_.end());
    copy.since = since_;
  }
  if (deps_.store) (void)deps_.store->save(copy, files::flows, group_);
  if (deps_.notify) deps_.notify->post(notifications::flows);
}

void FilterDataProvider::refreshSettings() {
  std::lock_guard guard(lock_);
  if (stopped_) return;
  // Protect-only mode, the score table, the protect lists and the user's own rules come from the
  // settings store and the Guardian files; until they are read here they stay empty and off.
}

void FilterDataProvider::readAnswers() {}

void FilterDataProvider::resetAsksFile() {
  if (!deps_.store) return;
  (void)deps_.store->update(files::asks, group_, [](firewall::FWAsks& asks) { asks = firewall::FWAsks(); });
  if (deps_.notify) deps_.notify->post(notifications::asks);
}

void FilterDataProvider::clearPendingAsks() {
  if (!deps_.store) return;
  (void)deps_.store->update(files::asks, group_, [](firewall::FWAsks& asks) { asks.pending.clear(); });
  if (deps_.notify) deps_.notify->post(notifications::asks);
}

firewall::FWRules FilterDataProvider::rules() const {
  std::lock_guard guard(lock_);
  return rules_;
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
  std::lock_guard guard(lock_);
  return {flows_.begin(), flows_.end()};
}

bool FilterDataProvider::stopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

}  // namespace sarn::filter
