// The connect dial's rules on manual time: ring levels, the drawing plan per state and scheme,
// sizes and the mark by brand, the press and arrival scales, and the accessibility texts.
#include <sarnvpn/home/dial_model.hpp>

#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace sarn::app {
namespace {

using K = VpnState::Kind;
using A = Appearance;

// Runs the dial model on a clock the tests move by hand, so each level, scale and animation flag
// is read at an exact moment without waiting. The fixture starts at 100 and applies the motion
// setting, then the state, then the appearance, so a dial created as connected shows full rings
// without an arrival pop. The model's clock reads `now` through the fixture's own address, so a
// fixture must stay where it was built. Later state changes are stamped with the current `now`, so
// tests set the clock before they change the state.
struct Dial {
  double now = 100;
  DialModel model{[this] { return now; }, DialModel::BrandLook{}};
  explicit Dial(K state = K::disconnected, bool reduceMotion = false) {
    model.setReduceMotion(reduceMotion);
    model.setState(state);
    model.appear();
  }
};

// What each ring shows: 'F' fully lit (no track), 'P' partly lit (fill and track), 'T' track only.
std::string shape(const DialModel& m, double level, A scheme = A::light) {
  // Level 2.25 reads "FFPT": the two inner rings are full, the third is a quarter lit, and the
  // outermost shows only its track.
  std::string out;
  const auto rings = m.rings(100, level, scheme);
  for (int i = 0; i < 4; ++i) {  // innermost first; rings() lists outermost first
    const auto& r = rings[std::size_t(3 - i)];
    // A ring with neither fill nor track gives '?', which no expected string contains, so such a
    // ring fails the comparison.
    out += r.fill && !r.track ? 'F' : r.fill && r.track ? 'P' : !r.fill && r.track ? 'T' : '?';
  }
  return out;
}

// Disconnected and disconnecting share key 0, which is why moving from one to the other is no
// change for the dial. The error state has the same target level but its own key and symbol
// colour.
TEST(DialModel, StateKeysTargetsShadowsAndSymbol) {
  const struct {
    K state;
    int key;
    double target;
    DialModel::Shadow shadow;
    Color symbol;
  } cases[] = {
      {K::disconnected, 0, 0, {6, 3, 0.28}, Palette::crimson},   {K::disconnecting, 0, 0, {6, 3, 0.28}, Palette::crimson},
      {K::connected, 1, 4, {10, 0, 0.28}, Palette::crimson},     {K::connecting, 2, 2, {6, 3, 0.28}, Palette::crimson},
      {K::error, 3, 0, {6, 3, 0.28}, Palette::alertCrimson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(VpnState::name(c.state)));
    Dial d(c.state);
    EXPECT_EQ(DialModel::stateKey(c.state), c.key);
    // The target for connecting is 2, half of the four rings. It is the level shown when motion is
    // reduced; otherwise the sweep runs from 0 up towards 4.
    EXPECT_EQ(DialModel::targetLevel(c.state), c.target);
    EXPECT_EQ(d.model.diskShadow(), c.shadow);
    EXPECT_EQ(d.model.symbolColor(), c.symbol);
  }
}

TEST(DialModel, ReduceMotionShowsTargetsAndNeverMoves) {
  const struct {
    K state;
    const char* rings;
  } cases[] = {
      {K::connecting, "FFTT"}, {K::connected, "FFFF"}, {K::disconnected, "TTTT"}, {K::disconnecting, "TTTT"}, {K::error, "TTTT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(VpnState::name(c.state)));
    Dial d(K::disconnected, true);
    // Moves the clock away from the moment of appearing, so the offsets below count from the state
    // change alone.
    d.now = 200;
    d.model.setState(c.state);
    // The offsets cover a whole sweep. With motion on, connecting would pass through level 0.8 at
    // 0.3 s; here it stays at 2 throughout.
    for (double dt : {0.0, 0.3, 0.75, 1.5}) {
      d.now = 200 + dt;
      EXPECT_EQ(d.model.level(d.now), DialModel::targetLevel(c.state));
      EXPECT_FALSE(d.model.isAnimating(d.now));
      EXPECT_EQ(shape(d.model, d.model.level(d.now)), c.rings);
    }
    EXPECT_EQ(d.model.faceScale(d.now), 1) << "no arrival pop";
    EXPECT_FALSE(d.model.needsFrames(d.now));
    // The press feedback still scales.
    d.model.pressBegin();
    EXPECT_TRUE(d.model.needsFrames(d.now));
    d.now += 1;
    // The press scale is a spring, so it approaches its end value and is compared with a tolerance
    // after a second.
    EXPECT_NEAR(d.model.faceScale(d.now), DialModel::kPressedScale, 1e-3);
    d.model.pressEnd();
    d.now += 1.5;
    EXPECT_NEAR(d.model.faceScale(d.now), 1, 1e-3);
    EXPECT_FALSE(d.model.needsFrames(d.now));
  }
}

TEST(DialModel, ChargingSweepRepeatsEveryOneAndAHalfSeconds) {
  Dial d;
  d.now = 300;
  d.model.setState(K::connecting);
  // The level is 4 × (t mod 1.5) / 1.5, so each ring takes 0.375 s. At 1.3125 s that gives 3.5, at
  // exactly 1.5 s it wraps to 0, and at 30.75 s, after twenty full sweeps, 0.75 s remain and the
  // level is 2.
  const struct {
    double at, level;
    const char* rings;
  } cases[] = {
      {0, 0, "TTTT"},     {0.1875, 0.5, "PTTT"}, {0.375, 1, "FTTT"}, {0.75, 2, "FFTT"}, {1.125, 3, "FFFT"},
      {1.3125, 3.5, "FFFP"}, {1.5, 0, "TTTT"},   {2.25, 2, "FFTT"},  {30.75, 2, "FFTT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    d.now = 300 + c.at;
    EXPECT_NEAR(d.model.level(d.now), c.level, 1e-9);
    EXPECT_TRUE(d.model.isAnimating(d.now));
    EXPECT_EQ(shape(d.model, d.model.level(d.now)), c.rings);
  }
  // A partly lit ring: its fill at the fraction and its track circle.
  const auto rings = d.model.rings(100, 2.25, A::light);
  ASSERT_TRUE(rings[1].fill && rings[1].track);  // ring 2
  // The fraction of the level becomes the opacity of the fill: 2.25 leaves 0.25 for this ring. The
  // track beneath keeps its full light-scheme opacity of 0.7.
  EXPECT_NEAR(rings[1].fill->a, 0.25, 1e-12);
  EXPECT_NEAR(rings[1].track->a, 0.7, 1e-12);
  // Appearing again while connecting restarts the sweep from 0 at that moment.
  d.now = 400.3;
  d.model.appear();
  // Counted from the first start at 300, the sweep would be 1.3 s into a round here, at about
  // 3.47. Zero shows that the start time was replaced.
  EXPECT_EQ(d.model.level(d.now), 0);
  d.now = 401.05;
  // 0.75 s after the restart gives level 2; the old start time would give about 1.47.
  EXPECT_NEAR(d.model.level(d.now), 2, 1e-9);
}

TEST(DialModel, ArrivingAndLeaving) {
  Dial d;
  d.model.setState(K::connecting);
  // The sweep has run for 1.1 s and stands near level 2.93, so reaching 4 in the next check is a
  // jump and not the sweep's own progress.
  d.now = 101.1;
  d.model.setState(K::connected);
  EXPECT_EQ(d.model.level(d.now), 4) << "full at once";
  EXPECT_EQ(shape(d.model, 4), "FFFF");
  EXPECT_FALSE(d.model.isAnimating(d.now));
  // The rings are already still, so the request for frames comes from the face scale alone. A
  // caller that watched only `isAnimating` would miss the pop.
  EXPECT_TRUE(d.model.needsFrames(d.now)) << "the arrival pop runs";
  // The pop: up to 1.06 over 0.16 s (ease in and out), then a spring back to 1.
  EXPECT_NEAR(d.model.faceScale(101.1), 1, 1e-12);
  // Halfway through the 0.16 s rise, the symmetric easing has covered half of the 0.06, giving
  // 1.03.
  EXPECT_NEAR(d.model.faceScale(101.18), 1.03, 1e-9);
  EXPECT_NEAR(d.model.faceScale(101.26), 1.06, 1e-9);
  EXPECT_LT(d.model.faceScale(101.26 + 0.2), 1.0) << "the spring swings past 1";
  EXPECT_NEAR(d.model.faceScale(103.5), 1, 1e-4);
  // Once the spring has settled, no more frames are requested, so drawing can stop while the state
  // remains connected.
  EXPECT_FALSE(d.model.needsFrames(103.5));

  // Disconnecting goes to track circles at once; disconnected after it is no change for the dial.
  d.now = 110;
  d.model.setState(K::disconnecting);
  EXPECT_EQ(d.model.level(d.now), 0);
  EXPECT_EQ(shape(d.model, d.model.level(d.now)), "TTTT");
  EXPECT_FALSE(d.model.needsFrames(d.now)) << "no pop when leaving";
  d.now = 111;
  // Both states have key 0, so this second change starts neither a movement nor a pop.
  d.model.setState(K::disconnected);
  EXPECT_EQ(d.model.level(d.now), 0);
  EXPECT_FALSE(d.model.needsFrames(d.now));

  // Appearing while connected: full rings, no pop.
  Dial shown(K::connected);
  EXPECT_EQ(shown.model.level(shown.now), 4);
  EXPECT_FALSE(shown.model.needsFrames(shown.now));
  // Connecting straight into disconnected: the sweep ends, nothing moves.
  Dial cancelled(K::connecting);
  cancelled.now += 0.5;
  cancelled.model.setState(K::disconnected);
  // Half a second into the sweep the level was about 1.33. It drops to 0 at once and does not run
  // out.
  EXPECT_EQ(cancelled.model.level(cancelled.now), 0);
  EXPECT_FALSE(cancelled.model.needsFrames(cancelled.now));
}

TEST(DialModel, SettleEasing) {
  // The values fit 2e² up to the middle and 1 − 2(1 − e)² after it: 0.25 gives 0.125 and 0.9 gives
  // 0.98. Input outside 0 to 1 is held at the nearer end.
  const struct {
    double e, eased;
  } cases[] = {{-0.5, 0}, {0, 0}, {0.25, 0.125}, {0.5, 0.5}, {0.75, 0.875}, {0.9, 0.98}, {1, 1}, {1.3, 1}};
  for (const auto& c : cases) EXPECT_NEAR(DialModel::settleEase(c.e), c.eased, 1e-12) << c.e;
}

TEST(DialModel, ErrorIgnoresTheLevel) {
  Dial d(K::error);
  for (const A scheme : {A::light, A::dark}) {
    // Serves as the reference: the opacities at every other level have to equal these exactly.
    const auto at0 = d.model.rings(100, 0, scheme);
    for (double level : {1.5, 2.0, 4.0}) {
      const auto rings = d.model.rings(100, level, scheme);
      for (int k = 0; k < 4; ++k) {
        EXPECT_FALSE(rings[std::size_t(k)].fill);
        ASSERT_TRUE(rings[std::size_t(k)].track);
        // The error circle is drawn at 2.5, wider than the track width of 2 in the disconnected
        // state.
        EXPECT_EQ(rings[std::size_t(k)].trackWidth, 2.5);
        EXPECT_EQ(rings[std::size_t(k)].track->a, at0[std::size_t(k)].track->a);
        EXPECT_EQ(rings[std::size_t(k)].track->r, Palette::alertCrimson.r);
      }
    }
  }
  // Light: all at 1; dark: 2.2 × the dark track opacity, 1.012 held at 1 (outermost first here).
  const std::array<double, 4> dark = {0.418, 0.616, 0.814, 1.0};
  const auto light = d.model.rings(100, 0, A::light);
  const auto darkRings = d.model.rings(100, 0, A::dark);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(light[std::size_t(k)].track->a, 1.0);
    EXPECT_NEAR(darkRings[std::size_t(k)].track->a, dark[std::size_t(k)], 1e-12);
  }
}

TEST(DialModel, RadiiTracksAndColours) {
  Dial d;
  const auto rings = d.model.rings(100, 0, A::light);
  // The radii fall by 11.6 from ring to ring. Each track circle lies 5.8 further in, halfway to
  // the next ring's outer edge: 99.9 gives 94.1.
  const std::array<double, 4> outer = {99.9, 88.3, 76.7, 65.1};  // outermost first
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(rings[std::size_t(k)].outerRadius, outer[std::size_t(k)], 1e-9);
    EXPECT_NEAR(rings[std::size_t(k)].trackRadius, outer[std::size_t(k)] - 5.8, 1e-9);
    EXPECT_EQ(rings[std::size_t(k)].trackWidth, 2);
  }
  // These run innermost first, the opposite of `rings()`, so the loop below reads ring 3 − i for
  // opacity i.
  const std::array<double, 4> lightTracks = {1.0, 0.85, 0.7, 0.55}, darkTracks = {0.46, 0.37, 0.28, 0.19};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(DialModel::trackOpacity(i, A::light), lightTracks[std::size_t(i)]);
    EXPECT_EQ(DialModel::trackOpacity(i, A::dark), darkTracks[std::size_t(i)]);
    EXPECT_NEAR(rings[std::size_t(3 - i)].track->a, lightTracks[std::size_t(i)], 1e-12);
  }
  for (const A scheme : {A::light, A::dark}) {
    // This array starts with the innermost ring, unlike the one from `rings()`. Mixing up the two
    // orders would put the pure colour on the outside.
    const auto colours = d.model.ringColors(scheme);
    EXPECT_EQ(colours[0], Palette::dialCrimson) << "the innermost ring is pure";
    for (int i = 1; i < 4; ++i) {
      // Each outer ring is paler: nearer to the white core in every channel.
      EXPECT_GT(colours[std::size_t(i)].g, colours[std::size_t(i - 1)].g);
      // The weight is the share of crimson, and the rest is white: 1 returns the pure colour and 0
      // would give white.
      const double w = DialModel::mixWeight(i, scheme);
      EXPECT_NEAR(colours[std::size_t(i)].r, 1 + (Palette::dialCrimson.r - 1) * w, 1e-12);
    }
    const Color background = Palette(BrandStyle::classic).appBackground().resolve(scheme);
    // Checked in both schemes against the classic style's background, so making the track colour
    // fainter can fail here even when the ring colours still match.
    EXPECT_GE(Palette::contrastRatio(d.model.trackColor(scheme), background), 3.0);
  }
  // The loop above takes its weights from the model, so it would accept any consistent change to
  // them. These fixed values for the outermost ring pin the weights themselves.
  EXPECT_EQ(d.model.ringColors(A::dark)[3].rounded255(), (std::array<int, 3>{228, 153, 156}));
  EXPECT_EQ(d.model.ringColors(A::light)[3].rounded255(), (std::array<int, 3>{216, 107, 112}));
}

kit::BrandRuntime brand(std::map<std::string, std::string, std::less<>> extra, const std::filesystem::path& dir) {
  std::map<std::string, std::string, std::less<>> keys{{"BrandID", "sarnvpn"}, {"BrandDisplayName", "SarnVPN"},
                                                       {"BrandAppGroup", "group.test"}, {"BrandTunnelBundleID", "t.sysext"},
                                                       {"BrandKeychainGroup", "k"}};
  // `merge` leaves keys that are already present untouched, so `extra` can add keys but cannot
  // override the five base ones.
  keys.merge(extra);
  return kit::BrandRuntime(std::make_shared<platform::testing::MemoryBundleInfo>(keys),
                           std::make_shared<platform::testing::FixedSharedDirectory>(dir));
}

TEST(DialModel, SizeAndMarkByBrand) {
  platform::testing::TempDir tmp;
  // The navigation value is matched without regard to case, and only "tabs" gives the smaller
  // side. A mark scale counts only with a mascot; zero, negative, unreadable and "nan" values all
  // become 1.0, while without a mascot even a valid 0.6 gives no mark.
  const struct {
    std::map<std::string, std::string, std::less<>> keys;
    double side, disk;
    std::optional<double> mark;
  } cases[] = {
      {{}, 260, 139.1, std::nullopt},
      {{{"BrandNavigation", "tabs"}}, 240, 128.4, std::nullopt},
      {{{"BrandNavigation", "TABS"}, {"BrandHasMascot", "yes"}}, 240, 128.4, 1.0},
      {{{"BrandNavigation", "drawer"}, {"BrandHasMascot", "1"}, {"BrandMarkScale", "0.6"}}, 260, 139.1, 0.6},
      {{{"BrandHasMascot", "TRUE"}, {"BrandMarkScale", "0"}}, 260, 139.1, 1.0},
      {{{"BrandHasMascot", "TRUE"}, {"BrandMarkScale", "-2"}}, 260, 139.1, 1.0},
      {{{"BrandHasMascot", "TRUE"}, {"BrandMarkScale", "big"}}, 260, 139.1, 1.0},
      {{{"BrandHasMascot", "TRUE"}, {"BrandMarkScale", "nan"}}, 260, 139.1, 1.0},
      {{{"BrandHasMascot", "no"}, {"BrandMarkScale", "0.6"}}, 260, 139.1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto b = brand(c.keys, tmp.path());
    DialModel m([] { return 0.0; }, DialModel::BrandLook::of(b));
    EXPECT_EQ(m.side(), c.side);
    EXPECT_EQ(m.diskDiameter(), c.disk);
    // The disk is 0.535 of the side: 260 gives 139.1 and 240 gives 128.4.
    EXPECT_NEAR(m.diskDiameter() / m.side(), 0.535, 0.001);
    EXPECT_EQ(m.brandMarkScale(), c.mark);
  }
}

TEST(DialModel, PressingScalesDownUntilTheGestureEnds) {
  Dial d(K::connected);
  d.model.pressBegin();
  EXPECT_TRUE(d.model.pressed());
  // Early in the press the scale is already below 1 but has not yet settled, so only its direction
  // is checked.
  d.now += 0.05;
  const double during = d.model.faceScale(d.now);
  EXPECT_LT(during, 1);
  d.model.pressBegin();  // moving while down changes nothing
  d.now += 2;
  EXPECT_TRUE(d.model.pressed());
  EXPECT_NEAR(d.model.faceScale(d.now), 0.955, 1e-4);
  // The face is still pressed, yet the spring has come to rest. Frames depend on movement, not on
  // the pressed flag.
  EXPECT_FALSE(d.model.needsFrames(d.now)) << "held still, nothing moves";
  d.model.pressEnd();
  EXPECT_FALSE(d.model.pressed());
  // Releasing starts a new movement back to 1, so frames are needed again at that same instant.
  EXPECT_TRUE(d.model.needsFrames(d.now));
  d.now += 2;
  EXPECT_NEAR(d.model.faceScale(d.now), 1, 1e-4);
}

TEST(DialModel, AccessibilityTexts) {
  platform::testing::TempDir tmp;
  // The translations are keyed by the "Tap" wording, and there is deliberately no entry for
  // disconnecting.
  std::ofstream(tmp.path() / "de.json") << R"({"Tap to connect": "Zum Verbinden tippen", "Tap to cancel": "Tippen zum Abbrechen"})";
  const kit::Localizer german(tmp.path(), {"de"});
  const struct {
    K state;
    const char* english;
    const char* localized;
  } cases[] = {
      {K::disconnected, "Click to connect", "Zum Verbinden tippen"}, {K::disconnecting, "Click to connect", "Zum Verbinden tippen"},
      {K::error, "Click to connect", "Zum Verbinden tippen"},        {K::connecting, "Click to cancel", "Tippen zum Abbrechen"},
      {K::connected, "Click to disconnect", "Tap to disconnect"},  // no translation: the default
  };
  for (const auto& c : cases) {
    Dial d(c.state);
    // With true the text uses the "Click" wording, which this German file has no entry for, so it
    // stays English.
    EXPECT_EQ(d.model.accessibilityText(true, german), c.english);
    // With false the "Tap" wording is looked up. The connected state finds no entry and returns
    // the key itself.
    EXPECT_EQ(d.model.accessibilityText(false, german), c.localized);
  }
}

}  // namespace
}  // namespace sarn::app
