#include "sarnsocket/lifecycle.hpp"

#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/blocklist_refresh.hpp"
#include "sarnsocket/ctl.hpp"
#include "sarnsocket/flows.hpp"
#include "sarnsocket/select.hpp"
#include "sarnsocket/socks5.hpp"

#include <runtime/log.hpp>
#include <runtime/oneshot.hpp>
#include <runtime/runtime.hpp>
#include <runtime/watch.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace ss::core {
namespace {

constexpr std::string_view kLog = "sarnsocket_core";
constexpr std::string_view kLogSocks = "sarnsocket_core::socks5";
const char* const kStoppedDuringStart = "stopped during start";

// One start's run. `cancelled` and `committed` change only under RunSet::run_mutex, so a run either
// commits (starts serving) before a stop or time-out cancels it, or never commits.
struct Run {
  std::uint64_t generation = 0;
  bool cancelled = false;
  bool committed = false;
};

// The owner of every runtime thread ("ss-http"): a stop waits for them (bounded), a start joins
// those that ended, and the core's end stops and joins what is left.
class RunThreads {
 public:
  ~RunThreads() {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) e.thread.detach();  // stuck past every bound: not worth a hang at exit
  }

  // Runs `body` on a new thread for the run of `generation`. Throws std::system_error when the
  // thread cannot be made.
  template <typename F>
  void spawn(std::uint64_t generation, F body) {
    std::lock_guard lock(mu_);
    auto it = entries_.emplace(entries_.end());
    it->generation = generation;
    try {
      it->thread = std::thread([this, it, body = std::move(body)]() mutable {
        body();
        std::lock_guard done(mu_);
        it->done = true;
        cv_.notify_all();
      });
    } catch (...) {
      entries_.erase(it);
      throw;
    }
  }

  // Waits until the threads of runs up to `generation` ended (but the caller's own), at most
  // `limit`, and joins every thread that ended. True when none of those is left running.
  bool wait(std::chrono::milliseconds limit, std::uint64_t generation = UINT64_MAX) {
    std::unique_lock lock(mu_);
    const auto self = std::this_thread::get_id();
    const bool all = cv_.wait_for(lock, limit, [&] {
      return std::all_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.done || e.generation > generation || e.thread.get_id() == self;
      });
    });
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done) {
        it->thread.join();  // it only has to leave its last scope
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return all;
  }

  std::size_t live() {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.done; }));
  }

 private:
  struct Entry {
    std::thread thread;
    std::uint64_t generation = 0;
    bool done = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> entries_;
};

// The runs of one core: which is current, the shutdown signal of the latest, the seams tests
// install, and the runtime threads.
struct RunSet {
  std::mutex start_mutex;  // serialises starts (held across the bounded wait; stop never takes it)
  std::mutex run_mutex;    // commit, teardown and cancellation of runs
  std::shared_ptr<Run> current;
  // The generation of the latest run (0 when none started).
  std::atomic<std::uint64_t> generation{0};

  std::mutex shutdown_mutex;  // guards shutdown
  std::optional<sarn::rt::WatchSender<bool>> shutdown;
  // Held shared while a shutdown sender wakes its receivers (send or drop). A run's runtime is
  // destroyed only after taking it exclusively: a woken receiver's completion still touches the
  // run's executor after it posted the wake-up, so the runtime must outlive every wake in progress.
  std::shared_mutex wake_guard;

  mutable std::mutex hooks_mutex;
  Timing timing;
  RaceFn race;
  FrontFactory front;

  RunThreads threads;  // last: its threads use the members above

  bool cancelled(const std::shared_ptr<Run>& run) {
    std::lock_guard lock(run_mutex);
    return run->cancelled || current != run;
  }

  // Sends true (when `fire`) and drops the sender, outside the shutdown lock.
  void release_sender(std::optional<sarn::rt::WatchSender<bool>>& sender, bool fire) {
    std::shared_lock wake(wake_guard);
    if (sender && fire) sender->send(true);
    sender.reset();
  }

  void fire_shutdown() {
    std::optional<sarn::rt::WatchSender<bool>> sender;
    {
      std::lock_guard lock(shutdown_mutex);
      sender.swap(shutdown);
    }
    release_sender(sender, true);
  }
};

struct StartContext {
  StartContext(sarn::rt::OneShotSender<StartResult> tx, sarn::rt::WatchReceiver<bool> rx)
      : outcome(std::move(tx)), shutdown(std::make_shared<sarn::rt::WatchReceiver<bool>>(std::move(rx))) {}
  sarn::rt::OneShotSender<StartResult> outcome;
  std::shared_ptr<sarn::rt::WatchReceiver<bool>> shutdown;
  config::EndpointPlan plan;
  std::string tz;
  std::string cid;
  std::uint16_t port = 0;
  std::shared_ptr<Run> run;
  RunSet* runs = nullptr;  // the core's, which joins this run's thread before it goes
  std::shared_ptr<CoreState> state;
  Timing timing;
  RaceFn race;
  FrontFactory front;
  asio::any_io_executor workers;  // the runtime's executor, for the refresh task
  sarn::rt::Runtime* runtime = nullptr;  // spreads sessions over its worker threads
};

StartResult failure(std::string text) { return StartResult{std::nullopt, std::move(text)}; }

class ClosingFront : public Front {
 public:
  asio::awaitable<void> serve_client(asio::ip::tcp::socket client) override {
    std::error_code ignored;
    client.close(ignored);
    co_return;
  }
};

// select::race, reporting into the core's state.
RaceFn default_race(std::shared_ptr<CoreState> state) {
  return [state = std::move(state)](std::chrono::steady_clock::duration budget,
                                    std::chrono::steady_clock::duration window, config::EndpointPlan plan,
                                    std::string tz, std::string cid) {
    select::RaceTiming timing;
    timing.state = state;
    return select::race(budget, window, std::move(plan), std::move(tz), std::move(cid), std::move(timing));
  };
}

// Completes when the shutdown signal is set or its sender is gone.
asio::awaitable<void> shutdown_signalled(std::shared_ptr<sarn::rt::WatchReceiver<bool>> rx) {
  auto op = rx->changed();
  co_await std::move(op);
}

// Closes the listener once the shutdown signal comes, so the accept loop ends.
asio::awaitable<void> watch_shutdown(std::shared_ptr<sarn::rt::WatchReceiver<bool>> rx,
                                     std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                     std::shared_ptr<std::atomic<bool>> stopping) {
  try {
    auto op = rx->changed();
    co_await std::move(op);
  } catch (const std::exception&) {
  }
  stopping->store(true);
  std::error_code ignored;
  acceptor->close(ignored);
}

asio::awaitable<void> serve_session(std::shared_ptr<Front> front, asio::ip::tcp::socket client) {
  try {
    auto op = front->serve_client(std::move(client));
    co_await std::move(op);
  } catch (const std::exception& e) {
    SARN_LOG_DEBUG(kLogSocks, "[socks5] session ended: {}", e.what());
  }
}

std::error_code listen_on(asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  std::error_code ec;
  const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(ep.protocol(), ec);
  if (ec) return ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

asio::awaitable<void> run_core(std::unique_ptr<StartContext> ctx) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  const auto& run = ctx->run;
  RunSet& runs = *ctx->runs;
  CoreState& state = *ctx->state;

  // 1. The race, ended early by a stop or a timed-out start.
  std::optional<std::size_t> winner;
  bool stopped = false;
  {
    auto race_op = ctx->race(ctx->timing.race_budget, ctx->timing.attempt_window, ctx->plan, ctx->tz, ctx->cid);
    auto stop_op = shutdown_signalled(ctx->shutdown);
    auto both = std::move(race_op) || std::move(stop_op);
    auto r = co_await std::move(both);
    if (r.index() == 0)
      winner = std::get<0>(r);
    else
      stopped = true;
  }
  if (stopped || runs.cancelled(run)) {
    ctx->outcome.send(failure(kStoppedDuringStart));
    co_return;
  }
  if (!winner || *winner >= ctx->plan.endpoints.size()) {
    state.set_race_status("failed");
    ctx->outcome.send(failure("no http endpoint reachable"));
    co_return;
  }
  const std::string label = ctx->plan.endpoints[*winner].label();
  state.set_race_status("won:" + label);

  // 2. The local front on 127.0.0.1, on the preferred port or one the system picks.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(ex);
  std::error_code ec = listen_on(*acceptor, ctx->port);
  bool fell_back = false;
  if (ec == asio::error::address_in_use) {
    ec = listen_on(*acceptor, 0);
    fell_back = true;
  }
  std::uint16_t bound = 0;
  if (!ec) {
    const auto local = acceptor->local_endpoint(ec);
    if (!ec) bound = local.port();
  }
  if (ec) {
    ctx->outcome.send(failure("bind 127.0.0.1:" + std::to_string(ctx->port) + ": " + ec.message()));
    co_return;
  }
  if (fell_back)
    SARN_LOG_WARN(kLogSocks, "[socks5] 127.0.0.1:{} is taken by something else; using {} instead", ctx->port, bound);

  // 3. Commit: serving starts only for a run that is still current and not cancelled.
  {
    std::lock_guard lock(runs.run_mutex);
    if (run->cancelled || runs.current != run) {
      ctx->outcome.send(failure(kStoppedDuringStart));
      co_return;
    }
    run->committed = true;
    state.socks_port.store(bound);
    state.active_carrier.set("http:" + label);
    state.active_endpoint.set(label);
    state.running.store(true);
    ctx->outcome.send(StartResult{"http:" + label, {}});
  }

  std::shared_ptr<Front> front;
  try {
    if (ctx->front) {
      front = ctx->front(ctx->plan, *winner, bound);
    } else {
      socks5::FrontOptions options;
      options.state = ctx->state;
      if (ctx->runtime) options.spread = [rt = ctx->runtime] { return rt->next_executor(); };
      front = socks5::make_front(ctx->plan, *winner, std::move(options));
    }
  } catch (const std::exception& e) {
    SARN_LOG_ERROR(kLog, "[SS] front could not be made: {}", e.what());
  }
  if (!front) front = std::make_shared<ClosingFront>();

  const auto& bl = ctx->plan.blocklist;
  if (bl.enabled && !bl.url.empty()) {
    blocklist::RefreshSettings settings;
    settings.url = bl.url;
    settings.refresh_secs = bl.refresh_secs;
    settings.max_bytes = bl.max_bytes;
    settings.socks_port = bound;
    settings.core_running = std::shared_ptr<const std::atomic<bool>>(ctx->state, &state.running);
    blocklist::spawn_refresh_task(ctx->workers, std::move(settings));
  }

  // 4. Accept loop until the shutdown signal closes the listener.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, watch_shutdown(ctx->shutdown, acceptor, stopping), asio::detached);
  for (;;) {
    // Accepted straight onto the thread the session will run on, so it does not hop there later.
    auto session_ex = front->session_executor().value_or(asio::any_io_executor());
    if (!session_ex) session_ex = ctx->runtime ? ctx->runtime->next_executor() : ctx->workers;
    auto accept_op = acceptor->async_accept(session_ex, asio::experimental::as_tuple(asio::use_awaitable));
    auto [aec, client] = co_await std::move(accept_op);
    if (stopping->load() || !acceptor->is_open()) break;
    if (aec) {
      // Accept failures are dropped one by one; a short pause keeps a persistent one (no free
      // descriptors) from spinning a worker.
      asio::steady_timer pause(ex, std::chrono::milliseconds(10));
      auto wait_op = pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_await std::move(wait_op);
      continue;
    }
    asio::co_spawn(session_ex, serve_session(front, std::move(client)), asio::detached);
  }

  // 5. Teardown: only the current run clears the shared values.
  {
    std::lock_guard lock(runs.run_mutex);
    if (runs.current == run) {
      state.running.store(false);
      state.socks_port.store(0);
      state.active_carrier.clear();
    }
  }
  std::error_code ignored;
  acceptor->close(ignored);
}

void runtime_thread(std::unique_ptr<StartContext> ctx) {
  pthread_setname_np(pthread_self(), "ss-http");
  std::unique_ptr<sarn::rt::Runtime> rt;
  try {
    // Each worker its own context: a carrier's first session relays on the carrier's thread, the
    // sessions beside it on the other threads.
    rt = std::make_unique<sarn::rt::Runtime>(4, 2, "sarn-rt", sarn::rt::Layout::PerThread);
  } catch (const std::exception& e) {
    ctx->outcome.send(failure(std::string("async runtime: ") + e.what()));
    return;
  }
  ctx->workers = rt->executor();
  ctx->runtime = rt.get();
  RunSet& runs = *ctx->runs;
  try {
    auto strand = asio::make_strand(rt->executor());
    asio::co_spawn(strand, run_core(std::move(ctx)), asio::use_future).get();
  } catch (const std::exception& e) {
    // The outcome sender went with the context, so a waiting start sees it gone.
    SARN_LOG_ERROR(kLog, "[SS] runtime thread failed: {}", e.what());
  }
  { std::unique_lock wake(runs.wake_guard); }  // let wakes in progress finish
  rt->shutdown(std::chrono::seconds(5));
}

}  // namespace

struct Core::Runs : RunSet {};

Core::Core() : state_(std::make_shared<CoreState>()), runs_(std::make_unique<Runs>()) {}

Core::~Core() {
  runs_->fire_shutdown();
  runs_->threads.wait(std::chrono::seconds(10));
}

void Core::set_timing(Timing t) {
  std::lock_guard lock(runs_->hooks_mutex);
  runs_->timing = t;
}

Timing Core::timing() const {
  std::lock_guard lock(runs_->hooks_mutex);
  return runs_->timing;
}

void Core::set_race(RaceFn race) {
  std::lock_guard lock(runs_->hooks_mutex);
  runs_->race = std::move(race);
}

void Core::set_front_factory(FrontFactory factory) {
  std::lock_guard lock(runs_->hooks_mutex);
  runs_->front = std::move(factory);
}

bool Core::wait_idle(std::chrono::milliseconds limit) { return runs_->threads.wait(limit); }

std::size_t Core::live_runs() { return runs_->threads.live(); }

void wire_modules() {
  static std::once_flag once;
  std::call_once(once, [] {
    blocklist::set_publish_hook([] { ctl::publish_rules(); });
    ctl::PolicyHooks hooks;
    hooks.user_rules_json = [] { return blocklist::user_rules_json(); };
    hooks.note_event = [](std::string_view host, std::uint16_t port, std::uint16_t code, std::string_view text,
                          bool refused) { blocklist::note_event(host, port, code, text, refused); };
    hooks.allow_listed = [](std::string_view host) { return blocklist::allow_listed(host); };
    hooks.categories_off = [] { return blocklist::categories_off(); };
    ctl::set_policy_hooks(std::move(hooks));
  });
}

StartResult Core::start(std::uint16_t preferred_port) {
  wire_modules();
  RunSet& runs = *runs_;
  CoreState& state = *state_;
  std::lock_guard start_lock(runs.start_mutex);
  if (state.running.load()) return failure("already running");
  flows::clear();
  const auto config_text = state.config.get();
  if (!config_text) return failure("no config loaded \u2014 call loadConfig() first");
  const auto region = state.get_region();
  const auto cid = state.client_id();
  const auto tz = state.get_timezone();
  auto built = config::build_endpoints(*config_text, region, cid, tz);
  if (!built.ok()) return failure(built.error);
  // Exemption list ("self"), the user lists on first use, and the blocking snapshot.
  blocklist::on_core_start(built.plan->blocklist.exemptions);

  auto [tx, rx] = sarn::rt::oneshot<StartResult>();
  sarn::rt::WatchSender<bool> signal(false);
  auto ctx = std::make_unique<StartContext>(std::move(tx), signal.subscribe());
  ctx->plan = std::move(*built.plan);
  ctx->tz = tz;
  ctx->cid = cid;
  ctx->port = preferred_port;
  ctx->runs = &runs;
  ctx->state = state_;
  {
    std::lock_guard lock(runs.hooks_mutex);
    ctx->timing = runs.timing;
    ctx->race = runs.race ? runs.race : default_race(state_);
    ctx->front = runs.front;
  }
  const auto wait_limit = ctx->timing.start_wait;
  auto run = std::make_shared<Run>();
  ctx->run = run;
  {
    std::lock_guard lock(runs.run_mutex);
    run->generation = runs.generation.fetch_add(1) + 1;
    if (runs.current) runs.current->cancelled = true;
    runs.current = run;
    state.socks_port.store(0);  // an older run's port is no longer this core's
  }
  {
    std::optional<sarn::rt::WatchSender<bool>> older;
    {
      std::lock_guard lock(runs.shutdown_mutex);
      older.swap(runs.shutdown);
      runs.shutdown.emplace(std::move(signal));
    }
    runs.release_sender(older, false);  // dropping an older sender ends that run's accept loop
  }
  // A stop that came between the generation and the new sender missed the sender: signal it here,
  // so the race ends now rather than after its budget.
  if (runs.cancelled(run)) runs.fire_shutdown();

  runs.threads.wait(std::chrono::milliseconds(0));  // joins the runs that ended
  try {
    runs.threads.spawn(run->generation, [c = std::move(ctx)]() mutable { runtime_thread(std::move(c)); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(runs.run_mutex);
      run->cancelled = true;
    }
    runs.fire_shutdown();
    return failure("thread spawn: " + e.code().message());
  }

  if (auto outcome = rx.wait_for(wait_limit)) return std::move(*outcome);
  // Timed out, or the runtime thread ended without an outcome: cancel the run unless it committed
  // in the meantime (then its success is waiting in the channel).
  bool committed = false;
  {
    std::lock_guard lock(runs.run_mutex);
    committed = run->committed;
    if (!committed) run->cancelled = true;
  }
  if (committed) {
    if (auto outcome = rx.wait_for(std::chrono::milliseconds(0))) return std::move(*outcome);
  }
  runs.fire_shutdown();
  return failure("endpoint selection timed out");
}

void Core::stop() {
  wire_modules();
  ctl::begin_generation();
  RunSet& runs = *runs_;
  std::uint64_t stopped_generation = 0;
  {
    std::lock_guard lock(runs.run_mutex);
    if (runs.current) runs.current->cancelled = true;  // a run still racing never starts serving
    stopped_generation = runs.generation.load();
    state_->running.store(false);
  }
  blocklist::on_core_stop();  // history, automatic rules, profiles, snapshot, refresh flag
  flows::clear();
  state_->active_carrier.clear();
  state_->active_endpoint.clear();
  runs.fire_shutdown();
  // The runs this stop ended finish within their own bounds; a host may unload the library once
  // this returns. A start that came after this stop is not waited for.
  runs.threads.wait(timing().stop_wait, stopped_generation);
}

}  // namespace ss::core
