// Springs and the ease-in-out curve: against the closed forms of a damped oscillator and against
// Qt Quick's own stepping of the same spring.
#include <sarnvpn/style/spring.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace sarn::app {
namespace {

TEST(Spring, UnderdampedOvershootAndPeriodMatchTheOscillator) {
  for (const auto& [response, zeta] : {std::pair{0.35, 0.55}, std::pair{0.3, 0.55}, std::pair{0.4, 0.85}}) {
    SCOPED_TRACE(std::to_string(response) + " " + std::to_string(zeta));
    Spring s(response, zeta);
    s.start(10, 1.06, 1.0);
    EXPECT_DOUBLE_EQ(s.value(10), 1.06);
    EXPECT_NEAR(s.velocity(10), 0, 1e-9);
    // The first undershoot comes half a damped period in, by e^(−πζ/√(1−ζ²)) of the start distance.
    const double omega = 2 * std::numbers::pi / response;
    const double wd = omega * std::sqrt(1 - zeta * zeta);
    const double tPeak = std::numbers::pi / wd;
    const double want = 1.0 - 0.06 * std::exp(-std::numbers::pi * zeta / std::sqrt(1 - zeta * zeta));
    EXPECT_NEAR(s.value(10 + tPeak), want, 1e-9);
    EXPECT_NEAR(s.velocity(10 + tPeak), 0, 1e-4);
    double lowest = 2;
    for (double t = 10; t < 12; t += 0.001) lowest = std::min(lowest, s.value(t));
    EXPECT_NEAR(lowest, want, 1e-6);
    EXPECT_FALSE(s.settled(10 + tPeak / 2));
    EXPECT_TRUE(s.settled(10 + 3));
    EXPECT_NEAR(s.value(10 + 3), 1.0, 1e-6);
  }
}

TEST(Spring, CriticalAndOverdampedNeverOvershoot) {
  for (const double zeta : {1.0, 1.5}) {
    Spring s(0.3, zeta);
    s.start(0, 0, 1);
    double previous = 0;
    for (double t = 0; t < 2; t += 0.005) {
      const double v = s.value(t);
      EXPECT_LE(v, 1 + 1e-12) << zeta << " at " << t;
      EXPECT_GE(v, previous - 1e-12);
      previous = v;
    }
    EXPECT_NEAR(s.value(2), 1, 1e-4);
  }
}

TEST(Spring, RetargetKeepsPositionAndVelocity) {
  Spring s(0.3, 0.55);
  s.start(0, 1, 0.955);
  const double t = 0.05;
  const double x = s.value(t), v = s.velocity(t);
  ASSERT_NE(v, 0);
  s.retarget(t, 1);
  EXPECT_NEAR(s.value(t), x, 1e-12);
  EXPECT_NEAR(s.velocity(t), v, 1e-3);
  EXPECT_EQ(s.target(), 1);
  EXPECT_NEAR(s.value(t + 5), 1, 1e-9);
}

TEST(Spring, ZeroResponseJumps) {
  Spring s(0, 0.5);
  s.start(0, 0, 3);
  EXPECT_EQ(s.value(0), 3);
  EXPECT_TRUE(s.settled(0));
}

// Qt Quick's SpringAnimation stepped with the converted constants moves on this spring's curve:
// its positions every 16 ms are samples of a damped oscillation with the spring's decay and
// frequency (the one through Qt's first two positions; Qt's first step is a whole step's push).
TEST(Spring, QtQuickParametersGiveTheSameMotion) {
  for (const auto& [response, zeta] : {std::pair{0.4, 0.85}, std::pair{0.35, 0.55}}) {
    Spring s(response, zeta);
    const double omega = 2 * std::numbers::pi / response, wd = omega * std::sqrt(1 - zeta * zeta);
    double x = 0, v = 0;
    std::vector<double> d{-100};  // displacement from the target 100
    for (int step = 1; step <= 60; ++step) {
      v = v + s.qtSpring() * (100 - x) - s.qtDamping() * v;
      x += v * 0.016;
      d.push_back(x - 100);
    }
    const double A = d[0];
    const double B = (d[1] / std::exp(-zeta * omega * 0.016) - A * std::cos(wd * 0.016)) / std::sin(wd * 0.016);
    for (std::size_t n = 0; n < d.size(); ++n) {
      const double t = double(n) * 0.016;
      EXPECT_NEAR(d[n], std::exp(-zeta * omega * t) * (A * std::cos(wd * t) + B * std::sin(wd * t)), 1e-6) << n;
    }
    EXPECT_NEAR(x, 100, 0.5);
  }
}

TEST(EaseInOut, EndsSymmetryAndShape) {
  EXPECT_EQ(easeInOut(0), 0);
  EXPECT_EQ(easeInOut(1), 1);
  EXPECT_EQ(easeInOut(-1), 0);
  EXPECT_EQ(easeInOut(2), 1);
  EXPECT_NEAR(easeInOut(0.5), 0.5, 1e-9);
  double previous = 0;
  for (double x = 0.01; x < 1; x += 0.01) {
    EXPECT_NEAR(easeInOut(x) + easeInOut(1 - x), 1, 1e-9) << x;
    EXPECT_GT(easeInOut(x), previous);
    previous = easeInOut(x);
  }
  EXPECT_LT(easeInOut(0.1), 0.1) << "slow at the start";
  EXPECT_GT(easeInOut(0.9), 0.9) << "slow at the end";
  // A known point of the curve: parameter s = 0.25 gives x = 0.274375, y = 0.15625.
  EXPECT_NEAR(easeInOut(0.274375), 0.15625, 1e-9);
}

}  // namespace
}  // namespace sarn::app
