// The Ask conversation on manual time: facts gathered from scripted sources, replies played by the
// scripted model layer one step at a time, the suggested rules checked against the snapshot, the
// standard answer on every generation error, and applied rules reaching the live firewall
// controller's rules file and, for every app, the settings store and the VPN service.
#include "ask_world.hpp"

#include <sarnvpn/ask/ask_model.hpp>
#include <sarnvpn/ask/ask_reply.hpp>
#include <sarnvpn/ask/ask_tools.hpp>
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_traffic.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <FirewallModel/names.hpp>
#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/recording_notify_center.hpp>
#include <platform/testing/scripted_ask_model.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <ostream>

namespace sarn::app {

// Readable failures of the suggestion tables.
void PrintTo(const MacAskExchange::Suggestion& s, std::ostream* os) {
  *os << "{id " << s.id << ", app " << s.app.value_or("-") << ", appName " << s.appName.value_or("-") << ", host "
      << s.host << (s.block ? ", block" : ", allow") << ", why " << s.why << (s.valid ? ", valid" : ", not valid")
      << (s.applied ? ", applied}" : "}");
}

namespace testing {
namespace {

using nlohmann::json;
using platform::AskGenerationError;
using platform::testing::ScriptedAskModel;
using platform::testing::ScriptedAskStep;
using Suggestion = MacAskExchange::Suggestion;

// Builds the reply by joining text. Rules and findings are raw JSON, so a test can pass a wrong
// type or a malformed list; the summary goes between quotes unescaped and must not contain any
// itself. All three members are present, which the final decode requires.
std::string replyText(const std::string& rules, const std::string& findings = "[]", const std::string& summary = "S") {
  return R"({"summary":")" + summary + R"(","findings":)" + findings + R"(,"suggestedRules":)" + rules + "}";
}

std::vector<std::string> messageTexts(const FakeVpnService& vpn) {
  std::vector<std::string> out;
  for (const auto& m : vpn.messages) out.push_back(m.second);
  return out;
}

// Nothing is gathered when the model is built: the facts stay empty until a question is asked. The
// second constructor argument is what sample() returns.
TEST(AskModel, StartsEmpty) {
  ManualMainQueue queue;
  AskWorld w(queue);
  MacAskModel model(w.services(), true);
  EXPECT_TRUE(model.exchanges().empty());
  EXPECT_FALSE(model.busy());
  EXPECT_EQ(model.facts(), MacAskFacts{});
  EXPECT_TRUE(model.sample());
}

// The limit counts characters, not bytes: 2001 accented letters are 6003 bytes and must keep 2000
// letters, or 6000 bytes. A cut at 2000 bytes would keep 666 letters and break the next one.
TEST(AskModel, TheQuestionAsAsked) {
  const std::string e = "e\u0301";  // one character of three bytes
  const struct Case {
    const char* what;
    std::string asked;
    std::optional<std::string> shown;  // none: dropped
  } cases[] = {
      {"trimmed of blanks and line ends", " \t\n What now? \r\n", "What now?"},
      {"2500 characters keep their first 2000", std::string(2500, 'q'), std::string(2000, 'q')},
      {"characters as the user sees them", [&] {
         std::string s;
         for (int i = 0; i < 2001; ++i) s += e;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += e;
         return s;
       }()},
      {"blanks and line breaks only", " \n\t\r\n ", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ManualMainQueue queue;
    AskWorld w(queue);
    // A reply is scripted for dropped questions too, so one that wrongly got through would be
    // answered and leave an exchange and a session behind.
    w.model.script({ScriptedAskStep::chunk(replyText("[]"))});
    w.ask().ask(c.asked);
    w.run();
    EXPECT_FALSE(w.ask().busy()) << c.what;
    if (!c.shown) {
      EXPECT_TRUE(w.ask().exchanges().empty()) << c.what;
      EXPECT_TRUE(w.model.sessions().empty()) << c.what;
      continue;
    }
    ASSERT_EQ(w.ask().exchanges().size(), 1u) << c.what;
    EXPECT_EQ(w.ask().exchanges()[0].question, *c.shown) << c.what;
    ASSERT_EQ(w.model.sessions().size(), 1u) << c.what;
    // The model gets the trimmed and cut question, the same text the exchange shows, followed by
    // the state line of the snapshot.
    EXPECT_TRUE(w.model.sessions()[0].replies.at(0).prompt.starts_with(*c.shown + "\n(This computer right now: "))
        << c.what;
  }
}

// Busy covers two stretches, the gathering of facts and the streaming of the reply, and a question
// is tried in each. A dropped question is not queued for later: at the end there is one exchange
// and one session.
TEST(AskModel, BusyFromTheAskOnAndAQuestionMeanwhileIsDropped) {
  ManualMainQueue queue;
  AskWorld w(queue);
  w.traffic->answerAtOnce = false;
  int changes = 0;
  auto sub = w.ask().changed().connect([&] { ++changes; });
  bool done = false;
  // The text is split inside the summary string, so the first step gives a snapshot of an
  // unfinished value.
  w.model.script({ScriptedAskStep::chunk(R"({"summary":"Half)"), ScriptedAskStep::chunk(R"( way"})")});
  w.ask().ask("First?", MacAskPreset::overview, [&] { done = true; });
  EXPECT_TRUE(w.ask().busy()) << "before the facts are gathered";
  // The change is signalled at once, although the list of exchanges is still empty, so a view can
  // show that work has begun. The exchange itself is added when the facts are there.
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(w.ask().exchanges().empty());
  w.ask().ask("While gathering?", MacAskPreset::apps);
  w.queue.drain();
  // With the traffic source holding its answers, the gather stops twice on it. The log still
  // answers by itself, so two releases are enough to start the reply.
  w.traffic->release(w.traffic->reply);  // the atlas's pass
  w.queue.drain();
  w.traffic->release(w.traffic->reply);  // the snapshot's own table
  w.queue.drain();
  ASSERT_EQ(w.ask().exchanges().size(), 1u);
  EXPECT_TRUE(w.ask().exchanges()[0].streaming);
  ASSERT_TRUE(w.steps.step());
  EXPECT_EQ(w.ask().exchanges()[0].summary, "Half");
  w.ask().ask("While streaming?", MacAskPreset::blocked);
  // The reply ends without findings and suggestedRules, so the strict final decode does not take
  // it and the last snapshot, "Half way", is what remains.
  w.run();
  ASSERT_EQ(w.ask().exchanges().size(), 1u) << "both questions asked while busy were dropped";
  EXPECT_EQ(w.ask().exchanges()[0].summary, "Half way");
  EXPECT_FALSE(w.ask().exchanges()[0].streaming);
  EXPECT_FALSE(w.ask().busy());
  EXPECT_TRUE(done);
  EXPECT_EQ(w.model.sessions().size(), 1u);
  EXPECT_EQ(w.ask().exchanges()[0].id, "ID-1");
}

// The session is rebuilt per question, so nothing the model was told for the first one carries
// over. What must stay the same is checked in the loop, what differs, the prompts, after it.
TEST(AskModel, ANewSessionPerQuestionWithTheFiveToolsTheInstructionsAndThePrompt) {
  ManualMainQueue queue;
  AskWorld w(queue);
  const auto& first = w.answered("Which app talks the most?",
                                 {ScriptedAskStep::tool("apps", "{}"), ScriptedAskStep::chunk(replyText("[]"))},
                                 MacAskPreset::apps);
  // Read before the second question adds to the list of exchanges.
  EXPECT_EQ(first.summary, "S");
  w.answered("And now?", {ScriptedAskStep::chunk(replyText("[]", "[]", "T"))});

  const auto& sessions = w.model.sessions();
  ASSERT_EQ(sessions.size(), 2u) << "every question gets its own session";
  EXPECT_EQ(w.model.liveSessions(), 1) << "the first one is gone";
  // These are the facts of the latest question. The sources do not change in between, so the same
  // state line fits both prompts.
  const auto& facts = w.ask().facts();
  EXPECT_TRUE(facts.stateLine().starts_with("3 destinations, 2 apps, 1 destinations blocked today"))
      << facts.stateLine();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_EQ(sessions[i].toolNames,
              (std::vector<std::string>{"destinations", "apps", "blocked_today", "countries", "host_info"}));
    EXPECT_EQ(sessions[i].instructions, kAskInstructions);
    ASSERT_EQ(sessions[i].replies.size(), 1u) << "a session answers one question";
    EXPECT_EQ(sessions[i].replies[0].options.temperature, 0.3);
    EXPECT_EQ(sessions[i].replies[0].schema, MacAskReply::schema().dump());
  }
  EXPECT_EQ(sessions[0].replies[0].prompt, "Which app talks the most?\n(This computer right now: " + facts.stateLine() + ".)");
  EXPECT_EQ(sessions[1].replies[0].prompt, "And now?\n(This computer right now: " + facts.stateLine() + ".)");
  // Index 1 is the apps tool in the list above. Its argument schema does not depend on the facts,
  // so an instance with an empty context gives the same text.
  EXPECT_EQ(sessions[0].toolSchemas[1], MacAskAppsTool(AskTool::Context{}).argumentsText());
  // The real tool ran over the question's facts.
  ASSERT_EQ(sessions[0].replies[0].toolTurns.size(), 1u);
  EXPECT_TRUE(sessions[0].replies[0].toolTurns[0].starts_with("Result of apps:\n")) << sessions[0].replies[0].toolTurns[0];
  // Mail is an app in the scripted facts, so its name shows that the tool's answer was built from
  // them and then fed back to the model.
  EXPECT_NE(sessions[0].replies[0].toolTurns[0].find("Mail"), std::string::npos);
  ASSERT_EQ(w.ask().exchanges().size(), 2u);
  EXPECT_EQ(w.ask().exchanges()[1].summary, "T");
}

// Each chunk ends in the middle of something: the summary, a finding, a verdict. The snapshots
// must show what can be read so far, and the rule must not become valid before its verdict is
// complete.
TEST(AskModel, SnapshotsUpdateTheExchangeInPlace) {
  ManualMainQueue queue;
  AskWorld w(queue);
  w.model.script({ScriptedAskStep::chunk(R"({"summary":"Mostly vid)"), ScriptedAskStep::chunk(R"(eo.","findings":["one)"),
                  ScriptedAskStep::chunk(R"(","two"],"suggestedRules":[{"host":"video.example","verdict":"bl)"),
                  ScriptedAskStep::chunk(R"(ock","why":"big"}]})")});
  w.ask().ask("What?");
  // Gathers the facts and starts the reply. The exchange exists from here on, before the first
  // chunk has been played.
  w.queue.drain();
  ASSERT_EQ(w.ask().exchanges().size(), 1u);
  // One reference is kept through all steps, which works because snapshots change this exchange
  // and do not replace it. The values are copied into seen for the same reason: the next step
  // overwrites them.
  const auto& e = w.ask().exchanges()[0];
  struct Seen {
    std::string summary;
    std::vector<std::string> findings;
    std::vector<Suggestion> suggestions;
  };
  std::vector<Seen> seen;
  while (w.steps.step()) seen.push_back({e.summary, e.findings, e.suggestions});
  ASSERT_EQ(seen.size(), 5u) << "four snapshots and the end";
  EXPECT_EQ(seen[0].summary, "Mostly vid");
  EXPECT_TRUE(seen[0].findings.empty());
  // The second chunk stops before the closing quote, and the unfinished finding is shown already.
  EXPECT_EQ(seen[1].findings, std::vector<std::string>{"one"});
  EXPECT_EQ(seen[2].findings, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(seen[2].suggestions.size(), 1u);
  EXPECT_FALSE(seen[2].suggestions[0].valid) << "a verdict still being written is not one to apply";
  // The same rule as in the third snapshot, under the same id 0, now with the whole verdict and
  // therefore valid.
  EXPECT_EQ(seen[3].suggestions,
            (std::vector<Suggestion>{{.id = 0, .host = "video.example", .block = true, .why = "big", .valid = true}}));
  EXPECT_EQ(seen[4].summary, "Mostly video.");
  EXPECT_FALSE(e.streaming);
  // No standard answer and no note: those belong to a reply that failed.
  EXPECT_FALSE(e.preset);
  EXPECT_FALSE(e.note);
  EXPECT_EQ(w.ask().exchanges().size(), 1u);
}

// A rule is valid when its host is exactly a known one, its verdict is "allow", "block" or
// missing, and its app, if named, is found. An unknown app must make the rule invalid: without its
// app it would otherwise read as a rule for every app. Just an empty app means that; one of spaces
// does not. Spaces and tabs around the host are trimmed, a line end is not, so such a host matches
// nothing.
TEST(AskModel, TheSuggestedRules) {
  // The id is the rule's position in the reply's list, before any are dropped. With a blank host
  // at 0 and a number at 1, the rule at 2 keeps id 2. The limit of three also counts positions: in
  // the list of four, the second is dropped for lacking a host, yet the fourth does not move up.
  const struct Case {
    const char* what;
    std::string rules;
    // Members left out take their defaults: block is true, valid is false, and there is no app. A
    // verdict other than "block" that is present, such as "deny", turns block off.
    std::vector<Suggestion> want;
  } cases[] = {
      {"spaces and capitals around a seen host", R"([{"host":" \tVIDEO.Example\t ","verdict":"block","why":"w"}])",
       {{.id = 0, .host = "video.example", .block = true, .why = "w", .valid = true}}},
      {"an app named in other capitals resolves to it", R"([{"app":"mAIL","host":"mail.example","verdict":"allow"}])",
       {{.id = 0, .app = "org.example.Mail", .appName = "Mail", .host = "mail.example", .block = false, .valid = true}}},
      {"an app by its id", R"([{"app":"org.example.Player","host":"example.com","verdict":"block"}])",
       {{.id = 0, .app = "org.example.Player", .appName = "Player", .host = "example.com", .valid = true}}},
      {"no verdict blocks", R"([{"host":"example.com"}])", {{.id = 0, .host = "example.com", .valid = true}}},
      {"\"deny\" is no verdict to apply", R"([{"host":"example.com","verdict":"deny"}])",
       {{.id = 0, .host = "example.com", .block = false, .valid = false}}},
      {"\"Block\" neither", R"([{"host":"example.com","verdict":"Block"}])",
       {{.id = 0, .host = "example.com", .block = false, .valid = false}}},
      {"a host refused today is known", R"([{"host":"bad.example","verdict":"block"}])",
       {{.id = 0, .host = "bad.example", .valid = true}}},
      {"a host not seen", R"([{"host":"elsewhere.example","verdict":"block"}])",
       {{.id = 0, .host = "elsewhere.example", .valid = false}}},
      {"the parent of a seen host", R"([{"host":"example","verdict":"block"}])",
       {{.id = 0, .host = "example", .valid = false}}},
      {"a line end inside the host stays", "[{\"host\":\"example.com\\n\",\"verdict\":\"block\"}]",
       {{.id = 0, .host = "example.com\n", .valid = false}}},
      {"an unknown app", R"([{"app":"Nope","host":"example.com","verdict":"block"}])",
       {{.id = 0, .host = "example.com", .valid = false}}},
      {"an app of spaces only", R"([{"app":"   ","host":"example.com","verdict":"block"}])",
       {{.id = 0, .host = "example.com", .valid = false}}},
      {"an empty app is every app", R"([{"app":"","host":"example.com","verdict":"allow"}])",
       {{.id = 0, .host = "example.com", .block = false, .valid = true}}},
      {"dropped rules keep their positions", R"([{"host":" ","verdict":"block"},3,{"host":"example.com","verdict":"block"}])",
       {{.id = 2, .host = "example.com", .valid = true}}},
      {"the first of two without a host", R"([{"why":"x"},{"host":"example.com","verdict":"allow"}])",
       {{.id = 1, .host = "example.com", .block = false, .valid = true}}},
      {"rules beyond three are dropped",
       R"([{"host":"a.example"},{"verdict":"block"},{"host":"c.example"},{"host":"example.com"}])",
       {{.id = 0, .host = "a.example"}, {.id = 2, .host = "c.example"}}},
      {"not a list", R"({"host":"example.com"})", {}},
  };
  // A new world per case, so that the checked exchange is the first and earlier rules cannot play
  // a part.
  for (const auto& c : cases) {
    ManualMainQueue queue;
    AskWorld w(queue);
    const auto& e = w.answered("Rules?", {ScriptedAskStep::chunk(replyText(c.rules))});
    EXPECT_EQ(e.suggestions, c.want) << c.what;
  }
}

// The number 3 is dropped first and does not use up a place, so "6" is still among the five. This
// differs from the suggested rules, where a dropped entry does count towards the limit.
TEST(AskModel, FindingsBeyondFiveAreDropped) {
  ManualMainQueue queue;
  AskWorld w(queue);
  const auto& e = w.answered("Findings?", {ScriptedAskStep::chunk(replyText("[]", R"(["1","2",3,"4","5","6","7"])"))});
  EXPECT_EQ(e.findings, (std::vector<std::string>{"1", "2", "4", "5", "6"}));
}

// A model layer whose one reply is whatever the test hands it: snapshots with their raw text as
// given (not read from it), then the end.
class HandFedModel final : public platform::AskModel {
 public:
  // The parsed part and the raw text are set apart from each other, so a test can see which one a
  // result came from: snapshots are read from partial, the final decode from raw.
  struct Snapshot {
    json partial;
    std::string raw;
  };
  std::vector<Snapshot> snapshots;

  platform::AskAvailability availability() override { return platform::AskAvailability::yes(); }
  void prewarm(const std::string&) override {}
  // The session keeps a reference to this model, so the model must outlive it. The tests declare
  // it before the MacAskModel that owns the session.
  std::unique_ptr<platform::AskSession> makeSession(std::vector<platform::AskTool>, std::string) override {
    return std::make_unique<Session>(*this);
  }

 private:
  struct Session final : platform::AskSession {
    explicit Session(HandFedModel& m) : model(m) {}
    // The handlers run inside this call, so the reply has ended before respond returns. The
    // failure handler is unused: this model never reports an error.
    void respond(std::string, std::string, platform::AskOptions, platform::AskSnapshotHandler onSnapshot,
                 std::function<void()> onEnd, std::function<void(platform::AskFailure)>) override {
      for (const auto& s : model.snapshots) onSnapshot(s.partial, s.raw);
      onEnd();
    }
    HandFedModel& model;
  };
};

// At the end the raw text is decoded strictly, and the result replaces the summary, findings and
// rules as a whole. If the text is cut short, has something after the object, is not an object or
// lacks a member, nothing of it is used: "Whole" is readable in those texts, but "So far" stays.
// That is not an error, so there is no note and no standard answer.
TEST(AskModel, TheFinalDecodeAppliesOrTheLastSnapshotStays) {
  const std::string whole = replyText(R"([{"host":"example.com","verdict":"allow","why":"w"}])", R"(["f"])", "Whole");
  const struct Case {
    const char* what;
    std::vector<HandFedModel::Snapshot> snapshots;
    std::string summary;
    std::vector<std::string> findings;
    std::size_t suggestions;
  } cases[] = {
      {"the whole reply replaces the last snapshot", {{json{{"summary", "So far"}}, whole}}, "Whole", {"f"}, 1},
      {"raw text cut short", {{json{{"summary", "So far"}}, R"({"summary":"Whole","findings":[)"}}, "So far", {}, 0},
      {"raw text with more after the reply", {{json{{"summary", "So far"}}, whole + " and more"}}, "So far", {}, 0},
      {"a reply that is not an object", {{json{{"summary", "So far"}}, R"(["Whole"])"}}, "So far", {}, 0},
      {"a required member missing", {{json{{"summary", "So far"}}, R"({"summary":"Whole","findings":["f"]})"}},
       "So far", {}, 0},
      {"no snapshot at all", {}, "", {}, 0},
  };
  for (const auto& c : cases) {
    ManualMainQueue queue;
    AskWorld w(queue);
    HandFedModel model;
    model.snapshots = c.snapshots;
    // The world's services with the model replaced. This must happen before the MacAskModel is
    // built, as it takes them over.
    auto services = w.services();
    services.model = &model;
    MacAskModel ask(std::move(services));
    ask.ask("Final?");
    // The summary, findings and rules are checked after the run, when the model is no longer busy.
    // Without a snapshot the exchange still exists, with empty content.
    w.run();
    ASSERT_EQ(ask.exchanges().size(), 1u) << c.what;
    const auto& e = ask.exchanges()[0];
    EXPECT_EQ(e.summary, c.summary) << c.what;
    EXPECT_EQ(e.findings, c.findings) << c.what;
    EXPECT_EQ(e.suggestions.size(), c.suggestions) << c.what;
    EXPECT_FALSE(e.streaming) << c.what;
    EXPECT_FALSE(e.note) << c.what;
    EXPECT_FALSE(ask.busy()) << c.what;
  }
}

// Snapshots are read member by member: a value of the wrong type counts as absent and the others
// are still used. An object in place of the rule list gives no rules.
TEST(AskModel, UntrustedContentGivesWhatFits) {
  json many = json::array();
  // 65536 strings of 16 bytes each; the limit of five must hold whatever the length of the list.
  for (int i = 0; i < 64 * 1024; ++i) many.push_back(std::string(16, 'f'));  // 1 MiB of findings
  const struct Case {
    const char* what;
    json partial;
    std::string summary;
    std::size_t findings;
  } cases[] = {
      {"a reply that is not an object", json::array({"summary", "x"}), "", 0},
      {"members of the wrong types", json{{"summary", 5}, {"findings", "f"}, {"suggestedRules", {{"host", "example.com"}}}},
       "", 0},
      {"1 MiB of findings", json{{"summary", "s"}, {"findings", many}}, "s", 5},
      {"invalid UTF-8 in a text", json{{"summary", "a\xff"}, {"findings", {"b\xc3"}}}, "a\xef\xbf\xbd", 1},
  };
  for (const auto& c : cases) {
    ManualMainQueue queue;
    AskWorld w(queue);
    HandFedModel model;
    // The raw text cannot be decoded, so the final step changes nothing and the results checked
    // below come from the partial value. In the last case the bytes FF and C3 are not complete
    // UTF-8: the first becomes the replacement character, and the finding is kept.
    model.snapshots = {{c.partial, "not JSON"}};
    auto services = w.services();
    services.model = &model;
    MacAskModel ask(std::move(services));
    ask.ask("Untrusted?");
    w.run();
    ASSERT_EQ(ask.exchanges().size(), 1u) << c.what;
    EXPECT_EQ(ask.exchanges()[0].summary, c.summary) << c.what;
    EXPECT_EQ(ask.exchanges()[0].findings.size(), c.findings) << c.what;
    EXPECT_TRUE(ask.exchanges()[0].suggestions.empty()) << c.what;
  }
}

// Two independent choices: the error picks the note, the preset picks the standard question. Apps
// has no standard question of its own and a typed question has no preset, so both get the
// overview.
TEST(AskModel, AGenerationErrorGivesTheStandardAnswerAndItsNote) {
  const struct Case {
    const char* what;
    AskGenerationError error;
    std::optional<MacAskPreset> preset;
    // The standard question expected for the preset above it, which may be a different one.
    GuardianQuestion question;
    std::string note;
  } cases[] = {
      {"context window on the overview", AskGenerationError::contextWindowExceeded, MacAskPreset::overview,
       GuardianQuestion::overview,
       "That needed more than the on-device model can hold at once; this is the standard answer."},
      {"guardrail on apps: the overview", AskGenerationError::guardrail, MacAskPreset::apps, GuardianQuestion::overview,
       "The on-device model declined this one; this is the standard answer."},
      {"language on a typed question: the overview", AskGenerationError::unsupportedLanguage, std::nullopt,
       GuardianQuestion::overview, "The on-device model does not answer in this language yet; this is the standard answer."},
      {"other on unusual", AskGenerationError::other, MacAskPreset::unusual, GuardianQuestion::unusual,
       "The on-device model could not answer; this is the standard answer."},
      {"blocked", AskGenerationError::other, MacAskPreset::blocked, GuardianQuestion::blocked,
       "The on-device model could not answer; this is the standard answer."},
      {"world", AskGenerationError::other, MacAskPreset::world, GuardianQuestion::world,
       "The on-device model could not answer; this is the standard answer."},
      {"data", AskGenerationError::other, MacAskPreset::data, GuardianQuestion::data,
       "The on-device model could not answer; this is the standard answer."},
  };
  for (const auto& c : cases) {
    ManualMainQueue queue;
    AskWorld w(queue);
    // The first chunk is a complete object with a rule, so there is something to keep when the
    // second step fails. The standard answer is added beside it and does not replace it.
    const auto& e = w.answered(
        "Q?",
        {ScriptedAskStep::chunk(R"({"summary":"Before","suggestedRules":[{"host":"example.com","verdict":"block"}]})"),
         ScriptedAskStep::fail(c.error)},
        c.preset);
    ASSERT_TRUE(e.preset) << c.what;
    EXPECT_EQ(e.preset->question, c.question) << c.what;
    EXPECT_FALSE(e.preset->sentences.empty()) << c.what;
    EXPECT_EQ(e.note, c.note) << c.what;
    EXPECT_FALSE(e.streaming) << c.what;
    EXPECT_EQ(e.summary, "Before") << c.what << ": what arrived stays";
    EXPECT_EQ(e.suggestions.size(), 1u) << c.what;
  }

  // An error before any snapshot, and the conversation goes on with the model.
  ManualMainQueue queue;
  AskWorld w(queue);
  // With no snapshot before the error, the summary stays empty and the standard answer stands
  // alone.
  const auto& failed = w.answered("First?", {ScriptedAskStep::fail(AskGenerationError::other)});
  EXPECT_TRUE(failed.preset);
  EXPECT_EQ(failed.summary, "");
  // A failure does not switch the model off: this question gets a session of its own, and its
  // exchange has neither note nor standard answer.
  const auto& next = w.answered("Second?", {ScriptedAskStep::chunk(replyText("[]", "[]", "Fine"))});
  EXPECT_EQ(next.summary, "Fine");
  EXPECT_FALSE(next.preset);
  EXPECT_FALSE(next.note);
  EXPECT_EQ(w.model.sessions().size(), 2u);
}

// A rule without an app goes to the settings store, and to the VPN service if the tunnel is up.
// The test applies one in the middle of a reply, since each later snapshot reads the rules anew
// and must not lose the applied mark.
TEST(AskModel, AnEveryAppRuleIsStoredAndSentToTheTunnel) {
  ManualMainQueue queue;
  AskWorld w(queue);
  // The first chunk ends after the first rule's closing brace, so that rule is whole and valid
  // while the list is still open.
  w.model.script({ScriptedAskStep::chunk(R"({"summary":"S","findings":[],"suggestedRules":[{"host":"Example.com","verdict":"block","why":"w"},)"),
                  ScriptedAskStep::chunk(R"({"host":"video.example","verdict":"allow"}]})")});
  w.ask().ask("Rules?");
  w.queue.drain();
  ASSERT_TRUE(w.steps.step());  // the first rule only, still streaming
  // A copy, not a reference: it keeps applied = false for good and serves below as the stale view
  // of the exchange.
  const auto exchange = w.ask().exchanges().at(0);
  ASSERT_EQ(exchange.suggestions.size(), 1u);
  ASSERT_TRUE(exchange.streaming);
  bool done = false;
  w.ask().apply(exchange.suggestions[0], exchange, [&] { done = true; });
  w.queue.drain();
  EXPECT_TRUE(done);
  // The host goes out in lower case, as the rule is stored, although the reply wrote
  // "Example.com".
  EXPECT_EQ(messageTexts(*w.vpn), std::vector<std::string>{"guardian-rule:deny:example.com"});
  EXPECT_EQ(userRules(w.store.get()).deny, std::vector<std::string>{"example.com"});
  EXPECT_EQ(w.notify.posts().size(), 1u);
  EXPECT_TRUE(w.ask().exchanges()[0].suggestions[0].applied);

  w.run();
  const auto& e = w.ask().exchanges()[0];
  ASSERT_EQ(e.suggestions.size(), 2u);
  EXPECT_TRUE(e.suggestions[0].applied) << "applied stays through later snapshots and the end";
  EXPECT_FALSE(e.suggestions[1].applied);

  // Again, from the stale copy or the current one; and a suggestion that is not valid: nothing.
  w.ask().apply(exchange.suggestions[0], exchange);
  // The stale copy used just before still says not applied, so the model has to look at its own
  // exchange to refuse it. This call gives it the current one, already marked.
  w.ask().apply(e.suggestions[0], e);
  // The second rule is valid and would be applied, so the changed flag alone is what stops it. The
  // counts below are those from before: one message, one post and no allow rule.
  Suggestion invalid = e.suggestions[1];
  invalid.valid = false;
  w.ask().apply(invalid, e);
  w.queue.drain();
  EXPECT_EQ(w.vpn->messages.size(), 1u);
  EXPECT_EQ(userRules(w.store.get()).allow, std::vector<std::string>{});
  EXPECT_EQ(w.notify.posts().size(), 1u);

  // Allow, with the tunnel down: stored, not sent, marked.
  w.vpn->statuses["first"] = {VpnStatus::disconnected, std::nullopt};
  // The same rule with its flag untouched. Applied means stored, not delivered: the mark is set
  // although no message went out.
  w.ask().apply(e.suggestions[1], e);
  w.queue.drain();
  EXPECT_EQ(userRules(w.store.get()).allow, std::vector<std::string>{"video.example"});
  EXPECT_EQ(w.vpn->messages.size(), 1u);
  EXPECT_TRUE(w.ask().exchanges()[0].suggestions[1].applied);
}

// Uses the live firewall controller with its files, where the other tests need no more than the
// scripted sources. The flow must be saved before the controller is made, because it is what makes
// tracker.example a known host for the suggestion.
TEST(AskModel, AnAppRuleReachesTheFirewallRulesFile) {
  FirewallWorld fw;
  fw.save(firewall::FWFlows{.flows = {firewall::FWFlow{.at = kStartUnix - 10, .app = "org.example.Mail",
                                                       .host = "tracker.example", .port = 443,
                                                       .verdict = firewall::FWVerdict::allow}},
                            .since = kStartUnix - 3600},
          firewall::files::flows);
  auto live = fw.make();
  ASSERT_TRUE(fw.extensions->complete(ExtensionControl::Service::filter,
                                      {.configuration = ExtensionControl::Configuration{.enabled = true}}));
  // Both worlds share one queue, so the controller and the conversation advance together. This one
  // borrows the controller and is declared after it, so it goes first.
  AskWorld w(fw.queue, live.get());
  const auto& e = w.answered(
      "Rules?", {ScriptedAskStep::chunk(replyText(R"([{"app":"org.example.mail","host":"Tracker.example","verdict":"block"}])"))});
  ASSERT_EQ(e.suggestions.size(), 1u);
  ASSERT_TRUE(e.suggestions[0].valid);
  // The reply wrote the id in lower case. The rule has to carry the app's own spelling, as that is
  // the key in the rules file.
  EXPECT_EQ(e.suggestions[0].app, "org.example.Mail");
  bool done = false;
  w.ask().apply(e.suggestions[0], e, [&] { done = true; });
  // No drain is needed here: an app rule is finished when apply returns.
  EXPECT_TRUE(done);
  // Read back from the file, which shows that the rule was saved and not just held by the
  // controller.
  const auto saved = fw.load<firewall::FWRules>(firewall::files::rules);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->apps.contains("org.example.Mail"));
  EXPECT_EQ(saved->apps.at("org.example.Mail").denyHosts, std::vector<std::string>{"tracker.example"});
  EXPECT_TRUE(w.ask().exchanges()[0].suggestions[0].applied);
  EXPECT_TRUE(w.vpn->messages.empty()) << "an app rule stays with the firewall";
  // The deny list for all apps stays empty, so the host is blocked for Mail alone.
  EXPECT_EQ(userRules(w.store.get()).deny, std::vector<std::string>{});
}

// The model is destroyed after its session has started but before the first chunk. The steps still
// in the script are then played and must reach neither the model nor the completion handler.
TEST(AskModel, NothingRunsAfterTheModelIsGone) {
  ManualMainQueue queue;
  AskWorld w(queue);
  w.model.script({ScriptedAskStep::chunk(R"({"summary":"x"})")});
  bool done = false;
  {
    // A model of its own in this scope, because the one in the world lives as long as the world.
    MacAskModel model(w.services());
    model.ask("Q?", std::nullopt, [&] { done = true; });
    // The facts are gathered and the session begun; no step of the reply has been played yet.
    w.queue.drain();
    EXPECT_EQ(w.model.liveSessions(), 1);
  }
  EXPECT_EQ(w.model.liveSessions(), 0) << "the sheet closed: its session is dropped";
  w.run();
  EXPECT_FALSE(done);
}

// Both lists follow the order of kMacAskPresets, so equal positions belong together: the second
// preset asks which app talks the most and falls back on the overview. A new preset needs an entry
// in both.
TEST(AskModel, PresetQuestionsAndTheirStandardQuestions) {
  const auto& texts = *askEnglish();
  std::vector<std::string> questions;
  for (const auto p : kMacAskPresets) questions.push_back(macAskPresetQuestion(p, texts));
  EXPECT_EQ(questions, (std::vector<std::string>{"What is my computer talking to?", "Which app talks the most?",
                                                 "Anything unusual?", "What did you block today?", "Where in the world?",
                                                 "What uses the most data?"}));
  std::vector<GuardianQuestion> fallbacks;
  for (const auto p : kMacAskPresets) fallbacks.push_back(macAskFallbackQuestion(p));
  EXPECT_EQ(fallbacks, (std::vector<GuardianQuestion>{GuardianQuestion::overview, GuardianQuestion::overview,
                                                      GuardianQuestion::unusual, GuardianQuestion::blocked,
                                                      GuardianQuestion::world, GuardianQuestion::data}));
  // A typed question has no preset and falls back on the overview.
  EXPECT_EQ(macAskFallbackQuestion(std::nullopt), GuardianQuestion::overview);
}

}  // namespace
}  // namespace testing
}  // namespace sarn::app
