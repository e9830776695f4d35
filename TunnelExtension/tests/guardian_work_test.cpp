// The tunnel's Guardian: the app's "guardian-…" commands, the rules merge, the control notes and
// their cursor, with the kit's recording core, a temporary settings store and passes that record
// their calls.
#include "TunnelExtension/guardian_work.hpp"

#include "provider_work_fixture.hpp"

#include <SarnVPNKit/guardian/score_cache.hpp>
#include <SarnVPNKit/shared_keys.hpp>
#include <runtime/base64.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace sarn::tunnel {
namespace {

using namespace testing;
using sarn::testing::eventually;
using Phase = kit::WidgetTunnelState::Phase;

// The same second that the fixture's fixed wall clock returns, so stamps the provider takes from
// that clock can be compared exactly as doubles. Change the two together.
const double kNow = 1797277011;  // fixedNow()

// Stands in for the passes that the Guardian's work calls out to: nothing is carried out, the name
// of the call is appended to a list. The tests can therefore compare the exact order of passes a
// command or a drain sets off.
class RecordingPasses : public GuardianPasses {
 public:
  void applyAutoRules(GuardianWork&) override { add("autoRules"); }
  void startScoreTimer(GuardianWork&) override { add("scoreTimer"); }
  void scorePass(GuardianWork&) override { add("score"); }
  // The protection state is read from the session at the moment of the call, so the entry shows
  // what the session held when the widget was published: "widget:on:protected" against
  // "widget:on".
  void publishWidgetState(GuardianWork& w, Phase phase) override {
    add(std::string("widget:") + std::string(kit::WidgetTunnelState::rawValue(phase)) +
        (w.session().gSession.isProtected() ? ":protected" : ""));
  }
  void postFlowAlerts(GuardianWork&) override { add("alerts"); }

  // Copying and emptying happen under one lock, so a call is handed out once. Tests also call this
  // just to drop what earlier steps left behind.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class Guardian : public WorkFixture, public ::testing::Test {
 public:
  // The default member initialisers have run by now, so `passes` exists. Both settings must be in
  // place before a test makes its provider; the api.test host is what the first-party test later
  // relies on.
  Guardian() {
    options.guardian.passes = passes;
    store().setObject(kit::Object(std::string(R"({"api":{"base":"https://api.test"}})")), "config");
  }

  // The text stays in force until it is replaced, so a drain reply that is not set back to "[]" is
  // delivered again at the next poll.
  static void coreReply(const std::string& function, std::optional<std::string> text) {
    fakecore::state().replies[function] = std::move(text);
  }
  // The arguments of each call of `function` so far.
  static std::vector<std::vector<std::string>> calls(const std::string& function) {
    std::vector<std::vector<std::string>> out;
    for (const auto& [fn, args] : fakecore::state().calls)
      if (fn == function) out.push_back(args);
    return out;
  }
  // A missing reply throws, which fails the test at once, while a reply that carries no data comes
  // back as a marker text. The two cases can't be mistaken for each other.
  std::string data(SarnSocketPacketTunnelProvider& p, const std::string& message) {
    const auto r = send(p, message);
    if (!r.called) throw std::runtime_error("no reply to " + message);
    return r.data.value_or("<no data>");
  }
  // Not a pure read: "guardian-get" also drains the core's notes, so this is how tests feed notes
  // in. The parse throws when the reply is not JSON.
  nlohmann::json snapshot(SarnSocketPacketTunnelProvider& p) { return nlohmann::json::parse(data(p, "guardian-get")); }

  // Another name for the fixture's manual clock. The notes timer sleeps on it, so its drains come
  // when a test advances the time.
  std::shared_ptr<rt::ManualClock>& notesClock = guardianClock;
  std::shared_ptr<RecordingPasses> passes = std::make_shared<RecordingPasses>();
};

TEST(GuardianRuleText, PartsKeepTheHostWhole) {
  // Empty pieces before the verdict are skipped, but once the verdict is found the rest is taken
  // whole. So "deny::1" gives the host ":1" with its colon, and an IPv6 address is not cut. An
  // empty host yields two parts instead of three.
  const struct {
    std::string message;
    std::vector<std::string> parts;
  } cases[] = {
      {"guardian-rule:deny:2001:db8::1", {"guardian-rule", "deny", "2001:db8::1"}},
      {"guardian-rule:allow:example.com", {"guardian-rule", "allow", "example.com"}},
      {"guardian-rule::x", {"guardian-rule", "x"}},
      {"guardian-rule:::deny:x", {"guardian-rule", "deny", "x"}},
      {"guardian-rule:deny::1", {"guardian-rule", "deny", ":1"}},
      {"guardian-rule:deny:", {"guardian-rule", "deny"}},
      {"guardian-rule:", {"guardian-rule"}},
  };
  for (const auto& c : cases) EXPECT_EQ(GuardianWork::ruleParts(c.message), c.parts) << c.message;
}

TEST(GuardianRuleText, MergeNormalisesTheHostAndMasksTheCategories) {
  // The host is trimmed, lowercased and freed of leading "*." and outer dots, then taken out of
  // both lists, duplicates included, and appended to the one the verdict names. "clear" and an
  // unknown verdict append nothing. The mask keeps its low 16 bits: 70000 - 65536 = 4464, -1
  // becomes 65535 and 65536 becomes 0. Rules that are not a JSON object count as two empty lists.
  const struct {
    std::string rules, verdict, host;
    std::int64_t mask;
    std::string want;
  } cases[] = {
      {R"({"allow":["a.com"],"deny":["x.com","b.com","x.com"]})", "allow", " *.*.X.com. \n", 70000,
       R"({"allow":["a.com","x.com"],"deny":["b.com"],"categories_off":4464})"},
      {"not json", "deny", "2001:DB8::1", -1, R"({"allow":[],"deny":["2001:db8::1"],"categories_off":65535})"},
      {R"({"allow":"a","deny":[1,"y"]})", "deny", "y", 0, R"({"allow":[],"deny":["y"],"categories_off":0})"},
      {R"({"allow":["a","b"],"deny":["a"]})", "clear", ".a.", 3, R"({"allow":["b"],"deny":[],"categories_off":3})"},
      {"[1,2]", "maybe", "h", 65536, R"({"allow":[],"deny":[],"categories_off":0})"},
      // No normal form: the lists stay as they are, the mask still changes.
      {R"({"allow":["a"],"deny":[]})", "deny", " . ", 2, R"({"allow":["a"],"deny":[],"categories_off":2})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GuardianWork::mergeUserRules(c.rules, c.verdict, c.host, c.mask), c.want) << c.rules << " " << c.host;
}

TEST(GuardianRuleText, MaskReadsA64BitDecimalElseZero) {
  // One leading sign is accepted, two are not, and spaces or trailing letters spoil the whole
  // number. A value one above INT64_MAX gives 0; it is not clamped to the maximum.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},     {"12", 12},  {"+12", 12}, {"-3", -3}, {"+-3", 0}, {"12x", 0},
      {" 1", 0},   {"junk", 0}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(GuardianWork::parseMask(text), want) << text;
}

// With no category mask stored, a rule goes to the core as a single call. Its arguments are host
// first, then verdict, the reverse of their order in the message.
TEST_F(Guardian, SingleRuleReachesTheCoreAndRecordsItsRules) {
  auto provider = makeWorkProvider();
  const std::string rules = R"({"allow":[],"deny":["2001:db8::1"]})";
  coreReply("ss_set_user_rule", "ok");
  // This is the text the core reports after the change. The store must end up with exactly this
  // string, since the rules are read back from the core and not built from the request.
  coreReply("ss_get_user_rules", rules);
  const auto reply = nlohmann::json::parse(data(*provider, "guardian-rule:deny:2001:db8::1"));
  EXPECT_EQ(calls("ss_set_user_rule"), (std::vector<std::vector<std::string>>{{"2001:db8::1", "deny"}}));
  EXPECT_EQ(reply["deny"], nlohmann::json::array({"2001:db8::1"}));
  EXPECT_EQ(store().stringForKey(kit::SharedKeys::guardianUserRules.name), rules);
  EXPECT_EQ(store().doubleForKey("guardianRulesUpdated"), kNow);
  EXPECT_TRUE(logged("guardian rule deny: ok"));

  // A refusal is only logged; the store still follows the core.
  store().removeObjectForKey(kit::SharedKeys::guardianUserRules.name);
  coreReply("ss_set_user_rule", "err:bad host");
  data(*provider, "guardian-rule:allow:bad host");
  EXPECT_TRUE(logged("guardian rule allow: err:bad host"));
  EXPECT_EQ(store().stringForKey(kit::SharedKeys::guardianUserRules.name), rules);

  // Fewer than three parts change nothing.
  for (const std::string m : {"guardian-rule::x", "guardian-rule:deny", "guardian-rule:"}) data(*provider, m);
  // The calls were not cleared since the start of the test: one is the accepted deny, the other
  // the refused allow. The three short messages added none.
  EXPECT_EQ(calls("ss_set_user_rule").size(), 2u);
  EXPECT_TRUE(calls("ss_set_user_rules").empty());
}

TEST_F(Guardian, StoredMaskSendsTheMergedRules) {
  auto provider = makeWorkProvider();
  // A non-zero stored mask changes the route: the single-rule call is not used and the whole
  // merged document is sent, so that the categories travel with the lists.
  store().setInteger(70000, "guardianCategoriesOff");
  coreReply("ss_get_user_rules", R"({"allow":["a.com"],"deny":["b.com"]})");
  coreReply("ss_set_user_rules", "ok");
  data(*provider, "guardian-rule:deny:A.com");
  EXPECT_TRUE(calls("ss_set_user_rule").empty());
  // The host is lowercased to a.com, leaves "allow" and goes to the end of "deny". The stored
  // 70000 is cut to 4464 on the way to the core.
  EXPECT_EQ(calls("ss_set_user_rules"),
            (std::vector<std::vector<std::string>>{{R"({"allow":[],"deny":["b.com","a.com"],"categories_off":4464})"}}));
}

TEST_F(Guardian, SwitchKeepsBlockingOnAndActsThroughThePasses) {
  auto provider = makeWorkProvider();
  // "1" turns the switch on; the word "true" counts as off. The score pass runs when the switch
  // goes on, the automatic rules run in both directions.
  const struct {
    std::string message;
    bool on;
    std::vector<std::string> passes;
  } cases[] = {
      {"guardian-enabled:true", false, {"autoRules"}},
      {"guardian-enabled:1", true, {"autoRules", "score"}},
      {"guardian-enabled:0", false, {"autoRules"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fakecore::state().calls.clear();
    passes->take();
    send(*provider, c.message);
    EXPECT_EQ(store().objectForKey(kit::SharedKeys::guardianEnabled.name), platform::plist::Value(c.on));
    EXPECT_EQ(isGuardianOn(), c.on);
    // The core's blocking stays at "1" in all three cases, also when the switch is off. The switch
    // shows in the stored value and in which passes run, not in this call.
    EXPECT_EQ(calls("ss_set_blocking_enabled"), (std::vector<std::vector<std::string>>{{"1"}}));
    auto seen = passes->take();
    // The snapshot reply's drain follows the switch's passes.
    ASSERT_GE(seen.size(), c.passes.size());
    // The size was asserted just before, so this can only cut the list. Without that check it
    // could pad a short list with empty strings.
    seen.resize(c.passes.size());
    EXPECT_EQ(seen, c.passes);
  }
}

TEST_F(Guardian, CategoriesStoreAndSendTheMaskJunkAsZero) {
  auto provider = makeWorkProvider();
  coreReply("ss_get_user_rules", R"({"allow":[],"deny":[]})");
  for (const auto& [message, mask] : std::vector<std::pair<std::string, std::int64_t>>{
           {"guardian-categories:70000", 70000}, {"guardian-categories:junk", 0}, {"guardian-categories:", 0}}) {
    // Removing the stamp first proves that the message itself writes it, and that the value is not
    // left over from the case before.
    store().removeObjectForKey("guardianRulesUpdated");
    fakecore::state().calls.clear();
    send(*provider, message);
    // The store keeps the full number, 70000, while the document sent below carries the low 16
    // bits, 4464. The cut is made at sending time.
    EXPECT_EQ(store().integerForKey("guardianCategoriesOff"), mask) << message;
    EXPECT_EQ(store().doubleForKey("guardianRulesUpdated"), kNow) << message;
    const auto sent = calls("ss_set_user_rules");
    ASSERT_EQ(sent.size(), 1u) << message;
    // A mask of 0 is still sent as "categories_off":0, so that clearing the categories reaches the
    // core. Comparing parsed values leaves the order of the keys open.
    EXPECT_EQ(nlohmann::json::parse(sent[0][0]),
              (nlohmann::json{{"allow", nlohmann::json::array()}, {"deny", nlohmann::json::array()}, {"categories_off", mask & 0xFFFF}}))
        << message;
  }
}

TEST_F(Guardian, EveryOtherGuardianTextGetsTheSnapshot) {
  auto provider = makeWorkProvider();
  // A fixed answer makes the snapshot repeatable, so the replies below can be compared with the
  // first one as plain text.
  coreReply("ss_get_block_stats", R"({"enabled":true,"session_total":4,"recent":[]})");
  const auto want = data(*provider, "guardian-get");
  ASSERT_TRUE(nlohmann::json::accept(want)) << want;
  // Covers unknown commands and two rules documents that are not JSON objects. These are answered
  // with the snapshot like any other text, and no rules go to the core.
  for (const std::string m : {"guardian-", "guardian-what", "guardian-rules:[1]", "guardian-rules:nonsense"}) {
    EXPECT_EQ(data(*provider, m), want) << m;
  }
  EXPECT_TRUE(calls("ss_set_user_rules").empty());
  // Without a completion nothing is carried out.
  fakecore::state().calls.clear();
  // The rule is well formed, so the missing completion is the sole reason why the core gets no
  // call at all.
  EXPECT_FALSE(send(*provider, "guardian-rule:deny:x.com", false).called);
  EXPECT_TRUE(fakecore::state().calls.empty());
}

// The app's poll is answered from the Guardian queue: the worker that hands it over is free at
// once, however busy the queue, and the snapshot follows when the queue gets to it.
TEST_F(Guardian, PollRepliesFromTheQueueWithoutHoldingTheCaller) {
  auto provider = makeWorkProvider();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy{false};
  // Occupies the Guardian queue until the test releases it. The shared future is captured by
  // value, so the task waits on its own copy.
  provider->guardianQueue().async([&busy, released] {
    busy = true;
    released.wait();
  });
  // The poll must not be sent before the blocking task really runs. Otherwise it could be answered
  // first and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto reply = done->get_future();
  std::atomic<bool> returned{false};
  // The call gets a thread of its own, so a handler that blocked would show up as `returned`
  // staying false and would not hang the test body.
  std::thread caller([&] {
    provider->handleAppMessage("guardian-get", [done](std::optional<std::string> data) { done->set_value(std::move(data)); });
    returned = true;
  });
  // EXPECT and not ASSERT: the test must go on to release the queue and join the thread. Leaving
  // here would destroy a joinable std::thread, which ends the process.
  EXPECT_TRUE(eventually([&] { return returned.load(); })) << "the caller waited for the busy Guardian queue";
  // The queue is still held, so a reply that is ready now would have come from somewhere other
  // than that queue.
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  caller.join();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto text = reply.get();
  ASSERT_TRUE(text);
  EXPECT_TRUE(kit::GuardianSnapshot::fromJSONText(*text)) << *text;
}

TEST_F(Guardian, NotesReachTheAppOnceAsTheCoreWroteThem) {
  auto provider = makeWorkProvider();
  // The keys stand out of alphabetical order, "z" before "a". Parsing and dumping through
  // nlohmann::json would sort them, so equality shows that the core's own text is passed on.
  const std::string notes = R"([{"type":"notice","payload":{"z":1,"a":2},"id":7},{"b":1,"a":[true]}])";
  coreReply("ss_drain_notes", notes);
  EXPECT_EQ(data(*provider, "guardian-notes"), notes);
  coreReply("ss_drain_notes", "[]");
  EXPECT_EQ(data(*provider, "guardian-notes"), "[]");

  // 250 unfetched notes: the newest 200, in order.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 250; ++i) many.push_back({{"type", "notice"}, {"n", i}});
  coreReply("ss_drain_notes", many.dump());
  snapshot(*provider);  // a poll drains them into the pending list
  coreReply("ss_drain_notes", "[]");
  const auto got = nlohmann::json::parse(data(*provider, "guardian-notes"));
  // Of 250 notes the oldest 50, numbers 0 to 49, fall out. The list therefore starts at 50 and
  // ends at 249.
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front()["n"], 50);
  EXPECT_EQ(got.back()["n"], 249);
}

TEST_F(Guardian, CapsAndProtectionNotesShapeTheSnapshot) {
  auto provider = makeWorkProvider();
  // The poll drains the notes before it builds its reply, so the snapshot returned here already
  // reflects them.
  const auto drained = [&](const std::string& notes) {
    coreReply("ss_drain_notes", notes);
    return snapshot(*provider);
  };
  auto s = drained(R"([{"type":"caps","payload":{"acked":true}},
                       {"type":"protection","payload":{"enabled":true,"list_version":17,"feed_date":"2026-12-01"}}])");
  EXPECT_EQ(s["capsAcknowledged"], true);
  EXPECT_EQ(s["protectionEnabled"], true);
  // The version came as the number 17 and is reported as text.
  EXPECT_EQ(s["protectionListVersion"], "17");
  EXPECT_EQ(s["protectionFeedDate"], "2026-12-01");
  // Taking the list also empties it, so the next check sees the second poll alone.
  EXPECT_EQ(passes->take().back(), "alerts");
  coreReply("ss_drain_notes", "[]");
  snapshot(*provider);
  // The second drain was empty and the widget is still protected: the state lasts between polls
  // until another note changes it.
  EXPECT_EQ(passes->take(), (std::vector<std::string>{"widget:on:protected", "alerts"}));

  // "caps" not acknowledged after "protection": no protection state, the widget not protected.
  s = drained(R"([{"type":"caps","payload":{"acked":false}}])");
  EXPECT_EQ(s["capsAcknowledged"], false);
  EXPECT_FALSE(s.contains("protectionEnabled"));
  EXPECT_FALSE(s.contains("protectionListVersion"));
  EXPECT_FALSE(s.contains("protectionFeedDate"));
  EXPECT_EQ(passes->take(), (std::vector<std::string>{"widget:on", "alerts"}));

  // A version may be a string, a number or any other JSON value, which is then given as its JSON
  // text; null means none. The feed date must be a string. "enabled" needs a real JSON true, so 1
  // or a missing key gives false. A payload that is not an object behaves like an empty one, and
  // for "caps" that means not acknowledged, which clears the protection state.
  const struct {
    std::string note;
    nlohmann::json version, feed, enabled;
  } cases[] = {
      {R"({"type":"protection","payload":{"enabled":true,"list_version":null}})", nullptr, nullptr, true},
      {R"({"type":"protection","payload":{"enabled":1,"list_version":3,"feed_date":5}})", "3", nullptr, false},
      {R"({"type":"protection","payload":{"list_version":"v9"}})", "v9", nullptr, false},
      {R"({"type":"protection","payload":{"list_version":{"b":1,"a":2}}})", R"({"b":1,"a":2})", nullptr, false},
      {R"({"type":"protection","payload":[1]})", nullptr, nullptr, false},
      {R"({"type":"caps","payload":"yes"})", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    s = drained("[" + c.note + "]");
    // The null default makes an absent key compare equal to the nullptr in the table.
    EXPECT_EQ(s.value("protectionListVersion", nlohmann::json()), c.version);
    EXPECT_EQ(s.value("protectionFeedDate", nlohmann::json()), c.feed);
    EXPECT_EQ(s.value("protectionEnabled", nlohmann::json()), c.enabled);
  }
  EXPECT_EQ(s["capsAcknowledged"], false);
}

TEST_F(Guardian, BadDrainsLoseTheirNotesAndStillRunThePasses) {
  auto provider = makeWorkProvider();
  // One bad element costs the whole drain: in the fourth text the valid notice before the 5 is
  // lost too. The widget and alert passes must run all the same.
  for (const std::string text : {"nonsense", "[1]", R"({"type":"notice"})", R"([{"type":"notice"},5])", ""}) {
    SCOPED_TRACE(text);
    coreReply("ss_drain_notes", text);
    passes->take();
    snapshot(*provider);
    EXPECT_EQ(passes->take(), (std::vector<std::string>{"widget:on", "alerts"}));
    coreReply("ss_drain_notes", "[]");
    EXPECT_EQ(data(*provider, "guardian-notes"), "[]");
  }
  // A core whose rules are not JSON: treated as empty lists.
  coreReply("ss_get_user_rules", "garbage");
  coreReply("ss_drain_notes", R"([{"type":"rules","payload":{"allow":["a.com"]}}])");
  snapshot(*provider);
  // The unreadable rules count as empty, so the note's lists differ from them and are sent. The
  // missing "deny" is filled in as an empty list, and with no mask stored there is no
  // "categories_off".
  EXPECT_EQ(calls("ss_set_user_rules"), (std::vector<std::vector<std::string>>{{R"({"allow":["a.com"],"deny":[]})"}}));
}

TEST_F(Guardian, RulesDocumentsFollowTheirTimeStamps) {
  auto provider = makeWorkProvider();
  const std::string core = R"({"allow":["a.com"],"deny":["b.com"]})";
  // Eleven seconds before the fixed clock. The cases can thus tell a kept stamp, a stamp taken
  // from the document and the current time apart.
  const double local = 1797277000;
  // Lists are compared as sets. If they are equal nothing is sent, and the stamp moves only
  // forward. If they differ, an older document is refused, an equal stamp is still applied, and a
  // missing one is replaced by the clock. A stamp in milliseconds is divided: 1797277011500
  // becomes 1797277011.5. One element that is not a string empties its whole list, as ["c.com",1]
  // shows.
  const struct {
    std::string name;
    std::string document;
    std::optional<std::string> sent;  // none: the core is not called
    double updated;                   // "guardianRulesUpdated" afterwards
    bool keptOurs = false;
  } cases[] = {
      {"same lists, older", R"({"allow":["a.com"],"deny":["b.com"],"updated":5})", std::nullopt, local},
      {"same lists as sets, no stamp", R"({"deny":["b.com"],"allow":["a.com","a.com"]})", std::nullopt, local},
      {"same lists, newer", R"({"allow":["a.com"],"deny":["b.com"],"updated":1797277005})", std::nullopt, 1797277005},
      {"different, same stamp", R"({"allow":["c.com"],"updated":1797277000})", R"({"allow":["c.com"],"deny":[]})", local},
      {"different, older", R"({"allow":["c.com"],"updated":1797276999})", std::nullopt, local, true},
      {"different, milliseconds", R"({"allow":[],"deny":["c.com"],"updated":1797277011500,"categories_off":9})",
       R"({"allow":[],"deny":["c.com"]})", 1797277011.5},
      {"different, no stamp", R"({"allow":"x","deny":["c.com",1]})", R"({"allow":[],"deny":[]})", kNow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakecore::state().calls.clear();
    coreReply("ss_get_user_rules", core);
    store().setDouble(local, "guardianRulesUpdated");
    store().removeObjectForKey(kit::SharedKeys::guardianUserRules.name);
    // The log grows over all cases, so the count below starts at this line and does not find the
    // message of an earlier case.
    const auto before = logLines().size();
    data(*provider, "guardian-rules:" + c.document);
    const auto sent = calls("ss_set_user_rules");
    if (c.sent) {
      EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{*c.sent}}));
      // The stored text is the core's answer, not the document just sent. The fake keeps answering
      // with the old lists, which makes the difference visible.
      EXPECT_EQ(store().stringForKey(kit::SharedKeys::guardianUserRules.name), core);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_FALSE(store().stringForKey(kit::SharedKeys::guardianUserRules.name));
    }
    EXPECT_DOUBLE_EQ(store().doubleForKey("guardianRulesUpdated"), c.updated);
    const auto lines = logLines();
    const bool kept = std::count(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                                 "guardian: rules echo is older than this device's lists \u2014 kept ours") == 1;
    EXPECT_EQ(kept, c.keptOurs);
  }
  // With a mask stored the applied document carries its low 16 bits; a "rules" note is applied alike.
  store().setInteger(70000, "guardianCategoriesOff");
  store().setDouble(local, "guardianRulesUpdated");
  fakecore::state().calls.clear();
  // The stamp is one second newer than the local one, so the note wins and its stamp is taken
  // over.
  coreReply("ss_drain_notes", R"([{"type":"rules","payload":{"allow":["z.com"],"updated":1797277001}}])");
  snapshot(*provider);
  EXPECT_EQ(calls("ss_set_user_rules"),
            (std::vector<std::vector<std::string>>{{R"({"allow":["z.com"],"deny":[],"categories_off":4464})"}}));
  EXPECT_DOUBLE_EQ(store().doubleForKey("guardianRulesUpdated"), 1797277001);
}

TEST_F(Guardian, CursorDrainedAtStopStartsTheNextRun) {
  auto provider = started();
  // The drain at stop is the last chance to learn the cursor. It is kept in the store while the
  // other note is dropped; the log line counts both.
  coreReply("ss_drain_notes", R"([{"type":"cursor","payload":{"since":5,"broadcast_seq":9}},{"type":"notice"}])");
  stop(provider);
  EXPECT_EQ(store().stringForKey("ctlCursor"), R"({"since":5,"broadcast_seq":9})");
  EXPECT_TRUE(logged("guardian: discarded 2 note(s) from the previous session"));

  coreReply("ss_drain_notes", "[]");
  fakecore::state().calls.clear();
  auto next = makeWorkProvider();
  // start() accepts only the completion that brings the counter to 1, so a second start on the
  // same fixture needs it back at zero.
  completions = 0;
  ASSERT_TRUE(start(next).completed);
  const auto loaded = calls("ss_load_config");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(loaded[0][0])["ctl_cursor"], nlohmann::json::parse(R"({"since":5,"broadcast_seq":9})"));
  stop(next);
}

TEST_F(Guardian, LeftoverNotesAtStartLeaveOnlyTheCursor) {
  // Six notes, the last a cursor whose payload is no object. It is counted as discarded but must
  // not replace the good cursor before it.
  coreReply("ss_drain_notes", R"([{"type":"caps","payload":{"acked":true}},
      {"type":"protection","payload":{"enabled":true}},{"type":"rules","payload":{"allow":["x.com"]}},
      {"type":"notice"},{"type":"cursor","payload":{"since":1}},{"type":"cursor","payload":7}])");
  // Deliberately not JSON: the stored text must reach the core unchanged, neither parsed nor
  // merged with the mask of 5 stored below.
  store().setObject(kit::Object(std::string("rules")), kit::SharedKeys::guardianUserRules.name);
  store().setInteger(5, "guardianCategoriesOff");
  auto provider = makeWorkProvider();
  const auto result = start(provider);
  ASSERT_TRUE(result.completed && !result.error);
  EXPECT_TRUE(logged("guardian: discarded 6 note(s) from the previous session"));
  EXPECT_EQ(store().stringForKey("ctlCursor"), R"({"since":1})");
  // The stored choices reach the core before it starts; the leftover rules note does not.
  const auto sent = calls("ss_set_user_rules");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), (std::vector<std::string>{"rules"}));
  for (const auto& s : sent) EXPECT_EQ(s[0].find("x.com"), std::string::npos);
  EXPECT_EQ(calls("ss_set_blocking_enabled"), (std::vector<std::vector<std::string>>{{"1"}}));
  coreReply("ss_drain_notes", "[]");
  const auto s = snapshot(*provider);
  // The key is missing, not false: the leftover "caps" note has left no trace in the new session.
  EXPECT_FALSE(s.contains("capsAcknowledged"));
  EXPECT_FALSE(s.contains("protectionEnabled"));
  EXPECT_EQ(data(*provider, "guardian-notes"), "[]");
  stop(provider);
}

TEST_F(Guardian, NotesTimerDrainsAfterTwoThenEveryFiveSeconds) {
  auto provider = started();
  coreReply("ss_drain_notes", "[]");
  // The engine start runs the automatic rules; the score timer is queued once the tunnel is up.
  std::vector<std::string> seen;
  // take() empties the list, so the calls are collected over several tries before the whole
  // sequence is compared.
  ASSERT_TRUE(eventually([&] {
    for (auto& c : passes->take()) seen.push_back(std::move(c));
    return seen == std::vector<std::string>{"autoRules", "scoreTimer"};  // the start, then the timers
  }));
  const auto drains = [] { return calls("ss_drain_notes").size(); };
  // The timer has to be asleep on the manual clock before the time is moved, or its two seconds
  // would be counted from a later moment. The waits below check for a sleeper again for the same
  // reason.
  ASSERT_TRUE(eventually([&] { return notesClock->sleepers() == 1; }));
  const auto before = drains();
  notesClock->advance(1999ms);
  notesClock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return drains() == before + 1 && notesClock->sleepers() == 1; }));
  // After the first drain the interval is five seconds: at 4999 ms the count is unchanged, and the
  // next millisecond brings the second drain.
  notesClock->advance(4999ms);
  EXPECT_EQ(drains(), before + 1);
  notesClock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return drains() == before + 2 && notesClock->sleepers() == 1; }));
  // Two drains, each followed by the widget and then the alerts, even though there were no notes.
  EXPECT_EQ(passes->take(), (std::vector<std::string>{"widget:on", "alerts", "widget:on", "alerts"}));
  stop(provider);
  EXPECT_TRUE(eventually([&] { return notesClock->sleepers() == 0; }));
}

TEST_F(Guardian, FlowsPassByteForByteAndClearEmptiesEverything) {
  auto provider = makeWorkProvider();
  // The odd spacing, the line break and the unknown "extra" key would not all survive a parse and
  // a dump, so equality shows that the text is handed through untouched.
  const std::string flows = R"({ "since_secs": 12, "flows": [ {"host":"example.com","ports":[443],"connections":2,
      "bytes_up":1,"bytes_down":2,"first_secs_ago":3,"last_secs_ago":1,"blocked":1,"unusual":true,"extra":"kept"} ] })";
  coreReply("ss_get_flows", flows);
  EXPECT_EQ(data(*provider, "guardian-flows"), flows);
  // The same reply as "guardian-flows", but with a score pass run as well. The check below finds
  // exactly one, so the plain request ran none.
  EXPECT_EQ(data(*provider, "guardian-score-now"), flows);
  EXPECT_EQ(passes->take(), (std::vector<std::string>{"score"}));
  coreReply("ss_get_flows", "not json");
  EXPECT_EQ(data(*provider, "guardian-flows"), "not json");

  const auto cache = dir_.path() / std::string(kit::GuardianScoreCache::fileName);
  // The file must exist beforehand, otherwise its absence after the clear would prove nothing.
  std::ofstream(cache) << "{}";
  coreReply("ss_get_flows", R"({"since_secs":0,"flows":[]})");
  coreReply("ss_set_auto_rules", "ok");
  EXPECT_EQ(data(*provider, "guardian-flows-clear"), R"({"since_secs":0,"flows":[]})");
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(calls("ss_clear_flows").size(), 1u);
  // Clearing also takes back the automatic rules, by sending the core an empty rule list.
  EXPECT_EQ(calls("ss_set_auto_rules"), (std::vector<std::vector<std::string>>{{R"({"rules":[]})"}}));
}

TEST_F(Guardian, FirstPartyMarksAreClearedAndCountedOnce) {
  auto provider = makeWorkProvider();
  // api.test, the configuration's service host, is first-party.
  coreReply("ss_get_flows", R"({"since_secs":1,"flows":[{"host":"api.test","ports":[443],"blocked":2,"unusual":true},
      {"host":"example.com","ports":[80],"blocked":1}]})");
  const auto flows = nlohmann::json::parse(data(*provider, "guardian-flows"));
  ASSERT_EQ(flows["flows"].size(), 2u);
  EXPECT_EQ(flows["flows"][0]["host"], "api.test");
  EXPECT_EQ(flows["flows"][0]["blocked"], 0);
  EXPECT_EQ(flows["flows"][0]["unusual"], false);
  EXPECT_EQ(flows["flows"][1]["blocked"], 1);

  coreReply("ss_get_block_stats", R"({"blocked_total":2,"recent":[{"host":"api.test","port":443,"category":"ads","secs_ago":3},
      {"host":"tracker.example","port":443,"category":"ads","secs_ago":4}]})");
  const auto s = snapshot(*provider);
  ASSERT_EQ(s["recent"].size(), 1u);
  EXPECT_EQ(s["recent"][0]["host"], "tracker.example");
  const auto stats = kit::FirstPartyStats::load(&store());
  ASSERT_TRUE(stats);
  // The counter counts flows, not blocks: the one api.test flow had a "blocked" of 2 and still
  // adds 1.
  EXPECT_EQ(stats->flowsCleared, 1);
  EXPECT_EQ(stats->eventsHidden, 1);

  // The same hosts again change no counter, so nothing is written.
  store().removeObjectForKey("firstPartyStats");
  // The key was removed so that any write would show. It stays absent, so the hosts already
  // counted are remembered somewhere other than in this key.
  data(*provider, "guardian-flows");
  snapshot(*provider);
  EXPECT_FALSE(store().objectForKey("firstPartyStats"));
}

// Through the real control socket to the service hosting the provider, as the app sends them.
TEST_F(Guardian, CommandsOverTheControlSocket) {
  ServedTunnel served(*this);
  auto c = served.connect();
  const std::string id = served.connectTunnel(c);
  // Carries the text as base64 in both directions. A refused request throws, while an accepted one
  // without data gives nullopt, which is what a message sent without a reply is expected to
  // return.
  const auto send = [&](const std::string& text, bool reply) {
    const auto r = c.request({{"op", "message"},
                              {"identifier", id},
                              {"data", base64::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})},
                              {"reply", reply}});
    if (!r || !r->value("ok", false)) throw std::runtime_error("message refused: " + (r ? r->dump() : "no reply"));
    std::optional<std::string> out;
    if (const auto d = r->find("data"); d != r->end() && d->is_string()) {
      const auto bytes = base64::decode(d->get<std::string>());
      if (bytes) out = std::string(bytes->begin(), bytes->end());
    }
    return out;
  };
  coreReply("ss_set_user_rule", "ok");
  coreReply("ss_get_user_rules", R"({"allow":[],"deny":["2001:db8::1"]})");
  fakecore::state().calls.clear();

  // No reply is wanted, so the command is accepted but not carried out. The same text sent with a
  // reply below does reach the core.
  EXPECT_EQ(send("guardian-rule:deny:2001:db8::1", false), std::nullopt);
  EXPECT_TRUE(calls("ss_set_user_rule").empty());
  EXPECT_FALSE(store().objectForKey(kit::SharedKeys::guardianUserRules.name));

  const auto reply = send("guardian-rule:deny:2001:db8::1", true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(nlohmann::json::parse(*reply)["deny"], nlohmann::json::array({"2001:db8::1"}));
  EXPECT_EQ(calls("ss_set_user_rule"), (std::vector<std::vector<std::string>>{{"2001:db8::1", "deny"}}));

  // The uneven spaces, the line break and 1.50 would all change in a parse and dump, where 1.50
  // turns into 1.5. Equality means that neither the provider nor the socket rewrites the text.
  const std::string flows = "{\"since_secs\" : 3,\n \"flows\":[{\"host\":\"example.com\",\"blocked\":4,\"x\":[1.50]}]}";
  coreReply("ss_get_flows", flows);
  EXPECT_EQ(send("guardian-flows", true), flows);
}

TEST_F(Guardian, ProfilesSyncRepliesTheRefusalsAndRunsTheAutomaticRules) {
  auto provider = makeWorkProvider();
  EXPECT_EQ(data(*provider, "guardian-profiles-sync"), "{}");
  // No widget or alert entry follows: this command replies with its own text and not with the
  // snapshot, so there is no drain.
  EXPECT_EQ(passes->take(), (std::vector<std::string>{"autoRules"}));
}

}  // namespace
}  // namespace sarn::tunnel
