// The squarified treemap: the worked layouts, degenerate inputs that must stay finite and
// index-aligned, and a property test over random values in random rectangles.
#include <sarnvpn/guardian/treemap.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace treemap_test {

using sarn::app::TreemapRect;
using sarn::app::treemapLayout;

// Checks treemapLayout, which gives one tile per value, in the order of the values, with areas in
// proportion to them. The worked layouts pin exact positions, while the extreme magnitudes are
// held only to finite tiles with no negative side. Ten thousand values and 500 random rounds then
// compare the summed area with the rectangle's, and the random rounds also check that positive
// tiles stay inside and apart. The two helpers below serve these tests, and the two constants feed
// the bad inputs of the worked table.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tolerance is absolute, which fits the worked layouts with their coordinates of at most 200.
// A NaN result fails too, since no comparison with it holds.
void expectNear(const TreemapRect& got, const TreemapRect& want, const std::string& what) {
  EXPECT_NEAR(got.x, want.x, 1e-9) << what;
  EXPECT_NEAR(got.y, want.y, 1e-9) << what;
  EXPECT_NEAR(got.width, want.width, 1e-9) << what;
  EXPECT_NEAR(got.height, want.height, 1e-9) << what;
}

// Zero sides pass, because a value of 0 gets an empty tile.
bool finite(const TreemapRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         r.width >= 0 && r.height >= 0;
}

TEST(Treemap, WorkedLayouts) {
  // want follows the index of the value, not the order of placement. For {1, 3} in 200 by 100 the
  // 3 is placed first and takes 3/4 of the width, 150, so the tile at index 0 starts at x = 150.
  // In the last case the plain sum, 2e308, exceeds the range of a double, yet the shares must
  // still be 1/4 and 3/4.
  struct Case {
    const char* name;
    std::vector<double> values;
    TreemapRect in;
    std::vector<TreemapRect> want;
  } cases[] = {
      {"no values", {}, {0, 0, 100, 50}, {}},
      {"one value fills", {7}, {0, 0, 100, 50}, {{0, 0, 100, 50}}},
      {"square: one column", {1, 1}, {0, 0, 100, 100}, {{0, 0, 100, 50}, {0, 50, 100, 50}}},
      {"larger first", {1, 3}, {0, 0, 200, 100}, {{150, 0, 50, 100}, {0, 0, 150, 100}}},
      {"tall space: a row on top", {1, 1}, {0, 0, 40, 100}, {{0, 0, 40, 50}, {0, 50, 40, 50}}},
      {"origin kept", {2, 2}, {10, 20, 40, 10}, {{10, 20, 20, 10}, {30, 20, 20, 10}}},
      {"equal values in index order", {1, 1, 1, 1}, {0, 0, 100, 100},
       {{0, 0, 50, 50}, {0, 50, 50, 50}, {50, 0, 50, 50}, {50, 50, 50, 50}}},
      {"zeros", {0, 0}, {0, 0, 100, 100}, {{0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"zero width", {1, 2}, {5, 5, 0, 100}, {{0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"zero height", {1}, {5, 5, 100, 0}, {{0, 0, 0, 0}}},
      {"negative rectangle", {1}, {0, 0, -100, 100}, {{0, 0, 0, 0}}},
      {"infinite rectangle", {1}, {0, 0, kInf, 100}, {{0, 0, 0, 0}}},
      {"NaN origin", {1}, {kNaN, 0, 100, 100}, {{0, 0, 0, 0}}},
      {"bad values count as 0", {kNaN, 4, -3, kInf, -kInf}, {0, 0, 100, 40},
       {{100, 0, 0, 0}, {0, 0, 100, 40}, {100, 0, 0, 0}, {100, 0, 0, 0}, {100, 0, 0, 0}}},
      {"only bad values", {kNaN, -1, kInf}, {0, 0, 100, 100}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"huge values keep their proportions", {5e307, 1.5e308}, {0, 0, 200, 100}, {{150, 0, 50, 100}, {0, 0, 150, 100}}},
  };
  for (const auto& c : cases) {
    const auto got = treemapLayout(c.values, c.in);
    // Fatal, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) expectNear(got[i], c.want[i], std::string(c.name) + " #" + std::to_string(i));
  }
}

TEST(Treemap, ZerosAfterPositivesLandAtTheCornerLeft) {
  // The positive value takes the whole rectangle; the zeros meet a space of zero width.
  const auto got = treemapLayout(std::vector<double>{0, 5, 0}, {0, 0, 100, 60});
  expectNear(got[1], {0, 0, 100, 60}, "positive");
  for (const std::size_t i : {0u, 2u}) {
    EXPECT_TRUE(finite(got[i])) << i;
    EXPECT_EQ(got[i].width * got[i].height, 0.0) << i;
  }
}

TEST(Treemap, ExtremeMagnitudesStayFinite) {
  // The smallest positive double: half of it already rounds to 0.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // There is no expected layout here. At the far origin, for instance, adding 10 to 1e300 changes
  // nothing, so exact positions would say little.
  struct Case {
    const char* name;
    std::vector<double> values;
    TreemapRect in;
  } cases[] = {
      {"denormal values in a needle", {1e-312, 5.5e-307, 4e-317, 1e-309}, {0, 0, 1.4e-101, 5.8e303}},
      {"huge values in a tiny square", {1.7e308, 1.7e308, 1}, {0, 0, 1e-150, 1e-150}},
      {"denormal sides", {1, 2, 3}, {0, 0, tiny, 1e300}},
      {"far origin", {1, 2}, {1e300, -1e300, 10, 10}},
  };
  for (const auto& c : cases) {
    const auto got = treemapLayout(c.values, c.in);
    ASSERT_EQ(got.size(), c.values.size()) << c.name;
    for (const auto& r : got) EXPECT_TRUE(finite(r)) << c.name;
  }
}

TEST(Treemap, TenThousandValues) {
  std::vector<double> values(10000);
  // The values run from 0 to 96 over and over, which mixes in 104 zeros and about a hundred equal
  // copies of each size.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 97);
  const auto got = treemapLayout(values, {0, 0, 800, 300});
  ASSERT_EQ(got.size(), values.size());
  double area = 0;
  for (const auto& r : got) {
    // Fatal, so a broken layout stops at its first bad tile instead of reporting thousands.
    ASSERT_TRUE(finite(r));
    area += r.width * r.height;
  }
  EXPECT_NEAR(area, 800.0 * 300.0, 800.0 * 300.0 * 1e-6);
}

TEST(Treemap, RandomValuesTileTheRectangle) {
  // The fixed seed repeats the same rounds on each run of a build, so the round number in a
  // failure message is enough to find the case again.
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 500; ++round) {
    const std::size_t n = 1 + rng() % 40;
    std::vector<double> values(n);
    // One value shared by the whole round, so that exact ties occur among the random sizes.
    const double equal = 1 + static_cast<double>(rng() % 1000);
    for (auto& v : values) {
      switch (rng() % 4) {
        case 0: v = 0; break;
        case 1: v = equal; break;
        // Sizes range from 2^-20 to 100000 * 2^19, so tiles of very different scale meet in one
        // layout.
        default: v = std::ldexp(static_cast<double>(rng() % 100000 + 1), static_cast<int>(rng() % 40) - 20);
      }
    }
    const TreemapRect in{static_cast<double>(rng() % 200) - 100, static_cast<double>(rng() % 200) - 100,
                         1 + static_cast<double>(rng() % 2000) / 3, 1 + static_cast<double>(rng() % 2000) / 7};
    const auto got = treemapLayout(values, in);
    ASSERT_EQ(got.size(), n);
    const bool anyPositive = std::any_of(values.begin(), values.end(), [](double v) { return v > 0; });
    double area = 0;
    // Grows with the longer side: a rectangle 600 wide allows 6e-7 of rounding.
    const double eps = 1e-9 * std::max(in.width, in.height);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& a = got[i];
      ASSERT_TRUE(finite(a)) << round << " #" << i;
      area += a.width * a.height;
      // Empty tiles have been checked for finiteness and counted in the area; their position is
      // left open.
      if (!(values[i] > 0)) continue;
      // Inside the rectangle, and apart from every other positive tile.
      EXPECT_GE(a.x, in.x - eps);
      EXPECT_GE(a.y, in.y - eps);
      EXPECT_LE(a.x + a.width, in.x + in.width + eps);
      EXPECT_LE(a.y + a.height, in.y + in.height + eps);
      for (std::size_t j = i + 1; j < n; ++j) {
        if (!(values[j] > 0)) continue;
        const auto& b = got[j];
        // Negative when the tiles are apart and 0 when they touch: spans 0 to 50 and 50 to 100
        // give 50 - 50. Tiles overlap only if both directions exceed eps, since neighbours in a
        // column share their whole width.
        const double overlapW = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
        const double overlapH = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
        EXPECT_FALSE(overlapW > eps && overlapH > eps) << round << " #" << i << " #" << j;
      }
    }
    // Together with the checks above, a full area means no gaps. A round may draw nothing but
    // zeros, and then the area must be exactly 0.
    if (anyPositive) EXPECT_NEAR(area, in.width * in.height, in.width * in.height * 1e-6) << round;
    else EXPECT_EQ(area, 0.0) << round;
  }
}

}  // namespace treemap_test
