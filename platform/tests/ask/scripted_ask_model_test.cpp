/*
 * Tests a model that replays prepared steps instead of generating text, and one that fails its
 * replies. Replies are driven through a posting function that just stores tasks, so a reply moves
 * on when the test runs a task, and the state between two steps can be checked. What a reply
 * reports arrives through callbacks into an outcome record, while prompts, options and tool turns
 * are read back from the model. The task queue, the outcome record and the list of tool calls are
 * held by address, so they must still exist when a task runs.
 */
#include <platform/testing/scripted_ask_model.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <optional>

namespace sarn::platform {
namespace {

using testing::ScriptedAskModel;
using testing::ScriptedAskStep;

// A first-in, first-out task list. The function from post() keeps a pointer to this object, so the
// queue must stay where it is while a model can still post.
struct Queue {
  std::deque<std::function<void()>> tasks;
  AskPost post() {
    return [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
  }
  bool runOne() {
    if (tasks.empty()) return false;
    // The task leaves the queue before it runs, so one that posts or runs further tasks does not
    // find itself still at the front.
    auto t = std::move(tasks.front());
    tasks.pop_front();
    t();
    return true;
  }
  // Also runs tasks that are posted meanwhile, so it returns only when no task leaves a successor.
  void runAll() {
    while (runOne()) {
    }
  }
};

struct Outcome {
  std::vector<nlohmann::json> partials;
  std::vector<std::string> raws;
  // Ends are counted and errors are listed, so a reply that finishes twice, or both ends and
  // fails, shows up.
  int ends = 0;
  std::vector<AskGenerationError> errors;
};

// The callbacks write to `out` by reference, so it must outlive the tasks of this reply. The first
// test reads the 0.3 back as the recorded temperature.
void respond(AskSession& session, Outcome& out, std::string prompt = "q") {
  session.respond(
      std::move(prompt), R"({"type":"object"})", AskOptions{0.3}, [&out](const nlohmann::json& p, const std::string& raw) {
        out.partials.push_back(p);
        out.raws.push_back(raw);
      },
      [&out] { ++out.ends; }, [&out](AskFailure f) { out.errors.push_back(f.error); });
}

// The tools write to `calls` when they run, not here. The answer of "apps" is 102400 bytes, far
// more than a tool turn may carry.
std::vector<AskTool> tools(std::vector<std::string>* calls) {
  auto tool = [calls](std::string name, std::string answer) {
    return AskTool{name, "about " + name, R"({"type":"object","properties":{"limit":{"type":"integer"}}})",
                   [calls, name, answer](const std::string& args) {
                     calls->push_back(name + " " + args);
                     return answer;
                   }};
  };
  return {tool("destinations", "example.com: 3 connections"), tool("apps", std::string(100 * 1024, 'a'))};
}

TEST(ScriptedAskModel, RecordsSessionsPromptsAndToolTurnsAndStreamsChunksOneTaskEach) {
  Queue q;
  ScriptedAskModel model(q.post());
  std::vector<std::string> calls;
  model.prewarm("be brief");
  model.script({ScriptedAskStep::tool("destinations", R"({"limit":"ten"})"), ScriptedAskStep::tool("nope", "{}"),
                ScriptedAskStep::chunk(R"({"summary":"Caf)"), ScriptedAskStep::chunk("\xC3"),
                ScriptedAskStep::chunk("\xA9 \\u00"), ScriptedAskStep::chunk(R"(e9","findings":[]})")});
  auto session = model.makeSession(tools(&calls), "the instructions");
  Outcome out;
  respond(*session, out, "What is my computer talking to?");

  ASSERT_EQ(model.sessions().size(), 1u);
  EXPECT_EQ(model.sessions()[0].toolNames, (std::vector<std::string>{"destinations", "apps"}));
  EXPECT_EQ(model.sessions()[0].instructions, "the instructions");
  EXPECT_EQ(model.prewarmed(), std::vector<std::string>{"be brief"});
  const auto& reply = model.sessions()[0].replies.at(0);
  EXPECT_EQ(reply.prompt, "What is my computer talking to?");
  EXPECT_EQ(reply.options.temperature, 0.3);

  // Nothing before the queue runs; then one step per task.
  EXPECT_TRUE(calls.empty());
  // The first task is the first tool step. Its argument reaches the tool unchanged, although "ten"
  // is not an integer.
  ASSERT_TRUE(q.runOne());
  EXPECT_EQ(calls, std::vector<std::string>{R"(destinations {"limit":"ten"})"});
  // An unknown tool does not fail the reply: the model gets a turn that says so, and the script
  // goes on.
  ASSERT_TRUE(q.runOne());
  EXPECT_EQ(model.sessions()[0].replies[0].toolTurns,
            (std::vector<std::string>{"Result of destinations:\nexample.com: 3 connections",
                                      "Result of nope:\nThere is no tool named nope."}));
  q.runAll();
  // Four chunks give four partials; the two tool steps add none.
  ASSERT_EQ(out.partials.size(), 4u);
  EXPECT_EQ(out.partials[0], nlohmann::json({{"summary", "Caf"}}));
  EXPECT_EQ(out.partials[1], nlohmann::json({{"summary", "Caf"}}));  // half a character is left out
  // The byte A9 completes the character begun by C3, and the unfinished escape is now what is left
  // out.
  EXPECT_EQ(out.partials[2], nlohmann::json({{"summary", "Caf\xC3\xA9 "}}));
  EXPECT_EQ(out.partials[3], nlohmann::json::parse("{\"summary\":\"Caf\xC3\xA9 \xC3\xA9\",\"findings\":[]}"));
  // The raw text is everything received so far with its escape as written, while the partial above
  // holds the decoded character.
  EXPECT_EQ(out.raws.back(), "{\"summary\":\"Caf\xC3\xA9 \\u00e9\",\"findings\":[]}");
  EXPECT_EQ(out.ends, 1);
  EXPECT_TRUE(out.errors.empty());
}

TEST(ScriptedAskModel, ALongToolAnswerIsCutAtSixteenKibibytesOnACharacterBoundary) {
  std::vector<std::string> calls;
  auto ts = tools(&calls);
  // The limit covers the answer alone; the heading line comes on top of it.
  EXPECT_EQ(askToolTurn(ts, "apps", "{}"), "Result of apps:\n" + std::string(kAskToolResultLimit, 'a'));
  // Two-byte characters from an odd start: the cut falls before the character it would split.
  ts[0].call = [](const std::string&) {
    std::string s = "x";
    for (int i = 0; i < 20000; ++i) s += "\xC3\xA9";
    return s;
  };
  const auto turn = askToolTurn(ts, "destinations", "{}");
  const auto answer = turn.substr(std::string("Result of destinations:\n").size());
  // Characters start at odd offsets, 1 + 2k. A cut at 16384 would split one, so the answer ends at
  // 1 + 2 * 8191 = 16383 bytes.
  EXPECT_EQ(answer.size(), kAskToolResultLimit - 1);
  EXPECT_EQ(answer.substr(answer.size() - 2), "\xC3\xA9");
  // An exception from a tool becomes its answer and does not reach the caller.
  ts[0].call = [](const std::string&) -> std::string { throw std::runtime_error("broken"); };
  EXPECT_EQ(askToolTurn(ts, "destinations", "{}"), "Result of destinations:\nThe tool failed.");
}

TEST(ScriptedAskModel, AnErrorEndsTheReplyAndNothingScriptedFails) {
  Queue q;
  ScriptedAskModel model(q.post());
  // The chunk after the failure must not arrive: the first reply ends with one partial. The second
  // reply then has no script of its own and fails with `other`.
  model.script({ScriptedAskStep::chunk(R"({"summary":"a)"), ScriptedAskStep::fail(AskGenerationError::guardrail),
                ScriptedAskStep::chunk("b\"}")});
  auto session = model.makeSession({}, "");
  Outcome first, second;
  respond(*session, first);
  q.runAll();
  EXPECT_EQ(first.partials.size(), 1u);
  EXPECT_EQ(first.errors, std::vector<AskGenerationError>{AskGenerationError::guardrail});
  EXPECT_EQ(first.ends, 0);
  respond(*session, second);
  q.runAll();
  EXPECT_EQ(second.errors, std::vector<AskGenerationError>{AskGenerationError::other});
  EXPECT_EQ(second.ends, 0);
}

TEST(ScriptedAskModel, ADroppedSessionReportsNothingMore) {
  Queue q;
  ScriptedAskModel model(q.post());
  std::vector<std::string> calls;
  model.script({ScriptedAskStep::chunk("{"), ScriptedAskStep::tool("destinations", "{}"), ScriptedAskStep::chunk("}")});
  auto session = model.makeSession(tools(&calls), "");
  Outcome out;
  respond(*session, out);
  EXPECT_EQ(model.liveSessions(), 1);
  ASSERT_TRUE(q.runOne());
  session.reset();
  EXPECT_EQ(model.liveSessions(), 0);
  // A task may still be queued here. With its session gone it must do nothing: no tool call,
  // partial, end or error.
  q.runAll();
  EXPECT_EQ(out.partials.size(), 1u);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(out.ends, 0);
  EXPECT_TRUE(out.errors.empty());
}

TEST(UnavailableAskModel, GivesItsReasonAndFailsEveryReply) {
  Queue q;
  UnavailableAskModel model(AskAvailability::no(AskUnavailableReason::libraryMissing, "libllama.so"), q.post());
  EXPECT_FALSE(model.availability().available);
  EXPECT_EQ(model.availability().reason, AskUnavailableReason::libraryMissing);
  // Built without arguments, the model gives a different reason: no model was set.
  EXPECT_EQ(UnavailableAskModel().availability().reason, AskUnavailableReason::modelNotSet);
  auto session = model.makeSession({}, "");
  Outcome out, dropped;
  respond(*session, out);
  EXPECT_TRUE(out.errors.empty());  // through the queue, not inside respond
  q.runAll();
  EXPECT_EQ(out.errors, std::vector<AskGenerationError>{AskGenerationError::other});
  respond(*session, dropped);
  session.reset();
  q.runAll();
  EXPECT_TRUE(dropped.errors.empty());
}

}  // namespace
}  // namespace sarn::platform
