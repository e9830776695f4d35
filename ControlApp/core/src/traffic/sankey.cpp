/*
 * Lays out a two-sided flow diagram. layout() ranks the names on each side, folds the smaller ones
 * into one node and merges links that end up joining the same two nodes; draw() then turns that
 * layout into bars, ribbons and labels for a given size. Merged links refer to nodes by position,
 * so the node lists must keep their order between the two calls. One scale serves both sides,
 * which keeps a ribbon equally thick at both ends.
 */
#include <sarnvpn/traffic/sankey.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>

namespace sarn::app {
namespace {

// NaN, infinite and negative values count as 0. A NaN would otherwise spread through the totals
// and break the ordering that the sorts depend on.
double weight(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

// Sums the weights by name on one side and keeps the largest `limit` names. With totals 5, 3, 2, 1
// and a limit of 2, the nodes are 5, 3 and a fold of 3.
MacSankeyView::SideNodes MacSankeyView::sideNodes(std::size_t limit, const std::vector<Link>& links, Side side) {
  std::vector<std::pair<std::string, double>> totals;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& l : links) {
    const std::string& name = side == Side::left ? l.from : l.to;
    auto [it, fresh] = index.emplace(name, totals.size());
    if (fresh) totals.emplace_back(name, 0);
    totals[it->second].second += weight(l.value);
  }
  // Stable in first-seen order, so equal totals come out the same on every drawing.
  std::ranges::stable_sort(totals, [](const auto& a, const auto& b) { return a.second > b.second; });
  SideNodes out;
  double rest = 0;
  for (std::size_t i = 0; i < totals.size(); ++i) {
    if (i < limit) {
      out.nodes.push_back({totals[i].first, totals[i].second, false});
      out.kept.insert(totals[i].first);
    } else {
      rest += totals[i].second;
    }
  }
  // The fold must stay last, because layout() looks for it only at the back of the list. It is
  // left out when the folded names add up to 0, so no empty bar appears.
  if (rest > 0) out.nodes.push_back({kOther, rest, true});
  return out;
}

MacSankeyView::Layout MacSankeyView::layout(const std::vector<Link>& links, std::size_t maxLeft, std::size_t maxRight) {
  auto left = sideNodes(maxLeft, links, Side::left);
  auto right = sideNodes(maxRight, links, Side::right);
  Layout out;
  out.left = std::move(left.nodes);
  out.right = std::move(right.nodes);
  // Maps a pair of node positions to its entry in out.links. Two links whose targets were both
  // folded share one pair if they start at the same left node, and so become a single ribbon.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> pairs;
  std::unordered_map<std::string, std::size_t> leftIndex, rightIndex;
  for (std::size_t i = 0; i < out.left.size(); ++i)
    if (!out.left[i].fold) leftIndex.emplace(out.left[i].name, i);
  for (std::size_t i = 0; i < out.right.size(); ++i)
    if (!out.right[i].fold) rightIndex.emplace(out.right[i].name, i);
  // A kept name's node, else the fold when there is one (none: the link has no bar).
  const auto find = [&](const std::unordered_map<std::string, std::size_t>& kept, const std::vector<Node>& nodes,
                        const std::string& name) -> std::optional<std::size_t> {
    if (const auto it = kept.find(name); it != kept.end()) return it->second;
    if (!nodes.empty() && nodes.back().fold) return nodes.size() - 1;
    return std::nullopt;
  };
  for (const auto& l : links) {
    const auto a = find(leftIndex, out.left, l.from);
    const auto b = find(rightIndex, out.right, l.to);
    // Folded names whose totals are 0 have no bar: their links are not drawn.
    if (!a || !b) continue;
    auto [it, fresh] = pairs.emplace(std::make_pair(*a, *b), out.links.size());
    if (fresh) out.links.push_back({*a, *b, 0});
    out.links[it->second].value += weight(l.value);
  }
  // draw() stacks ribbons in this order, so the heaviest link of a left bar sits at its top.
  std::ranges::stable_sort(out.links, [](const Merged& x, const Merged& y) { return x.value > y.value; });
  return out;
}

// Gives the height of one unit of value. The side with more bars decides how much goes to gaps: 4
// bars against 6 takes off five gaps. The left total can stand for both sides because sideNodes()
// counts each link's weight once on either side. The floors of 1 keep the result above zero and
// the division defined for an empty layout or a height too small for its gaps.
double MacSankeyView::scale(const Layout& layout, double height) {
  const double n = static_cast<double>(std::max(layout.left.size(), layout.right.size()));
  const double available = (std::isfinite(height) ? height : 0) - (n > 0 ? n - 1 : 0) * kGap;
  double total = 0;
  for (const auto& node : layout.left) total += node.value;
  return std::max(1.0, available) / std::max(1.0, total);
}

std::vector<MacSankeyView::Span> MacSankeyView::positions(const std::vector<Node>& nodes, double scale, double gap) {
  std::vector<Span> out;
  out.reserve(nodes.size());
  double top = 0;
  for (const auto& node : nodes) {
    // Values 3 and 1 at scale 10 with a gap of 4 give tops 0 and 34 and heights 30 and 10.
    const double h = node.value * scale;
    out.push_back({top, h});
    top += h + gap;
  }
  return out;
}

MacSankeyView::Drawing MacSankeyView::draw(const Layout& layout, double width, double height, const Title& leftTitle,
                                           const Title& rightTitle) {
  Drawing d;
  const double w = std::isfinite(width) ? width : 0;
  const double s = scale(layout, height);
  const auto left = positions(layout.left, s);
  const auto right = positions(layout.right, s);
  // x0 and x1 are the inner edges of the left and right bars, between which the ribbons run.
  const double x0 = kLabelWidth + kBarWidth, x1 = w - kLabelWidth - kBarWidth;
  // Each control point shares its height with the nearer end, so a ribbon leaves and meets its
  // bars horizontally and does its bending around the middle.
  const double c1 = x0 + 0.45 * (x1 - x0), c2 = x0 + 0.55 * (x1 - x0);
  // Height already taken by ribbons on each bar; the next ribbon starts below it, so ribbons do
  // not overlap where they touch a bar.
  std::vector<double> usedLeft(left.size(), 0), usedRight(right.size(), 0);
  // Going through the left bars from top to bottom makes ribbons arrive at each right bar in that
  // same order, which cuts down on crossings.
  for (std::size_t i = 0; i < layout.left.size(); ++i)
    for (const auto& link : layout.links) {
      if (link.left != i) continue;
      const double t = link.value * s;
      const double y0 = left[i].top + usedLeft[i], y1 = right[link.right].top + usedRight[link.right];
      usedLeft[i] += t;
      usedRight[link.right] += t;
      // The outline runs along the top edge from start to end, straight down by the thickness t,
      // then back along the bottom edge with the control points in reverse order.
      d.ribbons.push_back({.palette = i % kPaletteSize,
                           .start = {x0, y0},
                           .c1 = {c1, y0},
                           .c2 = {c2, y1},
                           .end = {x1, y1},
                           .lineTo = {x1, y1 + t},
                           .d1 = {c2, y1 + t},
                           .d2 = {c1, y0 + t},
                           .back = {x0, y0 + t}});
    }
  for (std::size_t i = 0; i < left.size(); ++i)
    d.bars.push_back({kLabelWidth, left[i].top, kBarWidth, left[i].height, static_cast<int>(i % kPaletteSize)});
  // Right bars carry -1 in place of a palette index, since only left bars and their ribbons are
  // coloured by position.
  for (const auto& span : right) d.bars.push_back({w - kLabelWidth - kBarWidth, span.top, kBarWidth, span.height, -1});
  for (std::size_t i = 0; i < left.size(); ++i)
    d.labels.push_back({leftTitle ? leftTitle(layout.left[i]) : layout.left[i].name, 0, 0, kLabelFrame,
                        left[i].top + left[i].height / 2, true});
  for (std::size_t i = 0; i < right.size(); ++i)
    d.labels.push_back({rightTitle ? rightTitle(layout.right[i]) : layout.right[i].name, w - kLabelFrame, 0, kLabelFrame,
                        right[i].top + right[i].height / 2, false});
  return d;
}

}  // namespace sarn::app
