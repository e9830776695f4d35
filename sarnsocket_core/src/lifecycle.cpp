#include "sarnsocket/lifecycle.hpp"

#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/blocklist_refresh.hpp"
#include "sarnsocket/ctl.hpp"
#include "sarnsocket/flows.hpp"
#include "sarnsocket/core_state.hpp"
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

// One start's run. `cancelled` and `committed` change only under g_run_mutex, so a run either
// commits (starts serving) before a stop or time-out cancels it, or never commits.
struct Run {
  std::uint64_t generation = 0;
  bool cancelled = false;
  bool committed = false;
};

std::mutex g_start_mutex;  // serialises starts (held across the bounded wait; stop never takes it)
std::mutex g_run_mutex;    // commit, teardown and cancellation of runs
std::shared_ptr<Run> g_current;

std::mutex g_shutdown_mutex;  // SHUTDOWN
std::optional<sarn::rt::WatchSender<bool>> g_shutdown;
// Held shared while a shutdown sender wakes its receivers (send or drop). A run's runtime is
// destroyed only after taking it exclusively: a woken receiver's completion still touches the
// run's executor after it posted the wake-up, so the runtime must outlive every wake in progress.
std::shared_mutex g_wake_guard;

std::mutex g_hooks_mutex;
Timing g_timing;
RaceFn g_race;
FrontFactory g_front;

void fire_shutdown();

// The owner of every runtime thread ("ss-http"): a stop waits for them (bounded), a start joins
// those that ended, and unloading the library or leaving the process stops and joins what is left.
class RunThreads {
 public:
  ~RunThreads() {
    fire_shutdown();
    wait(std::chrono::seconds(10));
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

RunThreads& run_threads() {
  static RunThreads threads;
  return threads;
}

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
  Timing timing;
  RaceFn race;
  FrontFactory front;
  asio::any_io_executor workers;  // the runtime's executor, for the refresh task
  sarn::rt::Runtime* runtime = nullptr;  // spreads sessions over its worker threads
};

StartResult failure(std::string text) { return StartResult{std::nullopt, std::move(text)}; }

bool run_cancelled(const std::shared_ptr<Run>& run) {
  std::lock_guard lock(g_run_mutex);
  return run->cancelled || g_current != run;
}

// Sends true (when `fire`) and drops the sender, outside the SHUTDOWN lock.
void release_sender(std::optional<sarn::rt::WatchSender<bool>>& sender, bool fire) {
  std::shared_lock wake(g_wake_guard);
  if (sender && fire) sender->send(true);
  sender.reset();
}

void fire_shutdown() {
  std::optional<sarn::rt::WatchSender<bool>> sender;
  {
    std::lock_guard lock(g_shutdown_mutex);
    sender.swap(g_shutdown);
  }
  release_sender(sender, true);
}

class ClosingFront : public Front {
 public:
  asio::awaitable<void> serve_client(asio::ip::tcp::socket client) override {
    std::error_code ignored;
    client.close(ignored);
    co_return;
  }
};

asio::awaitable<std::optional<std::size_t>> default_race(std::chrono::steady_clock::duration budget,
                                                         std::chrono::steady_clock::duration window,
                                                         config::EndpointPlan plan, std::string tz, std::string cid) {
  auto op = select::race(budget, window, std::move(plan), std::move(tz), std::move(cid));
  co_return co_await std::move(op);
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
  if (stopped || run_cancelled(run)) {
    ctx->outcome.send(failure(kStoppedDuringStart));
    co_return;
  }
  if (!winner || *winner >= ctx->plan.endpoints.size()) {
    set_race_status("failed");
    ctx->outcome.send(failure("no http endpoint reachable"));
    co_return;
  }
  const std::string label = ctx->plan.endpoints[*winner].label();
  set_race_status("won:" + label);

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
    std::lock_guard lock(g_run_mutex);
    if (run->cancelled || g_current != run) {
      ctx->outcome.send(failure(kStoppedDuringStart));
      co_return;
    }
    run->committed = true;
    SOCKS_PORT.store(bound);
    ACTIVE_CARRIER.set("http:" + label);
    ACTIVE_ENDPOINT.set(label);
    RUNNING.store(true);
    ctx->outcome.send(StartResult{"http:" + label, {}});
  }

  std::shared_ptr<Front> front;
  try {
    front = ctx->front ? ctx->front(ctx->plan, *winner, bound) : socks5::make_front(ctx->plan, *winner);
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
    blocklist::spawn_refresh_task(ctx->workers, std::move(settings));
  }

  // 4. Accept loop until the shutdown signal closes the listener.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, watch_shutdown(ctx->shutdown, acceptor, stopping), asio::detached);
  for (;;) {
    const auto session_ex = ctx->runtime ? ctx->runtime->next_executor() : ctx->workers;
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
    std::lock_guard lock(g_run_mutex);
    if (g_current == run) {
      RUNNING.store(false);
      SOCKS_PORT.store(0);
      ACTIVE_CARRIER.clear();
    }
  }
  std::error_code ignored;
  acceptor->close(ignored);
}

void runtime_thread(std::unique_ptr<StartContext> ctx) {
  pthread_setname_np(pthread_self(), "ss-http");
  std::unique_ptr<sarn::rt::Runtime> rt;
  try {
    // Each worker its own context: a session relays on the thread of its carrier.
    rt = std::make_unique<sarn::rt::Runtime>(4, 2, "sarn-rt", sarn::rt::Layout::PerThread);
  } catch (const std::exception& e) {
    ctx->outcome.send(failure(std::string("async runtime: ") + e.what()));
    return;
  }
  ctx->workers = rt->executor();
  ctx->runtime = rt.get();
  try {
    auto strand = asio::make_strand(rt->executor());
    asio::co_spawn(strand, run_core(std::move(ctx)), asio::use_future).get();
  } catch (const std::exception& e) {
    // The outcome sender went with the context, so a waiting start sees it gone.
    SARN_LOG_ERROR(kLog, "[SS] runtime thread failed: {}", e.what());
  }
  { std::unique_lock wake(g_wake_guard); }  // let wakes in progress finish
  rt->shutdown(std::chrono::seconds(5));
}

}  // namespace

void set_timing(Timing t) {
  std::lock_guard lock(g_hooks_mutex);
  g_timing = t;
}

Timing timing() {
  std::lock_guard lock(g_hooks_mutex);
  return g_timing;
}

void set_race(RaceFn race) {
  std::lock_guard lock(g_hooks_mutex);
  g_race = std::move(race);
}

void set_front_factory(FrontFactory factory) {
  std::lock_guard lock(g_hooks_mutex);
  g_front = std::move(factory);
}

bool wait_idle(std::chrono::milliseconds limit) { return run_threads().wait(limit); }

std::size_t live_runs() { return run_threads().live(); }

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

StartResult start_core(std::uint16_t preferred_port) {
  wire_modules();
  std::lock_guard start_lock(g_start_mutex);
  if (RUNNING.load()) return failure("already running");
  flows::clear();
  const auto config_text = CONFIG.get();
  if (!config_text) return failure("no config loaded \u2014 call loadConfig() first");
  const auto region = get_region();
  const auto cid = client_id();
  const auto tz = get_timezone();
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
  {
    std::lock_guard lock(g_hooks_mutex);
    ctx->timing = g_timing;
    ctx->race = g_race ? g_race : RaceFn(default_race);
    ctx->front = g_front;
  }
  const auto wait_limit = ctx->timing.start_wait;
  auto run = std::make_shared<Run>();
  ctx->run = run;
  {
    std::lock_guard lock(g_run_mutex);
    run->generation = RUN_GENERATION.fetch_add(1) + 1;
    if (g_current) g_current->cancelled = true;
    g_current = run;
    SOCKS_PORT.store(0);  // an older run's port is no longer this core's
  }
  {
    std::optional<sarn::rt::WatchSender<bool>> older;
    {
      std::lock_guard lock(g_shutdown_mutex);
      older.swap(g_shutdown);
      g_shutdown.emplace(std::move(signal));
    }
    release_sender(older, false);  // dropping an older sender ends that run's accept loop
  }
  // A stop that came between the generation and the new sender missed the sender: signal it here,
  // so the race ends now rather than after its budget.
  if (run_cancelled(run)) fire_shutdown();

  run_threads().wait(std::chrono::milliseconds(0));  // joins the runs that ended
  try {
    run_threads().spawn(run->generation, [c = std::move(ctx)]() mutable { runtime_thread(std::move(c)); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(g_run_mutex);
      run->cancelled = true;
    }
    fire_shutdown();
    return failure("thread spawn: " + e.code().message());
  }

  if (auto outcome = rx.wait_for(wait_limit)) return std::move(*outcome);
  // Timed out, or the runtime thread ended without an outcome: cancel the run unless it committed
  // in the meantime (then its success is waiting in the channel).
  bool committed = false;
  {
    std::lock_guard lock(g_run_mutex);
    committed = run->committed;
    if (!committed) run->cancelled = true;
  }
  if (committed) {
    if (auto outcome = rx.wait_for(std::chrono::milliseconds(0))) return std::move(*outcome);
  }
  fire_shutdown();
  return failure("endpoint selection timed out");
}

void stop_core() {
  wire_modules();
  ctl::begin_generation();
  std::uint64_t stopped_generation = 0;
  {
    std::lock_guard lock(g_run_mutex);
    if (g_current) g_current->cancelled = true;  // a run still racing never starts serving
    stopped_generation = RUN_GENERATION.load();
    RUNNING.store(false);
  }
  blocklist::on_core_stop();  // history, automatic rules, profiles, snapshot, refresh flag
  flows::clear();
  ACTIVE_CARRIER.clear();
  ACTIVE_ENDPOINT.clear();
  fire_shutdown();
  // The runs this stop ended finish within their own bounds; a host may unload the library once
  // this returns. A start that came after this stop is not waited for.
  run_threads().wait(timing().stop_wait, stopped_generation);
}

}  // namespace ss::core
