// The apps-to-countries chart's layout and draw list: the worked example, folds, merges, values
// that cannot be drawn, and sizes below the measures.
#include <sarnvpn/traffic/sankey.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sarn::app {
namespace {

using S = MacSankeyView;
using Link = S::Link;

// Follows the chart's data through its stages: layout totals the links per name, ranks both sides
// and folds what exceeds the limits, scale finds the points per unit of value, positions stacks
// the bars, and draw turns it all into ribbons, bars and labels. These are static functions, so
// nothing carries over from one test to the next. The helper here lists node names in order and
// marks a fold with a star, because a real name may also be "Other".
std::vector<std::string> names(const std::vector<S::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name + (n.fold ? "*" : ""));
  return out;
}

TEST(Sankey, WorkedExample) {
  // Left totals are P 8, Q 2 and R 1, right totals X 7, Y 3 and Z 1. With two names kept on each
  // side, R and Z go into the folds.
  const std::vector<Link> links{{"P", "X", 5}, {"P", "Y", 3}, {"Q", "X", 2}, {"R", "Z", 1}};
  const auto l = S::layout(links, 2, 2);
  EXPECT_EQ(names(l.left), (std::vector<std::string>{"P", "Q", "Other*"}));
  EXPECT_EQ(names(l.right), (std::vector<std::string>{"X", "Y", "Other*"}));
  EXPECT_EQ(l.left[0].value, 8);
  EXPECT_EQ(l.right[0].value, 7);
  // A merged link holds the left index, the right index and the value; index 2 is the fold on
  // either side.
  EXPECT_EQ(l.links, (std::vector<S::Merged>{{0, 0, 5}, {0, 1, 3}, {1, 0, 2}, {2, 2, 1}}));
  const double s = S::scale(l, 300);
  // Three bars need two gaps of 6 points, so 300 - 12 = 288 points are shared by a total of 11,
  // about 26.18 per unit.
  EXPECT_NEAR(s, 288.0 / 11, 1e-9);
  const auto left = S::positions(l.left, s), right = S::positions(l.right, s);
  // P's bar is 8 × 26.18 = 209.45 high, and Q starts one gap further down, at 215.45.
  const double want[][2] = {{0, 209.45}, {215.45, 52.36}, {273.82, 26.18}};
  const double wantR[][2] = {{0, 183.27}, {189.27, 78.55}, {273.82, 26.18}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(left[i].top, want[i][0], 0.01);
    EXPECT_NEAR(left[i].height, want[i][1], 0.01);
    EXPECT_NEAR(right[i].top, wantR[i][0], 0.01);
    EXPECT_NEAR(right[i].height, wantR[i][1], 0.01);
  }
  const auto d = S::draw(l, 600, 300, {}, {});
  ASSERT_EQ(d.ribbons.size(), 4u);
  // Ribbons stack without gaps inside a bar at both ends. P to Y leaves at 5 × 26.18 = 130.91,
  // below P's ribbon to X, and Q to X arrives at that same height on X. The palette index is that
  // of the left node.
  struct R {
    double y0, y1, t;
    std::size_t palette;
  } ribbons[] = {{0, 0, 130.91, 0}, {130.91, 189.27, 78.55, 0}, {215.45, 130.91, 52.36, 1}, {273.82, 273.82, 26.18, 2}};
  for (int i = 0; i < 4; ++i) {
    const auto& r = d.ribbons[i];
    EXPECT_NEAR(r.start.y, ribbons[i].y0, 0.01) << i;
    EXPECT_NEAR(r.end.y, ribbons[i].y1, 0.01) << i;
    EXPECT_NEAR(r.back.y - r.start.y, ribbons[i].t, 0.01) << i;
    EXPECT_EQ(r.palette, ribbons[i].palette) << i;
    EXPECT_DOUBLE_EQ(r.start.x, 130);
    EXPECT_DOUBLE_EQ(r.end.x, 470);
    // The control points sit 45% of the way in from each end: 0.45 × (470 - 130) = 153, giving 283
    // and 317. They keep the height of their own end, so a ribbon leaves and arrives level.
    EXPECT_DOUBLE_EQ(r.c1.x, 283);
    EXPECT_DOUBLE_EQ(r.c2.x, 317);
    EXPECT_EQ(r.c1.y, r.start.y);
    EXPECT_EQ(r.c2.y, r.end.y);
  }
  ASSERT_EQ(d.bars.size(), 6u);
  // The left bars come first, then the right ones from index 3. Right bars carry -1 because colour
  // follows the left side only.
  EXPECT_DOUBLE_EQ(d.bars[0].x, 120);
  EXPECT_EQ(d.bars[2].palette, 2);
  EXPECT_DOUBLE_EQ(d.bars[3].x, 470);
  EXPECT_EQ(d.bars[3].palette, -1);
  ASSERT_EQ(d.labels.size(), 6u);
  EXPECT_TRUE(d.labels[0].trailing);
  EXPECT_DOUBLE_EQ(d.labels[0].x, 0);
  EXPECT_NEAR(d.labels[0].centerY, 209.45 / 2, 0.01);
  EXPECT_FALSE(d.labels[3].trailing);
  EXPECT_DOUBLE_EQ(d.labels[3].x + d.labels[3].width / 2, 600 - 57);
}

TEST(Sankey, Edges) {
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::size_t maxLeft, maxRight;
    std::vector<std::string> left, right;
    std::vector<S::Merged> merged;
  } cases[] = {
      {"no links", {}, 8, 10, {}, {}, {}},
      {"fewer names than the limits: no fold", {{"a", "DE", 2}, {"b", "US", 1}}, 8, 10, {"a", "b"}, {"DE", "US"},
       {{0, 0, 2}, {1, 1, 1}}},
      {"maxLeft 0: one fold holds everything", {{"a", "DE", 2}, {"b", "US", 1}}, 0, 10, {"Other*"}, {"DE", "US"},
       {{0, 0, 2}, {0, 1, 1}}},
      {"folded names summing to 0 make no bar and no ribbon", {{"a", "DE", 2}, {"b", "US", 0}}, 1, 10, {"a"},
       {"DE", "US"}, {{0, 0, 2}}},
      {"same two names merge", {{"a", "DE", 2}, {"a", "DE", 3}}, 8, 10, {"a"}, {"DE"}, {{0, 0, 5}}},
      {"folded names to one kept right name: one ribbon", {{"a", "DE", 9}, {"b", "DE", 1}, {"c", "DE", 2}}, 1, 10,
       {"a", "Other*"}, {"DE"}, {{0, 0, 9}, {1, 0, 3}}},
      {"a real name \"Other\" is not the fold", {{"Other", "DE", 5}, {"b", "US", 1}, {"c", "US", 1}}, 1, 10,
       {"Other", "Other*"}, {"DE", "US"}, {{0, 0, 5}, {1, 1, 2}}},
      {"the empty name is a name", {{"", "", 1}}, 8, 10, {""}, {""}, {{0, 0, 1}}},
      {"negative, NaN and infinite values count 0",
       {{"a", "DE", -5}, {"a", "DE", std::nan("")}, {"b", "US", std::numeric_limits<double>::infinity()}, {"c", "FR", 1}},
       8, 10, {"c", "a", "b"}, {"FR", "DE", "US"}, {{0, 0, 1}, {1, 1, 0}, {2, 2, 0}}},
  };
  // A limit counts real names; the fold comes on top of it. A kept name stays even at value 0, as
  // a and b do in the last row, ranked behind c in link order. A fold that sums to 0 disappears,
  // and its links go with it, while their kept right name remains.
  for (const auto& c : cases) {
    const auto l = S::layout(c.links, c.maxLeft, c.maxRight);
    EXPECT_EQ(names(l.left), c.left) << c.name;
    EXPECT_EQ(names(l.right), c.right) << c.name;
    EXPECT_EQ(l.links, c.merged) << c.name;
    // These sizes include a width of 0 and heights smaller than the gaps, where a plain
    // subtraction goes negative. Only finite coordinates and bar heights of at least 0 are
    // required there.
    for (const double w : {0.0, 600.0})
      for (const double h : {0.0, 10.0, 300.0}) {
        const auto d = S::draw(l, w, h, {}, {});
        for (const auto& r : d.ribbons)
          EXPECT_TRUE(std::isfinite(r.start.y) && std::isfinite(r.back.y) && std::isfinite(r.end.x)) << c.name;
        for (const auto& b : d.bars) EXPECT_TRUE(std::isfinite(b.height) && b.height >= 0) << c.name;
      }
  }
}

TEST(Sankey, ThreeThousandLinksFoldToEightByTen) {
  std::vector<Link> links;
  // The 300 apps and 40 countries form 600 different pairs, so each pair occurs five times and
  // must be merged.
  for (int i = 0; i < 3000; ++i) links.push_back({"app" + std::to_string(i % 300), "C" + std::to_string(i % 40), 1.0 + i % 7});
  const auto l = S::layout(links, 8, 10);
  EXPECT_EQ(l.left.size(), 9u);
  EXPECT_EQ(l.right.size(), 11u);
  EXPECT_TRUE(l.left.back().fold);
  EXPECT_TRUE(l.right.back().fold);
  double left = 0, right = 0, merged = 0, all = 0;
  for (const auto& n : l.left) left += n.value;
  for (const auto& n : l.right) right += n.value;
  for (const auto& m : l.links) merged += m.value;
  for (const auto& k : links) all += k.value;
  // Folding may move value between nodes but never lose it. The values are small whole numbers, so
  // the sums are exact.
  EXPECT_DOUBLE_EQ(left, all);
  EXPECT_DOUBLE_EQ(right, all);
  EXPECT_DOUBLE_EQ(merged, all);
  // Nine left nodes by eleven right ones allow at most 99 merged links.
  EXPECT_LE(l.links.size(), 99u);
}

TEST(Sankey, ScaleAtTheLimits) {
  struct Case {
    const char* name;
    std::vector<Link> links;
    double height;
    double scale;
  } cases[] = {
      {"height below the gaps counts 1 point", {{"a", "X", 1}, {"b", "Y", 1}, {"c", "Z", 1}}, 5, 1.0 / 3},
      {"a total below 1 divides by 1", {{"a", "X", 0.5}}, 300, 300},
      {"a height of 0", {{"a", "X", 2}}, 0, 0.5},
      {"1e300", {{"a", "X", 1e300}}, 300, 300 / 1e300},
  };
  // In the first row two gaps take 12 points out of 5, so the height counts as 1 and is divided by
  // the total of 3. A single bar has no gap, which is why a height of 0 with a total of 2 gives 1
  // / 2.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(S::scale(S::layout(c.links, 8, 10), c.height), c.scale) << c.name;
  // The name b has no value but keeps its bar and its gap, which leaves 300 - 6 = 294 points for
  // a.
  const auto d = S::draw(S::layout({{"a", "X", 1e300}, {"b", "X", 0}}, 8, 10), 600, 300, {}, {});
  ASSERT_FALSE(d.bars.empty());
  EXPECT_NEAR(d.bars[0].height, 294, 1e-6);  // two left bars: one gap
}

TEST(Sankey, LinkIdJoinsWithAnArrow) { EXPECT_EQ((Link{"org.example", "DE", 1}).id(), "org.example\u2192DE"); }

}  // namespace
}  // namespace sarn::app
