#include "sarnsocket/mux.hpp"

#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/pipe.hpp"

#include <exitsim/exitsim.hpp>
#include <exitsim/mux_exit.hpp>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace ss;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::tcp;

// How `task` failed, caught on the run time's thread: an exception handed to the test's thread is
// freed by whichever thread drops it last, in library code ThreadSanitizer cannot follow.
struct Failure {
  bool failed = false;
  ErrorKind kind = ErrorKind::Other;
  std::string what;
};
template <typename T>
Failure failure_of(sarn::rt::Runtime& rt, asio::awaitable<T> task) {
  return rt.block_on([](asio::awaitable<T> t) -> asio::awaitable<Failure> {
    try {
      co_await std::move(t);
    } catch (const IoError& e) {
      co_return Failure{true, e.kind(), e.what()};
    }
    co_return Failure{};
  }(std::move(task)));
}

// ---- pure functions --------------------------------------------------------------------------

TEST(MuxChoose, Table) {
  using C = mux::Choice;
  struct Case {
    std::vector<std::size_t> loads;
    C want;
  } cases[] = {
      {{}, {C::Dial, 0}},
      {{5, 5}, {C::Use, 0}},
      {{7, 3, 3}, {C::Use, 1}},
      {{8, 9}, {C::Dial, 0}},
      {{8, 9, 10}, {C::Use, 0}},
      {{200, 250}, {C::Dial, 0}},
      {{200, 200, 300}, {C::Ceiling, 0}},
      {{199, 199, 199}, {C::Use, 0}},
      {{0}, {C::Use, 0}},
      {{8}, {C::Dial, 0}},
  };
  for (const auto& c : cases) {
    std::vector<mux::LoadEntry> e;
    for (auto l : c.loads) e.push_back({l, false});
    EXPECT_EQ(mux::choose(e, false), c.want) << ::testing::PrintToString(c.loads);
    EXPECT_EQ(mux::eligible_count(e, false), c.loads.size());
  }
  // Protected only: unprotected carriers are no candidates; indexes stay those of the full list.
  std::vector<mux::LoadEntry> three{{0, false}, {0, false}, {0, false}};
  EXPECT_EQ(mux::choose(three, true), (C{C::Dial, 0}));
  EXPECT_EQ(mux::eligible_count(three, true), 0u);
  std::vector<mux::LoadEntry> mixed{{0, false}, {4, true}, {2, true}, {1, false}};
  EXPECT_EQ(mux::choose(mixed, true), (C{C::Use, 2}));
  EXPECT_EQ(mux::eligible_count(mixed, true), 2u);
  mixed[1].load = 9;
  mixed[2].load = 8;
  EXPECT_EQ(mux::choose(mixed, true), (C{C::Dial, 0}));  // busy with two candidates
  EXPECT_EQ(mux::choose(mixed, false), (C{C::Use, 0}));
}

// Busy at eight streams up to 10 ms of round trip, at proportionally fewer beyond, never below two.
TEST(MuxBusyLoad, FollowsTheRoundTrip) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds rtt;
    std::size_t want;
  } cases[] = {
      {0ns, 8},  {-1ms, 8}, {200us, 8}, {1ms, 8}, {10ms, 8},  {10ms + 1ns, 8}, {11ms, 8},
      {12ms, 7}, {20ms, 4}, {21ms, 4},  {30ms, 3}, {40ms, 2}, {50ms, 2},       {150ms, 2}, {10s, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(mux::busy_load_for(c.rtt), c.want) << c.rtt.count() << " ns";
}

// Each carrier's own busy load decides; a carrier's busy load never exceeds the usual eight.
TEST(MuxChoose, BusyLoadPerCarrier) {
  using C = mux::Choice;
  struct Case {
    std::vector<std::pair<std::size_t, std::size_t>> entries;  // load, busy
    C want;
  } cases[] = {
      {{{1, 2}}, {C::Use, 0}},
      {{{2, 2}}, {C::Dial, 0}},
      {{{2, 2}, {1, 2}}, {C::Use, 1}},
      {{{2, 2}, {2, 2}}, {C::Dial, 0}},
      {{{2, 2}, {2, 2}, {2, 2}}, {C::Use, 0}},  // three carriers: no more dials below the ceiling
      {{{3, 2}, {2, 8}}, {C::Use, 1}},          // the least loaded is not busy by its own measure
      {{{3, 8}, {2, 2}}, {C::Dial, 0}},         // the least loaded is
      {{{8, 100}}, {C::Dial, 0}},
      {{{7, 100}}, {C::Use, 0}},
  };
  for (const auto& c : cases) {
    std::vector<mux::LoadEntry> e;
    for (auto [load, busy] : c.entries) e.push_back({load, false, busy});
    EXPECT_EQ(mux::choose(e, false), c.want) << ::testing::PrintToString(c.entries);
  }
}

TEST(MuxDestHeader, Table) {
  EXPECT_EQ(mux::dest_header("10.0.0.1", 80), (Bytes{0x05, 0x01, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x50}));
  const auto twelve = mux::dest_header("abcdefghijkl", 443);
  Bytes want{0x05, 0x03, 0x0C};
  for (char c : std::string("abcdefghijkl")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x01);
  want.push_back(0xBB);
  EXPECT_EQ(twelve, want);
  auto v6 = mux::dest_header("::1", 1);
  ASSERT_EQ(v6.size(), 20u);
  EXPECT_EQ(v6[1], 0x04);
  EXPECT_EQ(v6[17], 0x01);
  auto bracketed = mux::dest_header("[::1]", 1);
  EXPECT_EQ(bracketed[1], 0x03);
  EXPECT_EQ(bracketed[2], 5);
  EXPECT_EQ(mux::dest_header(std::string(255, 'a'), 1).size(), 260u);
  EXPECT_EQ(mux::dest_header("Example.ORG", 1)[3], 'E');  // no case change
  // Not strict dotted decimal: sent as names.
  for (const char* name : {"010.0.0.1", "1.2.3", "1.2.3.256", "1.2.3.4.", "1..2.3"}) {
    EXPECT_EQ(mux::dest_header(name, 1)[1], 0x03) << name;
  }
  for (const std::string& bad : {std::string(), std::string(256, 'a')}) {
    try {
      mux::dest_header(bad, 1);
      ADD_FAILURE() << "accepted a name of " << bad.size() << " bytes";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_STREQ(e.what(), "destination hostname length out of range");
    }
  }
}

// ---- the carrier's byte stream ---------------------------------------------------------------

struct NoisePair {
  NoisePair() {
    const auto server = noise::KeyPair::generate();
    noise::NkInitiator init(server.public_key);
    noise::NkResponder resp(server);
    const auto m1 = init.write_message1({});
    resp.read_message1(m1);
    const auto m2 = resp.write_message2({});
    init.read_message2(m2);
    client.emplace(init.into_session());
    exit.emplace(resp.into_session());
  }
  std::optional<noise::NoiseSession> client, exit;
};

TEST(MuxNoiseStream, ChunksAndEnds) {
  sarn::rt::Runtime rt(2, 1);
  NoisePair keys;
  auto [mine, raw] = make_pipe(1 << 20);
  auto ns = mux::noise_bytestream(std::move(mine), std::move(*keys.client));
  rt.block_on([](ByteStream& ns, ByteStream& raw, noise::NoiseSession& exit) -> asio::awaitable<void> {
    Bytes data(65536);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    co_await ns.write_all(data);
    Bytes got;
    for (std::size_t want : {65519u, 17u}) {
      const auto frame = co_await noise::read_frame(raw);
      EXPECT_EQ(frame.size(), want + noise::kTagLen);
      const auto plain = exit.decrypt(frame);
      got.insert(got.end(), plain.begin(), plain.end());
    }
    EXPECT_EQ(got, data);
    // Exit to core: an empty message is skipped, the data arrives, a zero-length frame ends it.
    const Bytes empty;
    const Bytes hello{'h', 'i'};
    auto f1 = exit.encrypt(empty);
    co_await noise::write_frame(raw, f1);
    auto f2 = exit.encrypt(hello);
    co_await noise::write_frame(raw, f2);
    const Bytes zero{0, 0};
    co_await raw.write_all(zero);
    std::array<std::uint8_t, 8> buf{};
    EXPECT_EQ(co_await ns.read_some(buf), 2u);
    EXPECT_EQ(buf[0], 'h');
    EXPECT_EQ(co_await ns.read_some(buf), 0u);
    EXPECT_EQ(co_await ns.read_some(buf), 0u);
  }(*ns, *raw, *keys.exit));
}

// A frame that does not decrypt, or a zero-length frame, ends the inbound direction: the
// multiplexer sees the end of its stream and the carrier ends.
TEST(MuxNoiseStream, BadOrEmptyFrameEndsTheCarrier) {
  sarn::rt::Runtime rt(2, 1);
  const std::vector<Bytes> inputs = {
      {0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
      {0, 0},
  };
  for (const auto& input : inputs) {
    NoisePair keys;
    auto [mine, raw] = make_pipe(1 << 16);
    auto session = std::make_unique<yamux::Session>(
        rt.executor(), mux::noise_bytestream(std::move(mine), std::move(*keys.client)), mux::carrier_yamux_config());
    auto [tx, rx] = sarn::rt::channel<mux::OpenRequest>(mux::OPEN_CHANNEL);
    auto dead = std::make_shared<std::atomic<bool>>(false);
    mux::spawn_driver(rt.executor(), std::move(session), std::move(rx), dead, nullptr);
    mux::MuxCarrier carrier(tx, dead, false, false, "x:1");
    EXPECT_TRUE(carrier.healthy());
    rt.block_on(raw->write_all(input));
    for (int i = 0; i < 2000 && carrier.healthy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(dead->load()) << input.size();
    EXPECT_FALSE(carrier.healthy());
  }
}

// ---- driver ----------------------------------------------------------------------------------

// A stream opened with its first bytes: the opening (SYN with the larger window) and a data frame
// holding those bytes leave in one carrier message, and the exit's side reads them on the stream.
TEST(MuxDriver, OpeningAndFirstBytesLeaveTogether) {
  // One thread, as a carrier's context has in the core: the session's writer cannot run between
  // the opening and the first bytes.
  sarn::rt::Runtime rt(1, 1);
  NoisePair keys;
  auto [mine, raw] = make_pipe(1 << 16);
  auto [tx, rx] = sarn::rt::channel<mux::OpenRequest>(mux::OPEN_CHANNEL);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  mux::spawn_driver(rt.executor(),
                    std::make_unique<yamux::Session>(rt.executor(), mux::noise_bytestream(std::move(mine), std::move(*keys.client)),
                                                     mux::carrier_yamux_config()),
                    std::move(rx), dead, nullptr);
  auto carrier = std::make_shared<mux::MuxCarrier>(tx, dead, false, false, "x:1");
  const Bytes request{0, 8, 5, 1, 127, 0, 0, 1, 0, 80};
  auto stream = rt.block_on(carrier->open_stream(request));
  ASSERT_TRUE(stream);
  const Bytes plain = rt.block_on([](ByteStream& raw, noise::NoiseSession& exit) -> asio::awaitable<Bytes> {
    const auto frame = co_await noise::read_frame(raw);
    co_return exit.decrypt(frame);
  }(*raw, *keys.exit));
  // version, type, flags (big-endian), stream id, length
  const Bytes syn{0, 1, 0, 1, 0, 0, 0, 1};
  const Bytes data{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(request.size())};
  ASSERT_EQ(plain.size(), 12 + 12 + request.size());
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8), syn);
  EXPECT_EQ(Bytes(plain.begin() + 12, plain.begin() + 24), data);
  EXPECT_EQ(Bytes(plain.begin() + 24, plain.end()), request);
}

TEST(MuxDriver, RequesterGoneAndStreamLimit) {
  sarn::rt::Runtime rt(2, 1);
  auto [a, b] = make_pipe(1 << 16);
  auto exit = std::make_unique<yamux::Session>(rt.executor(), std::move(b), yamux::Config{.client = false});
  auto [tx, rx] = sarn::rt::channel<mux::OpenRequest>(mux::OPEN_CHANNEL);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  mux::spawn_driver(rt.executor(),
                    std::make_unique<yamux::Session>(rt.executor(), std::move(a), mux::carrier_yamux_config()),
                    std::move(rx), dead, nullptr);
  auto carrier = std::make_shared<mux::MuxCarrier>(tx, dead, false, false, "x:1");

  // A requester that left: the driver's new stream is closed (reset) at once.
  {
    auto [reply, result] = sarn::rt::oneshot<mux::OpenResult>();
    { auto gone = std::move(result); }
    ASSERT_TRUE(rt.block_on(tx.send(mux::OpenRequest{std::move(reply), {}})));
  }
  rt.block_on([](yamux::Session& exit) -> asio::awaitable<void> {
    auto st = co_await exit.accept();
    std::array<std::uint8_t, 1> b{};
    bool reset = false;
    try {
      co_await st->read_some(b);
    } catch (const IoError& e) {
      reset = e.kind() == ErrorKind::ConnectionReset;
    }
    EXPECT_TRUE(reset);
  }(*exit));

  // 256 open streams: the next open fails and the carrier is dead.
  auto held = rt.block_on([](std::shared_ptr<mux::MuxCarrier> c) -> asio::awaitable<std::vector<std::unique_ptr<ByteStream>>> {
    std::vector<std::unique_ptr<ByteStream>> v;
    for (int i = 0; i < 256; ++i) v.push_back(co_await c->open_stream());
    co_return v;
  }(carrier));
  EXPECT_TRUE(carrier->healthy());
  const auto refused = failure_of(rt, carrier->open_stream());
  EXPECT_TRUE(refused.failed) << "a 257th stream opened";
  EXPECT_EQ(refused.kind, ErrorKind::Other);
  EXPECT_EQ(refused.what, "open stream: maximum number of streams reached");
  for (int i = 0; i < 2000 && carrier->healthy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(dead->load());
  EXPECT_FALSE(carrier->healthy());
  const auto gone = failure_of(rt, carrier->open_stream());
  EXPECT_TRUE(gone.failed) << "opened on a dead carrier";
  EXPECT_EQ(gone.kind, ErrorKind::BrokenPipe);
  EXPECT_EQ(gone.what, "mux carrier gone");
  // The driver closed the connection: the held streams fail.
  std::array<std::uint8_t, 1> buf{};
  EXPECT_TRUE(failure_of(rt, held[0]->read_some(buf)).failed);
}

// ---- where a session relays ------------------------------------------------------------------

// The first relay takes the carrier's home and frees it when it ends; one beside it stays on its own
// context, or leaves the home for another context when it was accepted there.
TEST(MuxRelayPlace, FirstTakesTheHomeOthersGoBeside) {
  sarn::rt::Runtime rt(3, 1, "place", sarn::rt::Layout::PerThread);
  std::vector<asio::any_io_executor> ctx;
  for (int i = 0; i < 3; ++i) ctx.push_back(rt.next_executor());
  ASSERT_FALSE(sarn::rt::same_context(ctx[0], ctx[1]));
  ASSERT_FALSE(sarn::rt::same_context(ctx[1], ctx[2]));
  auto [tx, rx] = sarn::rt::channel<mux::OpenRequest>(1);
  mux::MuxCarrier carrier(tx, std::make_shared<std::atomic<bool>>(false), false, false, "x:1");
  carrier.home = ctx[0];
  const auto home_strand = asio::any_io_executor(asio::make_strand(ctx[0]));
  const std::function<asio::any_io_executor()> spread = [&rt] { return rt.next_executor(); };
  const std::function<asio::any_io_executor()> none;

  std::optional<mux::RelayPlace> first(mux::place_relay(carrier, ctx[1], spread));
  EXPECT_TRUE(first->at_home());
  EXPECT_TRUE(sarn::rt::same_context(first->executor(), ctx[0]));
  {
    const auto beside = mux::place_relay(carrier, ctx[2], spread);
    EXPECT_FALSE(beside.at_home());
    EXPECT_TRUE(sarn::rt::same_context(beside.executor(), ctx[2]));
    // Accepted on the home: every turn of the spread lands beside it.
    for (int i = 0; i < 6; ++i) {
      const auto moved = mux::place_relay(carrier, home_strand, spread);
      EXPECT_FALSE(moved.at_home());
      EXPECT_FALSE(sarn::rt::same_context(moved.executor(), ctx[0])) << i;
    }
    const auto stays = mux::place_relay(carrier, home_strand, none);
    EXPECT_TRUE(sarn::rt::same_context(stays.executor(), ctx[0]));
    EXPECT_FALSE(stays.at_home());
  }
  // Moving keeps the seat; only the last owner frees it.
  std::optional<mux::RelayPlace> moved_first(std::move(*first));
  first.reset();
  EXPECT_FALSE(mux::place_relay(carrier, ctx[1], spread).at_home());
  moved_first.reset();
  const auto again = mux::place_relay(carrier, ctx[2], spread);
  EXPECT_TRUE(again.at_home());
  EXPECT_TRUE(sarn::rt::same_context(again.executor(), ctx[0]));

  // A carrier without a home: the session relays where it is.
  mux::MuxCarrier homeless(tx, std::make_shared<std::atomic<bool>>(false), false, false, "x:2");
  const auto here = mux::place_relay(homeless, ctx[1], spread);
  EXPECT_FALSE(here.at_home());
  EXPECT_TRUE(sarn::rt::same_context(here.executor(), ctx[1]));
}

// ---- pool against the exit simulator ---------------------------------------------------------

// A loopback TCP echo server.
struct Echo {
  explicit Echo(sarn::rt::Runtime& rt)
      : acc(std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<tcp::acceptor> acc) -> asio::awaitable<void> {
          for (;;) {
            tcp::socket sock = co_await acc->async_accept(asio::use_awaitable);
            auto s = std::make_shared<tcp::socket>(std::move(sock));
            asio::co_spawn(
                acc->get_executor(),
                [](std::shared_ptr<tcp::socket> s) -> asio::awaitable<void> {
                  std::array<std::uint8_t, 4096> b{};
                  try {
                    for (;;) {
                      auto n = co_await s->async_read_some(asio::buffer(b), asio::use_awaitable);
                      co_await asio::async_write(*s, asio::buffer(b.data(), n), asio::use_awaitable);
                    }
                  } catch (const std::exception&) {
                  }
                }(s),
                asio::detached);
          }
        }(acc),
        asio::detached);
  }
  std::uint16_t port() const { return acc->local_endpoint().port(); }
  std::shared_ptr<tcp::acceptor> acc;
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::begin_generation();  // as a new core run: earlier runs' control streams are left alone
    ctl::CAP_BLOCKING = false;
    ctl::CAP_MESSAGING = false;
    ctl::PROTECTED = 0;
    ctl::SINCE = 0;
    ctl::BROADCAST_SEQ = 0;
    ctl::drain_notes();
    blocklist::reset_for_testing();
    ctl::PolicyHooks hooks;
    hooks.user_rules_json = [] { return blocklist::user_rules_json(); };
    hooks.allow_listed = [](std::string_view h) { return blocklist::allow_listed(h); };
    hooks.categories_off = [] { return blocklist::categories_off(); };
    ctl::set_policy_hooks(hooks);
    blocklist::set_publish_hook([] { ctl::publish_rules(); });
  }
  void TearDown() override {
    if (mux_exit) mux_exit->drop_all();
    // The simulator stops here: left running, its threads would still do crypto while the process
    // exits. The exit's state is left alone: its control streams hold strands of the simulator's
    // context, which is gone now.
    sim.reset();
    (void)mux_exit.release();
    blocklist::set_publish_hook({});
    ctl::set_policy_hooks({});
  }

  void start_exit(sarn::exitsim::MuxExitOptions o) {
    o.relay_allow.push_back({"127.0.0.1", echo.port()});
    mux_exit = std::make_unique<sarn::exitsim::MuxExit>(std::move(o));
    sarn::exitsim::Options so;
    so.handler = mux_exit->handler();
    so.workers = 2;
    sim = std::make_unique<sarn::exitsim::ExitSim>(so);
  }
  asio::awaitable<std::shared_ptr<mux::MuxCarrier>> acquire_task(mux::MuxPool& pool) {
    return pool.acquire("Europe/Berlin", "c1", sim->endpoint(), sim->public_key());
  }
  std::shared_ptr<mux::MuxCarrier> acquire(mux::MuxPool& pool) { return rt.block_on(acquire_task(pool)); }
  // The session side of a CONNECT stream: length, header (+ flags), verdict on a protected
  // carrier, the 10-byte reply; then an echo round trip.
  std::string connect_and_echo(mux::MuxCarrier& c, std::string host, std::uint16_t port) {
    return rt.block_on(connect_and_echo_task(c, std::move(host), port));
  }
  asio::awaitable<std::string> connect_and_echo_task(mux::MuxCarrier& c, std::string host, std::uint16_t port) {
    return [](mux::MuxCarrier& c, std::string host, std::uint16_t port) -> asio::awaitable<std::string> {
      auto st = co_await c.open_stream();
      auto header = mux::dest_header(host, port);
      if (c.blocking_accepted) header.push_back(ctl::stream_flags(host));
      Bytes req{static_cast<std::uint8_t>(header.size() >> 8), static_cast<std::uint8_t>(header.size())};
      req.insert(req.end(), header.begin(), header.end());
      co_await st->write_all(req);
      if (c.blocking_accepted) {
        auto v = co_await ctl::read_verdict(*st);
        ctl::apply(host, port, v);
      }
      std::array<std::uint8_t, 10> reply{};
      co_await read_exact(*st, reply);
      if (reply[1] != 0) co_return "reply " + std::to_string(reply[1]);
      const Bytes ping{'p', 'i', 'n', 'g'};
      co_await st->write_all(ping);
      std::array<std::uint8_t, 4> back{};
      co_await read_exact(*st, back);
      co_return std::string(back.begin(), back.end());
    }(c, std::move(host), port);
  }

  sarn::rt::Runtime rt{3, 1};
  Echo echo{rt};
  std::unique_ptr<sarn::exitsim::MuxExit> mux_exit;
  std::unique_ptr<sarn::exitsim::ExitSim> sim;
};

TEST_F(PoolTest, DialsUsesAndReusesWithoutCapabilities) {
  start_exit({});
  mux::MuxPool pool;
  auto c = acquire(pool);
  EXPECT_TRUE(c->healthy());
  EXPECT_FALSE(c->blocking_accepted);
  ASSERT_TRUE(sim->wait_hellos(1, std::chrono::seconds(5)));
  EXPECT_EQ(sim->hellos().back(), "MUX2|Europe/Berlin|||c1|");
  EXPECT_EQ(connect_and_echo(*c, "127.0.0.1", echo.port()), "ping");
  EXPECT_EQ(connect_and_echo(*c, "127.0.0.1", 1), "reply 5");
  auto again = acquire(pool);
  EXPECT_EQ(again, c);
  EXPECT_EQ(pool.carriers().size(), 1u);
  const auto reqs = mux_exit->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].flags);
  EXPECT_EQ(ctl::drain_notes(), "[]");

  // A dead carrier is not offered again, even while a session still holds it.
  c->dead->store(true);
  auto fresh = acquire(pool);
  EXPECT_NE(fresh, c);
  EXPECT_EQ(pool.carriers().size(), 1u);
}

// Each acquire counts against the carrier at once, so sessions that have not opened their stream
// yet still steer the next ones: the ninth finds the carrier busy and a second one is dialled.
TEST_F(PoolTest, AcquireCountsTheStreamBeforeItIsOpened) {
  start_exit({});
  mux::MuxPool pool;
  std::vector<mux::StreamHold> holds;
  for (std::size_t i = 0; i < mux::BUSY_LOAD; ++i) holds.emplace_back(acquire(pool));
  auto& first = holds.front().carrier();
  EXPECT_EQ(first.busy_load, mux::BUSY_LOAD);  // loopback: a short round trip
  for (auto& h : holds) EXPECT_EQ(&h.carrier(), &first);
  EXPECT_EQ(first.streams->load(), mux::BUSY_LOAD);
  {
    mux::StreamHold ninth(acquire(pool));
    EXPECT_NE(&ninth.carrier(), &first);
    EXPECT_EQ(pool.carriers().size(), 2u);
    EXPECT_EQ(ninth.carrier().streams->load(), 1u);
  }
  // The count outlives the holds; the carrier itself need not (a pool under load may prune it).
  const auto first_streams = first.streams;
  holds.clear();
  EXPECT_EQ(first_streams->load(), 0u);  // every hold gave its share back
}

// A far exit: the carrier's round trip makes two streams busy, so eight sessions are spread over the
// three carriers the pool may dial, and the ninth goes to the least loaded of them.
TEST_F(PoolTest, FarCarriersCountAsBusySooner) {
  using namespace std::chrono_literals;
  start_exit({});
  mux::PoolOptions po;
  po.yamux.round_trip = [] { return std::chrono::nanoseconds(50ms); };
  mux::MuxPool pool(po);
  std::vector<mux::StreamHold> holds;
  for (int i = 0; i < 8; ++i) holds.emplace_back(acquire(pool));
  const auto carriers = pool.carriers();
  ASSERT_EQ(carriers.size(), mux::FEW_CANDIDATES);
  std::vector<std::size_t> loads;
  for (auto& c : carriers) {
    EXPECT_EQ(c->busy_load, 2u);
    loads.push_back(c->streams->load());
  }
  EXPECT_EQ(loads, (std::vector<std::size_t>{3, 3, 2}));
  holds.emplace_back(acquire(pool));
  EXPECT_EQ(&holds.back().carrier(), carriers[2].get());
  EXPECT_EQ(pool.carriers().size(), mux::FEW_CANDIDATES);
  EXPECT_TRUE(sim->wait_hellos(3, std::chrono::seconds(5)));
  EXPECT_EQ(connect_and_echo(*carriers[1], "127.0.0.1", echo.port()), "ping");
}

// The hint names the carrier acquire would hand out, and nothing when acquire would dial: an empty
// pool, a busy carrier among few, a dead one, no protected carrier for a protected session.
TEST_F(PoolTest, LikelyHomeFollowsTheChoice) {
  start_exit({});
  mux::MuxPool pool;
  EXPECT_FALSE(pool.likely_home(false));
  std::vector<mux::StreamHold> holds;
  holds.emplace_back(acquire(pool));
  auto& first = holds.front().carrier();
  ASSERT_TRUE(first.home);
  const auto home = pool.likely_home(false);
  ASSERT_TRUE(home);
  EXPECT_TRUE(sarn::rt::same_context(*home, first.home));
  EXPECT_FALSE(pool.likely_home(true));  // not protected
  EXPECT_EQ(first.streams->load(), 1u);  // a hint holds nothing
  while (holds.size() < mux::BUSY_LOAD) holds.emplace_back(acquire(pool));
  EXPECT_FALSE(pool.likely_home(false));
  holds.pop_back();
  EXPECT_TRUE(pool.likely_home(false));
  first.dead->store(true);
  EXPECT_FALSE(pool.likely_home(false));
}

// An open refused at the stream limit makes the carrier dead for new streams, but a session already
// relaying on it keeps its stream until it lets go.
TEST_F(PoolTest, OpenRefusedAtTheLimitLeavesLiveStreamsRunning) {
  start_exit({});
  mux::PoolOptions po;
  po.yamux.max_streams = 2;
  mux::MuxPool pool(po);
  auto hold = std::make_optional<mux::StreamHold>(acquire(pool));
  auto& c = hold->carrier();
  auto connect = [](mux::MuxCarrier& c, std::uint16_t port) -> asio::awaitable<std::unique_ptr<ByteStream>> {
    auto st = co_await c.open_stream();
    auto header = mux::dest_header("127.0.0.1", port);
    Bytes req{0, static_cast<std::uint8_t>(header.size())};
    req.insert(req.end(), header.begin(), header.end());
    co_await st->write_all(req);
    std::array<std::uint8_t, 10> reply{};
    co_await read_exact(*st, reply);
    co_return st;
  };
  auto live = rt.block_on(connect(c, echo.port()));
  auto second = rt.block_on(c.open_stream());
  const auto refused = failure_of(rt, c.open_stream());
  EXPECT_TRUE(refused.failed) << "a third stream opened";
  EXPECT_EQ(refused.what, "open stream: maximum number of streams reached");
  EXPECT_FALSE(c.healthy());
  auto echo_once = [](ByteStream& st) -> asio::awaitable<std::string> {
    const Bytes ping{'p', 'i', 'n', 'g'};
    co_await st.write_all(ping);
    std::array<std::uint8_t, 4> back{};
    co_await read_exact(st, back);
    co_return std::string(back.begin(), back.end());
  };
  EXPECT_EQ(rt.block_on(echo_once(*live)), "ping");  // the relay goes on
  EXPECT_EQ(rt.block_on(echo_once(*live)), "ping");

  // Once the last session lets go, the connection closes.
  live.reset();
  second.reset();
  hold.reset();
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = mux_exit->open_carriers() == 0;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
}

TEST_F(PoolTest, AcknowledgedCarrierIsProtectedAndGetsTheRules) {
  ctl::CAP_BLOCKING = true;
  ctl::CAP_MESSAGING = true;
  ASSERT_EQ(blocklist::set_user_rules(R"({"categories_off":5})"), "ok:0:0");
  std::vector<std::uint8_t> flags_seen;
  sarn::exitsim::MuxExitOptions o;
  o.verdict = [](const sarn::exitsim::Destination& d, std::uint8_t flags) -> std::vector<std::uint8_t> {
    if (d.port == 9) return {0x02, 0x2A, 0x00, 0x03, 'a', 'd', 's'};
    return {static_cast<std::uint8_t>(flags ? 0x01 : 0x00), 0x00, 0x00, 0x00};
  };
  start_exit(o);
  mux::MuxPool pool;
  auto c = acquire(pool);
  EXPECT_TRUE(c->blocking_accepted);
  EXPECT_TRUE(c->messaging_accepted);
  EXPECT_TRUE(ctl::protected_session());
  // The control stream records its note right after the acknowledgement that let the dial return.
  std::string notes = ctl::drain_notes();
  for (int i = 0; i < 500 && notes == "[]"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    notes = ctl::drain_notes();
  }
  EXPECT_EQ(notes, R"([{"payload":{"acked":true},"seq":0,"ts":0,"type":"caps"}])");
  ASSERT_TRUE(mux_exit->wait_control_frames(0, 2, std::chrono::seconds(5)));
  auto frames = mux_exit->control_frames(0);
  EXPECT_EQ(frames[0], R"({"broadcast_seq":0,"since":0})");
  EXPECT_EQ(frames[1], R"({"rules":{"allow":[],"categories_off":5,"deny":[]}})");

  // A user rule reaches the exit as a rules frame; the flags byte follows the allow list.
  EXPECT_EQ(blocklist::set_user_rule("127.0.0.1", "allow"), "ok:allow");
  ASSERT_TRUE(mux_exit->wait_control_frames(0, 3, std::chrono::seconds(5)));
  EXPECT_EQ(mux_exit->control_frames(0)[2], R"({"rules":{"allow":["127.0.0.1"],"categories_off":5,"deny":[]}})");
  EXPECT_EQ(connect_and_echo(*c, "127.0.0.1", echo.port()), "ping");
  const auto refused = failure_of(rt, connect_and_echo_task(*c, "127.0.0.1", 9));
  EXPECT_TRUE(refused.failed) << "refused stream went through";
  EXPECT_EQ(refused.what, "refused by exit");
  const auto reqs = mux_exit->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].flags, std::optional<std::uint8_t>(1));

  // Notes from the exit reach the host, acknowledged.
  ASSERT_TRUE(mux_exit->send_control(0, sarn::exitsim::MuxExit::frame(R"({"type":"protection","ts":900,"seq":3})")));
  ASSERT_TRUE(mux_exit->wait_control_frames(0, 4, std::chrono::seconds(5)));
  EXPECT_EQ(mux_exit->control_frames(0)[3], R"({"ack":3})");
  EXPECT_EQ(ctl::drain_notes(), R"([{"payload":{"broadcast_seq":0,"since":900},"seq":0,"ts":0,"type":"cursor"},)"
                                R"({"seq":3,"ts":900,"type":"protection"}])");

  // The exit goes away: the carrier ends, the protected session with it.
  mux_exit->drop_all();
  for (int i = 0; i < 2000 && ctl::protected_session(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(ctl::protected_session());
  EXPECT_FALSE(c->healthy());
  EXPECT_EQ(ctl::drain_notes(), R"([{"payload":{"acked":false},"seq":0,"ts":0,"type":"caps"}])");
}

TEST_F(PoolTest, UnacknowledgedCarrierAndProtectedRedial) {
  sarn::exitsim::MuxExitOptions o;
  o.ack = false;
  start_exit(o);
  mux::PoolOptions po;
  po.caps_wait = std::chrono::milliseconds(100);
  mux::MuxPool pool(po);
  // Three unprotected carriers, each made busy so the next call dials.
  for (int i = 0; i < 3; ++i) {
    auto c = acquire(pool);
    c->streams->store(8);
  }
  EXPECT_EQ(pool.carriers().size(), 3u);
  for (auto& c : pool.carriers()) c->streams->store(0);

  // A protected session exists elsewhere: none of the three is a candidate.
  ctl::PROTECTED = 1;
  ctl::CAP_BLOCKING = true;
  ctl::CAP_MESSAGING = true;
  const auto legacy = failure_of(rt, acquire_task(pool));
  EXPECT_TRUE(legacy.failed) << "an unacknowledged redial was returned";
  EXPECT_EQ(legacy.kind, ErrorKind::Other);
  EXPECT_EQ(legacy.what, "redial was legacy on a protected session");
  EXPECT_EQ(pool.carriers().size(), 4u);
  EXPECT_EQ(ctl::drain_notes(), R"([{"payload":{"acked":false},"seq":0,"ts":0,"type":"caps"}])");
  // Without the protected session the pool uses its carriers again.
  ctl::PROTECTED = 0;
  auto c = acquire(pool);
  EXPECT_EQ(c, pool.carriers()[0]);
}

TEST_F(PoolTest, LateAcknowledgementDropsTheCarrier) {
  ctl::CAP_BLOCKING = true;
  ctl::CAP_MESSAGING = true;
  sarn::exitsim::MuxExitOptions o;
  o.ack_delay = std::chrono::milliseconds(300);
  start_exit(o);
  mux::PoolOptions po;
  po.caps_wait = std::chrono::milliseconds(50);
  mux::MuxPool pool(po);
  auto c = acquire(pool);
  EXPECT_FALSE(c->blocking_accepted);
  for (int i = 0; i < 3000 && !c->dead->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(c->dead->load());
  EXPECT_FALSE(c->healthy());
  EXPECT_EQ(ctl::drain_notes(), R"([{"payload":{"acked":false},"seq":0,"ts":0,"type":"caps"}])");
  EXPECT_EQ(ctl::PROTECTED.load(), 0u);
  auto next = acquire(pool);
  EXPECT_NE(next, c);
}

TEST_F(PoolTest, ConcurrentDialsGrowThePool) {
  start_exit({});
  // Both sessions find loads [8] and dial; each dial waits until the other one has started, so the
  // two are surely concurrent.
  auto started = std::make_shared<std::atomic<int>>(0);
  mux::PoolOptions po;
  po.dial = [started](std::string tz, std::string cid, config::Endpoint ep,
                      noise::Key key) -> asio::awaitable<tunnel::Carrier> {
    const int me = ++*started;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; me > 1 && me < 3 && *started < 3 && i < 5000; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto open = tunnel::open_carrier(std::move(tz), std::move(cid), std::move(ep), key, true);
    co_return co_await std::move(open);
  };
  mux::MuxPool pool(po);
  acquire(pool)->streams->store(8);
  auto f1 = asio::co_spawn(rt.executor(), pool.acquire("tz", "c", sim->endpoint(), sim->public_key()), asio::use_future);
  auto f2 = asio::co_spawn(rt.executor(), pool.acquire("tz", "c", sim->endpoint(), sim->public_key()), asio::use_future);
  auto c1 = f1.get();
  auto c2 = f2.get();
  EXPECT_NE(c1, c2);
  EXPECT_EQ(pool.carriers().size(), 3u);
  EXPECT_TRUE(sim->wait_hellos(3, std::chrono::seconds(5)));
}

TEST_F(PoolTest, ServerOpenedStreamWithoutGateIsClosed) {
  std::vector<std::string> warnings;
  std::mutex wm;
  sarn::log::set_max_level(sarn::log::Level::warn);
  sarn::log::set_sink([&](sarn::log::Level, std::string_view target, std::string_view m) {
    std::lock_guard l(wm);
    warnings.push_back(std::string(target) + " " + std::string(m));
  });
  sarn::exitsim::MuxExitOptions o;
  o.open_stream_without_caps = true;
  start_exit(o);
  mux::MuxPool pool;
  auto c = acquire(pool);
  EXPECT_TRUE(mux_exit->wait_uninvited_closed(std::chrono::seconds(5)));
  EXPECT_EQ(connect_and_echo(*c, "127.0.0.1", echo.port()), "ping");
  EXPECT_TRUE(c->healthy());
  sarn::log::set_sink({});
  sarn::log::set_max_level(sarn::log::Level::off);
  std::lock_guard l(wm);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "sarnsocket_core::mux [mux] server opened a stream; ignoring");
}

TEST_F(PoolTest, DialErrorIsReturnedUnchanged) {
  mux::PoolOptions po;
  po.dial = [](std::string, std::string, config::Endpoint, noise::Key) -> asio::awaitable<tunnel::Carrier> {
    co_await asio::post(asio::use_awaitable);
    throw IoError(ErrorKind::ConnectionRefused, "exit.test:443 refused");
  };
  mux::MuxPool pool(po);
  const auto refused = failure_of(rt, pool.acquire("tz", "c", config::Endpoint{}, noise::Key{}));
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.kind, ErrorKind::ConnectionRefused);
  EXPECT_EQ(refused.what, "exit.test:443 refused");
  EXPECT_TRUE(pool.carriers().empty());
}

}  // namespace
