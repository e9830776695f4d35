// The decorative views' frame gate over its inputs, and the in-view test.
#include <sarnvpn/traffic/animation_gate.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

// Sets the gate's input fields directly and checks what it derives from them: whether frames run,
// whether the view stands still, and the pace in both of its forms. The table covers the inputs
// closed one at a time and together. The later tests cover a fresh gate, the pure rule that judges
// a frame against a screen height, and the update that stores that rule's answer and reports a
// change. Each gate is local to its test or row, so rows may be added in any order.
TEST(AnimationGate, RunsOnlyWithEveryInputOpen) {
  struct {
    bool onScreen, inView, active, reduceMotion, lowPower, animated;
    bool running, still;
    int frameMs;
  } cases[] = {
      {true, true, true, false, false, true, true, false, 16},
      {true, true, true, false, true, true, true, false, 33},
      {false, true, true, false, false, true, false, false, 16},
      {true, false, true, false, false, true, false, false, 16},
      {true, true, false, false, false, true, false, false, 16},
      {true, true, true, true, false, true, false, true, 16},
      {true, true, true, false, false, false, false, true, 16},
      {false, false, false, true, true, true, false, true, 33},
  };
  // Closing onScreen, inView or active stops the gate without making it still. Reduced motion or
  // animation switched off makes it still, and that holds in the last row too, where the other
  // inputs are closed as well. Low power changes only the pace, even when nothing runs.
  for (const auto& c : cases) {
    AnimationGate g;
    g.onScreen = c.onScreen;
    g.inView = c.inView;
    g.active = c.active;
    g.reduceMotion = c.reduceMotion;
    g.lowPower = c.lowPower;
    g.animated = c.animated;
    EXPECT_EQ(g.running(), c.running);
    EXPECT_EQ(g.still(), c.still);
    EXPECT_EQ(g.frameMs(), c.frameMs);
    EXPECT_DOUBLE_EQ(g.minimumInterval(), c.lowPower ? 1.0 / 30 : 0);
  }
}

TEST(AnimationGate, StartsOffScreenInView) {
  AnimationGate g;
  EXPECT_FALSE(g.onScreen);
  EXPECT_TRUE(g.inView);
  EXPECT_FALSE(g.running());
}

TEST(AnimationGate, InViewTable) {
  struct {
    Rect frame;
    std::optional<double> screen;
    bool in;
  } cases[] = {
      {{0, 0, 100, 100}, 1080.0, false},    // bottom edge at 100
      {{0, -50, 100, 150.5}, 1080.0, true},  // bottom edge just past 100
      {{0, 1080, 100, 200}, 1080.0, false},  // top at the screen's height
      {{0, 1079, 100, 200}, 1080.0, true},
      {{0, 899, 100, 200}, std::nullopt, true},  // no screen: 900
      {{0, 900, 100, 200}, std::nullopt, false},
  };
  // Both edges are strict: the bottom must lie below 100 and the top above the screen's height. In
  // the second row -50 + 150.5 = 100.5, just enough.
  for (const auto& c : cases) EXPECT_EQ(AnimationGate::inViewFor(c.frame, c.screen), c.in) << c.frame.y;
}

TEST(AnimationGate, UpdateInViewWritesOnlyChanges) {
  AnimationGate g;
  // The result says whether inView changed, not what it is: this bottom edge is at 210, in view as
  // before, so false.
  EXPECT_FALSE(g.updateInView({0, 10, 100, 200}, 900.0));
  EXPECT_TRUE(g.updateInView({0, -150, 100, 200}, 900.0));
  EXPECT_FALSE(g.inView);
  EXPECT_FALSE(g.updateInView({0, -160, 100, 200}, 900.0));
  EXPECT_TRUE(g.updateInView({0, 10, 100, 200}, 900.0));
  EXPECT_TRUE(g.inView);
}

}  // namespace
}  // namespace sarn::app
