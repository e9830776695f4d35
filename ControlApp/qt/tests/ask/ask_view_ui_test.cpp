// The Ask conversation for real: offscreen, software renderer, over the Guardian live rig with the
// scripted model layer, whose callbacks wait until the test runs them. Opening asks the overview
// and shows the progress row; a finished answer shows its findings and suggestions (Apply,
// Applied, not applicable); a failed one its note and the standard answer, whose destination line
// opens the notice detail; hostile model text stays plain and bounded; 500 exchanges stay lazy.
// Light and dark.
#include "ask_ui_rig.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

namespace sarn::app {
namespace {

using platform::testing::ScriptedAskModel;
using platform::testing::ScriptedAskStep;
using testing::find;

// Drives the Ask view by scripting the model first, showing the window, waiting until the opening
// question has made row 0, and then calling play() to release the held callbacks. The script must
// come first because showing the view already asks a question. ViewRig seeds three flows and one
// score, so the scripted answers have known hosts to match. Results are read both from the state's
// list and from the QML items, whose object names end in the exchange index and, where there are
// several, the item index, as in askApply0_1.
constexpr const char* kViewGroup = "ask";

// The constructor writes flows and scores before any window exists, so the question asked on
// opening already finds them.
struct ViewRig : testing::AskRig {
  ViewRig() {
    writeFlows(kit::GuardianFlows{600,
                                  {flowRow("example.com", 9000), flowRow("video.example", 500),
                                   flowRow("phish-login.example", 900)}});
    // The scored host is also the third flow's host. That match is what lets the failed-answer
    // test find a flagged line to click.
    kit::GuardianScoreCache cache;
    kit::GuardianScore bad;
    bad.host = "phish-login.example";
    bad.verdict = "blocked";
    bad.score = 96;
    bad.label = "Phishing";
    // Expiry lies an hour ahead (3600 s), so the score is still in force while the test runs.
    bad.expires = platform::Date::now().adding(3600);
    bad.used = platform::Date::now();
    cache.entries.emplace(bad.host, bad);
    writeScores(cache);
  }
  // The same byte count goes into the total and into port 443, so the two figures agree: 9000 down
  // means 9000 on 443.
  static kit::GuardianFlow flowRow(std::string host, std::int64_t down) {
    kit::GuardianFlow f;
    f.host = std::move(host);
    f.ports = {443};
    f.bytesDown = down;
    f.portBytes = {{443, down}};
    f.connections = 1;
    f.cc = "de";
    return f;
  }
  // A failed ASSERT returns from this helper but not from the test that called it, so the tests
  // check the state themselves afterwards.
  void showView() {
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.Ask
      Window {
        width: 640; height: 600
        MacAskView { anchors.fill: parent }
      })");
    ASSERT_TRUE(window);
  }
  AskState* state() { return testing::askState(window.get()); }
  // The qualified name is needed: this member hides the base's play, so an unqualified call with
  // an argument would not compile.
  void play() { ASSERT_TRUE(AskRig::play(window.get())); }
  QQuickItem* item(const std::string& name) { return find<QQuickItem>(window.get(), name.c_str()); }
  // The detail is a window of its own, not an item inside the view, so the application's top-level
  // windows are searched. A hidden window counts as none, which lets the same call wait for
  // opening and for closing.
  QQuickWindow* detailWindow() {
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (w->objectName() == "askDetailWindow" && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
    return nullptr;
  }
};

// Joins the parts without escaping. The summary lands between quotes as it stands, so it must hold
// no quote or backslash, while findings and rules must already be JSON arrays. reply("S", "[]",
// "[]") gives {"summary":"S","findings":[],"suggestedRules":[]}.
std::string reply(const std::string& summary, const std::string& findings, const std::string& rules) {
  return R"({"summary":")" + summary + R"(","findings":)" + findings + R"(,"suggestedRules":)" + rules + "}";
}

TEST(MacAskView, OpensOnTheOverviewWithTheProgressRowThenShowsTheAnswer) {
  ViewRig rig;
  const std::string whole =
      reply("This computer talked to three places in the last ten minutes, most of it to example.com.",
            R"(["example.com took 9 kB","phish-login.example is flagged as phishing"])",
            R"([{"host":"phish-login.example","verdict":"block","why":"Flagged as phishing."},)"
            R"({"host":"example.com","verdict":"allow","why":"Your most used destination."},)"
            R"({"host":"never-seen.example","verdict":"block","why":"Looks like a tracker."}])");
  // The first chunk is the reply's first five characters, and substr(5) supplies the rest, so the
  // two join to the whole text with the cut inside a key.
  rig.model->script({ScriptedAskStep::chunk("{\"sum"), ScriptedAskStep::chunk(whole.substr(5))});
  rig.showView();
  ASSERT_TRUE(rig.state());
  ASSERT_TRUE(rig.until([&] { return rig.state()->list().rowCount() == 1; }));
  EXPECT_EQ(rig.state()->list().at(0).question, "What is my computer talking to?");
  EXPECT_TRUE(rig.state()->busy());
  EXPECT_EQ(rig.item("askTitle")->property("text").toString(),
            QString::fromStdString("Ask " + rig.shell->context().brand().displayName()));
  // Before any text: the progress row, five presets, the bar disabled.
  ASSERT_TRUE(rig.until([&] { return rig.item("askProgress0") && rig.item("askProgress0")->isVisible(); }));
  EXPECT_FALSE(rig.item("askBar")->isEnabled());
  rig.screenshots(kViewGroup, "view-streaming");

  rig.play();
  ASSERT_TRUE(rig.until([&] { return !rig.state()->list().at(0).streaming; }));
  EXPECT_EQ(rig.state()->presets().size(), 6);
  EXPECT_TRUE(rig.item("askBar")->isEnabled());
  EXPECT_FALSE(rig.item("askProgress0")->isVisible());
  // This reference is used up to the click below; after it the row is fetched again through the
  // state, because applying a rule changes the list.
  const auto& row = rig.state()->list().at(0);
  ASSERT_EQ(row.findings.size(), 2);
  ASSERT_EQ(row.suggestions.size(), 3);
  EXPECT_EQ(row.suggestions[0].toMap()["title"], QString("Block phish-login.example \u00B7 every app"));
  EXPECT_TRUE(row.suggestions[0].toMap()["valid"].toBool());
  EXPECT_TRUE(row.suggestions[1].toMap()["valid"].toBool());
  // The third host is in none of the seeded flows, so its rule is kept in the list but marked as
  // not valid.
  EXPECT_FALSE(row.suggestions[2].toMap()["valid"].toBool());
  // The first applied, the second left to apply, the third cannot be.
  ASSERT_TRUE(rig.until([&] { return rig.item("askApply0_0") && rig.item("askApply0_0")->isVisible(); }));
  // Not while the view still scrolls to the answer.
  ASSERT_TRUE(rig.until([&] { return !rig.item("askConversation")->property("settling").toBool(); }));
  // The click is retried until it reports success, then the applied mark is followed from the
  // model to the list row and on to the drawn item.
  ASSERT_TRUE(rig.until([&] { return testing::click(rig.item("askApply0_0")); }));
  ASSERT_TRUE(rig.until([&] { return rig.state()->model()->exchanges()[0].suggestions[0].applied; }));
  ASSERT_TRUE(rig.until([&] { return rig.state()->list().at(0).suggestions[0].toMap()["applied"].toBool(); }));
  ASSERT_TRUE(rig.until([&] { return rig.item("askApplied0_0") && rig.item("askApplied0_0")->isVisible(); }));
  EXPECT_TRUE(rig.item("askApply0_1")->isVisible());
  EXPECT_FALSE(rig.item("askApply0_2")->isVisible());
  // The rows are made anew with the applied mark; the column places them on its next polish.
  rig.until([&] { return testing::layoutFaults(rig.window->contentItem()).empty(); });
  // The wait above has its result ignored on purpose: a layout that does not settle is reported
  // here fault by fault instead of as one bare timeout.
  for (const auto& fault : testing::layoutFaults(rig.window->contentItem())) ADD_FAILURE() << fault;
  rig.screenshots(kViewGroup, "view-answered");
}

TEST(MacAskView, AFailedAnswerShowsItsNoteAndTheStandardAnswerWhoseLineOpensTheDetail) {
  ViewRig rig;
  rig.model->script({ScriptedAskStep::fail(platform::AskGenerationError::other)});
  rig.showView();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->list().rowCount() == 1; }));
  rig.play();
  const auto& row = rig.state()->list().at(0);
  EXPECT_TRUE(row.standard);
  EXPECT_EQ(row.note, "The on-device model could not answer; this is the standard answer.");
  ASSERT_TRUE(rig.until([&] { return rig.item("askNote0") && rig.item("askNote0")->isVisible(); }));
  EXPECT_TRUE(rig.item("askBar")->isEnabled());
  rig.screenshots(kViewGroup, "view-failed");

  // The line's place in the standard answer is not fixed, so it is looked up by host. If none
  // matches, -1 stays and the assertion stops the test before an item name is built from it.
  int flagged = -1;
  for (int i = 0; i < row.lines.size(); ++i)
    if (row.lines[i].toMap()["host"] == "phish-login.example") flagged = i;
  ASSERT_GE(flagged, 0);
  auto* line = rig.item("askLine0_" + std::to_string(flagged));
  ASSERT_TRUE(line);
  ASSERT_TRUE(rig.until([&] { return testing::click(line); }));
  QQuickWindow* detail = nullptr;
  // The assignment sits inside the condition, so the wait ends as soon as a window is found and
  // keeps its pointer.
  ASSERT_TRUE(rig.until([&] { return (detail = rig.detailWindow()) != nullptr; }));
  const auto notice = find<QQuickItem>(rig.window.get(), "macAskView")->property("detail").toMap();
  EXPECT_EQ(notice["kind"], "flagged");
  EXPECT_EQ(notice["host"], "phish-login.example");
  // The score travels as compact JSON text, so the match has no space after the colon.
  EXPECT_TRUE(notice["score"].toString().contains("\"verdict\":\"blocked\""));
  testing::saveScreenshot(detail, kViewGroup, "view-detail-light");
  detail->close();
  ASSERT_TRUE(rig.until([&] { return rig.detailWindow() == nullptr; }));
}

TEST(MacAskView, ReturnOnAnEmptyFieldAsksNothingAndATypedQuestionIsAsked) {
  ViewRig rig;
  rig.model->script({ScriptedAskStep::chunk(reply("S", "[]", "[]"))});
  rig.showView();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->list().rowCount() == 1; }));
  rig.play();
  auto* field = rig.item("askField");
  field->forceActiveFocus();
  QTest::keyClick(rig.window.get(), Qt::Key_Return);
  // Draining runs whatever the key press queued, so an unwanted question would be in the list
  // before it is counted.
  rig.queue->drain();
  EXPECT_EQ(rig.state()->list().rowCount(), 1);
  EXPECT_FALSE(rig.item("askSend")->isEnabled());
  for (const char c : std::string("  ")) QTest::keyClick(rig.window.get(), c);
  EXPECT_FALSE(rig.item("askSend")->isEnabled());
  QTest::keyClick(rig.window.get(), Qt::Key_Return);
  // Return on blanks empties the field but adds no exchange, so the count below stays at 1.
  ASSERT_TRUE(rig.until([&] { return field->property("text").toString().isEmpty(); }));
  EXPECT_EQ(rig.state()->list().rowCount(), 1);
  rig.model->script({ScriptedAskStep::chunk(reply("T", "[]", "[]"))});
  for (const char c : std::string("why?")) QTest::keyClick(rig.window.get(), c);
  ASSERT_TRUE(rig.until([&] { return rig.item("askSend")->isEnabled(); }));
  ASSERT_TRUE(testing::click(rig.item("askSend")));
  ASSERT_TRUE(rig.until([&] { return rig.state()->list().rowCount() == 2; }));
  EXPECT_TRUE(field->property("text").toString().isEmpty());
  EXPECT_EQ(rig.state()->list().at(1).question, "why?");
  rig.play();
}

TEST(MacAskView, HostileModelTextStaysPlainAndBounded) {
  ViewRig rig;
  std::string findings = "[";
  // The comma goes before each entry but the first, giving ["finding 0","finding 1", and so on up
  // to 49.
  for (int i = 0; i < 50; ++i) findings += std::string(i ? "," : "") + "\"finding " + std::to_string(i) + "\"";
  findings += "]";
  const std::string longHost(10 * 1024, 'h');
  // The summary mixes tags, a right-to-left override character (U+202E) and 102400 letters, and
  // the rule's host is over 10 KiB, so markup, text direction and length are all tried in one
  // answer.
  rig.model->script({ScriptedAskStep::chunk(
      reply("<b>bold</b> \u202Eevil " + std::string(100 * 1024, 's'), findings,
            R"([{"host":")" + longHost + R"(.example","verdict":"block","why":"<i>x</i>"}])"))});
  rig.showView();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->list().rowCount() == 1; }));
  rig.play();
  const auto& row = rig.state()->list().at(0);
  // Fifty findings go in and five are kept.
  EXPECT_EQ(row.findings.size(), 5);
  auto* summary = rig.item("askSummary0");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->property("textFormat").toInt(), 0 /* Text.PlainText */);
  EXPECT_TRUE(summary->property("text").toString().startsWith("<b>bold</b>"));
  ASSERT_EQ(row.suggestions.size(), 1);
  auto* suggestion = rig.item("askSuggestion0_0");
  ASSERT_TRUE(suggestion);
  EXPECT_LE(suggestion->width(), rig.window->width());
}

TEST(MacAskView, FiveHundredExchangesStayLazy) {
  ViewRig rig;
  std::vector<ScriptedAskStep> script;
  rig.model->script({ScriptedAskStep::chunk(reply("S", "[]", "[]"))});
  rig.showView();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->list().rowCount() == 1; }));
  rig.play();
  // Starts at 1 because the opening question is exchange 0; 499 more make 500. Each answer is
  // played out before the next question is sent.
  for (int i = 1; i < 500; ++i) {
    rig.model->script({ScriptedAskStep::chunk(reply("S" + std::to_string(i), "[]", "[]"))});
    rig.state()->setText(QString("q%1").arg(i));
    rig.state()->send();
    rig.play();
  }
  ASSERT_TRUE(rig.until([&] { return rig.state()->list().rowCount() == 500; }));
  // Only the rows on screen exist.
  auto* conversation = rig.item("askConversation");
  int made = 0;
  // A ListView parents its rows to its contentItem, which can hold other children too, so the rows
  // are told apart by their name prefix.
  for (auto* child : conversation->property("contentItem").value<QQuickItem*>()->childItems())
    made += child->objectName().startsWith("askExchange") ? 1 : 0;
  // A loose bound: the exact count depends on row height and on how far the list builds beyond its
  // edges.
  EXPECT_LT(made, 20);
}

}  // namespace
}  // namespace sarn::app
