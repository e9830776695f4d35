/*
 * Turns new flows into verdicts and runs the provider's start and stop. A flow's facts are
 * gathered, the current rules, score, lists and user rules are copied under lock_, and the
 * decision is then made without the lock: the flow passes, is dropped, or waits paused for the
 * user's answer. State that flows need at once is guarded by lock_, while the timers, the scorer
 * and the questions file are worked on queue_, a strand. startFilter() and stopFilter() both block
 * on work posted to that strand, so neither may be called from it.
 */
#include <FilterExtension/filter_data_provider.hpp>

#include <FirewallFlows/flow_packet.hpp>
#include <FirewallModel/json.hpp>
#include <FirewallModel/names.hpp>
#include <platform/tunnel_control/preferences_store.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <runtime/log.hpp>

#include "lowered.hpp"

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
namespace notifications = firewall::notifications;

// A key that is present but empty counts as missing and gives the fallback, as does a null bundle.
std::string bundleText(const platform::BundleInfo* bundle, std::string_view key, std::string_view fallback) {
  if (bundle)
    if (auto text = bundle->text(key); text && !text->empty()) return *text;
  return std::string(fallback);
}

}  // namespace

std::string FilterDataProvider::groupOf(const platform::BundleInfo* bundle) { return bundleText(bundle, "BrandAppGroup", ""); }

// weak_from_this(), used by onQueue(), observe() and startTimer(), gives an empty pointer unless a
// shared_ptr owns the provider; their work would then silently not run.
std::shared_ptr<FilterDataProvider> FilterDataProvider::create(Dependencies dependencies) {
  return std::shared_ptr<FilterDataProvider>(new FilterDataProvider(std::move(dependencies)));
}

// The later initialisers read deps_ because d has already been moved from; this relies on deps_
// being declared before them.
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
  // Read through deps_.now, so only after the default above is in place.
  since_ = deps_.now();
}

FilterDataProvider::~FilterDataProvider() = default;

// The work is posted, never run inside the call, and holds only a weak pointer: what is still
// queued when the provider goes is skipped.
void FilterDataProvider::onQueue(std::function<void(FilterDataProvider&)> work) {
  asio::post(queue_, [weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// A strand runs its posts in order, so once this marker has run, so has the work posted before it.
// Called on the queue itself it would wait for ever.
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
  // The loop takes its state as parameters, which live in the coroutine's frame; captures would
  // die with the lambda object. It holds the provider only while working, not while asleep.
  auto loop = [](std::weak_ptr<FilterDataProvider> weak, std::shared_ptr<rt::Clock> clock, rt::Clock::time_point deadline,
                 rt::Clock::duration interval, std::function<void(FilterDataProvider&)> work) -> asio::awaitable<void> {
    // Deadlines follow each other exactly, however long the work takes (no leeway).
    for (;;) {
      co_await clock->sleep_until(deadline);
      auto self = weak.lock();
      if (!self) co_return;
      work(*self);
      // With an interval of 10 s counted from 0, work that ends at 13 is followed by a run at 20,
      // not at 23.
      deadline += interval;
    }
  };
  asio::co_spawn(queue_, loop(weak_from_this(), deps_.clock, deps_.clock->now() + interval, interval, std::move(work)),
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
}

// An empty result means success. When an error text is returned the timers and observers are
// already running, so the caller still has to call stopFilter(), as runDaemon() does.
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
  // The strand keeps the order of posts, so this wait also covers the reset and the first settings
  // refresh queued above: applySettings runs with both done.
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
    // Set under the same lock as the swap: askUser() has either stored its flow already, which is
    // then in waiting, or sees stopped_ and answers at once. With paused_ emptied, a late
    // release() finds no entry and can't resume a flow a second time.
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
  // Runs on the caller's thread; flushLock_ keeps it apart from a flush on the queue.
  flushFlows();
  std::promise<void> cleared;
  asio::post(queue_, [this, &cleared] {
    clearPendingAsks();
    cleared.set_value();
  });
  cleared.get_future().wait();
}

void FilterDataProvider::handleNewFlow(std::shared_ptr<flows::NewFlow> flow) {
  if (const auto verdict = decide(flow)) flow->resume(*verdict);
}

// No value means that the flow is paused; release() or stopFilter() resumes it later.
std::optional<flows::FlowVerdict> FilterDataProvider::decide(const std::shared_ptr<flows::NewFlow>& flow) {
  const auto& tuple = flow->socketFlow();
  if (!tuple) return flows::FlowVerdict::allow;

  const auto token = flow->auditToken();
  FlowFacts facts;
  facts.app = token ? deps_.identity->identity(token->bytes(), ownPrefix_) : std::string(flows::kUnknownApp);
  // Comes before rules, scores and questions: a flow of the own programs passes and leaves no
  // record.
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
    // These are shared pointers: a refresh that swaps in new lists meanwhile leaves the old ones
    // alive until this decision is made.
    const auto rules = rules_;
    std::optional<ProtectScore> score;
    if (const auto it = protect_.find(facts.host); it != protect_.end()) score = it->second;
    const bool selfProtect = selfProtect_;
    const auto lists = lists_;
    const auto user = userRules_;
    guard.unlock();
    decision = decideFlow(facts, ownPrefix_, DecisionInputs{*rules, score, selfProtect, lists.get(), user->allow, user->deny, deps_.now()});
  }
  // The flow doesn't wait for the score it asks for here; that serves later flows to the host.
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

// Only block drops the flow; a learned verdict, for one, is recorded but lets it through.
flows::FlowVerdict FilterDataProvider::finish(const FlowFacts& facts, const FlowDecision& decision) {
  record(FWFlow{deps_.now(), facts.app, facts.pid, facts.host, facts.address, facts.port, facts.udp, decision.verdict,
                decision.reason});
  return decision.verdict == FWVerdict::block ? flows::FlowVerdict::drop : flows::FlowVerdict::allow;
}

// Process and address are left out, so two processes of an app that reach one host on 443/tcp
// share a question, while 443/udp gets its own. unpause() rebuilds the same key from the stored
// question.
std::string FilterDataProvider::destinationKey(const FlowFacts& facts) {
  return facts.app + '\n' + facts.host + '\n' + std::to_string(facts.port) + (facts.udp ? "/udp" : "/tcp");
}

bool FilterDataProvider::stopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

}  // namespace sarn::filter
