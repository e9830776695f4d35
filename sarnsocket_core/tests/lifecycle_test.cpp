// Start and stop of the core with the race replaced: outcomes, port fallback, the accept loop,
// run generations, cancellation by stop and by the start's time-out, and concurrent callers.
#include "sarnsocket.h"

#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/lifecycle.hpp"
#include "sarnsocket/core_state.hpp"

#include <runtime/log.hpp>
#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>
#include <runtime/c_string.hpp>

#include <asio/io_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace ss;
using namespace std::chrono_literals;

// Pairs the returned C string with ss_free_string, so the results compare as plain std::string
// values.
std::string takeText(char* s) { return sarn::take(s, ss_free_string, "<null>"); }

const std::string kLifecycleKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// `extra` goes in as further top-level members, so it must be empty or begin with a comma. The
// second entry names no port and comes out as port 80, which later labels rely on.
std::string config_with(const std::string& extra = "") {
  return R"({"transport":{"sarnsocket":{"pubkey":")" + kLifecycleKey +
         R"(","entries":[{"host":"192.0.2.1","port":443},{"host":"192.0.2.2"}]}})" + extra + "}";
}

// Wins at once with the given position in the plan's endpoints and touches no network. The
// coroutine reads `index` from the lambda object, so that object must live until the coroutine has
// ended.
core::RaceFn immediate(std::size_t index) {
  return [index](auto, auto, config::EndpointPlan, std::string, std::string)
             -> asio::awaitable<std::optional<std::size_t>> { co_return index; };
}

// An empty result is how a race says that no endpoint was reachable.
core::RaceFn no_winner() {
  return [](auto, auto, config::EndpointPlan, std::string, std::string)
             -> asio::awaitable<std::optional<std::size_t>> { co_return std::nullopt; };
}

// Ignores cancellation: holds its worker for `d`, then wins with endpoint 0.
core::RaceFn stubborn(std::chrono::milliseconds d) {
  return [d](auto, auto, config::EndpointPlan, std::string, std::string)
             -> asio::awaitable<std::optional<std::size_t>> {
    // A blocking sleep, not an awaited timer: the coroutine never suspends here, so a cancellation
    // cannot reach it before it returns.
    std::this_thread::sleep_for(d);
    co_return 0;
  };
}

// Waits (cancellably) far longer than any test; sets `entered` (when given) once it runs.
core::RaceFn endless(std::atomic<bool>* entered = nullptr) {
  return [entered](auto, auto, config::EndpointPlan, std::string, std::string)
             -> asio::awaitable<std::optional<std::size_t>> {
    if (entered) *entered = true;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto wait = t.async_wait(asio::use_awaitable);
    // Cancelling the wait makes this throw, so the co_return below is not reached when a stop ends
    // the race.
    co_await std::move(wait);
    co_return 0;
  };
}

// Sends back what it reads, which proves that a connection got from the accept loop to the front.
// The end of the client's stream arrives as an error value because of as_tuple, so the session
// ends quietly instead of throwing.
class EchoFront : public core::Front {
 public:
  asio::awaitable<void> serve_client(asio::ip::tcp::socket client) override {
    char buf[64];
    for (;;) {
      auto read = client.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(read);
      if (ec) co_return;
      auto write = asio::async_write(client, asio::buffer(buf, n), asio::use_awaitable);
      co_await std::move(write);
    }
  }
};

// Holds its worker for `d` whatever happens, so the run's runtime cannot end before.
class HoldingFront : public core::Front {
 public:
  explicit HoldingFront(std::chrono::milliseconds d, std::atomic<bool>* entered) : d_(d), entered_(entered) {}
  asio::awaitable<void> serve_client(asio::ip::tcp::socket) override {
    *entered_ = true;
    std::this_thread::sleep_for(d_);
    co_return;
  }

 private:
  std::chrono::milliseconds d_;
  // Not owned. It points at a local of the test, so the run must have ended before that local goes
  // away.
  std::atomic<bool>* entered_;
};

// Gives the tests a core that starts without a network: the replaced race lets endpoint 0 win at
// once. The core is shared by the whole process, so both ends of a test stop it and wait until it
// is idle before they change its settings.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ss_stop();
    ASSERT_TRUE(core::process_core().wait_idle(10s));
    core::process_core().set_timing({});
    core::process_core().set_race(immediate(0));
    core::process_core().set_front_factory({});
    // The race status outlives a stop, so it has to be cleared here or a test would see the one
    // before it.
    core::process_core().state().race_status.clear();
    core::process_core().state().set_client_id("client-1");
    ss_load_config(config_with().c_str());
  }
  void TearDown() override {
    ss_stop();
    EXPECT_TRUE(core::process_core().wait_idle(10s));
    core::process_core().set_race({});
    core::process_core().set_timing({});
    core::process_core().set_front_factory({});
  }
};

TEST_F(Lifecycle, StartServesAndStopEnds) {
  EXPECT_EQ(takeText(ss_start(0)), "ok:http:192.0.2.1:443");
  EXPECT_TRUE(ss_is_running());
  // Port 0 was asked for, so the system picks one; the real number has to be read back.
  const auto port = ss_socks_port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(takeText(ss_connection_status()), R"({"carrier":"http:192.0.2.1:443","running":true})");
  EXPECT_EQ(takeText(ss_get_active_carrier()), "http:192.0.2.1:443");
  EXPECT_EQ(core::process_core().state().active_endpoint.get(), "192.0.2.1:443");
  EXPECT_EQ(takeText(ss_get_race_status()), "won:192.0.2.1:443");
  EXPECT_EQ(takeText(ss_run_diagnostics()), R"({"endpoints":["192.0.2.1:443","192.0.2.2:80"],"region":"","running":true})");
  // A second start changes nothing.
  EXPECT_EQ(takeText(ss_start(0)), "err:already running");
  EXPECT_EQ(ss_socks_port(), port);

  ss_stop();
  EXPECT_FALSE(ss_is_running());
  EXPECT_EQ(takeText(ss_connection_status()), R"({"carrier":"","running":false})");
  EXPECT_EQ(core::process_core().state().active_endpoint.get(), std::nullopt);
  ASSERT_TRUE(core::process_core().wait_idle(10s));
  // The port is checked after the wait, because it goes back to 0 with the end of the run, which
  // may come later than the return of ss_stop().
  EXPECT_EQ(ss_socks_port(), 0);
  // The race status stays.
  EXPECT_EQ(takeText(ss_get_race_status()), "won:192.0.2.1:443");
  // The front is gone.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  // The error-code form reports the refused connection as a value; the other form would throw.
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_TRUE(ec);
}

// A core keeps its own state, apart from the process's core, and its end stops and joins its run.
TEST_F(Lifecycle, EachCoreOwnsItsStateAndItsEndEndsItsRun) {
  // Kept outside the block so that the port can be tried again once the core is gone.
  std::uint16_t port = 0;
  {
    core::Core other;
    // Set directly on this core, because ss_load_config() configures the one that belongs to the
    // process.
    other.state().config.set(config_with());
    // Endpoint 1 wins here, so the label differs from that of the fixture's race and a mix-up of
    // the two cores would show.
    other.set_race(immediate(1));
    other.set_front_factory(
        [](const config::EndpointPlan&, std::size_t, std::uint16_t) { return std::make_shared<EchoFront>(); });
    const auto r = other.start(0);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.carrier, "http:192.0.2.2:80");
    EXPECT_TRUE(other.state().running.load());
    port = other.state().socks_port.load();
    ASSERT_NE(port, 0);
    EXPECT_EQ(other.state().race_status.get(), "won:192.0.2.2:80");
    EXPECT_EQ(other.live_runs(), 1u);
    // The process's core saw none of it.
    EXPECT_FALSE(ss_is_running());
    EXPECT_EQ(ss_socks_port(), 0);
    EXPECT_EQ(takeText(ss_get_race_status()), "");
    EXPECT_EQ(core::process_core().live_runs(), 0u);

    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    asio::write(s, asio::buffer("x", 1));
    char back = 0;
    asio::read(s, asio::buffer(&back, 1));
    EXPECT_EQ(back, 'x');
  }
  // The listener closed with the run.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_TRUE(ec);
}

// The runtime thread is owned: a stop returns once it ended (a host may unload the library then),
// and a stop whose bound passes first leaves it owned, joined once it ends.
TEST_F(Lifecycle, StopWaitsForTheRuntimeThread) {
  // The front holds its worker for 400 ms. A bound of 10 s outlasts that, so the stop returns with
  // no live run; a bound of 50 ms does not, so the stop returns while the run is still counted.
  struct Case {
    std::chrono::milliseconds stop_wait;
    bool ended_at_return;
  } cases[] = {{10s, true}, {50ms, false}};
  for (const auto& c : cases) {
    std::atomic<bool> entered{false};
    core::process_core().set_timing({.stop_wait = c.stop_wait});
    core::process_core().set_front_factory([&](const config::EndpointPlan&, std::size_t, std::uint16_t) {
      return std::make_shared<HoldingFront>(400ms, &entered);
    });
    ASSERT_EQ(takeText(ss_start(0)), "ok:http:192.0.2.1:443");
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::address_v4::loopback(), ss_socks_port()});
    // The worker must be held before the stop begins; otherwise the run could end at once and
    // neither timing would mean anything.
    ASSERT_TRUE(sarn::testing::eventually([&] { return entered.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    ss_stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    if (c.ended_at_return) {
      EXPECT_EQ(core::process_core().live_runs(), 0u);
      // Some of the 400 ms has passed before t0 is taken, so the lower bound is well below it.
      EXPECT_GE(took, 100ms);  // it did wait for the held worker
    } else {
      EXPECT_EQ(core::process_core().live_runs(), 1u);
      // Less than the 400 ms hold, so the stop cannot have waited for the worker to come free.
      EXPECT_LT(took, 350ms);
    }
    // Also needed before the next round: the front still refers to `entered`, which ends with this
    // pass of the loop.
    EXPECT_TRUE(core::process_core().wait_idle(10s));
    EXPECT_EQ(core::process_core().live_runs(), 0u);
  }
}

TEST_F(Lifecycle, WinnerIndexPicksTheLabel) {
  core::process_core().set_race(immediate(1));
  EXPECT_EQ(takeText(ss_start(0)), "ok:http:192.0.2.2:80");
  ss_stop();
  ASSERT_TRUE(core::process_core().wait_idle(10s));
  core::process_core().set_race(no_winner());
  EXPECT_EQ(takeText(ss_start(0)), "err:no http endpoint reachable");
  EXPECT_EQ(takeText(ss_get_race_status()), "failed");
  EXPECT_FALSE(ss_is_running());
  ss_load_config(config_with(R"(,"ipv6_first":false)").c_str());
  core::process_core().set_race(immediate(7));  // out of range counts as no winner
  EXPECT_EQ(takeText(ss_start(0)), "err:no http endpoint reachable");
}

TEST_F(Lifecycle, PreferredPortTakenFallsBack) {
  asio::io_context io;
  // Binding to port 0 finds a free port, and the acceptor stays open through the test, so the
  // start really meets a port in use.
  asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), 0});
  const auto taken = holder.local_endpoint().port();
  std::mutex m;
  std::vector<std::string> warnings;
  sarn::log::set_max_level(sarn::log::Level::warn);
  // The sink may be called from threads of the run, hence the mutex. The filter on level and
  // target keeps other messages out of the count below.
  sarn::log::set_sink([&](sarn::log::Level level, std::string_view target, std::string_view msg) {
    std::lock_guard lock(m);
    if (level == sarn::log::Level::warn && target == "sarnsocket_core::socks5") warnings.emplace_back(msg);
  });
  EXPECT_EQ(takeText(ss_start(taken)), "ok:http:192.0.2.1:443");
  // The sink refers to locals of this test, so it is removed before they are read without the lock
  // and go out of scope.
  sarn::log::set_sink({});
  sarn::log::set_max_level(sarn::log::Level::off);
  const auto bound = ss_socks_port();
  EXPECT_NE(bound, taken);
  EXPECT_NE(bound, 0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[socks5] 127.0.0.1:" + std::to_string(taken) + " is taken by something else; using " +
                             std::to_string(bound) + " instead");
}

TEST_F(Lifecycle, PreferredPortFreeIsUsed) {
  // The probe's acceptor closes at the end of the inner block, which frees the port again before
  // the start asks for it.
  std::uint16_t free_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    free_port = probe.local_endpoint().port();
  }
  EXPECT_EQ(takeText(ss_start(free_port)), "ok:http:192.0.2.1:443");
  EXPECT_EQ(ss_socks_port(), free_port);
}

TEST_F(Lifecycle, AcceptLoopHandsConnectionsToTheFront) {
  core::process_core().set_front_factory([](const config::EndpointPlan& plan, std::size_t active, std::uint16_t port) {
    EXPECT_EQ(plan.endpoints.size(), 2u);
    EXPECT_EQ(active, 0u);
    // The port must already be stored in the state when the factory runs, so a front may rely on
    // it from its first moment.
    EXPECT_EQ(port, core::process_core().state().socks_port.load());
    return std::make_shared<EchoFront>();
  });
  ASSERT_EQ(takeText(ss_start(0)), "ok:http:192.0.2.1:443");
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> clients;
  // All three connect before the first byte is sent, and they stay open together, so the accept
  // loop must not wait for one session to end before it takes the next.
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(io);
    clients.back().connect({asio::ip::address_v4::loopback(), ss_socks_port()});
  }
  for (auto& c : clients) {
    asio::write(c, asio::buffer("ping", 4));
    char buf[4];
    // Fills the whole buffer, so an echo that arrives in pieces still passes.
    asio::read(c, asio::buffer(buf));
    EXPECT_EQ(std::string(buf, 4), "ping");
  }
}

// A front that names a context gets its connections accepted onto it and served there; one that
// names none is spread over the run's threads as before.
TEST_F(Lifecycle, AcceptLoopServesWhereTheFrontAsks) {
  // Declared before the front so that it is destroyed after it: the front and its sessions hold an
  // executor of this runtime.
  sarn::rt::Runtime elsewhere(1, 1, "elsewhere");
  class PlacedFront : public EchoFront {
   public:
    explicit PlacedFront(asio::any_io_executor at) : at_(std::move(at)) {}
    std::optional<asio::any_io_executor> session_executor() override { return at_; }
    asio::awaitable<void> serve_client(asio::ip::tcp::socket client) override {
      const auto here = co_await asio::this_coro::executor;
      // Counts a session when both the coroutine and its socket are on the requested context. A
      // socket left on the run's context would do its work there even if the coroutine had moved.
      placed += sarn::rt::same_context(here, at_) && sarn::rt::same_context(client.get_executor(), at_);
      // Counted before the echo, so a client that has read its answer has already been counted.
      served += 1;
      auto echo = EchoFront::serve_client(std::move(client));
      co_await std::move(echo);
    }
    // Written on the other runtime's thread and read by the test, hence atomic.
    std::atomic<int> placed{0}, served{0};

   private:
    asio::any_io_executor at_;
  };
  auto front = std::make_shared<PlacedFront>(elsewhere.executor());
  // Hands out the one front the test keeps, so that its counters can be read after the stop.
  core::process_core().set_front_factory([front](const config::EndpointPlan&, std::size_t, std::uint16_t) { return front; });
  ASSERT_EQ(takeText(ss_start(0)), "ok:http:192.0.2.1:443");
  asio::io_context io;
  for (int i = 0; i < 3; ++i) {
    asio::ip::tcp::socket c(io);
    c.connect({asio::ip::address_v4::loopback(), ss_socks_port()});
    asio::write(c, asio::buffer("ping", 4));
    char buf[4];
    asio::read(c, asio::buffer(buf));
    EXPECT_EQ(std::string(buf, 4), "ping");
  }
  ss_stop();
  EXPECT_EQ(front->served.load(), 3);
  EXPECT_EQ(front->placed.load(), 3);
}

// A missing front does not fail the start. The listener still accepts, and the client sees an
// orderly end of stream instead of a refused connection.
TEST_F(Lifecycle, FactoryGivingNoFrontClosesConnections) {
  core::process_core().set_front_factory([](const config::EndpointPlan&, std::size_t, std::uint16_t) { return nullptr; });
  ASSERT_EQ(takeText(ss_start(0)), "ok:http:192.0.2.1:443");
  asio::io_context io;
  asio::ip::tcp::socket c(io);
  c.connect({asio::ip::address_v4::loopback(), ss_socks_port()});
  char buf[1];
  std::error_code ec;
  asio::read(c, asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(Lifecycle, StopDuringRaceNeverServes) {
  // Stands for the outcome of an earlier run, so the test can tell whether the new run overwrites
  // it too soon.
  core::process_core().state().set_race_status("won:old:1");
  std::atomic<bool> racing{false};
  core::process_core().set_race(endless(&racing));
  std::string result;
  // ss_start() blocks until the run has an outcome, and this race has none until the stop, so it
  // needs its own thread. `result` is read after the join, when nothing writes it any more.
  std::thread starter([&] { result = takeText(ss_start(0)); });
  const bool raced = sarn::testing::eventually([&] { return racing.load(); });
  if (!raced) {  // the starter must be joined before the assertion ends the test
    ss_stop();
    starter.join();
  }
  ASSERT_TRUE(raced) << "the run never reached its race";
  // The previous run's status stays until the race writes its own.
  EXPECT_EQ(takeText(ss_get_race_status()), "won:old:1");
  EXPECT_EQ(takeText(ss_connection_status()), R"({"carrier":"","running":false})");
  ss_stop();
  starter.join();
  EXPECT_EQ(result, "err:stopped during start");
  EXPECT_FALSE(ss_is_running());
  EXPECT_TRUE(core::process_core().wait_idle(10s));
  EXPECT_EQ(ss_socks_port(), 0);
}

TEST_F(Lifecycle, TimedOutStartNeverServesAndNeverClearsANewerRun) {
  // The start gives up after 100 ms while the race holds its worker for 600 ms, so one cancelled
  // run is still alive when the next one starts.
  core::process_core().set_timing({.start_wait = 100ms});
  core::process_core().set_race(stubborn(600ms));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(takeText(ss_start(0)), "err:endpoint selection timed out");
  // Below the 600 ms of the race, which shows that the start did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_FALSE(ss_is_running());
  EXPECT_EQ(core::process_core().live_runs(), 1u);  // the old run is still racing

  // A newer run starts and serves while the old one is still racing.
  core::process_core().set_timing({});
  // The new run wins with endpoint 1, while the old one will come back with endpoint 0. If the old
  // run wrote its result or cleared the state, the label, the port or the running flag below would
  // change.
  core::process_core().set_race(immediate(1));
  ASSERT_EQ(takeText(ss_start(0)), "ok:http:192.0.2.2:80");
  const auto port = ss_socks_port();
  // The old run wins its race, sees it was cancelled and ends without touching the new run.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (core::process_core().live_runs() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(core::process_core().live_runs(), 1u);
  EXPECT_TRUE(ss_is_running());
  EXPECT_EQ(ss_socks_port(), port);
  EXPECT_EQ(takeText(ss_get_active_carrier()), "http:192.0.2.2:80");
  EXPECT_EQ(core::process_core().state().active_endpoint.get(), "192.0.2.2:80");
}

TEST_F(Lifecycle, StopThenStartAtOnce) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(takeText(ss_start(0)), "ok:http:192.0.2.1:443") << i;
    // The second start asks for the port that was just given up, where old and new run are most
    // likely to collide.
    const auto port = ss_socks_port();
    ss_stop();
    // The ending run may still hold its port; the new one falls back and keeps its own state.
    ASSERT_EQ(takeText(ss_start(port)), "ok:http:192.0.2.1:443") << i;
    // The stop waited for the old run's end, so its teardown has happened: it left the new run be.
    EXPECT_TRUE(ss_is_running());
    EXPECT_NE(ss_socks_port(), 0);
    EXPECT_EQ(takeText(ss_get_active_carrier()), "http:192.0.2.1:443");
    ss_stop();
    ASSERT_TRUE(core::process_core().wait_idle(10s));
  }
}

TEST_F(Lifecycle, RefreshTaskOnlyWhenEnabledWithUrl) {
  // The refresh needs both the switch and a URL that is more than spaces; the four cases take away
  // one, the other, both and neither.
  struct Case {
    std::string blocklist;
    bool refreshing;
  } cases[] = {{R"(,"blocklist":{"enabled":false,"url":"http://127.0.0.1:9/l"})", false},
               {R"(,"blocklist":{"enabled":true,"url":"  "})", false},
               {"", false},
               {R"(,"blocklist":{"enabled":true,"url":"http://127.0.0.1:9/l"})", true}};
  for (const auto& c : cases) {
    ss_load_config(config_with(c.blocklist).c_str());
    ASSERT_EQ(takeText(ss_start(0)), "ok:http:192.0.2.1:443");
    // The task is spawned just after the start's outcome was sent.
    const auto deadline = std::chrono::steady_clock::now() + (c.refreshing ? 5s : 100ms);
    while (!blocklist::REFRESHING.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // The two waits differ in meaning: for `true` the loop leaves as soon as the flag is up,
    // within 5 s, while for `false` it watches the full 100 ms for a task that should not appear.
    EXPECT_EQ(blocklist::REFRESHING.load(), c.refreshing) << c.blocklist;
    ss_stop();
    // Checked without waiting for idle, so the flag must be down by the time ss_stop() returns.
    EXPECT_FALSE(blocklist::REFRESHING.load());
    ASSERT_TRUE(core::process_core().wait_idle(10s));
  }
}

TEST_F(Lifecycle, ClientIdGeneratedOnceAndKept) {
  // Undoes the id set by the fixture, so that the start has to make one.
  core::process_core().state().client_id_text.clear();
  ASSERT_EQ(takeText(ss_start(0)), "ok:http:192.0.2.1:443");
  const auto id = core::process_core().state().client_id_text.get();
  ASSERT_TRUE(id.has_value());
  // 16 lower-case hex digits, that is 8 bytes written as text.
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  ss_stop();
  ASSERT_TRUE(core::process_core().wait_idle(10s));
  ASSERT_EQ(takeText(ss_start(0)), "ok:http:192.0.2.1:443");
  // The second start finds the id of the first and must keep it.
  EXPECT_EQ(core::process_core().state().client_id_text.get(), id);
}

// Four threads share one core, so a start may also find it running or be stopped halfway; those
// two errors are accepted and others fail the test.
TEST_F(Lifecycle, FourThreadsStartAndStop) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const auto r = takeText(ss_start(0));
        // rfind with position 0 tests for the prefix and does not search the rest of the text.
        if (r.rfind("ok:", 0) == 0) ++ok;
        else EXPECT_TRUE(r == "err:already running" || r == "err:stopped during start") << r;
        // The results do not matter here; the calls read the state while other threads change it.
        takeText(ss_connection_status());
        (void)ss_socks_port();
        // Stops after half of the rounds, with odd and even threads taking turns. In the last
        // round, i = 14, threads 1 and 3 do not stop.
        if ((i + t) % 2 == 0) ss_stop();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(ok.load(), 0);
  // A run can be left over from the last round, so it is ended before the idle state is checked.
  ss_stop();
  ASSERT_TRUE(core::process_core().wait_idle(20s));
  EXPECT_FALSE(ss_is_running());
  EXPECT_EQ(ss_socks_port(), 0);
  EXPECT_EQ(takeText(ss_connection_status()), R"({"carrier":"","running":false})");
}

}  // namespace
