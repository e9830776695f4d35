// The travel globe, the dotted world map and its route layer offscreen: pixel probes of single
// frames, screenshots in both appearances, and that the animated views draw no frame while they
// cannot be seen.
#include "traffic/land_resources.hpp"
#include <platform/testing/temp_dir.hpp>
#include "traffic/travel_globe_item.hpp"
#include "traffic/world_dots_item.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/traffic/travel_globe.hpp>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QTest>

#include <cmath>

namespace sarn::app {
namespace {

using testing::FrameCounter;
using testing::ShellFixture;
using testing::find;
using testing::rgb;
using testing::saveScreenshot;
using testing::waitFor;

// Checks the decorative traffic views by their pixels, paint counts and running flags. The probe
// tests paint an item straight into an image through its render method, with an explicit size, so
// they need no window. The other window tests load QML through ShellFixture, look up the canvas
// items by object name and wait for a condition before they count frames. The counts mean
// something only after the views have settled, which is why waits and pauses come before the
// numbers are taken.
const QColor kCrimson(226, 35, 43);
const QColor kInk(20, 20, 20);

// Fills with opaque white first, so a pixel that nothing covers reads as plain white and the
// picture of an empty draw serves as the blank to compare with.
template <typename Draw>
QImage picture(int w, int h, Draw draw) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter p(&image);
  draw(p);
  return image;
}

// Pixel i covers i to i + 1 with its centre at i + 0.5, so taking off 0.5 before rounding picks
// the pixel that holds the point: 118.3 gives 117.8 and then 118, 117.9 gives 117.4 and then 117.
// The point must lie inside the image.
QColor at(const QImage& image, Point p) { return image.pixelColor(static_cast<int>(std::lround(p.x - 0.5)), static_cast<int>(std::lround(p.y - 0.5))); }

TEST(TravelGlobeProbe, AHubsCoreIsCrimsonAtItsProjectedPoint) {
  TravelGlobeItem globe;
  globe.setCrimson(kCrimson);
  globe.setInk(kInk);
  globe.setDots({"GB", "NZ"});
  const auto image = picture(236, 236, [&](QPainter& p) { globe.render(p, {236, 236}, 0); });
  // Size and time are the ones passed to render above, so points projected here lie where that
  // frame drew them.
  const auto project = TravelGlobe::projection(236, 236, TravelGlobe::turnAngle(0, 12));
  const auto gb = project(TravelGlobe::V::at(51.5, -0.1));
  EXPECT_EQ(rgb(at(image, gb.at)), rgb(kCrimson));
  // New Zealand is behind the globe at this angle: no dot where it would project.
  const auto nz = project(TravelGlobe::V::at(-36.8, 174.8));
  EXPECT_NE(rgb(at(image, nz.at)), rgb(kCrimson));
}

TEST(TravelGlobeProbe, ACometIsThereWhileCrossingAndGoneInTheFifthSecond) {
  TravelGlobeItem globe;
  globe.setCrimson(kCrimson);
  globe.setInk(kInk);
  globe.setPeriod(1e12);  // no visible turn between the two times
  globe.setRoutes({QVariant(QVariantList{"GB", "EG"})});
  // The route, period, size and time 2 repeat what the item is given, so the comet's position
  // computed here is the one render draws.
  const auto crossing = TravelGlobe::frame({}, {{"GB", "EG"}}, 1e12, 0.22, 236, 236, 2);
  ASSERT_TRUE(crossing.arcs.at(0).comet);  // u = 0.5
  const Point comet = *crossing.arcs[0].comet;
  const auto shown = picture(236, 236, [&](QPainter& p) { globe.render(p, {236, 236}, 2); });
  EXPECT_EQ(rgb(at(shown, comet)), rgb(kCrimson));
  // The probe stays on the same pixel. With so long a period the globe has not moved under it, so
  // a change of colour comes from the comet and not from the turn.
  const auto gone = picture(236, 236, [&](QPainter& p) { globe.render(p, {236, 236}, 4.5); });
  EXPECT_NE(rgb(at(gone, comet)), rgb(kCrimson));
}

TEST(TravelGlobeProbe, TwoStillFramesAtDifferentTimesAreEqual) {
  TravelGlobeItem globe;
  globe.setCrimson(kCrimson);
  globe.setInk(kInk);
  globe.setDots(TravelGlobeItem::countryHubs());
  globe.setRoutes({QVariant(QVariantList{"US", "GB"}), QVariant(QVariantList{"GB", "JP"})});
  // Asks the item for its frame time on every call, so two pictures differ exactly when the item
  // lets its time run on.
  auto frameNow = [&] { return picture(236, 236, [&](QPainter& p) { globe.render(p, {236, 236}, globe.frameTime()); }); };
  globe.setReduceMotion(true);
  const auto first = frameNow();
  QTest::qWait(120);
  // QImage compares the pixels themselves, so a single differing pixel would fail this.
  EXPECT_EQ(first, frameNow());
  // The same item with motion draws the turning globe: frames differ over time.
  globe.setReduceMotion(false);
  const auto moving = frameNow();
  QTest::qWait(120);
  EXPECT_NE(moving, frameNow());
  // An empty size draws nothing.
  const auto blank = picture(10, 10, [&](QPainter& p) { globe.render(p, {0, 0}, 1); });
  EXPECT_EQ(blank, picture(10, 10, [](QPainter&) {}));
}

TEST(WorldDotsProbe, BandFiveIsEmptyAtProgressPointThree) {
  WorldDotsItem map;
  map.setTint(QColor(0, 0, 0));
  // One dot in band 0 and one in band 5, 20 points wide on a 400-wide canvas.
  const WorldDotsData data{2, 0.025, {{0.05, 0.5}, {0.7, 0.5}}};
  // Dot positions are fractions of the canvas: 0.05 * 400 = 20 and 0.7 * 400 = 280 across, 0.5 *
  // 200 = 100 down. These are the pixels probed below.
  const auto image = picture(400, 200, [&](QPainter& p) { map.render(p, {400, 200}, 0.3, data); });
  // Black at opacity a over white leaves 255 * (1 - a) of red. At 0.577 that is about 108, under
  // the limit of 127.5.
  EXPECT_LT(image.pixelColor(20, 100).red(), 255 * (1 - 0.5));  // band 0 at 0.577
  EXPECT_EQ(image.pixelColor(280, 100), QColor(Qt::white));
  const auto full = picture(400, 200, [&](QPainter& p) { map.render(p, {400, 200}, 1, data); });
  EXPECT_EQ(full.pixelColor(280, 100), QColor(Qt::black));
  // No data: nothing.
  const auto none = picture(400, 200, [&](QPainter& p) { map.render(p, {400, 200}, 1, std::nullopt); });
  EXPECT_EQ(none, picture(400, 200, [](QPainter&) {}));
}

// The name map belongs to the outer component. The tests look for worldDotsCanvas inside it, the
// item that holds the reveal's state.
constexpr const char* kRevealWindow = R"qml(
import QtQuick
import SarnVPN.Style
import SarnVPN.Home

Window {
    width: 400
    height: 400
    WorldDotsMap { objectName: "map"; anchors.fill: parent; reveal: true; tint: Theme.ink }
}
)qml";

TEST(WorldDotsReveal, PlaysOnceOnFirstAppearanceAndNotWithReducedMotion) {
  {
    ShellFixture shell;
    auto window = shell.showQml(kRevealWindow);
    ASSERT_TRUE(window);
    auto* map = find<WorldDotsItem>(window.get(), "worldDotsCanvas");
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->revealing());
    ASSERT_TRUE(waitFor([&] { return map->done(); }, std::chrono::seconds(3)));
    EXPECT_FALSE(map->revealing());
    QTest::qWait(100);  // the full map's one last frame
    // Taken after the pause, so the last frame of the reveal is already counted and any further
    // paint shows up as a difference.
    const int paints = map->paints();
    QTest::qWait(300);
    EXPECT_EQ(map->paints(), paints) << "the still map after the reveal draws no more";
  }
  {
    ShellFixture shell;
    // Set before the window is made, so the map meets reduced motion on its first appearance.
    shell.context().appearance().setReduceMotion(true);
    auto window = shell.showQml(kRevealWindow);
    ASSERT_TRUE(window);
    auto* map = find<WorldDotsItem>(window.get(), "worldDotsCanvas");
    ASSERT_NE(map, nullptr);
    // Both flags must be false: a reveal that had played and finished would also not be revealing,
    // but it would be done.
    EXPECT_FALSE(map->revealing());
    EXPECT_FALSE(map->done()) << "with reduced motion no reveal is scheduled";
  }
}

TEST(WorldDotsResource, TheBuiltResourceDecodesAndOversizedReadsAreRefused) {
  ASSERT_TRUE(sharedWorldDots());
  EXPECT_GT(sharedWorldDots()->dots.size(), 3500u);
  EXPECT_NEAR(WorldDotsItem::aspect(), sharedWorldDots()->aspect, 1e-12);
  EXPECT_FALSE(readBounded(QStringLiteral(":/sarnvpn/traffic/absent.json")));
  // The assertion guards the next line, which reads the resource again and dereferences the
  // result.
  ASSERT_TRUE(readBounded(QString::fromUtf8(kWorldLandResource)));
  EXPECT_TRUE(WorldLand::decode(*readBounded(QString::fromUtf8(kWorldLandResource))));
  // A 100 MiB file: the read stops past the bound and gives none.
  platform::testing::TempDir dir;
  const auto big = dir.path() / "big.json";
  {
    // The inner block closes the file before readBounded opens it by path.
    QFile f(QString::fromStdString(big.string()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(100LL * 1024 * 1024));
  }
  EXPECT_FALSE(readBounded(QString::fromStdString(big.string())));
}

// The content height of 2000 against a window of 640 leaves room to scroll both views away. Map
// and routes fill the same Item, whose height follows the map's aspect, so the routes' coordinates
// fall on the matching dots. The second globe differs from the first only in its name and in
// animated being false.
constexpr const char* kViews = R"qml(
import QtQuick
import SarnVPN.Style
import SarnVPN.Home
import SarnVPN.Traffic

Window {
    width: 720
    height: 640
    color: Theme.appBackground
    property alias scroller: scroller
    Flickable {
        id: scroller
        objectName: "scroller"
        anchors.fill: parent
        contentHeight: 2000
        Column {
            spacing: 16
            Row {
                spacing: 16
                TravelGlobe {
                    objectName: "globe"
                    width: 236
                    height: 236
                    dots: countryHubs
                    routes: [["US", "GB"], ["GB", "JP"]]
                }
                TravelGlobe {
                    objectName: "stillGlobe"
                    width: 236
                    height: 236
                    animated: false
                    dots: countryHubs
                    routes: [["US", "GB"], ["GB", "JP"]]
                }
            }
            Item {
                width: 720
                height: 720 / map.aspect
                WorldDotsMap {
                    id: map
                    objectName: "map"
                    anchors.fill: parent
                    tint: Theme.dark ? Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.08)
                                     : Qt.rgba(Theme.crimson.r, Theme.crimson.g, Theme.crimson.b, 0.06)
                }
                WorldDotsRoutes {
                    objectName: "routes"
                    anchors.fill: parent
                    dots: ["US", "MIA", "MX", "BR", "SP", "GB", "FR", "PT", "ES", "IT", "MA", "NG", "EG"]
                    routes: [["US", "GB"], ["MIA", "SP"], ["MX", "ES"], ["BR", "NG"], ["FR", "EG"]]
                }
            }
        }
    }
}
)qml";

TEST(DecorativeViews, ScreenshotsInBothAppearances) {
  for (const bool dark : {false, true}) {
    ShellFixture shell;
    if (dark) shell.writeSetting("theme", "dark");
    // The theme is applied some time after the setting is written, so the window has to wait for
    // it. In the light round nothing is written, and this checks that the default is light.
    ASSERT_TRUE(waitFor([&] { return shell.context().appearance().dark() == dark; }));
    auto window = shell.showQml(kViews);
    ASSERT_TRUE(window);
    auto* map = find<WorldDotsItem>(window.get(), "worldDotsCanvas");
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->hasData());
    saveScreenshot(window.get(), "traffic", std::string("decorative-") + (dark ? "dark" : "light"));
  }
}

TEST(DecorativeViews, NoFrameWhileHiddenScrolledAwayOrInactive) {
  ShellFixture shell;
  auto window = shell.showQml(kViews);
  ASSERT_TRUE(window);
  // The views run only in an active application, so without this the waits below would time out.
  window->requestActivate();
  ASSERT_TRUE(waitFor([&] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
  auto* globe = find<DecorativeItem>(window.get(), "travelGlobeCanvas");
  auto* routes = find<DecorativeItem>(window.get(), "worldDotsRoutesCanvas");
  auto* still = find<QQuickItem>(window.get(), "stillGlobe");
  auto* scroller = find<QQuickItem>(window.get(), "scroller");
  ASSERT_TRUE(globe && routes && still && scroller);
  // Both must be running before anything is hidden. Otherwise the quiet checks would pass without
  // showing that hiding stopped them.
  ASSERT_TRUE(waitFor([&] { return globe->running() && routes->running(); }))
      << "on screen " << globe->gate().onScreen << " in view " << globe->gate().inView << " active "
      << globe->gate().active << " still " << globe->gate().still();
  EXPECT_EQ(globe->frameInterval(), 16);
  // Reached through its parent, because each globe has a canvas of its own. value(0) gives null on
  // an empty list, which the next line catches.
  auto* stillCanvas = still->childItems().value(0);
  ASSERT_NE(stillCanvas, nullptr);
  EXPECT_FALSE(stillCanvas->property("running").toBool()) << "a still globe runs no frames";

  // Waits until both views report that they stopped, lets frames already under way finish, then
  // expects half a second without a frame in the whole window or a paint of either canvas.
  auto quiet = [&](const char* why) {
    ASSERT_TRUE(waitFor([&] { return !globe->running() && !routes->running(); }))
        << why << " globe " << globe->running() << " routes " << routes->running() << " in view " << globe->inView();
    FrameCounter settle(window.get());
    QTest::qWait(100);
    FrameCounter frames(window.get());
    const int globePaints = globe->paints();
    const int routePaints = routes->paints();
    QTest::qWait(500);
    EXPECT_EQ(frames.frames(), 0) << why;
    EXPECT_EQ(globe->paints(), globePaints) << why;
    EXPECT_EQ(routes->paints(), routePaints) << why;
  };

  {  // While running both draw frames (waited for: a loaded machine draws fewer in a given time).
    const int paints = globe->paints();
    FrameCounter frames(window.get());
    EXPECT_TRUE(waitFor([&] { return frames.frames() > 5 && globe->paints() > paints + 5; }))
        << "frames " << frames.frames() << " globe paints " << globe->paints() - paints;
  }

  // Hides the canvas's parent and not the canvas itself, so the view has to notice that an
  // ancestor went invisible.
  globe->parentItem()->setVisible(false);
  find<QQuickItem>(window.get(), "routes")->setVisible(false);
  quiet("hidden");
  globe->parentItem()->setVisible(true);
  find<QQuickItem>(window.get(), "routes")->setVisible(true);
  ASSERT_TRUE(waitFor([&] { return globe->running() && routes->running(); }));

  // Scrolled so that both bottom edges lie at 100 or above on the screen (the window may not sit
  // at the screen's top).
  const double routesBottom = routes->mapToGlobal(QPointF(0, routes->height())).y();
  // Moves the content up until the routes' bottom edge is at 100: a bottom at 600 gives contentY
  // 500. The globe stands higher in the column, so its bottom ends up above that.
  scroller->setProperty("contentY", routesBottom - 100);
  quiet("scrolled away");
  EXPECT_FALSE(globe->inView());
  scroller->setProperty("contentY", 0);
  ASSERT_TRUE(waitFor([&] { return globe->running() && routes->running(); })) << "scrolling back resumes";

  // Emitted by hand: the window keeps its focus and applicationState() still reads active, so the
  // views learn of the change only through this signal.
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  quiet("inactive");
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_TRUE(waitFor([&] { return globe->running() && routes->running(); }));
}

TEST(DecorativeViews, ReducedMotionShowsTheStillFrameAndRunsNoFrames) {
  ShellFixture shell;
  shell.context().appearance().setReduceMotion(true);
  auto window = shell.showQml(kViews);
  ASSERT_TRUE(window);
  auto* globe = find<DecorativeItem>(window.get(), "travelGlobeCanvas");
  ASSERT_NE(globe, nullptr);
  EXPECT_TRUE(globe->reduceMotion());
  EXPECT_FALSE(globe->running());
  // A fixed value in place of a running time, which is why still frames taken at different moments
  // come out equal.
  EXPECT_EQ(globe->frameTime(), -1);
}

}  // namespace
}  // namespace sarn::app
