// The Map page offscreen over fixed atlas data: the map with its bubbles and legend, selection by
// tap and by the list, the destinations section, the empty texts, the notice when the land
// resource is missing, the camera's input, and the page in the main window.
#include "traffic/map_page_state.hpp"
#include "traffic/world_map_item.hpp"
#include "ui_harness.hpp"

#include <sarnvpn/traffic/map_page.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QPointingDevice>
#include <QTest>

namespace sarn::app {
namespace {

using testing::ShellFixture;
using testing::find;
using testing::layoutFaults;
using testing::rgb;
using testing::saveScreenshot;
using testing::waitFor;

// Drives the Map page in an offscreen window with mouse, wheel, key and touch events, and checks
// that page state, map item and camera agree. MapPage builds the shell and window and looks up the
// page's parts; the last test opens the main window instead. Data enters through the state's
// setData, input mostly through the window, and results are read back from the state or the map,
// with a wait where they arrive later. Tests that measure the camera first wait until it is
// framed, because the framing itself moves the map.
constexpr const char* kPageWindow = R"qml(
import QtQuick
import SarnVPN.Style
import SarnVPN.Traffic

Window {
    width: 1040
    height: 640
    color: Theme.appBackground
    MacMapPage { objectName: "page"; anchors.fill: parent; visible: !hidden }
    // A page shown only once its data is there (as the atlas's first refresh comes before it).
    property bool hidden: false
}
)qml";

// The last three numbers are bytes, hosts and blocked, all of one type, so swapped arguments would
// still compile.
MapPlace place(std::string id, std::string name, double lat, double lon, std::int64_t bytes, std::int64_t hosts,
               std::int64_t blocked, std::set<std::string> apps = {}) {
  MapPlace p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.lat = lat;
  p.lon = lon;
  p.bytes = bytes;
  p.hosts = hosts;
  p.blocked = blocked;
  p.apps = std::move(apps);
  return p;
}

// Ordered by falling bytes, and the tests rely on it: index 1 is the United States and index 3
// France. France has five apps so that its summary must shorten the list. Germany's 48 million
// bytes and 2 refusals are the sums of its three hosts in fixtureHosts.
std::vector<MapPlace> fixturePlaces() {
  return {place("DE", "Germany", 51.2, 10.4, 48'000'000, 3, 2, {"org.mozilla.firefox", "mail"}),
          place("US", "United States", 39.8, -98.6, 12'000'000, 2, 0, {"org.mozilla.firefox"}),
          place("NL", "Netherlands", 52.1, 5.3, 3'000'000, 1, 0),
          place("FR", "France", 46.6, 2.2, 800'000, 1, 1, {"a", "b", "c", "d", "e"})};
}

// The country codes come in both cases, so a country's destinations are found only if the case is
// ignored. One host has no organisation, to cover the empty optional.
std::vector<MapHost> fixtureHosts() {
  return {MapHost{"cdn.example.de", "de", "Hetzner", 30'000'000, 4, 0, {"org.mozilla.firefox"}, false},
          MapHost{"ads.example.de", "DE", "Ad Network", 10'000'000, 2, 2, {}, true},
          MapHost{"mail.example.de", "de", std::nullopt, 8'000'000, 1, 0, {"mail"}, true},
          MapHost{"api.example.com", "us", "Example", 12'000'000, 2, 0, {}, false}};
}

// The window is declared after the shell and so is destroyed before it. The raw pointers are
// borrowed and stay null when the window or an item is not found, so a test asserts them before
// use.
struct MapPage {
  std::unique_ptr<ShellFixture> shell;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* page = nullptr;
  MapPageState* state = nullptr;
  WorldMapItem* map = nullptr;

  // A constructor cannot use the ASSERT macros, which return from the function. It records
  // failures with EXPECT and leaves early without a window.
  explicit MapPage(bool dark, const QString& landSource = {}, bool hidden = false) {
    shell = std::make_unique<ShellFixture>();
    if (dark) shell->writeSetting("theme", "dark");
    EXPECT_TRUE(waitFor([&] { return shell->context().appearance().dark() == dark; }));
    std::string qml = kPageWindow;
    // 13 is the length of the text "hidden: false". That text must stand unchanged in kPageWindow,
    // or find gives npos and replace throws.
    if (hidden) qml.replace(qml.find("hidden: false"), 13, "hidden: true");
    window = shell->showQml(qml.c_str());
    if (!window) return;
    page = find<QQuickItem>(window.get(), "page");
    state = page ? page->property("mapState").value<MapPageState*>() : nullptr;
    map = find<WorldMapItem>(window.get(), "worldMap");
    if (map && !landSource.isEmpty()) map->setLandSource(landSource);
  }
  // An item that does not exist counts as not shown, and so does one with a hidden ancestor.
  bool shows(const char* name) {
    auto* item = find<QQuickItem>(window.get(), name);
    return item && item->isVisible();
  }
  void shot(const std::string& name, bool dark) { saveScreenshot(window.get(), "map", name + (dark ? "-dark" : "-light")); }
};

TEST(MapPageUi, FixtureWithASelectionAndItsDestinations) {
  for (const bool dark : {false, true}) {
    // Starts hidden so that the data is there before the page is first shown, since the first
    // framing is made from the places known at that moment.
    MapPage f(dark, {}, true);
    ASSERT_TRUE(f.state && f.map);
    f.state->setData(fixturePlaces(), fixtureHosts(), platform::Date::now());
    EXPECT_FALSE(f.map->camera().framed()) << "not shown yet";
    f.page->setVisible(true);
    ASSERT_TRUE(waitFor([&] { return f.map->places().size() == 4 && f.map->camera().framed(); }));
    EXPECT_GT(f.map->camera().zoom(), 1);
    EXPECT_TRUE(f.map->landAvailable());
    EXPECT_TRUE(f.shows("legend"));
    EXPECT_FALSE(f.shows("missingMap"));
    EXPECT_NE(find<QObject>(f.window.get(), "legendTime")->property("text").toString(), "");
    // The first framing covers the fixture's bubbles; later data does not move it.
    for (const auto& p : fixturePlaces()) {
      const QPointF at = f.map->viewPoint(p.lat, p.lon);
      EXPECT_TRUE(QRectF(0, 0, f.map->width(), f.map->height()).contains(at)) << p.id;
    }
    const QPointF before = f.map->viewPoint(0, 0);
    // A single place on the far side of the world would pull the view away if new data framed it
    // again.
    f.state->setData({place("AU", "Australia", -25, 134, 1, 1, 0)}, {}, std::nullopt);
    EXPECT_EQ(f.map->viewPoint(0, 0), before);
    // Puts the fixture back, as the steps below need Germany and its hosts.
    f.state->setData(fixturePlaces(), fixtureHosts(), platform::Date::now());

    // A tap on Germany's bubble selects it; the list shows its destinations.
    const QPointF de = f.map->mapToScene(f.map->viewPoint(51.2, 10.4));
    f.window->update();
    QTest::mouseClick(f.window.get(), Qt::LeftButton, {}, de.toPoint());
    ASSERT_TRUE(waitFor([&] { return f.state->selected() == "DE"; }));
    EXPECT_EQ(f.map->selected(), "DE");
    EXPECT_EQ(f.state->destinationsHeader(), "Destinations in Germany");
    // The list makes its rows some time after the selection changes, so the row is waited for.
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(f.window.get(), "host-ads.example.de") != nullptr; }));
    EXPECT_EQ(f.state->destinations().size(), 3);
    // Destination 1 is the ads host with 2 refusals, destination 2 the mail host with none. Both
    // have the flag set in the fixture, so refusals take precedence over it in choosing the dot.
    EXPECT_EQ(f.state->destinations()[1].toMap().value("dot").toString(), "deepCrimson");
    EXPECT_EQ(f.state->destinations()[2].toMap().value("dot").toString(), "orange");
    // France has five apps: three are named and the other two become +2. One destination also
    // checks the singular.
    EXPECT_EQ(f.state->places()[3].toMap().value("summary").toString(), "1 destination \u00B7 1 blocked \u00B7 a, b, c +2");
    // The bubble is drawn at 0.85 of deep crimson over the land or the page.
    const QImage image = f.window->grabWindow();
    const QColor centre = image.pixelColor(de.toPoint());
    // The bubble is translucent and the ground differs between light and dark, so only a clear
    // lead of red over green is asked for, not an exact colour.
    EXPECT_GT(centre.red(), centre.green() + 80);
    f.window->update();
    ASSERT_TRUE(waitFor([&] { return layoutFaults(f.page).empty(); }));
    for (const auto& fault : layoutFaults(f.page)) ADD_FAILURE() << fault;
    f.shot("fixture-selected", dark);

    // A click on the selected row deselects: the destinations section goes.
    auto* row = find<QQuickItem>(f.window.get(), "country-DE");
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(f.window.get(), Qt::LeftButton, {}, row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    ASSERT_TRUE(waitFor([&] { return f.state->selected().isEmpty(); }));
    EXPECT_TRUE(f.state->destinations().isEmpty());
    // Selecting France in the list selects its bubble too.
    auto* fr = find<QQuickItem>(f.window.get(), "country-FR");
    ASSERT_NE(fr, nullptr);
    QTest::mouseClick(f.window.get(), Qt::LeftButton, {}, fr->mapToScene(QPointF(fr->width() / 2, fr->height() / 2)).toPoint());
    ASSERT_TRUE(waitFor([&] { return f.map->selected() == "FR"; }));
    // Germany drops out of the data: FR stays; selecting DE again shows the bare code.
    f.state->setSelected("DE");
    // Only the United States is passed on, while the hosts still include Germany's. The selection
    // outlives its place, but the name came with the place, so the header falls back to the code.
    f.state->setData({fixturePlaces()[1]}, fixtureHosts(), platform::Date::now());
    EXPECT_EQ(f.state->selected(), "DE");
    EXPECT_EQ(f.state->destinationsHeader(), "Destinations in DE");
  }
}

TEST(MapPageUi, WithoutData) {
  for (const bool dark : {false, true}) {
    MapPage f(dark);
    ASSERT_TRUE(f.state);
    // The shown page runs the atlas's loop, whose first pass comes at once: nothing yet, and the
    // legend shows when that pass ran.
    EXPECT_TRUE(f.shell->context().trafficAtlas().running());
    EXPECT_EQ(f.state->emptyText(), "No traffic yet.");
    ASSERT_TRUE(waitFor([&] { return !f.state->legendTime().isEmpty(); }));
    EXPECT_TRUE(find<QQuickItem>(f.window.get(), "legendTime")->isVisible());
    EXPECT_TRUE(f.state->places().isEmpty());
    f.shot("empty", dark);
    // Page visibility alone drives the loop here: hiding stops it and showing starts it, both at
    // once and without a wait.
    f.page->setVisible(false);
    EXPECT_FALSE(f.shell->context().trafficAtlas().running()) << "hidden, the page stops the loop";
    f.page->setVisible(true);
    EXPECT_TRUE(f.shell->context().trafficAtlas().running());
    // A host but no place: traffic exists whose country is not known, which needs another text
    // than no traffic at all.
    f.state->setData({}, {MapHost{"unscored.example"}}, platform::Date::now());
    EXPECT_EQ(f.state->emptyText(), "Countries appear as destinations are scored.");
  }
}

TEST(MapPageUi, TheLandResourceMissingShowsTheNoticeAndTheListStillWorks) {
  for (const bool dark : {false, true}) {
    MapPage f(dark, QStringLiteral(":/sarnvpn/traffic/absent.json"));
    ASSERT_TRUE(f.state && f.map);
    EXPECT_FALSE(f.map->landAvailable());
    EXPECT_TRUE(f.shows("missingMap"));
    // The map item still exists, as asserted above; it is only hidden in favour of the notice.
    EXPECT_FALSE(f.shows("worldMap"));
    EXPECT_EQ(f.state->missingMapText(), "The world map is missing from this installation.");
    f.state->setData(fixturePlaces(), fixtureHosts(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(f.window.get(), "country-US") != nullptr; }));
    auto* us = find<QQuickItem>(f.window.get(), "country-US");
    QTest::mouseClick(f.window.get(), Qt::LeftButton, {}, us->mapToScene(QPointF(us->width() / 2, us->height() / 2)).toPoint());
    ASSERT_TRUE(waitFor([&] { return f.state->selected() == "US"; }));
    // The place gives 2 hosts, but the list is built from the host rows, and just one of them is
    // in the US.
    EXPECT_EQ(f.state->destinations().size(), 1);
    f.shot("land-missing", dark);
  }
}

TEST(MapPageUi, DragPansWheelZoomsAboutThePointerAndKeysMove) {
  MapPage f(false);
  ASSERT_TRUE(f.map);
  ASSERT_TRUE(waitFor([&] { return f.map->camera().framed(); }));
  const QPointF origin = f.map->viewPoint(0, 0);
  const QPoint start = f.map->mapToScene(QPointF(200, 200)).toPoint();
  QTest::mousePress(f.window.get(), Qt::LeftButton, {}, start);
  // The pan must cover the whole way from the press, 60 across and 20 down, with nothing lost to
  // the drag threshold.
  QTest::mouseMove(f.window.get(), start + QPoint(30, 10));
  QTest::mouseMove(f.window.get(), start + QPoint(60, 20));
  QTest::mouseRelease(f.window.get(), Qt::LeftButton, {}, start + QPoint(60, 20));
  EXPECT_NEAR(f.map->viewPoint(0, 0).x(), origin.x() + 60, 1e-6);
  EXPECT_NEAR(f.map->viewPoint(0, 0).y(), origin.y() + 20, 1e-6);
  EXPECT_TRUE(f.state->selected().isEmpty()) << "a drag is no tap";

  const QPointF pointer(300, 150);
  // Remembers which place lies under the pointer. Zooming about the pointer means that this place
  // is still there afterwards.
  const auto under = f.map->camera().toGeo({pointer.x(), pointer.y()});
  // An angle delta of 120 is one notch of a common wheel. The event goes straight to the map, so
  // its position is in the map's own coordinates.
  QWheelEvent wheel(pointer, f.map->mapToGlobal(pointer), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(f.map, &wheel);
  EXPECT_NEAR(f.map->camera().zoom(), 1.25, 1e-9);
  const QPointF after = f.map->viewPoint(under.lat, under.lon);
  EXPECT_NEAR(after.x(), pointer.x(), 1e-6);
  EXPECT_NEAR(after.y(), pointer.y(), 1e-6);

  // Key events go to the focused item, so the map needs the focus before the clicks below.
  f.map->forceActiveFocus();
  const double lon = f.map->camera().centre().lon;
  QTest::keyClick(f.window.get(), Qt::Key_Right);
  EXPECT_GT(f.map->camera().centre().lon, lon);
  QTest::keyClick(f.window.get(), Qt::Key_Plus);
  EXPECT_NEAR(f.map->camera().zoom(), 1.25 * 1.25, 1e-9);
  QTest::keyClick(f.window.get(), Qt::Key_Minus);
  QTest::keyClick(f.window.get(), Qt::Key_Minus);
  QTest::keyClick(f.window.get(), Qt::Key_Minus);
  // One notch and one plus made 1.25 * 1.25 = 1.5625. Three steps out must end exactly on the
  // lower limit, with no rounding remainder.
  EXPECT_EQ(f.map->camera().zoom(), MapCamera::kMinZoom);
}

TEST(MapPageUi, APinchZoomsAboutItsCentre) {
  // Fingers that land together, and a first finger that lands and moves before the second: neither
  // may pan the map while it zooms.
  for (const bool staggered : {false, true}) {
    SCOPED_TRACE(staggered ? "staggered" : "together");
    MapPage f(false);
    ASSERT_TRUE(f.map);
    ASSERT_TRUE(waitFor([&] { return f.map->camera().framed(); }));
    QPointingDevice* touch = QTest::createTouchDevice();
    const QPointF centre(300, 300);
    const auto under = f.map->camera().toGeo({centre.x(), centre.y()});
    auto at = [&](double dx) { return f.map->mapToScene(centre + QPointF(dx, 0)).toPoint(); };
    // Qt Quick holds a touch move until the next frame and merges the moves that come before it; the
    // pinch is to see every step, so each move waits for its frame.
    auto delivered = [&] {
      // The spy is made before the update is requested, so the frame cannot be missed.
      QSignalSpy frame(f.window.get(), &QQuickWindow::frameSwapped);
      f.window->update();
      ASSERT_TRUE(frame.wait(5000));
    };
    if (staggered) {
      // A touch sequence sends its points when the temporary is destroyed at the end of the
      // statement, so points chained in one statement arrive as one event.
      QTest::touchEvent(f.window.get(), touch).press(0, at(-40));
      QTest::touchEvent(f.window.get(), touch).move(0, at(-42));
      delivered();
      // The first finger returns to -40 as the second lands at 40, so both cases start the pinch
      // 80 apart.
      QTest::touchEvent(f.window.get(), touch).move(0, at(-40)).press(1, at(40));
    } else {
      QTest::touchEvent(f.window.get(), touch).press(0, at(-40)).press(1, at(40));
    }
    for (int step = 1; step <= 10; ++step) {
      // Each step moves both fingers 4 outwards. After ten they are at -80 and 80, 160 apart, so
      // the full factor would be 160 / 80 = 2.
      QTest::touchEvent(f.window.get(), touch).move(0, at(-40 - 4 * step)).move(1, at(40 + 4 * step));
      delivered();
      // An ASSERT inside the lambda returns only from the lambda, so the loop checks for the
      // failure itself.
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    QTest::touchEvent(f.window.get(), touch).release(0, at(-80)).release(1, at(80));
    // The fingers spread to twice their distance; the part before the drag threshold counts for none.
    EXPECT_GT(f.map->camera().zoom(), 1.15);
    EXPECT_LE(f.map->camera().zoom(), 2 + 1e-9);
    const QPointF after = f.map->viewPoint(under.lat, under.lon);
    // Each finger travels 40, so a map that panned along with one of them would drift well past
    // the 8 allowed.
    EXPECT_NEAR(after.x(), centre.x(), 8);
    EXPECT_NEAR(after.y(), centre.y(), 8);
  }
}

TEST(MapPageUi, OneFingerPansTheMap) {
  MapPage f(false);
  ASSERT_TRUE(f.map);
  ASSERT_TRUE(waitFor([&] { return f.map->camera().framed(); }));
  QPointingDevice* touch = QTest::createTouchDevice();
  const QPointF start(300, 300);
  const auto under = f.map->camera().toGeo({start.x(), start.y()});
  auto at = [&](double dx) { return f.map->mapToScene(start + QPointF(dx, 0)).toPoint(); };
  QTest::touchEvent(f.window.get(), touch).press(0, at(0));
  // No step waits for its frame, unlike in the pinch: a pan depends on where the finger ends, so
  // merged moves give the same result.
  for (int step = 1; step <= 10; ++step) QTest::touchEvent(f.window.get(), touch).move(0, at(6 * step));
  QTest::touchEvent(f.window.get(), touch).release(0, at(60));
  // The place under the finger follows it, less the slop a tap is allowed.
  const QPointF after = f.map->viewPoint(under.lat, under.lon);
  // The finger travels 60, so at most 10 may go to the tap's slop, and the map may not run ahead
  // of the finger.
  EXPECT_GT(after.x(), start.x() + 50);
  EXPECT_LE(after.x(), start.x() + 60 + 1e-6);
  EXPECT_NEAR(after.y(), start.y(), 1);
  EXPECT_EQ(f.map->camera().zoom(), 1.0);
}

TEST(MapPageUi, TheMainWindowShowsTheMapPage) {
  ShellFixture shell;
  // Chosen before the window opens, so the main window comes up on this page.
  shell.context().navigation().setPage(Page::map);
  shell.scenes().openMain();
  QQuickWindow* main = shell.scenes().mainWindow();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(waitFor([&] { return find<QQuickItem>(main, "map") != nullptr; }));
  // Finding the page is not enough: no placeholder for it may be left in the window.
  EXPECT_EQ(find<QQuickItem>(main, "placeholder.map"), nullptr);
  saveScreenshot(main, "map", "main-window");
}

}  // namespace
}  // namespace sarn::app
