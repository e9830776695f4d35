// The filter's questions to the user: flows paused for an answer, the shared questions file and
// its answers.
#include <FilterExtension/filter_data_provider.hpp>

#include <FirewallModel/names.hpp>
#include <platform/tunnel_control/preferences_store.hpp>

#include <runtime/log.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>

namespace sarn::filter {
namespace {

using firewall::FWFlow;
using firewall::FWVerdict;
namespace files = firewall::files;
namespace notifications = firewall::notifications;
namespace reasons = firewall::reasons;

}  // namespace

// Undoes the bookkeeping of askUser() for a whole question; the caller holds lock_ and has taken
// the entry out of paused_. If an app has 3 flows paused on two questions, 2 and 1, releasing the
// first leaves its count at 1, and releasing the second removes it, which also lets the budget
// warning be logged again.
void FilterDataProvider::unpause(const Paused& entry) {
  questionOf_.erase(destinationKey(FlowFacts{entry.ask.app, 0, entry.ask.address, entry.ask.host, entry.ask.port, entry.ask.udp}));
  pausedFlows_ -= entry.flows.size();
  if (const auto it = pausedOfApp_.find(entry.ask.app); it != pausedOfApp_.end()) {
    // The counts are unsigned, so the minimum keeps the subtraction from wrapping round.
    it->second -= std::min(it->second, entry.flows.size());
    if (it->second == 0) {
      pausedOfApp_.erase(it);
      overBudgetLogged_.erase(entry.ask.app);
    }
  }
}

// Returns a verdict when the flow can't wait and no value once it is stored in paused_. Must be
// called without lock_. A flow that can't wait is recorded as learned and passes.
std::optional<flows::FlowVerdict> FilterDataProvider::askUser(const FlowFacts& facts, const std::shared_ptr<flows::NewFlow>& flow) {
  const auto unanswered = [&](std::string_view reason) {
    return finish(facts, FlowDecision{FlowDecision::Kind::record, FWVerdict::learned, std::string(reason), false});
  };
  firewall::FWAsk ask;
  auto timeout = std::make_shared<asio::cancellation_signal>();
  // Fixed before the work is queued, so a busy queue doesn't lengthen the wait.
  const auto deadline = deps_.clock->now() + deps_.timing.askTimeout;
  {
    std::unique_lock guard(lock_);
    if (stopped_) {
      // unanswered() ends in record(), which takes lock_ itself, so the guard has to go first.
      guard.unlock();
      return unanswered(reasons::learn);
    }
    auto& ofApp = pausedOfApp_[facts.app];
    // The budget counts flows, not questions, and is checked before the lookup below: with
    // pausedPerApp at 2, an app's third flow passes even if its question is already waiting.
    if (ofApp >= deps_.budget.pausedPerApp || pausedFlows_ >= deps_.budget.pausedInAll) {
      // The lookup by [] has just made an entry of 0 for this app; it is removed again so that
      // only apps with paused flows are kept.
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
    // questionOf_ and paused_ are filled and emptied together under lock_, which is why at() finds
    // the entry. A flow that joins keeps the first flow's deadline.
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
  // The flow is already in paused_, so a stop on another thread may resume it before this work
  // runs.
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
      // The wait is over and this is its own coroutine, so there is nothing left to cancel.
      if (auto provider = weak.lock()) provider->release(id, FWVerdict::learned, reasons::askTimeout, false);
    };
    asio::co_spawn(self.queue_, wait(self.weak_from_this(), self.deps_.clock, deadline, ask.id, timeout),
                   asio::bind_cancellation_slot(timeout->slot(), asio::detached));
  });
  return std::nullopt;
}

// Emits the wait's cancellation signal, so it belongs on queue_, where that wait runs.
void FilterDataProvider::resume(const std::string& askID, FWVerdict verdict, std::string_view reason) {
  release(askID, verdict, reason, true);
}

// An answer, the timeout and the stop may compete for one question. Whoever takes the entry out
// under lock_ resumes its flows; the others find nothing. Flows are resumed after the lock is
// released, since record() needs it, and each is recorded with its own process.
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

// An answer stays in the file until the queued clearAsk() is written, so it may be read twice; the
// second time release() finds no entry and resumes nothing.
void FilterDataProvider::readAnswers() {
  if (!deps_.store) return;
  const auto loaded = deps_.store->load<firewall::FWAsks>(files::asks, group_);
  if (!loaded.value) return;
  for (const auto& answer : loaded.value->answers) resume(answer.id, answer.verdict, reasons::ask);
}

// One identifier per question, however many flows wait on it.
std::vector<std::string> FilterDataProvider::pausedIDs() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : paused_) ids.push_back(id);
  return ids;
}

// Must run on queue_: the list of changes and the due flag have no lock. At most one write is
// scheduled at a time, so if 100 questions arrive before it runs, they go out in a single write.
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
  // The handler holds the timer, whose destruction would otherwise cancel the wait at the end of
  // this function.
  timer->async_wait([weak = weak_from_this(), timer](const std::error_code&) {
    if (auto self = weak.lock()) self->writeAsks();
  });
}

void FilterDataProvider::writeAsks() {
  // Cleared before the early return too; left set, it would keep changeAsks() from ever scheduling
  // another write.
  asksWriteDue_ = false;
  // Happens when clearPendingAsks() has already written the changes a scheduled write was meant
  // for.
  if (asksChanges_.empty()) return;
  const auto changes = std::exchange(asksChanges_, {});
  asksWrittenAt_ = std::chrono::steady_clock::now();
  if (deps_.store)
    (void)deps_.store->update(files::asks, group_, [&](firewall::FWAsks& asks) {
      // Changes are applied in the order they were queued, so a question added and cleared within
      // one batch doesn't remain in the file.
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

// Questions left by an earlier run have no paused flow behind them. startFilter() queues this
// before it observes answers, so an old answer is not taken for a new one.
void FilterDataProvider::resetAsksFile() {
  changeAsks([](firewall::FWAsks& asks) { asks = firewall::FWAsks(); });
}

void FilterDataProvider::clearPendingAsks() {
  // The last write: nothing queued may stay behind the stop.
  changeAsks([](firewall::FWAsks& asks) { asks.pending.clear(); });
  // Called directly, without the spacing, because stopFilter() waits for this write before it
  // returns.
  writeAsks();
}

}  // namespace sarn::filter
