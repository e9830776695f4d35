// The apps-to-countries chart's geometry: two columns of bars (the largest names on their own,
// the rest folded into "Other") joined by ribbons as thick as the links' values. Pure functions;
// the painter and the tests read the same draw list.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace sarn::app {

class MacSankeyView {
 public:
  struct Link {
    std::string from;
    std::string to;
    double value = 0;
    std::string id() const { return from + "\u2192" + to; }
    friend bool operator==(const Link&, const Link&) = default;
  };
  struct Node {
    std::string name;   // "Other" for the fold too
    double value = 0;
    bool fold = false;  // the folded rest, told apart from a name that reads "Other"
    friend bool operator==(const Node&, const Node&) = default;
  };
  // A merged link between two nodes, by their indices in their columns.
  struct Merged {
    std::size_t left = 0;
    std::size_t right = 0;
    double value = 0;
    friend bool operator==(const Merged&, const Merged&) = default;
  };
  struct Layout {
    std::vector<Node> left;
    std::vector<Node> right;
    std::vector<Merged> links;  // largest first
  };
  struct Span {
    double top = 0;
    double height = 0;
    friend bool operator==(const Span&, const Span&) = default;
  };
  enum class Side { left, right };

  static constexpr const char* kOther = "Other";
  static constexpr double kLabelWidth = 120;
  static constexpr double kLabelFrame = 114;
  static constexpr double kBarWidth = 10;
  static constexpr double kGap = 6;
  static constexpr std::size_t kPaletteSize = 10;

  // One column: the `limit` largest names by total, then "Other" with the rest when above 0.
  // Values that are negative, NaN or infinite count as 0.
  struct SideNodes {
    std::vector<Node> nodes;
    std::set<std::string> kept;
  };
  static SideNodes sideNodes(std::size_t limit, const std::vector<Link>& links, Side side);
  static Layout layout(const std::vector<Link>& links, std::size_t maxLeft, std::size_t maxRight);
  // Points per unit of value for a chart `height` high.
  static double scale(const Layout& layout, double height);
  static std::vector<Span> positions(const std::vector<Node>& nodes, double scale, double gap = kGap);

  struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  // start → cubic(c1, c2, end) → line → cubic back, closed.
  struct Ribbon {
    std::size_t palette = 0;  // the left node's index mod 10
    Point start;
    Point c1, c2, end;        // the top edge
    Point lineTo;             // down the right end
    Point d1, d2, back;       // the bottom edge, back to (x0, y0 + t)
  };
  struct Bar {
    double x = 0, y = 0, width = 0, height = 0;
    int palette = -1;  // -1: the secondary grey of the right column
  };
  struct Label {
    std::string text;
    double x = 0, y = 0, width = kLabelFrame, centerY = 0;
    bool trailing = false;  // left labels end at their bar
  };
  struct Drawing {
    std::vector<Ribbon> ribbons;
    std::vector<Bar> bars;
    std::vector<Label> labels;
  };
  using Title = std::function<std::string(const Node&)>;
  static Drawing draw(const Layout& layout, double width, double height, const Title& leftTitle, const Title& rightTitle);
};

}  // namespace sarn::app
