// The Ask sheet for real: offscreen, software renderer, over the Guardian live rig (the in-memory
// VPN service answering "guardian-flows" from a fixture file), on manual time. The slot's window
// takes its content's size; the fallback shows its note over the standard-answer sheet, whose
// "Done" closes the window; a note of several lines wraps beside a centred icon; Escape closes the
// conversation; the Protection page opens the sheet over itself. Light and dark.
#include "ask_ui_rig.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

namespace sarn::app {
namespace {

using testing::find;

constexpr const char* kGroup = "ask";

struct SheetRig : testing::AskRig {
  // The context's model reports `availability`.
  explicit SheetRig(platform::AskAvailability availability = platform::AskAvailability::no(
                        platform::AskUnavailableReason::modelNotSet),
                    Options options = {})
      : AskRig(std::move(availability), std::move(options)) {}

  void openSheet(bool forceFallback) { ASSERT_TRUE(sheetWindow = testing::openAskSheet(*this, forceFallback)); }
  AskSheetState* sheetState() { return testing::askSheetState(sheetWindow); }
  QQuickWindow* sheetWindow = nullptr;
};

const QString kFixedNote = "On-device answers need an on-device model on this computer; this is the standard answer.";

TEST(MacAskSheet, ForcedFallbackShowsTheFixedNoteOverTheStandardAnswer) {
  SheetRig rig;
  rig.openSheet(true);
  ASSERT_TRUE(rig.sheetState());
  EXPECT_FALSE(rig.sheetState()->showsView());
  EXPECT_EQ(rig.sheetState()->note(), kFixedNote);
  auto* fallback = find<QQuickItem>(rig.sheetWindow, "macAskFallback");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(find<QQuickItem>(rig.sheetWindow, "askFallbackNoteText")->property("text").toString(), kFixedNote);
  EXPECT_EQ(rig.sheetWindow->minimumWidth(), 560);
  EXPECT_EQ(rig.sheetWindow->minimumHeight(), 560);
  EXPECT_EQ(rig.sheetWindow->modality(), Qt::WindowModal);
  // The embedded standard-answer sheet asks its overview by itself.
  auto* standard = find<QQuickItem>(rig.sheetWindow, "guardianAskSheet");
  ASSERT_TRUE(standard);
  ASSERT_TRUE(rig.until([&] {
    auto* st = standard->property("askState").value<QObject*>();
    return st && st->property("count").toInt() == 1;
  }));
  for (const auto& fault : testing::layoutFaults(rig.sheetWindow->contentItem())) ADD_FAILURE() << fault;
  rig.shell->saveLightAndDark(rig.sheetWindow, kGroup, "fallback-forced");
  // Its "Done" closes the whole sheet.
  ASSERT_TRUE(testing::click(find<QQuickItem>(rig.sheetWindow, "askDone")));
  ASSERT_TRUE(rig.until([&] { return testing::askWindow() == nullptr; }));
}

TEST(MacAskSheet, TheGateShowsTheNoteOfEachReasonOrTheView) {
  using platform::AskAvailability;
  using Reason = platform::AskUnavailableReason;
  const struct Case {
    const char* name;
    AskAvailability availability;
    QString note;  // empty: the view
  } cases[] = {
      {"no-model", AskAvailability::no(Reason::modelNotSet),
       "Install an on-device model for answers from the on-device model; this is the standard answer."},
      {"unusable-model", AskAvailability::no(Reason::modelUnusable, "/models/x.gguf"),
       "This computer cannot run the on-device model, so this is the standard answer."},
      {"no-library", AskAvailability::no(Reason::libraryMissing, "libllama.so"), kFixedNote},
      {"available", AskAvailability::yes(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SheetRig rig(c.availability);
    rig.openSheet(false);
    ASSERT_TRUE(rig.sheetState());
    EXPECT_EQ(rig.sheetState()->showsView(), c.note.isEmpty());
    EXPECT_EQ(rig.sheetState()->note(), c.note);
    if (c.note.isEmpty()) {
      ASSERT_TRUE(find<QQuickItem>(rig.sheetWindow, "macAskView"));
      EXPECT_EQ(rig.sheetWindow->minimumWidth(), 640);
      EXPECT_EQ(rig.sheetWindow->minimumHeight(), 600);
      continue;
    }
    EXPECT_EQ(find<QQuickItem>(rig.sheetWindow, "askFallbackNoteText")->property("text").toString(), c.note);
    EXPECT_EQ(find<QQuickItem>(rig.sheetWindow, "macAskView"), nullptr);
    rig.shell->saveLightAndDark(rig.sheetWindow, kGroup, std::string("fallback-") + c.name);
  }
}

TEST(MacAskFallback, ANoteOfSeveralLinesWrapsBesideACentredIcon) {
  SheetRig rig;
  rig.window = rig.shell->showQml(R"(
    import QtQuick
    import SarnVPN.Ask
    Window {
      width: 560; height: 560
      MacAskFallback {
        anchors.fill: parent
        note: "The on-device model is still loading; this is the standard answer for now. " +
              "It takes a while the first time, and the answers below come from the traffic this computer has seen. " +
              "Ask again in a minute for answers in your own words."
      }
    })");
  ASSERT_TRUE(rig.window);
  auto* note = find<QQuickItem>(rig.window.get(), "askFallbackNoteText");
  auto* row = find<QQuickItem>(rig.window.get(), "askFallbackNote");
  ASSERT_TRUE(note && row);
  ASSERT_TRUE(rig.until([&] { return note->property("lineCount").toInt() >= 2; }));
  EXPECT_LE(note->x() + note->width(), rig.window->width() - 16 + 0.5);
  // The icon sits at the row's vertical centre.
  QQuickItem* icon = row->childItems().value(0);
  ASSERT_TRUE(icon);
  EXPECT_NEAR(icon->y() + icon->height() / 2, row->height() / 2, 1.0);
  for (const auto& fault : testing::layoutFaults(rig.window->contentItem())) ADD_FAILURE() << fault;
  rig.shell->saveLightAndDark(rig.window.get(), kGroup, "fallback-long-note");
}

// Escape is "Done"'s key: after the answer, with the question field focused and a question half
// typed; and while the overview is still being answered (the bar disabled), with the focus on the
// conversation. It closes the sheet and asks nothing more.
TEST(MacAskSheet, EscapeClosesTheConversation) {
  const struct Case {
    const char* focused;
    bool answered;
  } cases[] = {{"askField", true}, {"macAskView", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focused);
    SheetRig rig(platform::AskAvailability::yes());
    rig.model->script({platform::testing::ScriptedAskStep::chunk(
        R"({"summary":"Mostly example.com.","findings":[],"suggestedRules":[]})")});
    rig.openSheet(false);
    auto* field = find<QQuickItem>(rig.sheetWindow, "askField");
    auto* bar = find<QQuickItem>(rig.sheetWindow, "askBar");
    auto* target = find<QQuickItem>(rig.sheetWindow, c.focused);
    ASSERT_TRUE(field && bar && target);
    if (c.answered) {
      ASSERT_TRUE(rig.play(rig.sheetWindow));
    }
    ASSERT_TRUE(rig.until([&] { return bar->isEnabled() == c.answered; }));
    target->forceActiveFocus();
    ASSERT_TRUE(rig.until([&] { return target->hasActiveFocus(); }));
    if (target == field) {
      for (const char ch : std::string("why")) QTest::keyClick(rig.sheetWindow, ch);
      ASSERT_TRUE(rig.until([&] { return field->property("text").toString() == "why"; }));
    }
    QTest::keyClick(rig.sheetWindow, Qt::Key_Escape);
    ASSERT_TRUE(rig.until([&] { return testing::askWindow() == nullptr; }));
    // The overview was the only question.
    EXPECT_EQ(rig.model->sessions().size(), 1u);
  }
}

// The Protection page's "Ask" opens the same sheet over the page: the conversation answers the
// overview; closing the sheet turns the page's flag off.
TEST(MacAskSheet, OpensFromTheProtectionPage) {
  SheetRig rig(platform::AskAvailability::yes(), {.connected = true, .refusedToday = 3, .liveCenter = true});
  rig.writeFlows(kit::GuardianFlows{600, {testing::guardianFlowRow("example.com", 1, 300, 9000),
                                          testing::guardianFlowRow("tracker.example", 2, 100, 700, 3)}});
  rig.model->script({platform::testing::ScriptedAskStep::chunk(
      R"({"summary":"Most of this computer's traffic went to example.com; tracker.example was blocked three times today.",)"
      R"("findings":["example.com took 9 kB","tracker.example was refused 3 times"],)"
      R"("suggestedRules":[{"host":"tracker.example","verdict":"block","why":"Refused again and again."}]})")});
  rig.window = rig.shell->showQml(R"(
    import QtQuick
    import SarnVPN.Shell
    import SarnVPN.Style
    Window {
      width: 980; height: 680
      color: Theme.pageBackground
      Loader { anchors.fill: parent; source: Pages.source("protection") }
    })");
  ASSERT_TRUE(rig.window);
  QQuickItem* page = nullptr;
  ASSERT_TRUE(rig.until([&] { return (page = find<QQuickItem>(rig.window.get(), "protectionPage")) != nullptr; }));
  ASSERT_TRUE(rig.until([&] { return testing::click(find<QQuickItem>(rig.window.get(), "askButton")); }));
  ASSERT_TRUE(rig.until([&] { return (rig.sheetWindow = testing::askWindow()) != nullptr; }));
  EXPECT_TRUE(page->property("showAsk").toBool());
  EXPECT_EQ(rig.sheetWindow->transientParent(), rig.window.get());
  EXPECT_EQ(rig.sheetWindow->modality(), Qt::WindowModal);
  ASSERT_TRUE(rig.play(rig.sheetWindow));
  auto* st = testing::askState(rig.sheetWindow);
  ASSERT_EQ(st->list().rowCount(), 1);
  EXPECT_EQ(st->list().at(0).findings.size(), 2);
  ASSERT_EQ(st->list().at(0).suggestions.size(), 1);
  EXPECT_TRUE(st->list().at(0).suggestions[0].toMap()["valid"].toBool());
  auto* conversation = find<QQuickItem>(rig.sheetWindow, "askConversation");
  ASSERT_TRUE(rig.until([&] { return !conversation->property("settling").toBool(); }));
  ASSERT_TRUE(rig.until([&] { return testing::layoutFaults(rig.sheetWindow->contentItem()).empty(); }));
  rig.shell->saveLightAndDark(rig.sheetWindow, kGroup, "sheet-from-protection");
  rig.sheetWindow->close();
  ASSERT_TRUE(rig.until([&] { return !page->property("showAsk").toBool(); }));
  EXPECT_EQ(testing::askWindow(), nullptr);
}

}  // namespace
}  // namespace sarn::app
