// The control stream against a scripted exit: a Yamux pair over an in-memory pipe, the exit side
// opening the stream and reading the frames byte for byte.
#include "sarnsocket/ctl.hpp"

#include "sarnsocket/pipe.hpp"
#include "sarnsocket/yamux.hpp"

#include <runtime/runtime.hpp>
#include <runtime/testing/eventually.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace {

using namespace ss;
using Bytes = std::vector<std::uint8_t>;

// The category off-mask the fake policy hands the rules frame.
std::atomic<std::uint16_t> g_categories_off{0};

Bytes frame(std::string_view text) {
  Bytes out(2 + text.size());
  out[0] = static_cast<std::uint8_t>(text.size() & 0xFF);
  out[1] = static_cast<std::uint8_t>(text.size() >> 8);
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

// One carrier: the core's Yamux client (whose accepted streams run the control stream task with
// the carrier's gate) and the exit's server end.
struct Carrier {
  Carrier(sarn::rt::Runtime& rt) : rt(rt) {
    auto [a, b] = make_pipe(1 << 16);
    core = std::make_shared<yamux::Session>(rt.executor(), std::move(a), yamux::Config{.client = true});
    exit = std::make_unique<yamux::Session>(rt.executor(), std::move(b), yamux::Config{.client = false});
    gate = ctl::CapsGate::make(dead);
    // The loop holds the session: it may run on after this object is gone.
    asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<yamux::Session> s, std::shared_ptr<ctl::CapsGate> g) -> asio::awaitable<void> {
          const auto ex = co_await asio::this_coro::executor;
          for (;;) {
            std::unique_ptr<ByteStream> st = co_await s->accept();
            if (!st) co_return;
            asio::co_spawn(ex, ctl::run_control_stream(std::move(st), g), asio::detached);
          }
        }(core, gate),
        asio::detached);
  }
  ~Carrier() {
    exit->close();
    core->close();
  }
  // The exit opens a control stream and writes `first`.
  std::unique_ptr<yamux::Stream> open(std::uint8_t first) {
    return rt.block_on([](yamux::Session& s, std::uint8_t b) -> asio::awaitable<std::unique_ptr<yamux::Stream>> {
      auto st = co_await s.open();
      const std::array<std::uint8_t, 1> one{b};
      co_await st->write_all(one);
      co_return st;
    }(*exit, first));
  }
  // The next frame's text; empty optional when the stream ended or failed.
  std::optional<std::string> next(yamux::Stream& st) {
    return rt.block_on([](yamux::Stream& st) -> asio::awaitable<std::optional<std::string>> {
      try {
        std::array<std::uint8_t, 2> len{};
        co_await read_exact(st, len);
        std::string body(static_cast<std::size_t>(len[0] | (len[1] << 8)), '\0');
        co_await read_exact(st, std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
        co_return body;
      } catch (const IoError&) {
        co_return std::nullopt;
      }
    }(st));
  }
  Bytes next_raw(yamux::Stream& st, std::size_t n) {
    return rt.block_on([](yamux::Stream& st, std::size_t n) -> asio::awaitable<Bytes> {
      Bytes b(n);
      co_await read_exact(st, b);
      co_return b;
    }(st, n));
  }
  void send(yamux::Stream& st, Bytes bytes) {
    rt.block_on([](yamux::Stream& st, Bytes b) -> asio::awaitable<void> { co_await st.write_all(b); }(st, bytes));
  }

  sarn::rt::Runtime& rt;
  std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ctl::CapsGate> gate;
  std::shared_ptr<yamux::Session> core;
  std::unique_ptr<yamux::Session> exit;
};

class ControlStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::begin_generation();  // as a new core run: earlier runs' control streams are left alone
    ctl::SINCE = 0;
    ctl::BROADCAST_SEQ = 0;
    ctl::PROTECTED = 0;
    g_categories_off = 0;
    ctl::drain_notes();
    ctl::set_wall_clock_ms([] { return std::int64_t{1'700'000'000'000}; });
    set_rules(R"({"allow":[],"deny":[]})");
  }
  void TearDown() override {
    ctl::set_wall_clock_ms({});
    ctl::set_policy_hooks({});
  }
  static void set_rules(std::string json) {
    auto text = std::make_shared<std::string>(std::move(json));
    ctl::PolicyHooks hooks;
    hooks.user_rules_json = [text] { return *text; };
    hooks.categories_off = [] { return g_categories_off.load(); };
    ctl::set_policy_hooks(hooks);
  }
  sarn::rt::Runtime rt{3, 1};
};

TEST_F(ControlStreamTest, WrongFirstByteEndsSilently) {
  Carrier c(rt);
  auto st = c.open(0x00);
  EXPECT_FALSE(c.next(*st));  // nothing written, the stream ends
  EXPECT_EQ(ctl::drain_notes(), "[]");
  EXPECT_EQ(c.gate->state(), ctl::CapsGate::Waiting);
  EXPECT_EQ(ctl::PROTECTED.load(), 0u);
}

TEST_F(ControlStreamTest, StartOrderAndExactRulesBytes) {
  ctl::SINCE = 900;
  ctl::BROADCAST_SEQ = 7;
  g_categories_off = 5;
  Carrier c(rt);
  auto st = c.open(ctl::ACK_BYTE);
  EXPECT_EQ(c.next(*st), R"({"broadcast_seq":7,"since":900})");
  const std::string rules = R"({"rules":{"allow":[],"categories_off":5,"deny":[]}})";
  ASSERT_EQ(rules.size(), 51u);
  Bytes want{0x33, 0x00};
  want.insert(want.end(), rules.begin(), rules.end());
  EXPECT_EQ(c.next_raw(*st, 53), want);
  EXPECT_EQ(ctl::drain_notes(), R"([{"payload":{"acked":true},"seq":0,"ts":0,"type":"caps"}])");
  EXPECT_EQ(c.gate->state(), ctl::CapsGate::Acknowledged);
  EXPECT_EQ(ctl::PROTECTED.load(), 1u);
}

TEST_F(ControlStreamTest, PublicationsReachEveryLiveStreamOnce) {
  Carrier c1(rt), c2(rt);
  auto s1 = c1.open(ctl::ACK_BYTE);
  auto s2 = c2.open(ctl::ACK_BYTE);
  for (auto* p : {&c1, &c2}) {
    auto& st = p == &c1 ? *s1 : *s2;
    ASSERT_TRUE(p->next(st));  // cursor
    EXPECT_EQ(p->next(st), R"({"rules":{"allow":[],"categories_off":0,"deny":[]}})");
  }
  ASSERT_TRUE(sarn::testing::eventually([] { return ctl::live_control_streams() >= 2; }));
  set_rules(R"({"allow":["example.org"],"deny":["ads.test"]})");
  ctl::publish_rules();
  ctl::publish_rules();  // the same frame again: not sent
  set_rules(R"({"allow":[],"deny":["ads.test"]})");
  ctl::publish_rules();
  for (auto* p : {&c1, &c2}) {
    auto& st = p == &c1 ? *s1 : *s2;
    EXPECT_EQ(p->next(st), R"({"rules":{"allow":["example.org"],"categories_off":0,"deny":["ads.test"]}})");
    EXPECT_EQ(p->next(st), R"({"rules":{"allow":[],"categories_off":0,"deny":["ads.test"]}})");
  }
  // A stream that ended leaves the list at the next publication.
  s2->close();
  c2.exit->close();
  ASSERT_TRUE(sarn::testing::eventually([&] {
    g_categories_off = static_cast<std::uint16_t>(g_categories_off.load() + 1);
    ctl::publish_rules();
    return ctl::live_control_streams() == 1;
  }));
}

TEST_F(ControlStreamTest, NotesAreQueuedAndAcknowledged) {
  Carrier c(rt);
  auto st = c.open(ctl::ACK_BYTE);
  ASSERT_TRUE(c.next(*st));
  ASSERT_TRUE(c.next(*st));
  ctl::drain_notes();
  const std::string depth128 = std::string(128, '[') + std::string(128, ']');
  const std::string depth129 = std::string(129, '[') + std::string(129, ']');
  c.send(*st, frame(R"({"type":"x"})"));
  c.send(*st, frame("hello"));  // not JSON: dropped
  c.send(*st, frame(""));       // empty: dropped
  c.send(*st, frame(R"({"a":1} trailing)"));
  c.send(*st, frame(depth129));  // too deep: dropped
  c.send(*st, frame(depth128));
  c.send(*st, frame(R"(  {"type":"protection","ts":900,"seq":3}  )"));
  c.send(*st, frame(R"({"type":"y","seq":3.5})"));
  c.send(*st, frame(R"({"type":"z","seq":4,"ts":800})"));
  EXPECT_EQ(c.next(*st), R"({"ack":3})");  // the note without seq got no ack
  EXPECT_EQ(c.next(*st), R"({"ack":4})");
  EXPECT_EQ(ctl::drain_notes(), "[" R"({"type":"x"},)" + depth128 +
                                    R"(,{"payload":{"broadcast_seq":0,"since":900},"seq":0,"ts":0,"type":"cursor"},)"
                                    R"({"seq":3,"ts":900,"type":"protection"},)"
                                    R"({"seq":3.5,"type":"y"},)"
                                    R"({"seq":4,"ts":800,"type":"z"}])");
}

// After a stop (a new generation) publications leave the old run's control streams alone.
TEST_F(ControlStreamTest, StopDetachesControlStreamsFromPublications) {
  Carrier c(rt);
  auto st = c.open(ctl::ACK_BYTE);
  ASSERT_TRUE(c.next(*st));
  ASSERT_TRUE(c.next(*st));
  ASSERT_TRUE(sarn::testing::eventually([] { return ctl::live_control_streams() == 1; }));
  ctl::begin_generation();
  EXPECT_EQ(ctl::live_control_streams(), 0u);
  set_rules(R"({"allow":["old.run"],"deny":[]})");
  ctl::publish_rules();
  // The next frame the old stream sees is the ack of a note, not a rules frame.
  c.send(*st, frame(R"({"seq":1})"));
  EXPECT_EQ(c.next(*st), R"({"ack":1})");
}

TEST_F(ControlStreamTest, OversizedRulesFrameEndsTheStream) {
  std::string big = R"({"allow":[)";
  for (int i = 0; i < 3000; ++i) big += (i ? "," : "") + std::string("\"host-") + std::to_string(i) + ".example.org\"";
  big += R"(],"deny":[]})";
  set_rules(big);
  ASSERT_GT(ctl::rules_frame().size(), 65535u);
  Carrier c(rt);
  auto st = c.open(ctl::ACK_BYTE);
  EXPECT_TRUE(c.next(*st));   // the cursor frame
  EXPECT_FALSE(c.next(*st));  // then the stream ends instead of the rules
  EXPECT_EQ(ctl::PROTECTED.load(), 1u);  // the carrier was acknowledged first

  // At a publication: a live stream ends when the frame grows too large.
  set_rules(R"({"allow":[],"deny":[]})");
  Carrier d(rt);
  auto s = d.open(ctl::ACK_BYTE);
  ASSERT_TRUE(d.next(*s));
  ASSERT_TRUE(d.next(*s));
  set_rules(big);
  ctl::publish_rules();
  EXPECT_FALSE(d.next(*s));
}

TEST_F(ControlStreamTest, SecondControlStreamOnOneCarrier) {
  Carrier c(rt);
  auto s1 = c.open(ctl::ACK_BYTE);
  ASSERT_TRUE(c.next(*s1));
  ASSERT_TRUE(c.next(*s1));
  auto s2 = c.open(ctl::ACK_BYTE);
  EXPECT_EQ(c.next(*s2), R"({"broadcast_seq":0,"since":0})");
  EXPECT_EQ(c.next(*s2), R"({"rules":{"allow":[],"categories_off":0,"deny":[]}})");
  EXPECT_EQ(ctl::drain_notes(), R"([{"payload":{"acked":true},"seq":0,"ts":0,"type":"caps"},)"
                                R"({"payload":{"acked":true},"seq":0,"ts":0,"type":"caps"}])");
  EXPECT_EQ(ctl::PROTECTED.load(), 1u);
}

// An exit that floods numbered notes and never reads the acks: the core stops reading once its
// acks pile up (the exit's writes then stall on the stream window) instead of queueing without
// limit; when the exit reads, every note is answered in order.
TEST_F(ControlStreamTest, AckFloodIsHeldBack) {
  Carrier c(rt);
  auto st = c.open(ctl::ACK_BYTE);
  ASSERT_TRUE(c.next(*st));
  ASSERT_TRUE(c.next(*st));
  constexpr int kNotes = 40000;
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      rt.executor(),
      [](yamux::Stream& st, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
        Bytes all;
        for (int i = 1; i <= kNotes; ++i) {
          auto f = frame("{\"seq\":" + std::to_string(i) + "}");
          all.insert(all.end(), f.begin(), f.end());
        }
        co_await st.write_all(all);
        *done = true;
      }(*st, done),
      asio::detached);
  // Held back: the exit's writes stall on a window the core no longer opens.
  ASSERT_TRUE(sarn::testing::eventually([&] { return st->send_window() == 0; })) << "the core kept reading";
  EXPECT_FALSE(done->load());
  const int in_order = rt.block_on([](yamux::Stream& st) -> asio::awaitable<int> {
    std::string body;
    for (int i = 1; i <= kNotes; ++i) {
      std::array<std::uint8_t, 2> len{};
      co_await read_exact(st, len);
      body.assign(static_cast<std::size_t>(len[0] | (len[1] << 8)), '\0');
      co_await read_exact(st, std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
      if (body != "{\"ack\":" + std::to_string(i) + "}") co_return i;
    }
    co_return kNotes + 1;
  }(*st));
  EXPECT_EQ(in_order, kNotes + 1);
  EXPECT_TRUE(sarn::testing::eventually([&] { return done->load(); }));
  const auto notes = ctl::drain_notes();
  EXPECT_NE(notes.find(std::string("{\"seq\":") + std::to_string(kNotes) + "}"), std::string::npos);
}

TEST_F(ControlStreamTest, WriteFrameBound) {
  auto [a, b] = make_pipe(1 << 17);
  const std::string max(65535, 'x');
  rt.block_on(ctl::write_frame(*a, max));
  Bytes head(2);
  rt.block_on(read_exact(*b, head));
  EXPECT_EQ(head, (Bytes{0xFF, 0xFF}));
  try {
    const std::string over(65536, 'x');
    rt.block_on(ctl::write_frame(*a, over));
    FAIL() << "oversized frame written";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_STREQ(e.what(), "control frame too large");
  }
}

}  // namespace
