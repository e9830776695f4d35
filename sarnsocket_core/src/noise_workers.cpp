// The crypto worker pool that seals and opens the frames of pipelined Noise streams.
#include "sarnsocket/noise.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace ss::noise {

// ---- crypto workers ----

namespace {

// A worker's own wake-up word (a futex): only the thread that took the worker off the pool's sleeper
// list wakes it, so a wake-up is never shared or contended, and a poster never wakes a thread that
// is awake.
struct Sleeper {
  std::atomic<std::uint32_t> woken{0};

  void sleep() {
    while (woken.exchange(0, std::memory_order_acquire) == 0)
      ::syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  void wake() {
    woken.store(1, std::memory_order_release);
    ::syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
};

}  // namespace

struct CryptoWorkers::State {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;  // oldest first
  std::vector<Sleeper*> asleep;            // workers parked on their own word, the latest last
  bool stopping = false;
  bool newest_first = false;
  std::unique_ptr<Sleeper[]> sleepers;

  // Under mu, after jobs were queued: the worker to wake, if any sleeps.
  Sleeper* to_wake() {
    if (jobs.empty() || asleep.empty()) return nullptr;
    Sleeper* s = asleep.back();  // the most recent sleeper: its caches are the warmest
    asleep.pop_back();
    return s;
  }

  void run(Sleeper& me) {
    std::unique_lock lock(mu);
    for (;;) {
      if (!jobs.empty()) {
        std::function<void()> job;
        if (newest_first) {
          job = std::move(jobs.back());
          jobs.pop_back();
        } else {
          job = std::move(jobs.front());
          jobs.pop_front();
        }
        // Wakes pass from worker to worker: the poster pays for one wake-up, not one per job.
        Sleeper* next = to_wake();
        lock.unlock();
        if (next) next->wake();
        job();
        job = nullptr;  // its captures go before the lock is taken again
        lock.lock();
        continue;
      }
      // Jobs still queued ran first: a stream waits for every frame it handed over.
      if (stopping) return;
      asleep.push_back(&me);
      lock.unlock();
      me.sleep();
      lock.lock();
    }
  }
};

CryptoWorkers::CryptoWorkers(unsigned threads, Order order) : state_(std::make_shared<State>()) {
  state_->newest_first = order == Order::NewestFirst;
  state_->sleepers = std::make_unique<Sleeper[]>(threads);
  for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([s = state_, t] { s->run(s->sleepers[t]); });
}

CryptoWorkers::~CryptoWorkers() {
  std::vector<Sleeper*> asleep;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    asleep.swap(state_->asleep);
  }
  for (auto* s : asleep) s->wake();
  for (auto& t : threads_) t.join();
}

void CryptoWorkers::post(std::function<void()> job) {
  if (threads_.empty()) {
    job();
    return;
  }
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    wake = state_->to_wake();
  }
  if (wake) wake->wake();
}

void CryptoWorkers::post(std::vector<std::function<void()>>& jobs) {
  if (threads_.empty()) {
    for (auto& job : jobs) job();
    jobs.clear();
    return;
  }
  if (jobs.empty()) return;
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(state_->mu);
    for (auto& job : jobs) state_->jobs.push_back(std::move(job));
    // At most one wake-up from the poster (often the carrier's busy thread), none when no worker
    // sleeps; each worker that takes a job wakes the next while jobs are left.
    wake = state_->to_wake();
  }
  jobs.clear();
  if (wake) wake->wake();
}

CryptoWorkers* shared_crypto_workers() {
  // Never destroyed: run-time threads that outlive main (a host that exits with a carrier up) may
  // still hand frames over while static destructors run. Its idle threads end with the process.
  static CryptoWorkers* const workers = []() -> CryptoWorkers* {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const unsigned n = static_cast<unsigned>(std::clamp(cores - 1, 0, 7));
    return n == 0 ? nullptr : new CryptoWorkers(n);
  }();
  return workers;
}
}  // namespace ss::noise
