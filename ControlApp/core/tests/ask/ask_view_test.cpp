// The Ask view's state over the conversation model on manual time with the scripted model layer:
// the first showing prewarms and asks the overview once, the presets, the field and its send, the
// bar while busy, what an exchange shows while streaming and after, and the notice a line opens.
#include "ask_world.hpp"

#include <sarnvpn/ask/ask_view.hpp>

#include <gtest/gtest.h>

namespace sarn::app::testing {
namespace {

using platform::testing::ScriptedAskStep;

// Drives the view over the conversation model while replies are scripted and time is manual. A
// test scripts the reply, acts on the view by showing it, asking, sending, opening a line or
// applying a rule, and calls run() so that queued work finishes before it reads the outcome.
// viewReply() makes the reply's JSON and pastes its parts in without escaping: the summary must
// hold no quotes or backslashes, and the other two must be JSON arrays already.
std::string viewReply(const std::string& summary, const std::string& findings, const std::string& rules) {
  return R"({"summary":")" + summary + R"(","findings":)" + findings + R"(,"suggestedRules":)" + rules + "}";
}

struct ViewWorld : AskWorld {
  explicit ViewWorld(ManualMainQueue& q) : AskWorld(q) {}
  MacAskView& view() {
    // Built at the first call, which also builds the conversation model through ask(). The
    // first-party set is fetched through a function and not copied here, so a test may replace it
    // even after the view exists.
    if (!view_)
      view_ = std::make_unique<MacAskView>(MacAskView::Services{
          .model = &ask(),
          .askModel = &model,
          .instructions = kAskInstructions,
          .scoreSource = traffic,
          .firstParty = [this] { return firstParty; },
          .texts = askEnglish().get(),
          .now = [] { return askNow(); }});
    return *view_;
  }
  std::shared_ptr<const kit::FirstPartySet> firstParty = std::make_shared<const kit::FirstPartySet>();

 private:
  // Being a member of the derived type, the view is destroyed before the AskWorld base whose model
  // and scripted layer it points to.
  std::unique_ptr<MacAskView> view_;
};

TEST(AskView, TheFirstShowingAsksTheOverviewOnceAndASecondAsksNothing) {
  ManualMainQueue queue;
  ViewWorld w(queue);
  w.model.script({ScriptedAskStep::chunk(viewReply("Two places.", "[]", "[]"))});
  w.view().loadOnAppear();
  EXPECT_EQ(w.model.prewarmed(), (std::vector<std::string>{kAskInstructions}));
  // The exchange is there before run(): asking adds it at once, and only its answer has to wait
  // for the queues.
  ASSERT_EQ(w.ask().exchanges().size(), 1u);
  EXPECT_EQ(w.ask().exchanges()[0].question, "What is my computer talking to?");
  w.run();
  EXPECT_EQ(w.ask().exchanges()[0].summary, "Two places.");
  ASSERT_EQ(w.model.sessions().size(), 1u);

  // Shown again: prewarmed again, nothing asked.
  w.view().loadOnAppear();
  w.run();
  // Prewarming is counted per showing, the question is not: two prewarms, yet still one exchange
  // and one session.
  EXPECT_EQ(w.model.prewarmed().size(), 2u);
  EXPECT_EQ(w.ask().exchanges().size(), 1u);
  EXPECT_EQ(w.model.sessions().size(), 1u);
}

TEST(AskView, FivePresetsThenSix) {
  ManualMainQueue queue;
  ViewWorld w(queue);
  using P = MacAskPreset;
  // The overview is missing before anything has been asked, since the first showing asks it by
  // itself. Below, it heads the list after one question, although that question was another
  // preset.
  EXPECT_EQ(w.view().visiblePresets(), (std::vector<P>{P::apps, P::unusual, P::blocked, P::world, P::data}));
  w.model.script({ScriptedAskStep::chunk(viewReply("S", "[]", "[]"))});
  w.view().ask(P::world);
  EXPECT_EQ(w.ask().exchanges().at(0).question, "Where in the world?");
  EXPECT_EQ(w.view().visiblePresets(),
            (std::vector<P>{P::overview, P::apps, P::unusual, P::blocked, P::world, P::data}));
  w.run();
}

TEST(AskView, SendEmptiesTheFieldAlsoForBlanksAndTheBarWaitsWhileBusy) {
  // Each case gets its own world, so the number of exchanges starts at 0. A text of blanks must
  // ask nothing and still be cleared from the field.
  const struct Case {
    std::string text;
    bool canSend;
    std::size_t exchanges;
  } cases[] = {
      {"", false, 0},
      {" \t  ", false, 0},
      {"\t Which app? ", true, 1},
      {"x", true, 1},
  };
  for (const auto& c : cases) {
    ManualMainQueue queue;
    ViewWorld w(queue);
    w.model.script({ScriptedAskStep::chunk(viewReply("S", "[]", "[]"))});
    w.view().text = c.text;
    EXPECT_EQ(w.view().canSend(), c.canSend) << c.text;
    w.view().send();  // Return submits even when the button is disabled
    EXPECT_EQ(w.view().text, "") << c.text;
    EXPECT_EQ(w.ask().exchanges().size(), c.exchanges) << c.text;
    // Nothing was asked, so there is no answer under way and the checks for a busy bar do not
    // apply.
    if (c.exchanges == 0) continue;
    // While the answer is on its way nothing can be sent, whatever the field holds.
    ASSERT_TRUE(w.ask().busy());
    w.view().text = "next";
    EXPECT_FALSE(w.view().canSend());
    w.run();
    // The text typed during the answer is still in the field, so the bar can send again as soon as
    // the answer has ended.
    EXPECT_TRUE(w.view().canSend());
  }
}

TEST(AskView, ProgressUntilTextAndSuggestionsOnlyOnceEnded) {
  ManualMainQueue queue;
  ViewWorld w(queue);
  const std::string rules =
      R"([{"host":"example.com","verdict":"block","why":"noisy"},{"host":"video.example","verdict":"allow","app":"org.example.Player"}])";
  const std::string whole = viewReply("Busy day.", R"(["one","two"])", rules);
  // The reply arrives in three pieces: nothing readable yet, the summary, the rest.
  w.model.script({ScriptedAskStep::chunk("{\"summ"), ScriptedAskStep::chunk(whole.substr(6, 20)),
                  ScriptedAskStep::chunk(whole.substr(26))});
  w.view().text = "What now?";
  w.view().send();
  w.queue.drain();
  bool sawProgress = false, sawSummaryWhileStreaming = false;
  // Each step runs one waiting callback, and the drain lets whatever it put on the main queue
  // reach the exchange. With run() the whole reply would play at once and the states in between
  // could not be seen.
  while (w.steps.step()) {
    w.queue.drain();
    const auto& e = w.ask().exchanges().at(0);
    if (!e.streaming) break;
    sawProgress |= MacAskView::showsProgress(e);
    sawSummaryWhileStreaming |= !e.summary.empty();
    EXPECT_FALSE(MacAskView::showsSuggestions(e)) << "no suggestion while streaming";
  }
  // The loop leaves as soon as streaming is over, so work may still be waiting; this plays it out
  // before the final state is read.
  w.run();
  EXPECT_TRUE(sawProgress);
  EXPECT_TRUE(sawSummaryWhileStreaming);
  const auto& e = w.ask().exchanges().at(0);
  EXPECT_FALSE(e.streaming);
  EXPECT_FALSE(MacAskView::showsProgress(e));
  ASSERT_TRUE(MacAskView::showsSuggestions(e));
  ASSERT_EQ(e.suggestions.size(), 2u);
  // A rule without an app is titled as one for every app, while the identifier org.example.Player
  // is shown as Player.
  EXPECT_EQ(w.view().suggestionTitle(e.suggestions[0]), "Block example.com \u00B7 every app");
  EXPECT_EQ(w.view().suggestionTitle(e.suggestions[1]), "Allow video.example \u00B7 Player");
}

TEST(AskView, AnEndedReplyWithAnEmptySummaryShowsAnEmptyLine) {
  ManualMainQueue queue;
  ViewWorld w(queue);
  w.model.script({ScriptedAskStep::chunk(viewReply("", "[]", "[]"))});
  w.view().text = "Anything?";
  w.view().send();
  w.run();
  const auto& e = w.ask().exchanges().at(0);
  EXPECT_EQ(e.summary, "");
  // Progress belongs to a reply still on its way. An empty summary alone must not bring it back
  // after the end, or the view would seem to wait for good.
  EXPECT_FALSE(MacAskView::showsProgress(e));
}

TEST(AskView, AFailedAnswerShowsTheStandardAnswerAndNoReplyParts) {
  ManualMainQueue queue;
  ViewWorld w(queue);
  // The failure comes after the reply has begun and broken off inside the summary, so a
  // half-received text must give way to the standard answer.
  w.model.script({ScriptedAskStep::chunk("{\"summary\":\"half"), ScriptedAskStep::fail(platform::AskGenerationError::other)});
  w.view().loadOnAppear();
  w.run();
  const auto& e = w.ask().exchanges().at(0);
  // The note is dereferenced next, so the test must stop here if it is missing.
  ASSERT_TRUE(e.preset && e.note);
  EXPECT_EQ(*e.note, "The on-device model could not answer; this is the standard answer.");
  EXPECT_FALSE(MacAskView::showsProgress(e));
  EXPECT_FALSE(MacAskView::showsSuggestions(e));
  EXPECT_FALSE(w.ask().busy()) << "the bar is usable again";
}

TEST(AskView, ALineWithAHostOpensItsFlaggedNoticeWithTheCachedScore) {
  ManualMainQueue queue;
  ViewWorld w(queue);
  kit::GuardianScoreCache cache;
  // Both hosts get the same blocked verdict, so only the first-party set can explain why one score
  // is kept and the other is not.
  for (const auto& s : {askScore("bad.example", "blocked"), askScore("brand.example", "blocked")})
    cache.entries.emplace(s.host, s);
  w.traffic->cache = cache;
  auto firstParty = std::make_shared<kit::FirstPartySet>();
  firstParty->add("brand.example", false, kit::FirstPartySet::Source::brand);
  // The set is filled first and swapped in whole, because the world holds it as a pointer to
  // const. This happens before the view is first shown.
  w.firstParty = firstParty;
  w.model.script({ScriptedAskStep::chunk(viewReply("S", "[]", "[]"))});
  w.view().loadOnAppear();
  w.run();
  // The first-party host's score is not kept.
  EXPECT_NE(w.view().scores().score("bad.example"), nullptr);
  EXPECT_EQ(w.view().scores().score("brand.example"), nullptr);

  w.view().openLine("", "12 places in Germany");
  EXPECT_FALSE(w.view().detail()) << "a line without a host opens nothing";
  w.view().openLine("bad.example", "Flagged: malware");
  ASSERT_TRUE(w.view().detail());
  EXPECT_EQ(*w.view().detail(), (GuardianNotice{.kind = GuardianNotice::Kind::flagged,
                                                .host = "bad.example",
                                                .detail = "Flagged: malware",
                                                .at = askNow()}));
  ASSERT_NE(w.view().detailScore(), nullptr);
  EXPECT_EQ(w.view().detailScore()->verdict, "blocked");
  // Opening another line replaces the notice, and the score follows the new host: the one for
  // bad.example must not linger on a host without a score.
  w.view().openLine("unscored.example", "Seen once");
  EXPECT_EQ(w.view().detailScore(), nullptr);
  w.view().closeDetail();
  EXPECT_FALSE(w.view().detail());
}

TEST(AskView, ApplyPressedTwiceQuicklyWritesOneRule) {
  ManualMainQueue queue;
  ViewWorld w(queue);
  w.model.script({ScriptedAskStep::chunk(viewReply("S", "[]", R"([{"host":"example.com","verdict":"block"}])"))});
  w.view().text = "Block something?";
  w.view().send();
  w.run();
  ASSERT_EQ(w.ask().exchanges().at(0).suggestions.size(), 1u);
  ASSERT_TRUE(w.ask().exchanges()[0].suggestions[0].valid);
  // Counted after the answer, so that messages sent before the presses do not matter and only the
  // difference is checked.
  const auto sent = w.vpn->messages.size();
  // A rule for every app waits for the tunnel's reply: the second press lands before it.
  w.view().apply(0, 0);
  w.view().apply(0, 0);
  w.run();
  // The first press has not been marked as applied when the second arrives, so the view or its
  // model must remember the write under way; otherwise there would be two messages.
  EXPECT_EQ(w.vpn->messages.size(), sent + 1);
  EXPECT_TRUE(w.ask().exchanges()[0].suggestions[0].applied);
  // Applied: pressing again writes nothing; an unknown row or id neither.
  w.view().apply(0, 0);
  w.view().apply(0, 7);
  w.view().apply(9, 0);
  w.run();
  EXPECT_EQ(w.vpn->messages.size(), sent + 1);
}

}  // namespace
}  // namespace sarn::app::testing
