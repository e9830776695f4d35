/*
 * Exercises the control channel's parts directly, without an exit: greeting texts, config flags,
 * resume cursors, the note queue, verdict parsing and the gate that settles a carrier as
 * acknowledged or legacy. Much of that state is process-wide, so the fixture resets cursors,
 * protected count, notes and hooks before a test, and the tests then read ctl's variables
 * themselves. Notes are observed by draining, which also empties the queue, so the place of each
 * drain decides which notes an expectation sees. Time is a fixed wall clock for cursors and, for
 * the three-second capability wait, a clock that the test advances by hand.
 */
#include "sarnsocket/ctl.hpp"

#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/hello.hpp"
#include "sarnsocket/pipe.hpp"

#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace ss;
using Bytes = std::vector<std::uint8_t>;

// Milliseconds. Divided by 1000 it gives 1,700,000,000 s, the base from which SavedCursors
// measures its timestamps ahead of now.
constexpr std::int64_t kNowMs = 1'700'000'000'000;  // a fixed wall clock

// Resets the shared control state. The two capability flags and the app tag are not among the
// things reset, so a test that depends on them has to set them itself.
class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::SINCE = 0;
    ctl::BROADCAST_SEQ = 0;
    ctl::PROTECTED = 0;
    // Throws away notes queued by an earlier test; the tests compare the drained text exactly, so
    // one leftover would fail them.
    ctl::drain_notes();
    ctl::set_wall_clock_ms([] { return kNowMs; });
    // Drops hooks installed by an earlier test, such as the event recorder of
    // ApplyRecordsAndRefuses, which would otherwise still be called from here.
    ctl::set_policy_hooks({});
  }
  void TearDown() override { ctl::set_wall_clock_ms({}); }
};

TEST_F(CtlTest, HelloTextsAndAppTag) {
  ctl::set_app_tag("ios-2");
  // With both capabilities off the tag stays out of the greeting although it was just set, and the
  // text ends with an empty field after the client id. Switching them on fills the third field and
  // adds a seventh, "blk1,msg1".
  EXPECT_EQ(ctl::mux_hello("Europe/Berlin", "c1", false, false), "MUX2|Europe/Berlin|||c1|");
  EXPECT_EQ(ctl::mux_hello("Europe/Berlin", "c1", true, true), "MUX2|Europe/Berlin|ios-2||c1||blk1,msg1");
  // An empty time zone still keeps its separator, so the client id remains the fifth field.
  EXPECT_EQ(ctl::legacy_hello("", "c1"), "META||||c1");

  // The tag keeps ASCII letters, digits and hyphens and is cut at 24 characters. In the third
  // input the underscore, dot, space and both bytes of the accented letter go, which turns
  // "a-b_c.d 9Z..x" into "a-bcd9Zx".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"(my app!)", "myapp"},
      {std::string(30, 'a'), std::string(24, 'a')},
      {"a-b_c.d 9Z\xC3\xA9x", "a-bcd9Zx"},
      {"!!! ###", ""},
  };
  for (auto& c : cases) {
    ctl::set_app_tag(c.in);
    EXPECT_EQ(ctl::app_tag(), c.out) << c.in;
  }
  // Symbols only: the capability hello's third field is empty.
  EXPECT_EQ(ctl::mux_hello("Europe/Berlin", "c1", true, true), "MUX2|Europe/Berlin|||c1||blk1,msg1");
}

TEST_F(CtlTest, ConfigFlags) {
  // Both flags start at `before` and must both end at `after`. One section with a true `enabled`
  // is enough to switch both on, and just the JSON boolean counts: the string "true" and the
  // number 1 read as off.
  struct Case {
    const char* doc;
    bool before;
    bool after;
  } cases[] = {
      {R"({"messaging":{"enabled":true}})", false, true},
      {R"({"protection":{"enabled":true},"messaging":{"enabled":false}})", false, true},
      {R"({"protection":{"enabled":"true"}})", true, false},
      {R"({"protection":{"enabled":1}})", true, false},
      {R"({})", true, false},
      {R"([1,2])", true, false},        // JSON but not an object: both off
      {"not json at all", true, true},  // not JSON: nothing changes
      {"not json at all", false, false},
  };
  for (auto& c : cases) {
    // Seeding the flags tells "left alone" from "switched off": the text that is not JSON is tried
    // from both starting values and must keep each.
    ctl::CAP_BLOCKING = c.before;
    ctl::CAP_MESSAGING = c.before;
    ctl::load_config_flags(c.doc);
    EXPECT_EQ(ctl::CAP_BLOCKING.load(), c.after) << c.doc;
    EXPECT_EQ(ctl::CAP_MESSAGING.load(), c.after) << c.doc;
  }
  // Follows the whole path once: the document sets the flags, caps() reads them, and the greeting
  // advertises both capabilities although the document names just messaging.
  ctl::load_config_flags(R"({"messaging":{"enabled":true}})");
  ctl::APP_TAG.set("");
  const auto c = ctl::caps();
  EXPECT_EQ(ctl::mux_hello("tz", "c", c.blocking, c.messaging), "MUX2|tz|||c||blk1,msg1");
}

TEST_F(CtlTest, SavedCursors) {
  const std::uint64_t now_s = kNowMs / 1000;
  // Wraps a cursor object into a full configuration, so the cursors are loaded along the same path
  // as the flags.
  auto load = [](std::string cursor) { ctl::load_config_flags(R"({"ctl_cursor":)" + cursor + "}"); };
  load(R"({"since":5})");
  EXPECT_EQ(ctl::SINCE.load(), 5u);
  // A `since` too far ahead of the clock is refused, as it would make the client skip notes still
  // to come. 1,700,172,800 is refused here while 1,700,003,600 passes below, so the limit lies
  // between one hour and two days.
  load(R"({"since":)" + std::to_string(now_s + 2 * 86400) + "}");  // two days ahead, seconds
  EXPECT_EQ(ctl::SINCE.load(), 5u);
  // The same two days written in milliseconds, 1,700,172,800,000, must not slip through because of
  // the unit.
  load(R"({"since":)" + std::to_string(kNowMs + 2 * 86400000LL) + "}");  // two days ahead, ms
  EXPECT_EQ(ctl::SINCE.load(), 5u);
  load(R"({"since":)" + std::to_string(now_s + 3600) + "}");  // an hour ahead passes
  EXPECT_EQ(ctl::SINCE.load(), now_s + 3600);
  load(R"({"since":7})");  // lower: no change
  EXPECT_EQ(ctl::SINCE.load(), now_s + 3600);
  // The two cursors are judged separately: the negative `since` is ignored while 12 is still taken
  // from the same object.
  load(R"({"since":-1,"broadcast_seq":12})");
  EXPECT_EQ(ctl::BROADCAST_SEQ.load(), 12u);
  // A fraction or a quoted number is no valid sequence; both are ignored without disturbing what
  // was stored.
  load(R"({"broadcast_seq":13.5})");
  load(R"({"broadcast_seq":"14"})");
  EXPECT_EQ(ctl::BROADCAST_SEQ.load(), 12u);
  EXPECT_EQ(ctl::SINCE.load(), now_s + 3600);
}

TEST_F(CtlTest, CursorsFromNotes) {
  // The result says whether at least one cursor moved. Here both do, from 0 to 7 and from 0 to
  // 900; the identical note that follows moves neither and gives false.
  EXPECT_TRUE(ctl::note_cursor(R"({"scope":"broadcast","seq":7,"ts":900})", 7));
  EXPECT_EQ(ctl::BROADCAST_SEQ.load(), 7u);
  EXPECT_EQ(ctl::SINCE.load(), 900u);
  EXPECT_FALSE(ctl::note_cursor(R"({"scope":"broadcast","seq":7,"ts":900})", 7));
  // Scope "cid" moves neither cursor, although 9 and 901 are both higher than the stored values.
  EXPECT_FALSE(ctl::note_cursor(R"({"scope":"cid","seq":9,"ts":901})", 9));
  EXPECT_EQ(ctl::BROADCAST_SEQ.load(), 7u);
  EXPECT_EQ(ctl::SINCE.load(), 900u);
  EXPECT_TRUE(ctl::note_cursor(R"({"scope":"other","ts":950})", 1));  // seq is only for broadcasts
  EXPECT_EQ(ctl::BROADCAST_SEQ.load(), 7u);
  EXPECT_EQ(ctl::SINCE.load(), 950u);
  EXPECT_FALSE(ctl::note_cursor("[1]", 3));  // not an object: no ts
  EXPECT_FALSE(ctl::note_cursor(R"({"ts":-4})", 3));

  // A clock before 1970 reads as 0: the exemption lets a small seq pass, not a ts.
  ctl::set_wall_clock_ms([] { return std::int64_t{-5000}; });
  // With the clock read as 0, the timestamp 500000 is too far ahead and `since` stays 950, but the
  // sequence 500000 is taken. That one move is enough for a true result.
  EXPECT_TRUE(ctl::note_cursor(R"({"scope":"broadcast","seq":500000,"ts":500000})", 500000));
  EXPECT_EQ(ctl::BROADCAST_SEQ.load(), 500000u);
  EXPECT_EQ(ctl::SINCE.load(), 950u);

  // Queues the current pair as a note, so the host can save it and hand it back later as
  // `ctl_cursor`.
  ctl::push_cursor();
  EXPECT_EQ(ctl::drain_notes(),
            R"([{"payload":{"broadcast_seq":500000,"since":950},"seq":0,"ts":0,"type":"cursor"}])");
}

TEST_F(CtlTest, NotesQueueKeepsTheLast200) {
  // Notes are stored as raw text and joined with commas, so plain numbers show the order. The
  // 201st push drops note 0 and leaves 1 to 200.
  for (int i = 0; i < 201; ++i) ctl::push_note(std::to_string(i));
  std::string want = "[";
  for (int i = 1; i < 201; ++i) want += (i > 1 ? "," : "") + std::to_string(i);
  want += "]";
  EXPECT_EQ(ctl::drain_notes(), want);
  EXPECT_EQ(ctl::drain_notes(), "[]");
  // A successful acknowledgement queues nothing here; the negative one below does.
  ctl::note_carrier_caps(true);
  EXPECT_EQ(ctl::drain_notes(), "[]");
  ctl::note_carrier_caps(false);
  EXPECT_EQ(ctl::drain_notes(), R"([{"payload":{"acked":false},"seq":0,"ts":0,"type":"caps"}])");
}

// An empty `want` means that reading must throw, and `kind` then names the expected error. An
// empty `error` leaves the message unchecked.
struct VerdictCase {
  const char* name;
  Bytes bytes;
  std::optional<ctl::Verdict> want;
  ErrorKind kind;
  std::string error;
};

TEST_F(CtlTest, Verdicts) {
  // The first byte gives the kind. Noted and Refused go on with a two-byte code, low byte first, a
  // length byte and the text: 2A 00 is 42, 01 01 is 257. The length counts bytes on the wire, so
  // the lossy case reads three, and its invalid FF then becomes the three-byte replacement
  // character. Accepted is complete after one byte, whatever follows.
  const std::vector<VerdictCase> cases = {
      {"accepted", {0x00, 0xAA}, ctl::Verdict{ctl::Verdict::Accepted, 0, ""}, {}, ""},
      {"noted, empty text", {0x01, 0x00, 0x00, 0x00}, ctl::Verdict{ctl::Verdict::Noted, 0, ""}, {}, ""},
      {"refused ads", {0x02, 0x2A, 0x00, 0x03, 'a', 'd', 's'}, ctl::Verdict{ctl::Verdict::Refused, 42, "ads"}, {}, ""},
      {"lossy text", {0x01, 0x01, 0x01, 0x03, 'a', 0xFF, 'b'}, ctl::Verdict{ctl::Verdict::Noted, 257, "a\xEF\xBF\xBD" "b"}, {}, ""},
      {"bad byte", {0x03}, std::nullopt, ErrorKind::InvalidData, "verdict byte 0x03"},
      {"bad byte 7", {0x07}, std::nullopt, ErrorKind::InvalidData, "verdict byte 0x07"},
      {"cut in the head", {0x01, 0x2A}, std::nullopt, ErrorKind::UnexpectedEof, ""},
      {"cut in the text", {0x02, 0x00, 0x00, 0x05, 'a'}, std::nullopt, ErrorKind::UnexpectedEof, ""},
      {"nothing", {}, std::nullopt, ErrorKind::UnexpectedEof, ""},
  };
  sarn::rt::Runtime rt(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = make_pipe(1024);
    // The bytes are passed by value, so the coroutine owns its copy while it is suspended.
    // Shutting down the write side matters for the cut cases: the reader then meets the end of the
    // stream instead of waiting for more.
    rt.block_on([](ByteStream& w, Bytes bytes) -> asio::awaitable<void> {
      co_await w.write_all(bytes);
      co_await w.shutdown_write();
    }(*a, c.bytes));
    try {
      auto v = rt.block_on(ctl::read_verdict(*b));
      // A verdict returned where an error was expected ends the test here, before `want` is
      // dereferenced.
      ASSERT_TRUE(c.want);
      EXPECT_EQ(v.kind, c.want->kind);
      EXPECT_EQ(v.code, c.want->code);
      EXPECT_EQ(v.text, c.want->text);
    } catch (const IoError& e) {
      EXPECT_FALSE(c.want) << e.what();
      EXPECT_EQ(e.kind(), c.kind);
      if (!c.error.empty()) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST_F(CtlTest, ApplyRecordsAndRefuses) {
  struct Event {
    std::string host;
    std::uint16_t port, code;
    std::string text;
    bool refused;
  };
  // Shared with the hook by value, because the hook stays installed after this test returns, until
  // the next reset.
  auto events = std::make_shared<std::vector<Event>>();
  ctl::PolicyHooks hooks;
  // The views are copied into strings, as the text behind them need not outlive the call.
  hooks.note_event = [events](std::string_view h, std::uint16_t p, std::uint16_t c, std::string_view t, bool r) {
    events->push_back({std::string(h), p, c, std::string(t), r});
  };
  ctl::set_policy_hooks(hooks);
  ctl::apply("a.test", 443, ctl::Verdict{ctl::Verdict::Accepted, 0, ""});
  EXPECT_TRUE(events->empty());
  ctl::apply("a.test", 443, ctl::Verdict{ctl::Verdict::Noted, 7, "tracker"});
  ASSERT_EQ(events->size(), 1u);
  EXPECT_FALSE(events->back().refused);
  EXPECT_EQ(events->back().code, 7);
  // A refusal does two things: it reports the event and then throws, so the stream does not go
  // ahead. The size check after the catch proves that the report was made despite the exception.
  try {
    ctl::apply("b.test", 80, ctl::Verdict{ctl::Verdict::Refused, 42, "ads"});
    FAIL() << "refused verdict went through";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::PermissionDenied);
    EXPECT_STREQ(e.what(), "refused by exit");
  }
  ASSERT_EQ(events->size(), 2u);
  EXPECT_TRUE(events->back().refused);
  EXPECT_EQ(events->back().host, "b.test");
  EXPECT_EQ(events->back().text, "ads");
  const ctl::DialFailed df;
  EXPECT_EQ(df.kind(), ErrorKind::Other);
  EXPECT_STREQ(df.what(), "exit could not reach the destination");
}

TEST_F(CtlTest, GateCountsOnceAndRetiresOnce) {
  auto dead = std::make_shared<std::atomic<bool>>(false);
  auto gate = ctl::CapsGate::make(dead);
  // The first ack() counts the carrier; the second still answers true but must not count it again,
  // or one retire() could not bring the count back to 0.
  EXPECT_TRUE(gate->ack());
  EXPECT_TRUE(gate->ack());  // a second control stream on the same carrier
  EXPECT_EQ(ctl::PROTECTED.load(), 1u);
  EXPECT_TRUE(ctl::protected_session());
  gate->retire();
  // The note tells the host that the last protected carrier has gone, so it is queued when the
  // count reaches 0. The second retire() below neither lowers the count again nor repeats the
  // note.
  EXPECT_EQ(ctl::PROTECTED.load(), 0u);
  EXPECT_EQ(ctl::drain_notes(), R"([{"payload":{"acked":false},"seq":0,"ts":0,"type":"caps"}])");
  gate->retire();
  EXPECT_EQ(ctl::PROTECTED.load(), 0u);
  EXPECT_EQ(ctl::drain_notes(), "[]");
  EXPECT_FALSE(gate->ack());  // after the end
  EXPECT_TRUE(dead->load());

  // Two carriers: the first retirement leaves a protected session, so no note.
  auto g1 = ctl::CapsGate::make(std::make_shared<std::atomic<bool>>(false));
  auto g2 = ctl::CapsGate::make(std::make_shared<std::atomic<bool>>(false));
  g1->ack();
  g2->ack();
  EXPECT_EQ(ctl::PROTECTED.load(), 2u);
  g1->retire();
  EXPECT_EQ(ctl::drain_notes(), "[]");
  g2->retire();
  EXPECT_EQ(ctl::drain_notes(), R"([{"payload":{"acked":false},"seq":0,"ts":0,"type":"caps"}])");
}

// A gate belongs to the generation it was made in, and begin_generation() sets the count to 0. If
// the two old gates still counted, their retirements would take 2 from the new generation's 1 and
// wrap the unsigned counter.
TEST_F(CtlTest, StopStartsANewGeneration) {
  auto g1 = ctl::CapsGate::make(std::make_shared<std::atomic<bool>>(false));
  auto g2 = ctl::CapsGate::make(std::make_shared<std::atomic<bool>>(false));
  g1->ack();
  g2->ack();
  EXPECT_EQ(ctl::PROTECTED.load(), 2u);
  ctl::begin_generation();
  EXPECT_EQ(ctl::PROTECTED.load(), 0u);
  auto next = ctl::CapsGate::make(std::make_shared<std::atomic<bool>>(false));
  next->ack();
  EXPECT_EQ(ctl::PROTECTED.load(), 1u);
  g1->retire();
  g2->retire();
  EXPECT_EQ(ctl::PROTECTED.load(), 1u);
  EXPECT_EQ(ctl::drain_notes(), "[]");
  // An old gate acknowledged late still moves its own state but never counts.
  auto old = ctl::CapsGate::make(std::make_shared<std::atomic<bool>>(false));
  // The gate was made before this call and is therefore old by the time it is acknowledged.
  ctl::begin_generation();
  EXPECT_TRUE(old->ack());
  EXPECT_FALSE(old->counted());
  EXPECT_EQ(ctl::PROTECTED.load(), 0u);
}

TEST_F(CtlTest, CapabilityWaitAndLateAcknowledgement) {
  sarn::rt::Runtime rt(2, 1);
  auto clock = std::make_shared<sarn::rt::ManualClock>();
  std::vector<std::string> warnings;
  std::mutex wm;
  sarn::log::set_max_level(sarn::log::Level::warn);
  // The sink holds references to locals of this test and may run on a runtime thread, hence the
  // mutex and its removal at the end.
  sarn::log::set_sink([&](sarn::log::Level, std::string_view, std::string_view m) {
    std::lock_guard l(wm);
    warnings.emplace_back(m);
  });

  // Acknowledged during the wait.
  auto dead = std::make_shared<std::atomic<bool>>(false);
  auto gate = ctl::CapsGate::make(dead);
  // The loop below waits until the coroutine is asleep on the manual clock, so that the
  // acknowledgement arrives during the wait and not before it.
  auto fut = asio::co_spawn(rt.executor(), gate->wait(*clock, std::chrono::seconds(3)), asio::use_future);
  while (clock->sleepers() == 0) std::this_thread::yield();
  EXPECT_TRUE(gate->ack());
  EXPECT_TRUE(fut.get());

  // Not acknowledged within 3 s: legacy; a late acknowledgement drops the carrier.
  auto dead2 = std::make_shared<std::atomic<bool>>(false);
  auto late = ctl::CapsGate::make(dead2);
  // Again the sleep must be registered first: advancing the clock earlier would not count towards
  // the 3 s.
  auto fut2 = asio::co_spawn(rt.executor(), late->wait(*clock, std::chrono::seconds(3)), asio::use_future);
  while (clock->sleepers() == 0) std::this_thread::yield();
  // 2999 ms must leave the wait pending, and one more reaches the limit exactly. The 20 ms of real
  // time between them give the pool a chance to finish early if the limit were wrong.
  clock->advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(fut2.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  const bool acked = fut2.get();
  EXPECT_FALSE(acked);
  EXPECT_EQ(late->state(), ctl::CapsGate::Legacy);
  // Clears the queue so that the final drain shows just what follows: one note from the legacy
  // decision and none from the late ack().
  ctl::drain_notes();
  ctl::note_carrier_caps(acked);
  EXPECT_FALSE(late->ack());
  EXPECT_TRUE(dead2->load());
  EXPECT_EQ(ctl::PROTECTED.load(), 1u);  // only the first gate counts
  EXPECT_EQ(ctl::drain_notes(), R"([{"payload":{"acked":false},"seq":0,"ts":0,"type":"caps"}])");
  {
    std::lock_guard l(wm);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "[ctl] control stream after the legacy decision; dropping carrier");
  }
  sarn::log::set_sink({});
  sarn::log::set_max_level(sarn::log::Level::off);
}

// Acknowledgement against the legacy decision from many threads: exactly one wins per gate, and
// the count follows the winners.
TEST_F(CtlTest, GateRaces) {
  // Four workers let the legacy decision run beside the acknowledging threads.
  sarn::rt::Runtime rt(4, 1);
  auto clock = sarn::rt::steady_clock();
  int acked_gates = 0;
  for (int round = 0; round < 100; ++round) {
    auto gate = ctl::CapsGate::make(std::make_shared<std::atomic<bool>>(false));
    // A wait of zero makes the legacy decision due at once, so either side can win the round.
    auto decided = asio::co_spawn(rt.executor(), gate->wait(*clock, std::chrono::milliseconds(0)), asio::use_future);
    std::vector<std::thread> ackers;
    std::atomic<int> yes{0};
    for (int t = 0; t < 3; ++t) ackers.emplace_back([&] { yes += gate->ack() ? 1 : 0; });
    for (auto& t : ackers) t.join();
    const bool accepted = decided.get();
    EXPECT_EQ(accepted, gate->state() == ctl::CapsGate::Acknowledged);
    // The ackers agree with one another: after a first success the later calls also answer true,
    // giving 3, and after the legacy decision each answers false, giving 0.
    EXPECT_EQ(yes.load(), accepted ? 3 : 0);
    acked_gates += accepted;
  }
  // The gates go out of scope without retire(), so every acknowledged one remains counted and the
  // total can be compared.
  EXPECT_EQ(ctl::PROTECTED.load(), static_cast<std::uint64_t>(acked_gates));
}

TEST_F(CtlTest, StreamFlagsFollowTheAllowList) {
  blocklist::reset_for_testing();
  ctl::PolicyHooks hooks;
  // The stream flag gets its answer through this hook, so the test joins the real allow list to
  // the control channel.
  hooks.allow_listed = [](std::string_view h) { return blocklist::allow_listed(h); };
  ctl::set_policy_hooks(hooks);
  EXPECT_EQ(ctl::stream_flags("example.org"), 0);
  EXPECT_EQ(blocklist::set_user_rule("example.org", "allow"), "ok:allow");
  // One rule covers different case, a trailing dot, subdomains, brackets and surrounding blanks.
  for (const char* host : {"EXAMPLE.org.", "cdn.example.org", "[example.org]", " example.org "})
    EXPECT_EQ(ctl::stream_flags(host), 1) << host;
  // Matching works from the right-hand end of the name, so "example.org.evil" is a different
  // domain. Names with nothing left after normalizing get no flag either.
  for (const char* host : {"example.com", "example.org.evil", "", "[]", "..."})
    EXPECT_EQ(ctl::stream_flags(host), 0) << host;
  EXPECT_EQ(ctl::stream_flags(std::string(256, 'a')), 0);

  char buf[256];
  // Blanks and the trailing dot go and ASCII letters are lowered, while the two bytes of the
  // accented letter pass unchanged.
  EXPECT_EQ(ctl::normalize_host("  Caf\xC3\xA9.ORG. ", buf), "caf\xC3\xA9.org");
  EXPECT_EQ(ctl::normalize_host("[::1]", buf), "::1");
}

}  // namespace
