// The context lines for real: offscreen, software renderer, compact and full with a long
// organisation and reverse name, and empty, in light and dark.
#include "guardian/guardian_context_lines_map.hpp"
#include "guardian_live_rig.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>

namespace sarn::app {
namespace guardian_context_lines_ui {

using testing::find;

constexpr const char* kGroup = "guardian";

TEST(GuardianContextLinesUi, CompactAndFullWithALongReverseName) {
  testing::GuardianLiveRig rig;
  // The fixed width of 320 is what forces the long texts to wrap or be cut. Making it wider
  // changes the line counts checked below.
  rig.window = rig.shell->showQml(R"(
    import QtQuick
    import QtQuick.Layouts
    import SarnVPN.Guardian
    import SarnVPN.Style
    Window {
      width: 360; height: 220
      color: Theme.pageBackground
      ColumnLayout {
        x: 20; y: 20; width: 320; spacing: 16
        GuardianContextLines { objectName: "compactLines"; Layout.fillWidth: true }
        GuardianContextLines { objectName: "fullLines"; Layout.fillWidth: true }
        GuardianContextLines { objectName: "emptyLines"; Layout.fillWidth: true }
      }
    })");
  ASSERT_TRUE(rig.window);
  // In order: the reason, the organisation line and the reverse name. The last two are made too
  // long for one line at this width.
  const kit::GuardianContextText text("Contacted from many apps at once, which trackers commonly do",
                                      "Very Long Organisation Name Incorporated International Holdings \u00B7 "
                                      "AS4200000000 \u00B7 United States",
                                      "ec2-203-0-113-250.us-west-2.compute.amazonaws.example.com.internal");
  const auto& texts = rig.shell->context().texts();
  auto* compact = find<QQuickItem>(rig.window.get(), "compactLines");
  auto* full = find<QQuickItem>(rig.window.get(), "fullLines");
  auto* empty = find<QQuickItem>(rig.window.get(), "emptyLines");
  // Compact and full get the same text and differ only in the model's last argument, so any
  // difference between them comes from the layout.
  compact->setProperty("lines", guardianContextLinesMap(GuardianContextLinesModel(text, true, true), texts));
  full->setProperty("lines", guardianContextLinesMap(GuardianContextLinesModel(text, true, false), texts));
  // Has neither organisation nor reverse name, and false here keeps the reason out, so no line is
  // left to draw.
  empty->setProperty("lines", guardianContextLinesMap(
                                  GuardianContextLinesModel(kit::GuardianContextText("Only a reason", {}, {}), false, true),
                                  texts));
  // The full form is taller because its organisation line may wrap. Waiting for both heights makes
  // sure the layout has settled before lines are counted.
  ASSERT_TRUE(rig.until([&] { return compact->height() > 0 && full->height() > compact->height(); }));
  EXPECT_FALSE(empty->isVisible()) << "a reason alone, not shown: nothing";
  // All three elements use the same inner names, so the search starts from one element and not
  // from the window, where it could find another's line.
  const auto who = [](QQuickItem* lines) { return find<QQuickItem>(lines, "contextWho"); };
  const auto rdns = [](QQuickItem* lines) { return find<QQuickItem>(lines, "contextRdns"); };
  EXPECT_EQ(who(compact)->property("lineCount").toInt(), 1);
  EXPECT_TRUE(who(compact)->property("truncated").toBool());
  EXPECT_EQ(who(full)->property("lineCount").toInt(), 2);
  EXPECT_EQ(rdns(full)->property("lineCount").toInt(), 1);
  EXPECT_TRUE(rdns(full)->property("truncated").toBool()) << "cut in the middle";
  // Two line breaks separate three lines: the reason, the organisation and the reverse name are
  // read out together.
  EXPECT_EQ(compact->property("accessibleText").toString().count('\n'), 2) << "one element, three lines";
  rig.screenshots(kGroup, "context-lines");
}

}  // namespace guardian_context_lines_ui
}  // namespace sarn::app
