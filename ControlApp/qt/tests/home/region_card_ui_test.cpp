// The region card in an offscreen window over the settings store: its texts, the popover (size,
// scrolling, picks, closing), plain-text region names, and screenshots.
#include "home/region_card_state.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/testing/fake_home_policy.hpp>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

namespace sarn::app {
namespace {

using testing::FakeHomePolicy;
using testing::ShellFixture;
using testing::find;
using testing::saveScreenshot;
using testing::waitFor;

// Hosts the card alone, without the main window. The window is tall enough for the 520 high
// popover below the card. Each picked signal appends its id to picks, which lets a test tell one
// report from two; concat makes a new array, so the property really changes.
constexpr const char* kCardWindow = R"qml(
import QtQuick
import SarnVPN.Style
import SarnVPN.Home

Window {
    width: 480
    height: 720
    color: Theme.appBackground
    property var picks: []
    RegionCard {
        id: card
        objectName: "card"
        x: 20
        y: 24
        width: 440
        onPicked: id => picks = picks.concat([id])
    }
}
)qml";

// Holds the fixture, the card's window and pointers into both. The window is declared after shell
// and so is destroyed before it, while the context its items use still exists.
struct CardShell {
  FakeHomePolicy* policy = nullptr;
  std::unique_ptr<ShellFixture> shell;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* card = nullptr;
  RegionCardState* state = nullptr;

  // The stored choice and the theme are written before the window is made, so the card starts with
  // them instead of changing in view. If the QML does not load, card and state stay null, which is
  // why each test first asserts window and state.
  explicit CardShell(RegionList regions, const std::string& stored = {}, bool dark = false) {
    shell = std::make_unique<ShellFixture>(ShellFixture::Keys{}, [&](AppContext::Parts& parts) {
      auto p = std::make_unique<FakeHomePolicy>();
      p->regions = std::move(regions);
      policy = p.get();
      parts.homePolicy = std::move(p);
    });
    if (!stored.empty()) shell->writeSetting("selectedRegion", stored);
    if (dark) shell->writeSetting("theme", "dark");
    EXPECT_TRUE(waitFor([&] { return shell->context().appearance().dark() == dark; }));
    window = shell->showQml(kCardWindow);
    if (!window) return;
    card = find<QQuickItem>(window.get(), "card");
    state = card ? card->property("regionState").value<RegionCardState*>() : nullptr;
  }
  // Reads the property without a null check, so the named item must exist. The same holds for
  // popover(), which needs the card.
  QString text(const char* name) const { return find<QObject>(window.get(), name)->property("text").toString(); }
  QObject* popover() const { return card->property("popover").value<QObject*>(); }
  bool popoverOpen() const { return popover()->property("opened").toBool(); }
  void clickCard() {
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, card->mapToScene(QPointF(card->width() / 2, card->height() / 2)).toPoint());
  }
  // Rows are named after their region id, and the automatic choice has the id "auto". A null
  // result means the row is not there.
  QQuickItem* row(const std::string& id) const { return find<QQuickItem>(window.get(), ("regionRow." + id).c_str()); }
  void clickRow(const std::string& id) {
    QQuickItem* r = row(id);
    ASSERT_NE(r, nullptr) << id;
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, r->mapToScene(QPointF(r->width() / 2, r->height() / 2)).toPoint());
  }
  // Every id the card has reported since the window opened, oldest first. Nothing clears it, so
  // later checks compare the whole history.
  QStringList picks() const { return window->property("picks").toStringList(); }
};

TEST(RegionCardUi, ShowsTheChoiceAndPicksFromThePopover) {
  for (const bool dark : {false, true}) {
    CardShell c({{"de", "Germany"}, {"nl", "Netherlands"}, {"us", "United States"}}, {}, dark);
    ASSERT_TRUE(c.window && c.state);
    EXPECT_EQ(c.text("regionLabel"), "Automatic");
    EXPECT_EQ(c.text("regionSubtitle"), "Picks the fastest working region");
    EXPECT_FALSE(c.popoverOpen()) << "closed at start";
    saveScreenshot(c.window.get(), "region-card", dark ? "card-dark" : "card-light");

    c.clickCard();
    ASSERT_TRUE(waitFor([&] { return c.popoverOpen(); }));
    // The automatic row and three regions make four rows of 52, and 16 is added around them: 224
    // in all.
    EXPECT_EQ(c.popover()->property("height").toReal(), 4 * 52 + 16);
    EXPECT_EQ(c.popover()->property("width").toReal(), 340);
    ASSERT_NE(c.row("auto"), nullptr);
    EXPECT_TRUE(find<QQuickItem>(c.row("auto"), "checkmark")->isVisible());
    EXPECT_FALSE(find<QQuickItem>(c.row("de"), "checkmark")->isVisible());
    // The popover opens below the card.
    EXPECT_GT(c.popover()->property("y").toReal(), c.card->height());
    saveScreenshot(c.window.get(), "region-card", dark ? "popover-dark" : "popover-light");

    c.clickRow("nl");
    ASSERT_TRUE(waitFor([&] { return !c.popoverOpen(); })) << "a pick closes the popover";
    EXPECT_EQ(c.text("regionLabel"), "Netherlands");
    EXPECT_EQ(c.text("regionSubtitle"), "Connect via this location");
    // The pick is checked in three places, the card's text, the stored setting and the reported
    // signal, because each could go wrong without the others.
    EXPECT_EQ(c.shell->context().settings().string("selectedRegion"), "nl") << "written to the setting";
    EXPECT_EQ(c.picks(), QStringList{"nl"});

    c.clickCard();
    ASSERT_TRUE(waitFor([&] { return c.popoverOpen(); }));
    // Picking the current region again still closes the popover, but the history must keep its
    // single entry.
    c.clickRow("nl");
    ASSERT_TRUE(waitFor([&] { return !c.popoverOpen(); }));
    EXPECT_EQ(c.picks(), QStringList{"nl"}) << "a re-pick reports nothing";

    // Escape and a click outside close it without a pick.
    c.clickCard();
    ASSERT_TRUE(waitFor([&] { return c.popoverOpen(); }));
    QTest::keyClick(c.window.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !c.popoverOpen(); }));
    // The state's own flag must fall as well, or it would disagree with a popover that closed
    // itself and the next click could not open it cleanly.
    EXPECT_FALSE(c.state->showSheet());
    c.clickCard();
    ASSERT_TRUE(waitFor([&] { return c.popoverOpen(); }));
    // This point is outside the card: x 10 is left of its edge at 20, and y 700 is near the bottom
    // of the 720 high window.
    QTest::mouseClick(c.window.get(), Qt::LeftButton, {}, QPoint(10, 700));
    ASSERT_TRUE(waitFor([&] { return !c.popoverOpen(); }));
    EXPECT_EQ(c.picks(), QStringList{"nl"});
    EXPECT_EQ(c.text("regionLabel"), "Netherlands");
  }
}

// Without a configuration the list says why it holds "Automatic" alone; in the dark the popover
// stands apart from the cards beneath by its fill and a clear edge.
TEST(RegionCardUi, TheEmptyListSaysWhyAndTheDarkPopoverStandsApart) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    CardShell c({}, {}, dark);
    ASSERT_TRUE(c.window && c.state);
    c.clickCard();
    // Full opacity is awaited too, so that the picture is not taken in the middle of a fade.
    ASSERT_TRUE(waitFor([&] { return c.popoverOpen() && c.popover()->property("opacity").toReal() == 1; }));
    auto* note = find<QQuickItem>(c.window.get(), "regionEmptyNote");
    ASSERT_TRUE(note && note->isVisible());
    EXPECT_EQ(note->property("text").toString(), "No regions are available until the configuration is fetched.");
    auto* list = find<QQuickItem>(c.window.get(), "regionList");
    EXPECT_EQ(testing::layoutFaults(list, list), std::vector<std::string>{});
    // Drops the alpha, so it suits only opaque colours. The edge may be translucent and goes
    // through the blend below instead.
    const auto colour = [](const QColor& q) { return Color{q.redF(), q.greenF(), q.blueF()}; };
    // Lays a translucent colour over an opaque one, channel by channel: white at alpha 0.5 over
    // black gives 1 × 0.5 + 0 × 0.5 = 0.5.
    const auto over = [](const QColor& top, const Color& under) {
      const double a = top.alphaF();
      return Color{top.redF() * a + under.r * (1 - a), top.greenF() * a + under.g * (1 - a), top.blueF() * a + under.b * (1 - a)};
    };
    auto* fill = find<QQuickItem>(c.window.get(), "popoverFill");
    ASSERT_NE(fill, nullptr);
    const Color cards = c.shell->context().palette().card().resolve(dark ? Appearance::dark : Appearance::light);
    if (dark) {
      const Color popoverFill = colour(fill->property("color").value<QColor>());
      // The colours are compared after rounding to 0 to 255, so a tiny difference that no screen
      // would show does not pass as a different fill.
      EXPECT_NE(popoverFill.rounded255(), cards.rounded255()) << "not the cards' own fill";
      QObject* border = fill->property("border").value<QObject*>();
      ASSERT_NE(border, nullptr);
      const QColor edge = border->property("color").value<QColor>();
      EXPECT_GE(border->property("width").toReal(), 1);
      // The edge is first blended over the popover's fill, as it is drawn, and the result is
      // measured against the cards. The raw colour would overstate the contrast of a translucent
      // edge.
      EXPECT_GE(Palette::contrastRatio(over(edge, popoverFill), cards), 3.0) << "an edge that shows (WCAG's 3:1)";
    }
    saveScreenshot(c.window.get(), "region-card", std::string("popover-empty-") + (dark ? "dark" : "light"));
  }
}

TEST(RegionCardUi, SizesScrollingUnknownChoiceAndPlainNames) {
  {
    CardShell c({});
    ASSERT_TRUE(c.window && c.state);
    c.clickCard();
    ASSERT_TRUE(waitFor([&] { return c.popoverOpen(); }));
    // One row of 52 plus 16 makes 68, and the note that explains the empty list adds 44: 112 in
    // all.
    EXPECT_EQ(c.popover()->property("height").toReal(), 68 + 44) << "only the automatic row, and why";
    EXPECT_FALSE(find<QQuickItem>(c.window.get(), "regionScrollBar")->isVisible());
  }
  {
    RegionList many;
    // Twelve regions and the automatic row would need 13 × 52 + 16 = 692, well over the 520 at
    // which the popover stops growing.
    for (int i = 0; i < 12; ++i) many.emplace_back("r" + std::to_string(i), "Region " + std::to_string(i));
    CardShell c(many);
    ASSERT_TRUE(c.window && c.state);
    c.clickCard();
    ASSERT_TRUE(waitFor([&] { return c.popoverOpen(); }));
    EXPECT_EQ(c.popover()->property("height").toReal(), 520);
    auto* list = find<QQuickItem>(c.window.get(), "regionList");
    ASSERT_NE(list, nullptr);
    EXPECT_GT(list->property("contentHeight").toReal() + 16, list->height()) << "longer lists scroll";
    EXPECT_TRUE(find<QQuickItem>(c.window.get(), "regionScrollBar")->isVisible());
    saveScreenshot(c.window.get(), "region-card", "popover-scrolling");
  }
  {
    // The stored id is not in the list, so there is no name to show. The card must still display
    // the choice and not fall back to "Automatic".
    CardShell c({{"de", "<b>Berlin</b> &amp; more"}}, "gone");
    ASSERT_TRUE(c.window && c.state);
    EXPECT_EQ(c.text("regionLabel"), "GONE") << "an unknown choice shows its id upper-cased";
    EXPECT_EQ(c.text("regionSubtitle"), "Connect via this location");
    // Written to the store and not picked in the card, so this proves that the card follows the
    // setting. The new name contains markup, which must appear literally.
    c.shell->writeSetting("selectedRegion", "de");
    ASSERT_TRUE(waitFor([&] { return c.text("regionLabel") == "<b>Berlin</b> &amp; more"; })) << "a change elsewhere shows";
    EXPECT_EQ(find<QObject>(c.window.get(), "regionLabel")->property("textFormat").toInt(), int(Qt::PlainText));
    saveScreenshot(c.window.get(), "region-card", "card-markup-name");
  }
}

}  // namespace
}  // namespace sarn::app
