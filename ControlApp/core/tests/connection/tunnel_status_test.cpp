// The tunnel's status, the per-second statistics and the Guardian polling, on manual time.
#include "tunnel_fixture.hpp"

#include <runtime/testing/log_capture.hpp>

#include <deque>
#include <limits>

namespace sarn::app::test {
namespace {

using Kind = VpnState::Kind;

// Answers the tunnel's messages from members that a test can change at any time. Statistics are
// used up one reply per request, while the Guardian answers repeat until they are changed.
class StatusTest : public TunnelTest {
 protected:
  std::deque<std::string> statsReplies;  // answers to "get-stats", in order
  // The defaults are valid and empty, so a Guardian pass completes in tests that do not care about
  // it. Setting either one to nullopt makes that message go unanswered.
  std::optional<std::string> snapshotReply = kit::GuardianSnapshot().toJSON().dump();
  std::optional<std::string> notesReply = std::string("[]");

  void SetUp() override {
    // The handler belongs to the fake and not to the fixture, so a test that replaces vpn has to
    // call SetUp() again before connecting. It reads the reply members when a message arrives, so
    // later changes to them count.
    vpn->reply = [this](const std::string&, const std::string& message) -> std::optional<Bytes> {
      if (message == "get-stats") {
        // An exhausted list means no answer, which is how a test lets a second pass without a
        // sample.
        if (statsReplies.empty()) return std::nullopt;
        auto r = std::move(statsReplies.front());
        statsReplies.pop_front();
        return bytes(r);
      }
      if (message == "guardian-get" && snapshotReply) return bytes(*snapshotReply);
      if (message == "guardian-notes" && notesReply) return bytes(*notesReply);
      return std::nullopt;
    };
  }
  std::string connectedTunnel() {
    make();
    started();
    return connected();
  }
  // The reply is queued before time moves, because the request goes out during that second and
  // takes the front of the list. One tick is thus one sample.
  void tick(std::string reply) {
    statsReplies.push_back(std::move(reply));
    queue.advance(1s);
  }
};

TEST_F(StatusTest, StatusesMapToStatesAndTheirEffects) {
  // The first date is the one connected() reports by default, so a row expecting it shows that the
  // status left the start time alone. A connected status takes its own date instead, or wallNow
  // when it carries none.
  const Date before = Date::fromUnix(1700000100), later = Date::fromUnix(1700000500);
  const struct {
    const char* name;
    SessionStatus status;
    Kind kind;
    std::optional<Date> since;
    bool timer;
  } rows[] = {
      {"invalid", {VpnStatus::invalid, later}, Kind::disconnected, std::nullopt, false},
      {"disconnected", {VpnStatus::disconnected, later}, Kind::disconnected, std::nullopt, false},
      {"connecting", {VpnStatus::connecting, later}, Kind::connecting, before, true},
      {"connected", {VpnStatus::connected, later}, Kind::connected, later, true},
      {"connected without a date", {VpnStatus::connected, std::nullopt}, Kind::connected, Date::fromUnix(1700000000), true},
      {"reasserting", {VpnStatus::reasserting, later}, Kind::connecting, before, true},
      {"disconnecting", {VpnStatus::disconnecting, later}, Kind::disconnecting, before, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new fake and a new controller for each row, so no row inherits the state or figures of the
    // one before.
    vpn = std::make_shared<FakeVpnService>(queue);
    SetUp();
    const auto id = connectedTunnel();
    // The first sample only sets the base. The second gives 300 - 100 = 200 bytes sent, a figure
    // that is not zero, so the checks below can tell kept from cleared.
    tick(R"({"tx":100,"rx":100})");
    tick(R"({"tx":300,"rx":200})");
    ASSERT_EQ(fields().sessionTx, 200u);
    vpn->push(id, r.status);
    queue.drain();
    EXPECT_EQ(kind(), r.kind);
    EXPECT_EQ(fields().connectedSince, r.since);
    EXPECT_EQ(controller->statsTimerRunning(), r.timer);
    // The statuses that stop the timer also clear the figures and cancel the polling. The others
    // keep the figures, except connected, which begins a new session and is left out of the last
    // check for that reason.
    if (!r.timer) {
      EXPECT_EQ(fields().upRate, "");
      EXPECT_EQ(fields().downRate, "");
      EXPECT_EQ(fields().sessionTx, 0u);
      EXPECT_EQ(fields().sessionRx, 0u);
      EXPECT_FALSE(controller->guardianPolling()) << "cancelled";
    } else if (r.status.status != VpnStatus::connected) {
      EXPECT_EQ(fields().sessionTx, 200u) << "figures keep their values";
    }
  }
}

TEST_F(StatusTest, AnErrorSurvivesADisconnectedStatusUntilDismissed) {
  const auto id = connectedTunnel();
  tick(R"({"tx":1,"rx":1})");
  // The error is set while the tunnel is still up, so the disconnected status that follows has to
  // clean up the session without replacing the error.
  controller->fail("x");
  vpn->push(id, VpnStatus::disconnected);
  queue.drain();
  EXPECT_EQ(controller->state(), VpnState::error("x"));
  EXPECT_FALSE(fields().connectedSince);
  EXPECT_EQ(fields().upRate, "");
  EXPECT_EQ(fields().sessionRx, 0u);
  EXPECT_FALSE(controller->statsTimerRunning());
  EXPECT_FALSE(controller->guardianPolling());
  queue.advance(60s);
  EXPECT_EQ(kind(), Kind::error);
  controller->dismissError();
  EXPECT_EQ(kind(), Kind::disconnected);
}

TEST_F(StatusTest, OnlyTheHeldConfigurationOrAnUnheldTunnelIsFollowed) {
  const auto id = connectedTunnel();
  // Two ways to be a stranger while a configuration is held: another provider's bundle, and the
  // tunnel's own bundle under a different identifier. Following either would show a live tunnel as
  // disconnected.
  const auto other = saveConfiguration("com.other.vpn");
  const auto second = saveConfiguration();
  vpn->push(other, VpnStatus::disconnected);
  vpn->push(second, VpnStatus::disconnected);
  vpn->push("unknown", SessionStatus{VpnStatus::disconnected, std::nullopt}, std::string());
  queue.drain();
  EXPECT_EQ(kind(), Kind::connected) << "neither another provider's nor a second configuration counts";
  EXPECT_EQ(controller->manager()->identifier, id);
}

TEST_F(StatusTest, AConnectedTunnelStartedElsewhereIsFollowedWithoutBeingAdopted) {
  make();
  started();
  // Saved after the start-up and straight into the fake, so the controller has not taken it as its
  // own.
  const auto id = saveConfiguration();
  vpn->push(id, VpnStatus::connected, Date::fromUnix(1700000300));
  queue.drain();
  EXPECT_EQ(kind(), Kind::connected);
  EXPECT_EQ(fields().connectedSince, Date::fromUnix(1700000300));
  EXPECT_TRUE(controller->statsTimerRunning());
  EXPECT_TRUE(controller->guardianPolling());
  EXPECT_FALSE(controller->manager());
  // Without a held configuration no statistics are asked for.
  queue.advance(3s);
  EXPECT_EQ(vpn->messageCount("get-stats"), 0u);
}

// Rates are the difference from the previous sample and totals the difference from the first, with
// 1024 bytes to the KB. In the second row 12048 - 10000 = 2048 gives 2 KB/s. In the third, rx is
// measured from the lower 49000, so the rate is 11000 bytes, shown as 11 KB/s, while the total is
// 60000 - 50000 = 10000. A drop counts as zero but still becomes the new previous sample.
TEST_F(StatusTest, TheWorkedStatisticsExample) {
  connectedTunnel();
  const struct {
    const char* reply;
    const char* up;
    const char* down;
    std::uint64_t tx, rx;
  } ticks[] = {
      {R"({"tx":10000,"rx":50000})", "Zero KB/s", "Zero KB/s", 0, 0},
      {R"({"tx":12048,"rx":49000})", "2 KB/s", "Zero KB/s", 2048, 0},   // rx below the last and the base
      {R"({"tx":12048,"rx":60000})", "Zero KB/s", "11 KB/s", 2048, 10000},
      {R"({"tx":"5","rx":1})", "Zero KB/s", "11 KB/s", 2048, 10000},     // text: ignored
      {R"({"tx":-1,"rx":70000})", "Zero KB/s", "11 KB/s", 2048, 10000},  // negative: ignored
      {R"({"tx":13072.5,"rx":70000})", "Zero KB/s", "11 KB/s", 2048, 10000},
      {"not json", "Zero KB/s", "11 KB/s", 2048, 10000},
  };
  std::size_t sent = 0;
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.reply);
    tick(t.reply);
    // Counted for the refused replies too: a bad sample must not stop the next request. Such a
    // reply is dropped whole, so a valid rx beside a bad tx changes nothing either.
    EXPECT_EQ(vpn->messageCount("get-stats"), ++sent) << "one request a second";
    EXPECT_EQ(fields().upRate, t.up);
    EXPECT_EQ(fields().downRate, t.down);
    EXPECT_EQ(fields().sessionTx, t.tx);
    EXPECT_EQ(fields().sessionRx, t.rx);
  }
  // A missing answer is treated like a refused one: the last figures stay and are not reset to
  // zero.
  queue.advance(1s);  // no reply at all
  EXPECT_EQ(fields().downRate, "11 KB/s");
}

TEST_F(StatusTest, StatisticsAreAskedOnlyWhileTheSessionIsConnected) {
  const auto id = connectedTunnel();
  tick(R"({"tx":0,"rx":0})");
  tick(R"({"tx":4096,"rx":0})");
  // Reasserting keeps the timer running, so the silence checked below comes from the session's
  // status and not from a stopped timer.
  vpn->push(id, VpnStatus::reasserting);
  queue.drain();
  const auto sent = vpn->messageCount("get-stats");
  queue.advance(5s);
  EXPECT_EQ(vpn->messageCount("get-stats"), sent) << "the timer ticks but sends nothing";
  EXPECT_EQ(fields().upRate, "4 KB/s") << "the last values stay";
  EXPECT_EQ(fields().sessionTx, 4096u);

  // Every connected status starts the session again from its next sample.
  vpn->push(id, VpnStatus::connected, Date::fromUnix(1700000900));
  queue.drain();
  EXPECT_EQ(fields().upRate, "");
  EXPECT_EQ(fields().connectedSince, Date::fromUnix(1700000900));
  // Had the old base of 0 survived, this sample would show 9000 bytes sent. It becomes the base
  // instead, and the next one gives 10024 - 9000 = 1024.
  tick(R"({"tx":9000,"rx":9000})");
  EXPECT_EQ(fields().sessionTx, 0u);
  EXPECT_EQ(fields().upRate, "Zero KB/s");
  tick(R"({"tx":10024,"rx":9000})");
  EXPECT_EQ(fields().sessionTx, 1024u);
  EXPECT_EQ(fields().upRate, "1 KB/s");
}

TEST_F(StatusTest, AReplyForAStoppedTimerIsDropped) {
  // A reply in flight when the timer stops would revive cleared figures, or become the next
  // session's base.
  for (const auto next : {VpnStatus::disconnected, VpnStatus::connected}) {
    SCOPED_TRACE(static_cast<int>(next));
    vpn = std::make_shared<FakeVpnService>(queue);
    SetUp();
    const auto id = connectedTunnel();
    // Switched on only after the connect, whose Guardian pass has already been answered, so the
    // statistics request is the only reply held.
    vpn->holdReplies = true;
    statsReplies.push_back(R"({"tx":900000,"rx":900000})");
    queue.advance(1s);
    ASSERT_EQ(vpn->held.size(), 1u) << "the request is out";
    // Taken out of the fake so these replies can be run after the new status. From here on,
    // vpn->held collects only what the next session asks for.
    auto late = std::move(vpn->held);
    vpn->held.clear();
    vpn->push(id, next);
    queue.drain();
    for (auto& f : late) f();
    queue.drain();
    EXPECT_EQ(fields().upRate, "");
    EXPECT_EQ(fields().sessionTx, 0u);
    // A disconnected tunnel has no new session to measure, so the rest applies to the reconnect
    // alone.
    if (next != VpnStatus::connected) continue;
    vpn->holdReplies = false;
    vpn->releaseHeld();  // the new Guardian pass
    queue.drain();
    tick(R"({"tx":1000,"rx":1000})");
    // The new base is 1000, so 3048 - 1000 = 2048. Had the late reply set it to 900000, both
    // samples would lie below the base and the total would stay at zero.
    tick(R"({"tx":3048,"rx":1000})");
    EXPECT_EQ(fields().sessionTx, 2048u) << "the base is the new session's first sample";
    EXPECT_EQ(fields().upRate, "2 KB/s");
  }
}

// Both counters must be present and written as integers from 0 to the 64-bit maximum. 1.0 and 1e3
// are refused although their values are whole; the order of keys and extra keys do not matter.
TEST(StatsReply, OnlyNonNegativeIntegerCountersCount) {
  const struct {
    const char* reply;
    std::optional<TunnelCounters> counters;
  } cases[] = {
      {R"({"tx":1,"rx":2})", TunnelCounters{1, 2}},
      {R"({"rx":2,"tx":1,"extra":[1,2]})", TunnelCounters{1, 2}},
      {R"({"tx":0,"rx":18446744073709551615})", TunnelCounters{0, std::numeric_limits<std::uint64_t>::max()}},
      {R"({"tx":0,"rx":18446744073709551616})", std::nullopt},  // beyond 64 bits
      {R"({"tx":-1,"rx":2})", std::nullopt},
      {R"({"tx":1.0,"rx":2})", std::nullopt},
      {R"({"tx":1e3,"rx":2})", std::nullopt},
      {R"({"tx":"1","rx":2})", std::nullopt},
      {R"({"tx":true,"rx":2})", std::nullopt},
      {R"({"tx":null,"rx":2})", std::nullopt},
      {R"({"tx":1})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"("tx")", std::nullopt},
      {R"({"tx":1,"rx":2)", std::nullopt},
      {"", std::nullopt},
      {"\xff{}", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string_view r = c.reply;
    EXPECT_EQ(parseStatsReply(std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size())), c.counters) << r;
  }
  // Deep nesting is refused before anything walks it.
  std::string deep = R"({"tx":1,"rx":2,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parseStatsReply(std::span(reinterpret_cast<const std::uint8_t*>(deep.data()), deep.size())), std::nullopt);
}

// ---- Guardian polling ----------------------------------------------------------------------------

TEST_F(StatusTest, GuardianPollingRunsAPassAtOnceAndEveryFiveSeconds) {
  kit::GuardianSnapshot snap;
  // Differs from the default snapshot, so the centre can only end up acknowledged through the
  // apply step: the start of the polling sets it to false first.
  snap.capsAcknowledged = true;
  snap.protectionEnabled = true;
  snapshotReply = snap.toJSON().dump();
  notesReply = R"([{"notice":{}}])";
  make();
  started();
  // Drops the calls made during start-up, leaving the sequence of the connect alone.
  center.calls.clear();
  connected();
  // The centre is reset before the first answer is applied, so nothing from an earlier session
  // shows through. The 7 is the count the fixture gives to guardStore.
  EXPECT_EQ(center.calls, (std::vector<std::string>{"acknowledged=false", "protection=none", "blockedToday=7", "apply",
                                                    "notes"}));
  EXPECT_EQ(vpn->messageCount("guardian-get"), 1u);
  EXPECT_EQ(vpn->messageCount("guardian-notes"), 1u);
  EXPECT_TRUE(center.acknowledged());
  EXPECT_EQ(center.notes, std::vector<std::string>{R"([{"notice":{}}])"});
  ASSERT_EQ(center.applied.size(), 1u);
  EXPECT_EQ(center.applied[0], snap);

  // One millisecond short of five seconds, then exactly five, which pins the interval from both
  // sides.
  queue.advance(4999ms);
  EXPECT_EQ(vpn->messageCount("guardian-get"), 1u);
  queue.advance(1ms);
  EXPECT_EQ(vpn->messageCount("guardian-get"), 2u);
  EXPECT_EQ(vpn->messageCount("guardian-notes"), 2u);
}

// A disconnecting status does not cancel the task. It sleeps out its five seconds, finds the
// tunnel no longer connected, resets the centre and ends without sending another guardian-get.
TEST_F(StatusTest, LeavingConnectedEndsThePollingWithinOneSleep) {
  const auto id = connectedTunnel();
  center.calls.clear();
  vpn->push(id, VpnStatus::disconnecting);
  queue.drain();
  EXPECT_TRUE(center.calls.empty()) << "the sleeping task notices at its next check";
  queue.advance(5s);
  EXPECT_EQ(center.calls, (std::vector<std::string>{"acknowledged=false", "protection=none"}));
  EXPECT_EQ(vpn->messageCount("guardian-get"), 1u);
  EXPECT_FALSE(controller->guardianPolling());
  // Long enough for four more passes, so an unchanged count shows that the task has really ended.
  queue.advance(20s);
  EXPECT_EQ(vpn->messageCount("guardian-get"), 1u);

  // Connecting again starts a fresh task whose first pass runs at once.
  vpn->push(id, VpnStatus::connected);
  queue.drain();
  EXPECT_EQ(vpn->messageCount("guardian-get"), 2u);
  EXPECT_TRUE(controller->guardianPolling());
}

TEST_F(StatusTest, ADisconnectedStatusCutsTheSleep) {
  const auto id = connectedTunnel();
  center.calls.clear();
  vpn->push(id, VpnStatus::disconnected);
  queue.drain();
  // Checked before any time passes. Unlike disconnecting, this status cancels the task, and the
  // reset of the centre happens at once.
  EXPECT_EQ(center.calls, (std::vector<std::string>{"acknowledged=false", "protection=none"}))
      << "ended at once, not after the sleep";
  queue.advance(10s);
  EXPECT_EQ(vpn->messageCount("guardian-get"), 1u);
}

TEST_F(StatusTest, APassInFlightFinishesBeforeACancelledTaskEnds) {
  make();
  started();
  // The steps of connected() are written out because holdReplies has to be set between the start
  // and the connected status, before the first guardian-get goes out.
  controller->toggle();
  queue.drain();
  const auto id = vpn->starts.at(0);
  vpn->holdReplies = true;
  vpn->push(id, VpnStatus::connected);
  queue.drain();
  ASSERT_EQ(vpn->held.size(), 1u) << "guardian-get is out";
  // Removes the reset made when the polling began, so the calls below all come after the
  // cancellation.
  center.calls.clear();
  vpn->push(id, VpnStatus::disconnected);
  queue.drain();
  EXPECT_TRUE(center.calls.empty());
  vpn->releaseHeld();
  queue.drain();
  // The snapshot is applied; the notes are not asked for, the tunnel being down by then.
  EXPECT_EQ(center.calls, (std::vector<std::string>{"apply", "acknowledged=false", "protection=none"}));
  EXPECT_EQ(vpn->messageCount("guardian-notes"), 0u);
  queue.advance(10s);
  EXPECT_EQ(vpn->messageCount("guardian-get"), 1u);
}

TEST_F(StatusTest, AMissingOrUndecodableAnswerSkipsOnlyItsStep) {
  // The two halves of a pass are independent: a bad snapshot costs only the apply, and bad notes
  // only the notes. An empty text is still an answer and is passed on. In the last row 0xC3 opens
  // a two-byte UTF-8 sequence that 0x28 cannot continue, so those notes are dropped.
  const struct {
    const char* name;
    std::optional<std::string> snapshot;
    std::optional<std::string> notes;
    std::size_t applied;
    std::vector<std::string> notesSeen;
  } cases[] = {
      {"no snapshot", std::nullopt, "[1]", 0, {"[1]"}},
      {"undecodable snapshot", R"({"enabled":"yes"})", "[1]", 0, {"[1]"}},
      {"snapshot not JSON", "{", "[1]", 0, {"[1]"}},
      {"empty notes are a text", kit::GuardianSnapshot().toJSON().dump(), "", 1, {""}},
      {"no notes", kit::GuardianSnapshot().toJSON().dump(), std::nullopt, 1, {}},
      {"notes not UTF-8", kit::GuardianSnapshot().toJSON().dump(), "\xc3\x28", 1, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    vpn = std::make_shared<FakeVpnService>(queue);
    SetUp();
    // Assigned in place because the controller's services hold the address of this member.
    center = RecordingGuardianCenter();
    snapshotReply = k.snapshot;
    notesReply = k.notes;
    connectedTunnel();
    EXPECT_EQ(center.applied.size(), k.applied);
    EXPECT_EQ(center.notes, k.notesSeen);
    EXPECT_EQ(vpn->messageCount("guardian-notes"), 1u) << "the notes step runs in every case";
  }
}

// Hosts match without regard to case, and names below a listed one match too. In the first case
// three events are hidden but the log line says 2, because api.sarnvpn.example and its upper-case
// spelling count as one host.
TEST_F(StatusTest, FirstPartyHostsAreHiddenFromTheCentre) {
  auto set = std::make_shared<kit::FirstPartySet>();
  set->add("api.sarnvpn.example", true, kit::FirstPartySet::Source::brand);
  const auto event = [](std::string host) {
    kit::GuardianEvent e;
    e.host = std::move(host);
    e.port = 443;
    e.category = "malware";
    return e;
  };
  const struct {
    std::vector<std::string> hosts;
    std::vector<std::string> kept;
    std::optional<std::string> line;
  } cases[] = {
      {{"api.sarnvpn.example", "API.sarnvpn.example", "cdn.api.sarnvpn.example", "evil.test"},
       {"evil.test"},
       "[firstparty] snapshot: 2 block event host(s) hidden"},
      {{"evil.test", "bad.test"}, {"evil.test", "bad.test"}, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.hosts.size());
    // Created for each case, so a line logged in the first cannot satisfy or spoil the check in
    // the second.
    sarn::testing::LogCapture log(sarn::log::Level::info, "sarnvpn");
    kit::GuardianSnapshot snap;
    snap.sessionTotal = 4;
    for (const auto& h : k.hosts) snap.recent.push_back(event(h));
    snapshotReply = snap.toJSON().dump();
    center = RecordingGuardianCenter();
    vpn = std::make_shared<FakeVpnService>(queue);
    SetUp();
    // Built after vpn is replaced, because the source keeps its own pointers to the fake it asks;
    // an earlier one would question the wrong tunnel.
    auto source = std::make_shared<FirstPartyFiltered>(std::make_shared<LiveGuardianSource>(vpn, vpn, kPlainBundle),
                                                  [set] { return set; });
    make(kPlainBundle, {}, source);
    started();
    connected();
    ASSERT_EQ(center.applied.size(), 1u);
    std::vector<std::string> kept;
    for (const auto& e : center.applied[0].recent) kept.push_back(e.host);
    EXPECT_EQ(kept, k.kept);
    EXPECT_EQ(center.applied[0].sessionTotal, 4) << "counts stay as they were";
    if (k.line) {
      EXPECT_TRUE(log.has(std::string("sarnvpn | ") + *k.line)) << log.dump();
    } else {
      // With nothing hidden there must be no line at all, not one that reports zero.
      EXPECT_FALSE(log.any_starting("sarnvpn | [firstparty]")) << log.dump();
    }
  }
}

TEST_F(StatusTest, TheLiveSourceAsksOnlyTheFirstConfigurationOfTheTunnel) {
  const auto first = saveConfiguration();
  const auto second = saveConfiguration();
  saveConfiguration("com.other.vpn");
  // The first configuration is down and the second is up, so a source that looked for any
  // connected one would send a message here.
  vpn->statuses[first] = {VpnStatus::disconnected, std::nullopt};
  vpn->statuses[second] = {VpnStatus::connected, std::nullopt};
  LiveGuardianSource live(vpn, vpn, kPlainBundle);
  std::vector<std::optional<Bytes>> answers;
  live.raw("guardian-get", [&](std::optional<Bytes> r) { answers.push_back(std::move(r)); });
  queue.drain();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::nullopt);
  EXPECT_TRUE(vpn->messages.empty()) << "the second configuration is never tried";

  vpn->statuses[first] = {VpnStatus::connected, std::nullopt};
  live.raw("guardian-get", [&](std::optional<Bytes> r) { answers.push_back(std::move(r)); });
  queue.drain();
  ASSERT_EQ(vpn->messages.size(), 1u);
  EXPECT_EQ(vpn->messages[0].first, first);
  EXPECT_EQ(answers.at(1), bytes(*snapshotReply));

  // A failure to load the configurations must still run the callback, with no value; a caller
  // waiting for the answer would otherwise never go on. at(2) fails if the callback did not run.
  vpn->loadFailure = ControlFailure{"no-daemon", "not running"};
  live.raw("guardian-get", [&](std::optional<Bytes> r) { answers.push_back(std::move(r)); });
  queue.drain();
  EXPECT_EQ(answers.at(2), std::nullopt);
}

}  // namespace
}  // namespace sarn::app::test
