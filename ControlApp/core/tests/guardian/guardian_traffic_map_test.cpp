// The traffic map's tiles and the traffic classes' bar and legend as values, laid out for a given
// size: which groups get tiles, their rectangles, shares, labels, colours and outlines; segment
// widths with their floor, legend figures and labels, and the HTTP and IPv6 lines.
#include <sarnvpn/guardian/guardian_traffic_map.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace guardian_traffic_map_test {

using namespace sarn::app;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianScore;
using sarn::kit::GuardianScoreCache;

// The directory does not exist, so the built-in English texts apply. The static lets callers hold
// the reference for the life of the program.
const sarn::kit::Localizer& texts() {
  static const sarn::kit::Localizer t("/nonexistent-strings", {"en"});
  return t;
}
const sarn::kit::LocaleFormats& formats() {
  static const sarn::kit::LocaleFormats f("en_US");
  return f;
}

// All bytes are downloaded over one TCP port with a single connection, so the port alone decides
// the class and bytes alone the size of a tile.
GuardianFlow flow(std::string host, std::int64_t bytes, std::int64_t port = 443) {
  GuardianFlow f;
  f.host = std::move(host);
  f.ports = {port};
  f.bytesDown = bytes;
  f.portBytes = {{port, bytes}};
  f.connections = 1;
  return f;
}

// Fill flows and cache first and call build() last: facts are computed from both at that moment,
// and a later change to either does not recompute them. Keep the object alive while its facts are
// in use.
struct Built {
  std::vector<GuardianFlow> flows;
  GuardianScoreCache cache;
  GuardianFacts facts;
  void build() { facts = GuardianFlowFacts::build(flows, cache); }
};

// A group is named by the last two labels of a host, so all.big.example belongs to big.example.
// One large group and eleven of a single byte make twelve, of which nine get tiles, the largest
// first. The group without bytes gets none.
TEST(TrafficMap, TwelveGroupsGiveNineTilesAndZeroBytesNone) {
  Built b;
  b.flows.push_back(flow("all.big.example", 1'000'000));
  for (int i = 0; i < 11; ++i) b.flows.push_back(flow("a.g" + std::to_string(i) + ".example", 1));
  b.flows.push_back(flow("a.empty.example", 0));
  b.build();
  const auto map = TrafficMapModel::build(b.facts, std::nullopt, 300, 180, Palette(BrandStyle::classic), texts(), formats());
  ASSERT_EQ(map.tiles.size(), 9u);
  EXPECT_EQ(map.tiles[0].group, "big.example");
  for (const auto& t : map.tiles) EXPECT_NE(t.group, "empty.example");
  EXPECT_FALSE(map.summary.empty());

  // Exactly nine groups: the limit must not cut one off when it is just reached.
  Built few;
  for (int i = 0; i < 9; ++i) few.flows.push_back(flow("a.g" + std::to_string(i) + ".example", 10 + i));
  few.build();
  EXPECT_EQ(TrafficMapModel::build(few.facts, std::nullopt, 300, 180, Palette(BrandStyle::classic), texts(), formats())
                .tiles.size(),
            9u);
}

// Both hosts fall in the same group, which then holds all 10,000 bytes. The inset is 1.5 on each
// side, so 300 by 180 becomes 297 by 177 starting at 1.5.
TEST(TrafficMap, OneGroupFillsTheAreaLessTheInsetAndReadsAHundredPercent) {
  Built b;
  b.flows = {flow("a.only.example", 5000), flow("b.only.example", 5000)};
  b.build();
  const auto map = TrafficMapModel::build(b.facts, std::nullopt, 300, 180, Palette(BrandStyle::classic), texts(), formats());
  ASSERT_EQ(map.tiles.size(), 1u);
  EXPECT_EQ(map.tiles[0].rect, (TreemapRect{1.5, 1.5, 297, 177}));
  EXPECT_EQ(map.tiles[0].percent, 100);
  EXPECT_EQ(map.tiles[0].accessibility, "only.example, 100%");
  EXPECT_TRUE(map.tiles[0].labels);
  EXPECT_EQ(map.tiles[0].nameLines, 2);

  // Taking the inset from a width of 0 would give -3; the tile has to stay, with width 0 and
  // without labels.
  const auto none = TrafficMapModel::build(b.facts, std::nullopt, 0, 180, Palette(BrandStyle::classic), texts(), formats());
  ASSERT_EQ(none.tiles.size(), 1u);
  EXPECT_EQ(none.tiles[0].rect.width, 0) << "a window opening at width 0";
  EXPECT_FALSE(std::isnan(none.tiles[0].rect.x));
  EXPECT_FALSE(none.tiles[0].labels);
}

// Tiles are 3 smaller than the area each way. At 49 by 29 the tile is 46 by 26 and gets no labels,
// at 49.1 by 29.1 it is just larger and does; at 43 by 180 it is high enough but only 40 wide. The
// name gets one line in a tile 40 high and two at 50, and this figure is worked out from the
// height even when labels are off.
TEST(TrafficMap, LabelsByTileSize) {
  const struct {
    double w, h;
    bool labels;
    int lines;
  } cases[] = {{43, 180, false, 2}, {103, 43, true, 1}, {103, 53, true, 2}, {49.1, 29.1, true, 1}, {49, 29, false, 1}};
  Built b;
  b.flows = {flow("a.one.example", 10)};
  b.build();
  for (const auto& c : cases) {
    const auto map = TrafficMapModel::build(b.facts, std::nullopt, c.w, c.h, Palette(BrandStyle::classic), texts(), formats());
    ASSERT_EQ(map.tiles.size(), 1u);
    EXPECT_EQ(map.tiles[0].labels, c.labels) << c.w << "x" << c.h;
    EXPECT_EQ(map.tiles[0].nameLines, c.lines) << c.w << "x" << c.h;
  }
}

// The groups hold 800, 195 and 5 of 1,000 bytes, so the tiles come in the order red, grey, odd,
// and the last one's share is 0.5%.
TEST(TrafficMap, ColoursOutlinesSelectionAndRounding) {
  Built b;
  b.flows = {flow("a.red.example", 600), flow("b.red.example", 200), flow("a.grey.example", 195), flow("a.odd.example", 5)};
  // One unusual destination is enough to give its group's tile an outline.
  b.flows[3].unusual = true;
  for (auto [host, verdict] : {std::pair{"a.red.example", "known"}, std::pair{"b.red.example", "blocked"}}) {
    GuardianScore s;
    s.host = host;
    s.verdict = verdict;
    b.cache.entries.emplace(host, s);
  }
  b.build();
  const Palette palette(BrandStyle::classic);
  // With grey.example selected, the other tiles are dimmed to 0.35 while it keeps 0.9.
  const auto map = TrafficMapModel::build(b.facts, std::string("grey.example"), 300, 180, palette, texts(), formats());
  ASSERT_EQ(map.tiles.size(), 3u);
  EXPECT_EQ(map.tiles[0].group, "red.example");
  EXPECT_EQ(map.tiles[0].fill, palette.named(NamedColor::red)) << "one blocked among known";
  EXPECT_EQ(map.tiles[1].fill.light, (Color{0.46, 0.53, 0.62})) << "unscored";
  EXPECT_EQ(map.tiles[0].opacity, 0.35);
  EXPECT_EQ(map.tiles[1].opacity, 0.9) << "the selected tile stays bright";
  EXPECT_EQ(map.tiles[2].outline, 3);
  EXPECT_EQ(map.tiles[0].outline, 0);
  EXPECT_EQ(map.tiles[2].percent, 1) << "0.5% rounds away from zero";
  EXPECT_EQ(guardianVerdictColor("known", palette).light, (Color{0.30, 0.45, 0.66}));
  // A verdict with a capital is not recognised and gets the same grey as an unscored group.
  EXPECT_EQ(guardianVerdictColor("Blocked", palette).light, (Color{0.46, 0.53, 0.62})) << "exact words";
}

// Port 443 carries 900 of 1,000 bytes and port 80 the other 100. Plain HTTP alone carries the
// warning mark and brings the line about encryption, which names the app by the string passed in.
TEST(ClassBar, SharesHttpLineAndLabels) {
  Built b;
  b.flows = {flow("a.example", 900, 443), flow("b.example", 100, 80)};
  b.build();
  const auto bar = ClassBarModel::build(b.facts, std::nullopt, 300, texts(), "SarnVPN");
  ASSERT_EQ(bar.legend.size(), 2u);
  EXPECT_EQ(bar.legend[0].figures, "90% \u00B7 1");
  EXPECT_EQ(bar.legend[1].figures, "10% \u00B7 1");
  EXPECT_EQ(bar.legend[1].label, "HTTP");
  EXPECT_TRUE(bar.legend[1].warning);
  EXPECT_FALSE(bar.legend[0].warning);
  EXPECT_EQ(bar.httpLine, "HTTP went without encryption; SarnVPN's tunnel still covers it to the exit.");
  // With two segments, 4 is taken off the width before it is shared out: 0.9 of 296 is 266.4.
  EXPECT_DOUBLE_EQ(bar.segments[0].width, 0.9 * (300 - 4));
  // Neither host is an IPv6 literal, so the line is absent instead of saying 0%.
  EXPECT_FALSE(bar.ipv6Line);

  // Selecting a class dims the others and leaves its own segment at full opacity.
  const auto selected = ClassBarModel::build(b.facts, GuardianProtocol::http, 300, texts(), "SarnVPN");
  EXPECT_EQ(selected.segments[0].opacity, 0.35);
  EXPECT_EQ(selected.segments[1].opacity, 1);
}

// Next to a class of 10^12 bytes, one of a single byte would be far thinner than a pixel, so each
// segment is held at the minimum width. Four of the ports belong to no named class and end up in
// "other".
TEST(ClassBar, TinyClassesKeepTheirFloorAndOtherNamesItsPorts) {
  Built b;
  b.flows.push_back(flow("big.example", 1'000'000'000'000));
  const std::int64_t ports[] = {80, 53, 993, 22, 5223, 8080, 9000, 5000, 8443};
  for (auto p : ports) b.flows.push_back(flow("p" + std::to_string(p) + ".example", 1, p));
  b.build();
  const auto bar = ClassBarModel::build(b.facts, std::nullopt, 300, texts(), "SarnVPN");
  for (const auto& s : bar.segments) EXPECT_GE(s.width, ClassBarModel::kMinSegment) << s.title;
  // Searched by class, because the many equal byte counts make the position in the legend a matter
  // of tie-breaking.
  const auto other = std::find_if(bar.legend.begin(), bar.legend.end(),
                                  [](const ClassLegendEntry& e) { return e.proto == GuardianProtocol::other; });
  ASSERT_NE(other, bar.legend.end());
  // The label names at most three ports, lowest first: of 5000, 8080, 8443 and 9000 the last is
  // left out.
  EXPECT_EQ(other->label, "Other (5000, 8080, 8443)");
}

TEST(ClassBar, TheIpv6Line) {
  Built b;
  b.flows = {flow("2001:db8::1", 100), flow("a.example", 200)};
  b.build();
  // 100 of 300 bytes is 33.3%, shown as a whole number.
  EXPECT_EQ(ClassBarModel::build(b.facts, std::nullopt, 300, texts(), "SarnVPN").ipv6Line, "IPv6: 33% of the traffic");
}

}  // namespace guardian_traffic_map_test

namespace guardian_attention_test {

using namespace sarn::app;
using guardian_traffic_map_test::Built;
using guardian_traffic_map_test::flow;
using guardian_traffic_map_test::texts;
using sarn::kit::GuardianScore;

// seenBy is left empty unless given; "rare" is the value that marks a destination as rare.
GuardianScore score(std::string host, std::string verdict, std::optional<std::string> seenBy = {}) {
  GuardianScore s;
  s.host = std::move(host);
  s.verdict = std::move(verdict);
  s.seenBy = std::move(seenBy);
  return s;
}

// Each host stands for one way to earn a card, and the order follows attention rank, then bytes.
// Blocked decides the accent and symbol over unusual, as refused-odd.example shows by staying red,
// yet its tags name both. A destination blocked by its score looks the same as one with a blocked
// count.
TEST(AttentionCards, AccentSymbolTagsAndOrder) {
  Built b;
  auto refused = flow("refused.example", 500);
  refused.blocked = 3;
  auto refusedOdd = flow("refused-odd.example", 400);
  refusedOdd.blocked = 1;
  refusedOdd.unusual = true;
  auto odd = flow("odd.example", 300);
  odd.unusual = true;
  auto rareOdd = flow("rare-odd.example", 200);
  rareOdd.unusual = true;
  b.flows = {refused, refusedOdd, flow("sus.example", 100), odd, rareOdd, flow("fine.example", 9000),
             flow("flagged.example", 50)};
  auto sus = score("sus.example", "suspicious");
  // The label takes the place of the verdict word in the tags.
  sus.label = "Known phishing";
  b.cache.entries.emplace("sus.example", sus);
  b.cache.entries.emplace("rare-odd.example", score("rare-odd.example", "clear", "rare"));
  b.cache.entries.emplace("fine.example", score("fine.example", "known"));
  b.cache.entries.emplace("flagged.example", score("flagged.example", "blocked"));
  b.build();
  // Both lists are empty here, so the cards depend on the facts alone.
  const auto cards = AttentionCardModel::build(b.facts.facts, {}, {}, texts());
  const struct {
    const char* host;
    NamedColor accent;
    const char* symbol;
    const char* tags;
  } expected[] = {
      // Rare and unusual first; then blocked, larger first; then suspicious; then the rest.
      {"rare-odd.example", NamedColor::purple, "waveform.path.ecg", "Rare \u00B7 Unusual"},
      {"refused.example", NamedColor::red, "hand.raised.fill", "Blocked"},
      {"refused-odd.example", NamedColor::red, "hand.raised.fill", "Unusual \u00B7 Blocked"},
      {"flagged.example", NamedColor::red, "hand.raised.fill", "Blocked"},
      {"sus.example", NamedColor::orange, "exclamationmark.shield.fill", "Known phishing"},
      {"odd.example", NamedColor::purple, "waveform.path.ecg", "Unusual"},
  };
  // Stops the test on a wrong count, since the loop below indexes expected by the position of the
  // card.
  ASSERT_EQ(cards.size(), std::size(expected)) << "a known destination needs no card";
  for (std::size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(expected[i].host);
    EXPECT_EQ(cards[i].host, expected[i].host);
    EXPECT_EQ(cards[i].accent, expected[i].accent);
    EXPECT_EQ(cards[i].symbol, expected[i].symbol);
    EXPECT_EQ(cards[i].tags, expected[i].tags);
  }
  // Index 4 is sus.example. Its reason already stands in the tags, so the context lines keep it as
  // data but do not show it a second time.
  EXPECT_TRUE(cards[4].suspicious);
  EXPECT_FALSE(cards[3].suspicious) << "blocked wins";
  EXPECT_EQ(cards[4].context.reason, "Known phishing") << "the context lines read the same reason";
  const auto lines = cards[4].contextLines();
  EXPECT_FALSE(lines.showsReason()) << "the tags line already holds the reason";
  EXPECT_EQ(lines.reasonMaxLines(), 2) << "compact";
  EXPECT_EQ(lines.whoMaxLines(), 1) << "compact";
}

// Each button works as a toggle: a host on the allow list reads "Trusted" and its button sends
// "clear" to take the choice back, and the deny list does the same for "Blocked". Hosts are
// compared exactly, so in the last case "ODD.example" and "Odd.Example" match nothing and both
// buttons stay in their first state.
TEST(AttentionCards, TrustAndBlockFollowTheListsByExactHost) {
  Built b;
  auto f = flow("odd.example", 10);
  f.unusual = true;
  b.flows = {f};
  b.build();
  const struct {
    AttentionCardModel::Hosts allow, deny;
    const char *trust, *trustSends, *block, *blockSends;
  } cases[] = {
      {{}, {}, "Trust", "allow", "Block", "deny"},
      {{"odd.example"}, {}, "Trusted", "clear", "Block", "deny"},
      {{}, {"odd.example"}, "Trust", "allow", "Blocked", "clear"},
      {{"ODD.example"}, {"Odd.Example"}, "Trust", "allow", "Block", "deny"},
  };
  for (const auto& c : cases) {
    // card() makes the card for a single destination directly, without the attention filter and
    // sorting that build() applies.
    const auto card = AttentionCardModel::card(b.facts.facts[0], c.allow, c.deny, texts());
    EXPECT_EQ(card.trustLabel, c.trust);
    EXPECT_EQ(card.trustVerdict, c.trustSends);
    EXPECT_EQ(card.blockLabel, c.block);
    EXPECT_EQ(card.blockVerdict, c.blockSends);
  }
}

// A known destination with no other mark gives an empty list, not a placeholder card.
TEST(AttentionCards, NothingNeedsAttention) {
  Built b;
  b.flows = {flow("a.example", 10)};
  b.cache.entries.emplace("a.example", score("a.example", "known"));
  b.build();
  EXPECT_TRUE(AttentionCardModel::build(b.facts.facts, {}, {}, texts()).empty());
}

// Two-letter codes become a pair of regional indicator symbols, which display as a flag. Anything
// else, such as "XYZ" or "1", is shown as it stands. The code QQ has the right form and is
// converted too, but there is no country name for it, so the accessibility text falls back to the
// code.
TEST(CountryChips, MostConnectionsFirstFlagsNamesAndSelection) {
  Built b;
  // Bytes are the same for each destination, so only the connection counts can put the chips in
  // order.
  auto conn = [](std::string host, std::optional<std::string> cc, std::int64_t n) {
    auto f = flow(std::move(host), 10);
    f.cc = std::move(cc);
    f.connections = n;
    return f;
  };
  b.flows = {conn("a.de", "DE", 12), conn("a.us", "US", 30), conn("a.x", "XYZ", 2), conn("a.digit", "1", 1),
             conn("a.unknown", "QQ", 1)};
  b.build();
  // The selection is passed as a country code and marks the chip with that code; it does not move
  // it to the front.
  const auto chips = CountryChipModel::build(b.facts.facts, std::string("DE"), texts());
  const struct {
    const char* cc;
    const char* label;
    const char* count;
    bool selected;
    const char* accessibility;
  } expected[] = {
      {"US", "\U0001F1FA\U0001F1F8", "30", false, "United States, 30"},
      {"DE", "\U0001F1E9\U0001F1EA", "12", true, "Germany, 12"},
      {"XYZ", "XYZ", "2", false, "XYZ, 2"},
      {"1", "1", "1", false, "1, 1"},
      {"QQ", "\U0001F1F6\U0001F1F6", "1", false, "QQ, 1"},
  };
  ASSERT_EQ(chips.size(), std::size(expected));
  for (std::size_t i = 0; i < chips.size(); ++i) {
    SCOPED_TRACE(expected[i].cc);
    EXPECT_EQ(chips[i].cc, expected[i].cc);
    EXPECT_EQ(chips[i].label, expected[i].label);
    EXPECT_EQ(chips[i].count, expected[i].count);
    EXPECT_EQ(chips[i].selected, expected[i].selected);
    EXPECT_EQ(chips[i].accessibility, expected[i].accessibility);
  }
}

}  // namespace guardian_attention_test
