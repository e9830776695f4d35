// The connect dial drawn for real: its picture per state and scheme against the drawing plan, the
// mark, and the item in an offscreen window (frames only while moving, clicks inside its circle,
// the keyboard, press feedback, accessibility), with screenshots.
#include "home/dial_item.hpp"
#include "home/dial_painter.hpp"
#include "ui_harness.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPainter>
#include <QTest>

#include <cmath>

namespace sarn::app {
namespace {

using K = VpnState::Kind;
using A = Appearance;
using testing::FrameCounter;
using testing::ShellFixture;
using testing::find;
using testing::rgb;
using testing::saveScreenshot;
using testing::waitFor;

// Source-over in sRGB, as the painter blends.
Color over(const Rgba& top, const Color& below) {
  // `top` carries plain, not premultiplied, channels and `below` counts as opaque. For example,
  // black at alpha 0.25 over white gives 0 * 0.25 + 1 * 0.75 = 0.75 in each channel.
  return {top.r * top.a + below.r * (1 - top.a), top.g * top.a + below.g * (1 - top.a), top.b * top.a + below.b * (1 - top.a)};
}

::testing::AssertionResult near(QColor got, const Color& want, int tolerance = 2) {
  // Compares in whole steps of 0 to 255, where the default tolerance of 2 absorbs rounding in the
  // blending. Only red, green and blue are looked at, and a failure prints both triples.
  const auto w = want.rounded255();
  const auto g = rgb(got);
  for (int i = 0; i < 3; ++i)
    if (std::abs(g[std::size_t(i)] - w[std::size_t(i)]) > tolerance)
      return ::testing::AssertionFailure() << "(" << g[0] << "," << g[1] << "," << g[2] << ") is not within " << tolerance
                                           << " of (" << w[0] << "," << w[1] << "," << w[2] << ")";
  return ::testing::AssertionSuccess();
}

// The pixel straight above the centre whose middle lies at distance r from it.
QPoint above(double centre, double r) { return {int(centre), int(std::floor(centre - r))}; }

// Paints the dial straight into an image, without a window, and samples single pixels. The
// expected colours are built from the model's own rings, so the test checks that the painter
// follows the model, not which colours the model picks.
TEST(DialPicture, EveryRingBandShowsItsFillOrTrack) {
  testing::ensureApplication();
  const struct {
    K state;
    double at;  // seconds after the state began
  } cases[] = {{K::disconnected, 0}, {K::connecting, 0.9375}, {K::connected, 0}, {K::disconnecting, 0}, {K::error, 0}};
  // The same side as the real item reports in the window tests, so the fixed pixel distances below
  // match the dial as shown.
  constexpr int kSide = 260;
  for (const auto& c : cases) {
    for (const A scheme : {A::light, A::dark}) {
      SCOPED_TRACE(std::string(VpnState::name(c.state)) + (scheme == A::dark ? " dark" : " light"));
      // The model reads its clock through a reference to this variable, so adding to it after
      // setState moves the animation on without real waiting.
      double now = 50;
      DialModel model([&] { return now; }, DialModel::BrandLook{});
      model.appear();
      model.setState(c.state);
      now += c.at;
      const double level = model.level(now);
      if (c.state == K::connecting) {
        // Makes sure that the chosen moment falls between two whole levels, where the sweep is
        // caught halfway; a changed sweep speed fails here and not in the pixel checks.
        ASSERT_NEAR(level, 2.5, 1e-9);
      }
      const Color background = Palette(BrandStyle::classic).appBackground().resolve(scheme);
      QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
      image.fill(QColor::fromRgbF(float(background.r), float(background.g), float(background.b)));
      {
        // The inner block ends the painter before the image is read, so that all drawing has
        // reached the pixels.
        QPainter p(&image);
        DialPainter painter;
        painter.paint(p, QRectF(0, 0, kSide, kSide), model, level, scheme, 1.0);
      }
      const double R = kSide / 2.0;
      const auto rings = model.rings(R, level, scheme);
      for (int k = 0; k < 4; ++k) {
        const DialModel::Ring& ring = rings[std::size_t(k)];
        // The rings come in the opposite order to the number used in the trace: k = 0 is reported
        // as ring 3 and k = 3 as ring 0.
        const int index = 3 - k;
        SCOPED_TRACE("ring " + std::to_string(index));
        if (ring.fill && !ring.track) {
          // Fully lit: the band's outer part is the ring's colour.
          EXPECT_TRUE(near(image.pixelColor(above(R, ring.outerRadius - 2.5)), over(*ring.fill, background)));
          // A fully lit ring has no track, so the track checks below do not apply to it.
          continue;
        }
        // A ring that is not fully lit must have a track. The assertion is fatal because the next
        // lines dereference it.
        ASSERT_TRUE(ring.track);
        // The track is drawn on top of the fill, so a ring with both needs two blends: fill over
        // background first, then track over that result.
        const Color under = ring.fill ? over(*ring.fill, background) : background;
        EXPECT_TRUE(near(image.pixelColor(above(R, ring.trackRadius)), over(*ring.track, under)));
        // Between the track and the band's outer edge: no track, only what lies under it.
        EXPECT_TRUE(near(image.pixelColor(above(R, ring.outerRadius - 1.5)), under));
      }
      // The disk and the symbol in its state's colour.
      EXPECT_TRUE(near(image.pixelColor(above(R, 50)), Palette::white));
      // Eight pixels above the middle, at (130, 122), lies the bar of the symbol. Its small shape
      // gets a tolerance of 3.
      EXPECT_TRUE(near(image.pixelColor(QPoint(kSide / 2, kSide / 2 - 8)), model.symbolColor(), 3));
      const auto dir = testing::screenshotDirectory() / "dial";
      std::filesystem::create_directories(dir);
      image.save(QString::fromStdString(
          (dir / ("picture-" + std::string(VpnState::name(c.state)) + (scheme == A::dark ? "-dark" : "-light") + ".png")).string()));
    }
  }
}

// The mark needs both a brand with a mascot and an image that loads; if either is missing, the
// painter falls back to the symbol. The second case names a file that does not exist, to prove
// that a failed load does not leave the disk empty.
TEST(DialPicture, BrandMarkOrTheSymbol) {
  testing::ensureApplication();
  const struct {
    const char* name;
    bool mascot;
    QString source;
    bool showsMark;
  } cases[] = {
      {"mascot", true, DialItem::kDefaultMark, true},
      {"mascot-without-image", true, "/nonexistent/BrandDialMark.svg", false},
      {"no-mascot", false, DialItem::kDefaultMark, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialModel::BrandLook look;
    look.hasMascot = c.mascot;
    look.markScale = 0.6;
    DialModel model([] { return 0.0; }, look);
    model.appear();
    QImage image(260, 260, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    DialPainter painter(c.source);
    painter.paint(p, QRectF(0, 0, 260, 260), model, 0, A::light, 1.0);
    // Ended by hand because the pixels are read while `p` is still in scope.
    p.end();
    // The mark's shield fills the disk's middle in the brand colour; beside the symbol it is white.
    const QColor centre = image.pixelColor(145, 130);
    EXPECT_TRUE(near(centre, c.showsMark ? Palette::crimson : Palette::white, 3));
    // The symbol's bar, drawn only without the mark.
    if (!c.showsMark) {
      EXPECT_TRUE(near(image.pixelColor(130, 122), Palette::crimson, 3));
    }
  }
}

// The dial is centred at its own size, which leaves 30 pixels on each side of a 260 dial in the
// 320 window. The window counts the clicked signals in `clicks`, which the tests read as a
// property.
constexpr const char* kDialWindow = R"qml(
import QtQuick
import SarnVPN.Style
import SarnVPN.Home

Window {
    width: 320
    height: 320
    color: Theme.appBackground
    property alias dial: dial
    property int clicks: 0
    ConnectDial {
        id: dial
        objectName: "dial"
        anchors.centerIn: parent
        width: side
        height: side
        dark: Theme.dark
        reduceMotion: Theme.reduceMotion
        onClicked: clicks++
        Accessible.role: Accessible.Button
        Accessible.name: accessibleText
    }
}
)qml";

TEST(DialItem, FramesOnlyWhileMovingInEveryStateAndScheme) {
  for (const bool dark : {false, true}) {
    ShellFixture shell;
    if (dark) shell.writeSetting("theme", "dark");
    // The written setting reaches the appearance with a delay. The window is opened only after
    // that, so it is never drawn in the wrong scheme first.
    ASSERT_TRUE(waitFor([&] { return shell.context().appearance().dark() == dark; }));
    auto window = shell.showQml(kDialWindow);
    ASSERT_TRUE(window);
    auto* dial = find<DialItem>(window.get(), "dial");
    ASSERT_NE(dial, nullptr);
    EXPECT_EQ(dial->side(), 260);
    const char* scheme = dark ? "dark" : "light";
    // The phases run in this order on one dial, so "connected" is reached from "connecting" and
    // brings its arrival pop.
    for (const char* phase : {"disconnected", "connecting", "connected", "disconnecting", "error"}) {
      SCOPED_TRACE(std::string(phase) + " " + scheme);
      dial->setPhase(phase);
      if (std::string(phase) == "connecting") {
        ASSERT_TRUE(dial->animating());
        FrameCounter frames(window.get());
        // Two counts are kept: frames of the whole window for the upper limit, and paints of the
        // dial itself to prove that the sweep redraws it.
        const int paints = dial->paints();
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(1000);  // about a second of the sweep: a loaded machine can make it longer
        const int drawn = frames.frames();
        // The limit follows the time measured, not the time asked for: 1000 ms allow 31 frames,
        // 1500 ms allow 46. The extra one is for a frame right at the start.
        EXPECT_LE(drawn, 30 * clock.elapsed() / 1000 + 1) << "at most 30 frames a second";
        // The lower bound is waited for rather than checked at once, so a slow machine can take
        // longer to reach ten paints.
        EXPECT_TRUE(waitFor([&] { return dial->paints() - paints >= 10; })) << "the sweep redraws";
      } else {
        ASSERT_TRUE(waitFor([&] { return !dial->animating(); }, std::chrono::seconds(3))) << "the arrival pop ends";
        if (std::string(phase) == "disconnected" || std::string(phase) == "connected") {
          FrameCounter last(window.get());
          // The result is ignored on purpose: the last frame may have been drawn already, and then
          // this just times out. A new counter afterwards starts from zero without it.
          waitFor([&] { return last.frames() > 0; }, std::chrono::milliseconds(300));  // the last moving frame
          FrameCounter frames(window.get());
          QTest::qWait(2000);  // an observation window: nothing may be drawn in it
          EXPECT_EQ(frames.frames(), 0) << "still: no frame";
        }
      }
      saveScreenshot(window.get(), "dial", std::string(phase) + "-" + scheme);
    }
  }
}

TEST(DialItem, ClicksInsideTheCircleKeysAndPress) {
  ShellFixture shell;
  auto window = shell.showQml(kDialWindow);
  ASSERT_TRUE(window);
  auto* dial = find<DialItem>(window.get(), "dial");
  ASSERT_NE(dial, nullptr);
  // Positions below are given in the dial's own coordinates and shifted by its place in the
  // window: with the dial at (30, 30), its centre (130, 130) becomes (160, 160).
  const QPointF origin = dial->mapToScene(QPointF(0, 0));
  const auto at = [&](double x, double y) { return (origin + QPointF(x, y)).toPoint(); };
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, at(130, 130));
  EXPECT_EQ(window->property("clicks").toInt(), 1);
  // From the centre (130, 130) this point is 122 away in both directions, about 172 in all and
  // well past the radius of 130. The point at (130, 3) is 127 away and just inside.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, at(8, 8));  // the square's corner
  EXPECT_EQ(window->property("clicks").toInt(), 1) << "the corners do not react";
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, at(130, 3));  // inside the circle's top
  EXPECT_EQ(window->property("clicks").toInt(), 2);

  // Key events go to the item with active focus, so without this line the dial would not see them.
  // Space and Return add one click each, from 2 to 4.
  dial->forceActiveFocus();
  QTest::keyClick(window.get(), Qt::Key_Space);
  QTest::keyClick(window.get(), Qt::Key_Return);
  EXPECT_EQ(window->property("clicks").toInt(), 4);

  // Pressing and dragging off: pressed until the release, no click.
  QTest::mousePress(window.get(), Qt::LeftButton, {}, at(130, 130));
  EXPECT_TRUE(dial->pressed());
  // The target lies far outside the circle. The dial must keep the press while the pointer is
  // away, and it is the place of the release that decides about the click.
  QTest::mouseMove(window.get(), at(300, 300));
  EXPECT_TRUE(dial->pressed());
  ASSERT_TRUE(waitFor([&] { return dial->scale() < 0.96; })) << "the face scales down while pressed";
  QTest::mouseRelease(window.get(), Qt::LeftButton, {}, at(300, 300));
  EXPECT_FALSE(dial->pressed());
  EXPECT_EQ(window->property("clicks").toInt(), 4);
  ASSERT_TRUE(waitFor([&] { return !dial->animating(); }));
  // Checked after the animation has ended and with a small tolerance, since the scale has been
  // moved away from 1 and back.
  EXPECT_NEAR(dial->scale(), 1.0, 1e-3);
}

// The texts name what a click would do in each phase, so "disconnecting" and "error" offer to
// connect, just like "disconnected".
TEST(DialItem, AccessibilityAndReduceMotion) {
  ShellFixture shell;
  auto window = shell.showQml(kDialWindow);
  ASSERT_TRUE(window);
  auto* dial = find<DialItem>(window.get(), "dial");
  ASSERT_NE(dial, nullptr);
  const struct {
    const char* phase;
    const char* text;
  } cases[] = {{"disconnected", "Click to connect"}, {"connecting", "Click to cancel"}, {"connected", "Click to disconnect"},
               {"disconnecting", "Click to connect"}, {"error", "Click to connect"}};
  for (const auto& c : cases) {
    dial->setPhase(c.phase);
    EXPECT_EQ(dial->accessibleText(), c.text);
  }
  // Passing through "connected" above may have started a pop. It has to be over before motion is
  // reduced, or the checks below could see an animation begun earlier.
  ASSERT_TRUE(waitFor([&] { return !dial->animating(); }, std::chrono::seconds(3))) << "the arrival pop ends";
  shell.context().appearance().setReduceMotion(true);
  EXPECT_TRUE(dial->reduceMotion()) << "the dial follows the desktop's switch";
  dial->setPhase("connecting");
  EXPECT_FALSE(dial->animating()) << "no sweep with reduced motion";
  dial->setPhase("connected");
  EXPECT_FALSE(dial->animating()) << "no pop with reduced motion";
  // Compared exactly, unlike after a press: with no pop the scale must not have left 1 at all.
  EXPECT_EQ(dial->scale(), 1.0);
  saveScreenshot(window.get(), "dial", "connected-reduce-motion");
}

}  // namespace
}  // namespace sarn::app
