/*
 * Picks the endpoint a tunnel should use and returns its index in the plan, or nothing when none
 * could be proved. The race ranks the endpoints, lets quick HTTP probes move responsive ones
 * forward, then tries carrier opens in that order while a fallback endpoint may run beside a slow
 * attempt. Probe and open tasks are detached: they answer over channels, and the race stops them
 * by destroying the sender of their abort watch. The steps hand each other lists of indices, so
 * the endpoint vector must keep its order throughout.
 */
#include "sarnsocket/select.hpp"

#include "sarnsocket/error.hpp"
#include "sarnsocket/core_state.hpp"
#include "sarnsocket/tunnel.hpp"

#include "own_strand.hpp"

#include <runtime/channel.hpp>
#include <runtime/log.hpp>
#include <runtime/unique_fd.hpp>
#include <runtime/watch.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

// GCC 12 misreports the coroutine frames' own operator delete here as mismatched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ss::select {
namespace {

constexpr const char* kTarget = "sarnsocket_core::select";

using Clock = sarn::rt::Clock;

// inet_pton takes the bare textual form, so names, bracketed addresses and addresses with a zone
// suffix give false. `out` is written on success alone.
bool is_v6_literal(const std::string& host, in6_addr* out = nullptr) {
  in6_addr a{};
  if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return false;
  if (out) *out = a;
  return true;
}

}  // namespace

// The first IPv6 literal in the list decides and later ones are not tried. Without such a literal
// the answer is false, even if a host name would resolve to IPv6.
bool have_ipv6(const std::vector<config::Endpoint>& endpoints) {
  for (const auto& ep : endpoints) {
    in6_addr addr{};
    if (!is_v6_literal(ep.host, &addr)) continue;
    const sarn::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    protect::protect_socket(fd.get());  // the route check must see the path marked sockets take
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(80);
    sa.sin6_addr = addr;
    // Connecting a datagram socket sends no packet. The kernel just looks up a route and a source
    // address, so success means that a route exists, not that the endpoint answers.
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  return false;
}

// The lowest score sorts first, and the same seed gives the same order on each run. Dividing by
// the weight favours heavy endpoints: a hash of 9000 with weight 3 scores 3000 and beats a hash of
// 4000 with weight 1. The max keeps weight 0 from dividing by zero.
std::uint64_t sticky_score(const std::vector<config::Endpoint>& endpoints, std::string_view seed, std::size_t i) {
  const auto& ep = endpoints.at(i);
  std::string key(seed);
  key.append("|").append(ep.host).append(":").append(std::to_string(ep.port));
  return config::fnv1a64(key) / std::max<std::uint64_t>(ep.weight, 1);
}

// Alternates IPv6 and IPv4 when the first non-fallback endpoint of known family is IPv6, so that
// broken IPv6 costs one attempt before IPv4 gets its turn. For example 6a, 6b, 4c becomes 6a, 4c,
// 6b. A list led by IPv4 is returned as it came.
std::vector<std::size_t> interleave_families(const std::vector<config::Endpoint>& endpoints, std::vector<std::size_t> order) {
  using config::Family;
  auto family = [&](std::size_t i) { return config::host_family_hint(endpoints[i].host); };
  const auto first = std::find_if(order.begin(), order.end(),
                                  [&](std::size_t i) { return !endpoints[i].fallback && family(i) != Family::Unknown; });
  if (first == order.end() || family(*first) == Family::IPv4) return order;
  std::deque<std::size_t> six, four;
  for (auto i : order) {
    if (endpoints[i].fallback) continue;
    if (family(i) == Family::IPv6) six.push_back(i);
    if (family(i) == Family::IPv4) four.push_back(i);
  }
  if (four.empty()) return order;
  bool take_six = true;
  // Fallback endpoints and hosts of unknown family keep their slots; the others are refilled from
  // the two queues, which preserve the order within a family.
  for (auto& slot : order) {
    if (endpoints[slot].fallback || family(slot) == Family::Unknown) continue;
    // When one queue runs dry the other serves the remaining slots. The queues hold one index per
    // refilled slot as long as IPv4, IPv6 and Unknown are the only families; a further one would
    // need handling here.
    auto& from = (take_six && !six.empty()) || four.empty() ? six : four;
    slot = from.front();
    from.pop_front();
    take_six = !take_six;
  }
  return order;
}

// The result holds indices into `endpoints`, best first, and is empty when each weight is 0.
// Dedicated endpoints precede the others whatever their priority. Within a group the lower
// priority number wins, then the sticky score, but the family interleaving comes last and can lift
// an IPv4 endpoint above an IPv6 one of better priority.
std::vector<std::size_t> plan_with_bad(const std::vector<config::Endpoint>& endpoints, bool ipv6, std::string_view seed,
                                       bool cdn_allowed) {
  std::vector<std::size_t> cand;
  for (std::size_t i = 0; i < endpoints.size(); ++i)
    if (endpoints[i].weight != 0) cand.push_back(i);
  // A filter that would leave nothing is skipped, so a plan made up of fallback endpoints survives
  // even when they are not allowed.
  auto drop_unless_all = [&](auto pred) {
    std::vector<std::size_t> kept;
    std::copy_if(cand.begin(), cand.end(), std::back_inserter(kept), [&](std::size_t i) { return !pred(i); });
    if (!kept.empty()) cand = std::move(kept);
  };
  if (!cdn_allowed) drop_unless_all([&](std::size_t i) { return endpoints[i].fallback; });
  // Runs on what the previous filter left: if that dropped the IPv4 fallbacks and just IPv6
  // endpoints remain, they stay in the plan although `ipv6` is false.
  if (!ipv6) drop_unless_all([&](std::size_t i) { return config::host_family_hint(endpoints[i].host) == config::Family::IPv6; });
  std::vector<std::size_t> dedicated, other;
  for (auto i : cand) (endpoints[i].dedicated ? dedicated : other).push_back(i);
  auto arrange = [&](std::vector<std::size_t> list) {
    std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      if (endpoints[a].priority != endpoints[b].priority) return endpoints[a].priority < endpoints[b].priority;
      return sticky_score(endpoints, seed, a) < sticky_score(endpoints, seed, b);
    });
    return interleave_families(endpoints, std::move(list));
  };
  auto order = arrange(std::move(dedicated));
  const auto rest = arrange(std::move(other));
  order.insert(order.end(), rest.begin(), rest.end());
  return order;
}

// The time runs from before the dial to the first bytes of the answer, so it includes name lookup
// and connecting. The read has no limit of its own; probe_task ends it through the abort watch.
asio::awaitable<ProbeResult> probe_http(config::Endpoint endpoint, std::size_t index, protect::DialOptions dial,
                                        std::shared_ptr<sarn::rt::Clock> clock) {
  if (!clock) clock = sarn::rt::steady_clock();
  const auto start = clock->now();
  ProbeResult result{index, std::nullopt};
  try {
    auto dialling = protect::dial(endpoint.host, endpoint.port, std::move(dial));
    auto socket = co_await std::move(dialling);
    auto io = make_tcp_stream(std::move(socket));
    const std::string request = "GET / HTTP/1.1\r\nHost: " + endpoint.sni + "\r\nConnection: close\r\n\r\n";
    co_await io->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
    std::uint8_t reply[16];
    const std::size_t n = co_await io->read_some(reply);
    static constexpr char kOk[] = "HTTP/1.1 404";
    // The 12 characters up to the status code must arrive in the first read. Another status or a
    // shorter piece leaves rtt empty, which counts as a failed probe.
    if (n >= 12 && std::equal(kOk, kOk + 12, reply)) result.rtt = clock->now() - start;
  } catch (const std::exception&) {
    // A failed probe only means the endpoint is not moved forward.
  }
  co_return result;
}

namespace {

struct OpenResult {
  std::size_t index = 0;
  bool racer = false;
  bool ok = false;
};

using ProbeFn = std::function<asio::awaitable<ProbeResult>(config::Endpoint, std::size_t)>;
using OpenFn = std::function<asio::awaitable<bool>(std::size_t)>;

// One probe, abandoned when the abort watch fires (its sender is dropped).
asio::awaitable<void> probe_task(ProbeFn probe, config::Endpoint ep, std::size_t index,
                                 sarn::rt::WatchReceiver<bool> abort, sarn::rt::Sender<ProbeResult> out) {
  using namespace asio::experimental::awaitable_operators;
  auto op = probe(std::move(ep), index);
  auto stop = abort.changed();
  auto either = std::move(op) || std::move(stop);
  auto r = co_await std::move(either);
  // Index 0 means the probe finished before the abort. After an abort nothing is sent, and the end
  // of this task releases its sender, which lets the receiver notice that the channel has ended.
  if (r.index() == 0) out.try_send(std::get<0>(r));
}

asio::awaitable<void> open_task(OpenFn open, std::size_t index, bool racer, sarn::rt::WatchReceiver<bool> abort,
                                sarn::rt::Sender<OpenResult> out) {
  using namespace asio::experimental::awaitable_operators;
  auto op = open(index);
  auto stop = abort.changed();
  auto either = std::move(op) || std::move(stop);
  auto r = co_await std::move(either);
  // A failed open is reported too, because the race must know that this side is no longer running.
  if (r.index() == 0) out.try_send(OpenResult{index, racer, std::get<0>(r)});
}

// A legacy carrier open that proves the endpoint; the carrier is closed at once.
asio::awaitable<bool> prove_endpoint(config::Endpoint ep, noise::Key key, std::string tz, std::string cid,
                                     tunnel::OpenOptions options) {
  try {
    auto opening = tunnel::open_carrier(std::move(tz), std::move(cid), std::move(ep), key, false, std::move(options));
    auto carrier = co_await std::move(opening);
    carrier.io->close();
    co_return true;
  } catch (const std::exception&) {
    co_return false;  // dropped without a log; the error text is not kept
  }
}

// The next probe answer before `until`; none when the time passed or every probe ended.
asio::awaitable<std::optional<ProbeResult>> next_probe(sarn::rt::Receiver<ProbeResult>& rx, Clock& clock,
                                                       Clock::time_point until) {
  // Looking at the queue before the clock means an answer that already arrived still counts when
  // `until` has passed.
  if (auto r = rx.try_recv()) co_return r;
  const auto left = until - clock.now();
  if (left <= Clock::duration::zero()) co_return std::nullopt;
  auto receiving = rx.recv();
  auto limited = sarn::rt::with_timeout(clock, left, std::move(receiving));
  auto r = co_await std::move(limited);
  // The outer optional is empty on timeout, the inner one when the channel has ended; the caller
  // stops collecting in both cases.
  if (!r || !*r) co_return std::nullopt;
  co_return **r;
}

// Waits for the next open result, at most until `until` (none: no limit). Results that are already
// waiting are taken together so that a first-round success wins a tie.
asio::awaitable<std::vector<OpenResult>> next_results(sarn::rt::Receiver<OpenResult>& rx, Clock& clock,
                                                      std::optional<Clock::time_point> until) {
  // An empty list means that the time passed or the channel ended. With no limit it can only be
  // the latter.
  std::vector<OpenResult> got;
  if (auto r = rx.try_recv()) {
    got.push_back(*r);
  } else if (until) {
    const auto left = *until - clock.now();
    if (left <= Clock::duration::zero()) co_return got;
    auto receiving = rx.recv();
    auto limited = sarn::rt::with_timeout(clock, left, std::move(receiving));
    auto r2 = co_await std::move(limited);
    if (!r2 || !*r2) co_return got;
    got.push_back(**r2);
  } else {
    auto receiving = rx.recv();
    auto r2 = co_await std::move(receiving);
    if (!r2) co_return got;
    got.push_back(*r2);
  }
  while (auto more = rx.try_recv()) got.push_back(*more);
  std::stable_sort(got.begin(), got.end(), [](const OpenResult& a, const OpenResult& b) { return !a.racer && b.racer; });
  co_return got;
}

}  // namespace

namespace {

// Both `budget` and `window` limit when an attempt may start; neither interrupts one that is
// running.
asio::awaitable<std::optional<std::size_t>> race_on_strand(Duration budget, Duration window, config::EndpointPlan plan,
                                                           std::string tz, std::string cid, RaceTiming timing) {
  auto clock = timing.clock ? timing.clock : sarn::rt::steady_clock();
  auto ex = co_await asio::this_coro::executor;
  const auto& eps = plan.endpoints;

  ProbeFn probe = timing.probe;
  if (!probe) {
    protect::DialOptions dial;
    dial.connect_timeout = timing.connect_timeout;
    probe = [dial, clock](config::Endpoint ep, std::size_t i) { return probe_http(std::move(ep), i, dial, clock); };
  }
  OpenFn open = timing.open;
  if (!open) {
    tunnel::OpenOptions options;
    options.deadline = timing.open_deadline;
    options.clock = clock;
    options.dial.connect_timeout = timing.connect_timeout;
    // Captured by value because a detached open task can still be unwinding after the race has
    // returned and `plan` is gone.
    open = [eps, key = plan.pubkey, tz, cid, options](std::size_t i) {
      return prove_endpoint(eps[i], key, tz, cid, options);
    };
  }

  // Without a state nothing is reported and fallback endpoints count as allowed.
  const auto state = timing.state;
  const auto report = [&state](const std::string& status) {
    if (state) state->set_race_status(status);
  };

  // Phase 1: plan.
  const auto planned = plan_with_bad(eps, have_ipv6(eps), cid, !state || state->cdn_allowed.load());

  // Phase 2: probes reorder the first non-fallback endpoints; they never remove one.
  std::vector<std::size_t> order = planned;
  std::vector<std::size_t> probe_set;
  for (auto i : planned)
    if (!eps[i].fallback && probe_set.size() < timing.max_probes) probe_set.push_back(i);
  // The empty check matters when min_probes is 0: there would be no probe to start and the channel
  // would have no capacity.
  if (probe_set.size() >= timing.min_probes && !probe_set.empty()) {
    // One slot per probe: a task sends at most once, so its try_send finds room.
    auto [tx, rx] = sarn::rt::channel<ProbeResult>(probe_set.size());
    auto abort = std::make_unique<sarn::rt::WatchSender<bool>>(false);
    const auto start = clock->now();
    auto deadline = start + timing.probe_limit;
    for (auto i : probe_set)
      asio::co_spawn(ex, probe_task(probe, eps[i], i, abort->subscribe(), tx), asio::detached);
    { auto drop = std::move(tx); }  // only the probe tasks hold senders now
    std::vector<ProbeResult> ok;
    for (;;) {
      auto batch = co_await next_probe(rx, *clock, deadline);
      if (!batch) break;  // deadline passed or every probe ended
      if (batch->rtt) {
        // The first success shortens the wait for the rest, measured from the common start. With
        // an rtt of 80 ms and a margin of 50 ms collection ends 210 ms after the start, or at
        // probe_limit if that is sooner.
        if (ok.empty()) deadline = std::min(deadline, start + 2 * *batch->rtt + timing.probe_margin);
        ok.push_back(*batch);
      }
    }
    abort.reset();  // abandons the probes still running
    std::stable_sort(ok.begin(), ok.end(), [](const ProbeResult& a, const ProbeResult& b) { return *a.rtt < *b.rtt; });
    std::vector<std::size_t> reordered;
    for (const auto& r : ok) reordered.push_back(r.index);
    // Endpoints without a good answer follow in planned order. Planned 2, 0, 1 with answers from 1
    // (40 ms) and 0 (90 ms) gives 1, 0, 2, so a quick answer outranks priority and the dedicated
    // flag.
    for (auto i : planned)
      if (std::find(reordered.begin(), reordered.end(), i) == reordered.end()) reordered.push_back(i);
    order = std::move(reordered);
  }

  // Phase 3: first round, with a fallback endpoint racing slow attempts.
  const auto attempt_start = clock->now();
  // Counted from the end of the probe phase, so time spent probing does not use up the budget or
  // the window.
  const auto budget_deadline = attempt_start + budget;
  const auto window_deadline = attempt_start + window;
  const auto racer_time = attempt_start + timing.racer_start;
  std::deque<std::size_t> fallbacks;
  for (auto i : planned)
    if (eps[i].fallback) fallbacks.push_back(i);

  for (auto i : order) {
    const auto now = clock->now();
    if (now >= budget_deadline) {
      SARN_LOG_WARN(kTarget, "[SS] selection budget exhausted before endpoint {}", i);
      break;
    }
    if (eps[i].fallback) continue;
    // Closes the first round only; the remaining fallbacks may still be tried until the budget
    // ends.
    if (now >= window_deadline) break;
    report("trying:" + eps[i].label());
    auto [tx, rx] = sarn::rt::channel<OpenResult>(2);
    // Both abort senders belong to one pass of the loop. Leaving the pass by co_return or continue
    // destroys them and so stops the opens still running.
    auto abort_first = std::make_unique<sarn::rt::WatchSender<bool>>(false);
    std::unique_ptr<sarn::rt::WatchSender<bool>> abort_racer;
    asio::co_spawn(ex, open_task(open, i, false, abort_first->subscribe(), tx), asio::detached);
    bool first_running = true;
    // racer_time is fixed for the whole round, not per attempt. With a racer_start of 2 s and a
    // first failure at 1.5 s, the second endpoint runs alone for 0.5 s, and attempts begun after
    // that get a racer at once.
    if (!fallbacks.empty() && clock->now() < racer_time) {
      // `tx` is still held here, so the channel cannot end and an empty result means that
      // racer_time has come.
      auto results = co_await next_results(rx, *clock, racer_time);
      if (!results.empty()) {
        if (results.front().ok) co_return i;
        continue;  // failed before the racer time; the fallback queue is untouched
      }
    }
    std::optional<std::size_t> racer;
    if (!fallbacks.empty()) {
      // Taken out of the queue for good: a racer that fails is not tried again in phase 4.
      racer = fallbacks.front();
      fallbacks.pop_front();
      report("racing:" + eps[i].label() + "|" + eps[*racer].label());
      abort_racer = std::make_unique<sarn::rt::WatchSender<bool>>(false);
      asio::co_spawn(ex, open_task(open, *racer, true, abort_racer->subscribe(), tx), asio::detached);
    }
    bool racer_running = racer.has_value();
    { auto drop = std::move(tx); }
    // A failure on one side leaves the other running, and the next endpoint waits until both have
    // ended. There is no time limit here, so a supplied timing.open must finish by itself.
    while (first_running || racer_running) {
      auto results = co_await next_results(rx, *clock, std::nullopt);
      // No sender is left, as when an open task ended by an exception without reporting.
      if (results.empty()) break;
      for (const auto& r : results) {
        if (r.ok) co_return r.index;  // the other open is dropped with its abort watch
        (r.racer ? racer_running : first_running) = false;
      }
    }
  }

  // Phase 4: the fallback endpoints left, one by one.
  while (!fallbacks.empty()) {
    const auto i = fallbacks.front();
    fallbacks.pop_front();
    if (clock->now() >= budget_deadline) {
      SARN_LOG_WARN(kTarget, "[SS] selection budget exhausted before fallback {}", i);
      co_return std::nullopt;
    }
    report("trying:" + eps[i].label());
    // Awaited directly and without an abort watch, so an exception from a supplied timing.open
    // leaves this function, whereas in a detached task it would just end the channel.
    auto attempt = open(i);
    if (co_await std::move(attempt)) co_return i;
  }
  co_return std::nullopt;
}

}  // namespace

// The index refers to `plan.endpoints`, and the plan is consumed here, so the caller needs its own
// copy to use it. The default open closes the carrier that proved the endpoint; the winner must be
// opened again for traffic.
asio::awaitable<std::optional<std::size_t>> race(Duration budget, Duration window, config::EndpointPlan plan, std::string tz,
                                                 std::string cid, RaceTiming timing) {
  // The race and its probe and open tasks share one strand (see own_strand.hpp).
  auto body = race_on_strand(budget, window, std::move(plan), std::move(tz), std::move(cid), std::move(timing));
  auto serialised = detail::on_own_strand(std::move(body));
  auto winner = co_await std::move(serialised);
  co_return winner;
}

}  // namespace ss::select
