// The Map page's rules over fixed atlas data: bubbles, colours, selection, summaries, the
// destinations of the selected country, host dots, empty texts and the legend's time.
#include <sarnvpn/traffic/map_page.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace sarn::app {
namespace {

// Gives the Map page fixed places and hosts through setData and reads back what it would show:
// bubble sizes, colours, summaries, destination rows and texts. Some answers depend on the page's
// state, namely the data last set and the selection, while the static ones depend on their
// argument alone. The selection outlives a change of data, so the order of select and setData
// matters in these tests. One static localizer serves every page and outlives them all; the
// expected texts are the English ones.
const kit::Localizer& english() {
  static const kit::Localizer texts(std::filesystem::temp_directory_path() / "sarn-no-tables", {"en"});
  return texts;
}

// App identifiers name themselves after their last dot: "com.apple.mail" is "mail".
std::string appName(const std::string& app) {
  // An identifier without a dot is returned whole.
  const auto dot = app.rfind('.');
  return dot == std::string::npos ? app : app.substr(dot + 1);
}

MapPlace place(std::string id, std::int64_t bytes, std::int64_t blocked = 0, std::int64_t hosts = 1) {
  MapPlace p;
  // The name is taken before the next line moves id away; read afterwards, the string would be
  // unspecified. Only DE gets a name unlike its code, which lets tests tell the two apart.
  p.name = id == "DE" ? "Germany" : id;
  p.id = std::move(id);
  p.bytes = bytes;
  p.blocked = blocked;
  p.hosts = hosts;
  return p;
}

TEST(MacMapPage, BubbleDiameters) {
  struct {
    std::vector<std::int64_t> bytes;
    std::vector<double> diameters;
  } cases[] = {
      {{1000}, {54}},
      {{1000, 250}, {54, 34}},
      {{1}, {54}},                      // D is 1
      {{0, 0}, {14, 14}},               // all zero
      {{1000, -50}, {54, 14}},          // bytes below 0 count as 0
      {{1000000, 0, 0, 0}, {54, 14, 14, 14}},
  };
  for (const auto& c : cases) {
    MacMapPage page(english(), appName);
    std::vector<MapPlace> places;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) places.push_back(place("C" + std::to_string(i), c.bytes[i]));
    // A diameter is relative to the largest byte count on the page, so the data must be set first.
    // It grows with the square root, from 14 to 54: 250 of 1000 gives 14 + 40 × √0.25 = 34. The
    // largest count is taken as at least 1, so a page of zeros does not divide by zero.
    page.setData(places, {}, std::nullopt);
    for (std::size_t i = 0; i < places.size(); ++i) EXPECT_DOUBLE_EQ(page.bubbleDiameter(places[i]), c.diameters[i]) << i;
  }
}

TEST(MacMapPage, OneCountryWithAllTheBytesAndSeventyNineWithNone) {
  MacMapPage page(english(), appName);
  // A byte count beyond 32 bits, to show that the ratio holds at such sizes and that the empty
  // countries keep the smallest bubble.
  std::vector<MapPlace> places{place("US", 9'000'000'000'000)};
  for (int i = 0; i < 79; ++i) places.push_back(place("Z" + std::to_string(i), 0));
  page.setData(places, {}, std::nullopt);
  EXPECT_DOUBLE_EQ(page.bubbleDiameter(places[0]), 54);
  for (std::size_t i = 1; i < places.size(); ++i) EXPECT_DOUBLE_EQ(page.bubbleDiameter(places[i]), 14);
}

TEST(MacMapPage, ColoursAndOpacityFollowBlockingAndTheSelection) {
  MacMapPage page(english(), appName);
  const auto clean = place("FR", 10);
  const auto refused = place("DE", 10, 1);
  page.setData({clean, refused}, {}, std::nullopt);
  // The colour depends on the place alone, where one blocked connection is enough for the deep
  // one. The opacity needs the page, as it follows the selection.
  EXPECT_EQ(MacMapPage::bubbleColour(clean), MacMapPage::BubbleColour::crimson);
  EXPECT_EQ(MacMapPage::bubbleColour(refused), MacMapPage::BubbleColour::deepCrimson);
  EXPECT_EQ(page.bubbleOpacity(refused), 0.55);
  page.select("DE");
  EXPECT_EQ(page.bubbleOpacity(refused), 0.85);
  EXPECT_EQ(page.bubbleOpacity(clean), 0.55);
  page.select("DE");  // tapping again keeps it
  EXPECT_EQ(page.selected(), "DE");
}

TEST(MacMapPage, Summaries) {
  MacMapPage page(english(), appName);
  // The parts are destinations, blocked and apps; a part with nothing to say is left out together
  // with its separator, as the next expectation for FR shows.
  auto de = place("DE", 10, 2, 3);
  de.apps = {"com.apple.Safari", "com.apple.Mail"};
  EXPECT_EQ(page.countrySummary(de), "3 destinations \u00B7 2 blocked \u00B7 Mail, Safari");
  EXPECT_EQ(page.countrySummary(place("FR", 1)), "1 destination");
  EXPECT_EQ(page.countrySummary(place("FR", 1, 0, 0)), "0 destinations");
  EXPECT_EQ(page.countryTitle(de), "\U0001F1E9\U0001F1EA Germany");
  // Three names are shown after sorting and the rest are counted: five apps leave +2.
  EXPECT_EQ(page.appsSummary({"x.E", "x.B", "x.D", "x.A", "x.C"}), "A, B, C +2");
  EXPECT_EQ(page.appsSummary({"x.F", "x.E", "x.B", "x.D", "x.A", "x.C"}), "A, B, C +3");
  EXPECT_EQ(page.appsSummary({"x.b", "x.B", "x.a"}), "B, a, b");  // code-point order, case-sensitive
  EXPECT_EQ(page.appsSummary({"one.Mail", "two.Mail"}), "Mail, Mail");  // equal names stay separate
  EXPECT_EQ(page.appsSummary({}), "");
  std::set<std::string> many;
  // The running number keeps all 500 identifiers distinct in the set, so 500 - 3 = 497 remain
  // uncounted by name.
  for (int i = 0; i < 500; ++i) many.insert("app." + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(1000 + i));
  EXPECT_EQ(page.appsSummary(many).substr(page.appsSummary(many).size() - 5), " +497");
  // 1536 bytes are 1.5 KB and round to 2; negative counts read as 0.
  EXPECT_EQ(MacMapPage::bytesText(1536), "2 KB");
  EXPECT_EQ(MacMapPage::bytesText(-5), MacMapPage::bytesText(0));
}

TEST(MacMapPage, FlagsShiftEveryScalar) {
  // Each scalar moves up by the distance from "A" to its regional indicator, 0x1F1A5: D, U+0044,
  // becomes U+1F1E9. U+FFFFF would land on U+11F1A4, beyond the last code point, so only the A
  // after it remains.
  EXPECT_EQ(MacMapPage::flag("DE"), "\U0001F1E9\U0001F1EA");
  EXPECT_EQ(MacMapPage::flag(""), "");
  // A scalar that would pass U+10FFFF is dropped.
  EXPECT_EQ(MacMapPage::flag("\U000FFFFFA"), "\U0001F1E6");
}

TEST(MacMapPage, DestinationsOfTheSelectedCountryAndTheSelectionKept) {
  MacMapPage page(english(), appName);
  MapHost a{"a.example", "de", "Hetzner", 500, 3, 0, {"x.Mail"}, false};
  MapHost b{"b.example", "DE", std::nullopt, 400, 1, 2, {}, true};
  MapHost c{"c.example", "fr", std::nullopt, 300, 1, 0, {}, true};
  MapHost d{"d.example", std::nullopt, std::nullopt, 200, 1, 0, {}, false};
  page.setData({place("DE", 900), place("FR", 300)}, {a, b, c, d}, std::nullopt);
  EXPECT_FALSE(page.destinationsHeader());
  EXPECT_TRUE(page.destinationRows().empty());
  page.select("DE");
  EXPECT_EQ(page.destinationsHeader(), "Destinations in Germany");
  const auto rows = page.destinationRows();
  // The host of another country and the one with no country at all are both left out.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].host, "a.example");  // lower-case "de" is listed under "DE"
  EXPECT_EQ(rows[1].host, "b.example");
  EXPECT_EQ(page.hostDetail(a), "Hetzner \u00B7 Mail");
  EXPECT_EQ(page.hostDetail(b), "");
  EXPECT_EQ(MacMapPage::hostDot(a), MacMapPage::HostDot::green);
  // Hosts b and c share the closing true, but b holds a 2 where c holds 0. That count outranks the
  // flag, which alone gives orange.
  EXPECT_EQ(MacMapPage::hostDot(b), MacMapPage::HostDot::deepCrimson);
  EXPECT_EQ(MacMapPage::hostDot(c), MacMapPage::HostDot::orange);
  // Germany drops out: still selected, the header shows the code, rows still carry it.
  page.setData({place("FR", 300)}, {a, c}, std::nullopt);
  EXPECT_EQ(page.selected(), "DE");
  EXPECT_EQ(page.destinationsHeader(), "Destinations in DE");
  ASSERT_EQ(page.destinationRows().size(), 1u);
  // Selecting nothing is how a selection is cleared, since selecting the same country again keeps
  // it.
  page.select(std::nullopt);
  EXPECT_FALSE(page.destinationsHeader());
}

TEST(MacMapPage, EmptyTextsAndTheLegendTime) {
  MacMapPage page(english(), appName);
  // The text tells three states apart: no hosts, hosts but no country yet, and at least one place,
  // which needs no text.
  EXPECT_EQ(page.emptyText(), "No traffic yet.");
  EXPECT_FALSE(page.legendTime("UTC"));
  page.setData({}, {MapHost{"a.example"}}, platform::Date::fromUnix(1'765'987'500));  // 2025-12-17 16:05 UTC
  EXPECT_EQ(page.emptyText(), "Countries appear as destinations are scored.");
  const auto time = page.legendTime("UTC");
  ASSERT_TRUE(time);
  // Only the digits and the PM are compared, so the kind of space between them is left open.
  EXPECT_EQ(time->substr(0, 4), "4:05");
  EXPECT_NE(time->find("PM"), std::string::npos);
  page.setData({place("DE", 1)}, {}, std::nullopt);
  EXPECT_FALSE(page.emptyText());
}

}  // namespace
}  // namespace sarn::app
