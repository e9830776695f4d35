// The Ask sheet for real: offscreen, software renderer, over the context's first-party-filtered
// live source on the in-memory VPN service (answering "guardian-flows" from a fixture file), a
// score cache in the shared directory and the refusal-log double, on manual time. Opening asks the
// overview; the chips ask the rest and the view follows the newest answer; a destination line
// opens the registry's notice detail with the cached score, a country line does nothing; the free-text field
// only with the ask-server switch on, and submitting it only clears it. Light and dark.
#include "guardian/guardian_ask_state.hpp"
#include "guardian_live_rig.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include <nlohmann/json.hpp>

namespace sarn::app {
namespace {

using testing::find;

constexpr const char* kGroup = "guardian";

// The upload is a twentieth of the download, in whole numbers, and the port's total is the sum of
// both: 900 down gives 45 up and 945 on the port. Keep the two in step when changing the shares.
kit::GuardianFlow flow(std::string host, std::int64_t port, std::int64_t down, std::int64_t connections,
                       std::optional<std::string> cc, bool unusual = false) {
  kit::GuardianFlow f;
  f.host = std::move(host);
  f.ports = {port};
  f.bytesUp = down / 20;
  f.bytesDown = down;
  f.portBytes = {{port, down + down / 20}};
  f.connections = connections;
  f.cc = std::move(cc);
  f.unusual = unusual;
  return f;
}

// Puts everything the sheet reads in place before it is shown, because opening it asks the
// overview at once: the flows file, the cached scores and one refused host. The flow to
// phish-login.example and the "blocked" score share a host name, and that pairing makes the
// flagged line the detail test looks for.
struct AskRig : testing::GuardianLiveRig {
  AskRig() {
    writeFlows(kit::GuardianFlows{
        5400,
        {flow("video-edge-17.streaming-cdn.example.net", 443, 48000000, 40, "us"),
         flow("tracker.analytics-network.example", 8443, 12000, 6, "nl", true),
         flow("phish-login.example", 443, 900, 2, "ru"),
         flow("updates.example.org", 80, 2500000, 3, "de"),
         flow("mail.example.co.uk", 993, 400000, 4, "gb"),
         flow("api.weather.example", 443, 80000, 9, "us")}});
    kit::GuardianScoreCache cache;
    kit::GuardianScore bad;
    bad.host = "phish-login.example";
    bad.verdict = "blocked";
    bad.score = 96;
    bad.label = "Phishing";
    bad.cc = "RU";
    bad.cls = "hosting";
    // An hour ahead, so the score does not run out during the test.
    bad.expires = platform::Date::now().adding(3600);
    bad.used = platform::Date::now();
    // Starts as a copy, so the times and the score of 96 carry over. What makes it a known service
    // is set below, and the label is cleared so that "Phishing" does not stay on it.
    kit::GuardianScore cdn = bad;
    cdn.host = "video-edge-17.streaming-cdn.example.net";
    cdn.verdict = "known";
    cdn.label.reset();
    cdn.service = "StreamCo";
    cdn.cls = "cdn";
    cdn.cc = "US";
    for (const auto& s : {bad, cdn}) cache.entries.emplace(s.host, s);
    writeScores(cache);
    GuardStoreRow row;
    row.host = "malware-drop.example";
    row.reason = "malware";
    row.ts = platform::Date::now().adding(-300);
    // The double answers each load with this list, so the row must be there before the question
    // about blocked hosts is asked.
    log->loaded = {row};
  }
  void showSheet() {
    window = shell->showQml(R"(
      import QtQuick
      import SarnVPN.Guardian
      Window {
        width: 640; height: 600
        GuardianAskSheet { anchors.fill: parent }
      })");
    ASSERT_TRUE(window);
  }
  QQuickItem* sheet() { return find<QQuickItem>(window.get(), "guardianAskSheet"); }
  // The sheet owns its state and exposes it as a property, so the tests read the same object the
  // view is bound to.
  GuardianAskState* state() { return qobject_cast<GuardianAskState*>(sheet()->property("askState").value<QObject*>()); }
  QStringList chipQuestions() {
    QStringList out;
    for (const auto& chip : state()->chips()) out.push_back(chip.toMap()["question"].toString());
    return out;
  }
  bool tap(const char* name) { return testing::click(find<QQuickItem>(window.get(), name)); }
  // Scrolls the chip row to the question's chip, then clicks it.
  bool tapChip(const QString& question) {
    auto* chips = find<QQuickItem>(window.get(), "askChips");
    const auto index = chipQuestions().indexOf(question);
    if (!chips || index < 0) return false;
    // A list view creates items only near its visible part, so a chip further along the row may
    // not exist until the row is scrolled to it.
    QMetaObject::invokeMethod(chips, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 4 /* ListView.Contain */));
    // Repeats the search and the click, since the chip's item may appear only after the scroll has
    // been laid out.
    return until([&] { return testing::click(find<QQuickItem>(window.get(), ("askChip." + question).toUtf8().constData())); });
  }
  QQuickWindow* detailWindow() {
    // Searches all top-level windows by name and counts only a visible one, so a detail window
    // that exists but is hidden reads as closed.
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (w->objectName() == "askDetailWindow" && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
    return nullptr;
  }
};

TEST(GuardianAskSheet, OpensOnTheOverviewAndFollowsEachNewAnswer) {
  AskRig rig;
  rig.showSheet();
  ASSERT_TRUE(rig.state());
  // Asked without a tap; its chip only once the answer is there.
  EXPECT_EQ(rig.state()->asking(), 1);
  EXPECT_EQ(rig.chipQuestions(), (QStringList{"unusual", "blocked", "world", "data"}));
  ASSERT_TRUE(rig.until([&] { return rig.state()->count() == 1; }));
  EXPECT_EQ(rig.chipQuestions(), (QStringList{"overview", "unusual", "blocked", "world", "data"}));
  // The state changes first and the item follows when the row is laid out, so the chip needs a
  // wait of its own.
  ASSERT_TRUE(rig.until([&] { return find<QQuickItem>(rig.window.get(), "askChip.overview") != nullptr; }));
  const auto overview = rig.state()->answers()[0].toMap();
  EXPECT_EQ(overview["title"], "What is my computer talking to?");
  // Six flows to six different hosts give the 6 places.
  EXPECT_EQ(overview["sentences"].toStringList().value(0), "In the last 1 hour your computer talked to 6 places.");
  EXPECT_EQ(find<QQuickItem>(rig.window.get(), "askTitle")->property("text").toString(),
            QString::fromStdString("Ask " + rig.shell->context().brand().displayName()));
  EXPECT_EQ(find<QQuickItem>(rig.window.get(), "askDone")->property("text").toString(), "Done");
  EXPECT_FALSE(find<QQuickItem>(rig.window.get(), "askFreeText")->isVisible()) << "ask-server is off by default";
  rig.screenshots(kGroup, "ask-opened");
  for (const auto& fault : testing::layoutFaults(rig.window->contentItem())) ADD_FAILURE() << fault;

  auto* conversation = find<QQuickItem>(rig.window.get(), "askConversation");
  // Counts the answers, while item names count from zero: after "unusual" the total is 2 and its
  // item is askAnswer1. The last, "data", is therefore answer 4.
  int expected = 1;
  for (const char* chip : {"unusual", "blocked", "world", "data"}) {
    ASSERT_TRUE(rig.tapChip(chip)) << chip;
    ++expected;
    ASSERT_TRUE(rig.until([&] { return rig.state()->count() == expected; })) << chip;
    // The newest answer's top at the top of the view (or the view at its end when it is short).
    ASSERT_TRUE(rig.until([&] {
      auto* newest = find<QQuickItem>(conversation, ("askAnswer" + std::to_string(expected - 1)).c_str());
      if (!newest) return false;
      // The item's y is measured in the scrolled content, so taking off contentY gives its place
      // in the view: 0 is exactly at the top, a negative value means its head has scrolled out of
      // sight.
      const double top = newest->y() - conversation->property("contentY").toDouble();
      const bool atEnd = conversation->property("atYEnd").toBool();
      // A short last answer cannot reach the top because the content ends first, so the end of the
      // view counts too, provided the answer's head is still visible.
      return std::abs(top) < 1 || (atEnd && top >= 0);
    })) << chip;
  }
  EXPECT_EQ(rig.state()->answers()[4].toMap()["question"], "data");
  rig.screenshots(kGroup, "ask-all-five");
}

TEST(GuardianAskSheet, DestinationLinesOpenTheNoticeDetailAndCountryLinesDoNot) {
  AskRig rig;
  rig.showSheet();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->count() == 1; }));
  ASSERT_TRUE(rig.tapChip("world"));
  ASSERT_TRUE(rig.until([&] { return rig.state()->count() == 2; }));
  ASSERT_TRUE(rig.until([&] { return find<QQuickItem>(rig.window.get(), "askLine1_0") != nullptr; }));
  // Names are built from the answer's index and the line's index: 1 is the "world" answer, after
  // the overview at 0, and its first line is a country.
  auto* country = find<QQuickItem>(rig.window.get(), "askLine1_0");
  EXPECT_FALSE(country->isEnabled());
  testing::click(country);
  // Leaves time for a detail to open, so that the checks below do not pass merely because they
  // came too early.
  QTest::qWait(50);
  EXPECT_TRUE(rig.sheet()->property("detail").isNull());
  EXPECT_EQ(rig.detailWindow(), nullptr);

  // The overview's unusual lines name destinations: the flagged one opens its detail.
  const auto lines = rig.state()->answers()[0].toMap()["lines"].toList();
  // The line is found by its host, not by a fixed position, and -1 stops the test before the list
  // is indexed with it.
  int flagged = -1;
  for (int i = 0; i < lines.size(); ++i)
    if (lines[i].toMap()["host"] == "phish-login.example") flagged = i;
  ASSERT_GE(flagged, 0);
  EXPECT_EQ(lines[flagged].toMap()["tone"], "red");
  auto* line = find<QQuickItem>(rig.window.get(), ("askLine0_" + std::to_string(flagged)).c_str());
  ASSERT_TRUE(line && line->isEnabled());
  auto* conversation = find<QQuickItem>(rig.window.get(), "askConversation");
  // The "world" answer has moved the view down, so the overview has to be brought back before one
  // of its lines can be clicked.
  QMetaObject::invokeMethod(conversation, "positionViewAtBeginning");
  ASSERT_TRUE(rig.until([&] { return testing::click(line); }));
  QQuickWindow* detail = nullptr;
  ASSERT_TRUE(rig.until([&] { return (detail = rig.detailWindow()) != nullptr; }));
  EXPECT_EQ(detail->modality(), Qt::WindowModal);
  EXPECT_EQ(detail->transientParent(), rig.window.get());
  EXPECT_GE(detail->minimumWidth(), 520);
  EXPECT_GE(detail->minimumHeight(), 560);
  const auto notice = rig.sheet()->property("detail").toMap();
  EXPECT_EQ(notice["kind"], "flagged");
  EXPECT_EQ(notice["host"], "phish-login.example");
  EXPECT_EQ(notice["detail"], lines[flagged].toMap()["text"]);
  // The real clock runs on between the click and this check, hence a margin of a minute in place
  // of equality.
  EXPECT_LE(std::abs(notice["at"].toDateTime().toSecsSinceEpoch() - platform::Date::now().unixSeconds()), 60);
  // The score the sheet's last gathering cached for the host.
  const auto score = nlohmann::json::parse(notice["score"].toString().toStdString(), nullptr, false);
  ASSERT_TRUE(score.is_object()) << notice["score"].toString().toStdString();
  EXPECT_EQ(score.value("verdict", ""), "blocked");
  EXPECT_EQ(score.value("score", 0), 96);
  // The registry's notice detail shows that notice and score.
  QObject* state = nullptr;
  // The content, its item and the item's state may each still be null while the detail loads, so
  // every step is checked on each try until the state is ready.
  ASSERT_TRUE(rig.until([&] {
    auto* content = find<QQuickItem>(detail, "askDetailContent");
    auto* item = content ? content->property("item").value<QQuickItem*>() : nullptr;
    state = item ? item->property("detailState").value<QObject*>() : nullptr;
    return state && state->property("ready").toBool();
  }));
  EXPECT_EQ(state->property("host").toString(), "phish-login.example");
  EXPECT_TRUE(state->property("hasPill").toBool());
  EXPECT_EQ(state->property("pillLabel").toString(), "Flagged");
  EXPECT_EQ(state->property("pillTone").toString(), "red");
  testing::saveScreenshot(detail, kGroup, "ask-detail-light");
  // The theme is switched by hand because the window stays dark from here on, where the rig's
  // screenshots() would go back to light.
  rig.shell->writeSetting("theme", "dark");
  ASSERT_TRUE(rig.until([&] { return rig.shell->context().appearance().dark(); }));
  testing::saveScreenshot(detail, kGroup, "ask-detail-dark");
  // Its "Done" closes it.
  ASSERT_TRUE(testing::click(find<QQuickItem>(detail, "detailDone")));
  ASSERT_TRUE(rig.until([&] { return rig.sheet()->property("detail").isNull(); }));
  EXPECT_EQ(rig.detailWindow(), nullptr);

  // Opened again from the same line, closed by the window.
  ASSERT_TRUE(rig.until([&] { return testing::click(line); }));
  ASSERT_TRUE(rig.until([&] { return (detail = rig.detailWindow()) != nullptr; }));
  // Closing the window goes round the "Done" button, yet the sheet's detail property must be
  // cleared all the same.
  detail->close();
  ASSERT_TRUE(rig.until([&] { return rig.sheet()->property("detail").isNull(); }));
  EXPECT_EQ(rig.detailWindow(), nullptr);
}

TEST(GuardianAskSheet, TheFreeTextFieldWithAskServerOnOnlyClears) {
  AskRig rig;
  // Written before the sheet is shown, so the field is there from the start.
  rig.shell->writeSetting("config", R"({"sarnshield": {"ask_server": true}})");
  rig.showSheet();
  ASSERT_TRUE(rig.until([&] { return rig.state() && rig.state()->count() == 1; }));
  auto* field = find<QQuickItem>(rig.window.get(), "askFreeText");
  ASSERT_TRUE(field->isVisible());
  EXPECT_EQ(field->property("placeholderText"), "Ask anything about your traffic");
  rig.screenshots(kGroup, "ask-free-text");
  field->forceActiveFocus();
  for (const char c : std::string("which apps phone home?")) QTest::keyClick(rig.window.get(), c);
  ASSERT_TRUE(rig.until([&] { return field->property("text") == "which apps phone home?"; }));
  // Counted just before Return, so what the opening overview sent is already included and only the
  // submission could raise the number.
  const auto requests = testing::guardianMessagesLogged(rig.fixtures.path()).size();
  QTest::keyClick(rig.window.get(), Qt::Key_Return);
  ASSERT_TRUE(rig.until([&] { return field->property("text").toString().isEmpty(); }));
  // Runs whatever the submission may have queued. Without it the checks below could pass while a
  // question was still waiting.
  rig.queue->drain();
  EXPECT_EQ(rig.state()->count(), 1) << "no question asked";
  EXPECT_EQ(rig.state()->asking(), 0);
  EXPECT_EQ(testing::guardianMessagesLogged(rig.fixtures.path()).size(), requests) << "nothing sent";
}

}  // namespace
}  // namespace sarn::app
