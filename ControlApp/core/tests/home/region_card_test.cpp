// The region card's texts, rows, popover height and picks, over an in-memory binding.
#include <sarnvpn/home/region_card_model.hpp>

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

// Stands in for the owner of the selected region: the model reads and writes value through the two
// lambdas. They capture this, so a Card must not be copied or moved away from under its model.
struct Card {
  std::string value = "auto";
  // Counts writes to the binding, which happen on every pick; picked records the reports, which
  // are made for changes alone.
  int writes = 0;
  std::vector<std::string> picked;
  kit::Localizer texts{"/nonexistent", {"en"}};
  RegionCardModel model{{[this] { return value; },
                         [this](const std::string& v) {
                           value = v;
                           ++writes;
                         }},
                        [this](const std::string& id) { picked.push_back(id); }, texts};
};

// Builds n regions with predictable ids and labels, "r0" / "Region 0" onwards.
RegionList regions(int n) {
  RegionList out;
  for (int i = 0; i < n; ++i) out.emplace_back("r" + std::to_string(i), "Region " + std::to_string(i));
  return out;
}

TEST(RegionCard, LabelSubtitleAndCheckmarkFollowTheBinding) {
  const struct {
    std::string selected;
    const char* label;
    const char* subtitle;
    // Empty also for an id that is not in the list: such a value still gets a label, but no row is
    // marked.
    std::string checked;  // the one checked row's id, or none
  } cases[] = {
      {"auto", "Automatic", "Picks the fastest working region", "auto"},
      {"de", "Germany", "Connect via this location", "de"},
      {"us-west", "US West", "Connect via this location", "us-west"},
      {"gone", "GONE", "Connect via this location", ""},
      {"jp-ö", "JP-ö", "Connect via this location", ""},  // only ASCII letters change case
      {"Auto", "AUTO", "Connect via this location", ""},  // "auto" is exact
      {"", "", "Connect via this location", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected);
    Card card;
    // The second "de" is deliberate. It keeps a row of its own, while the label lookup takes the
    // first match, "Germany".
    card.model.setRegions({{"de", "Germany"}, {"us-west", "US West"}, {"de", "Duplicate"}});
    card.value = c.selected;
    // An id without a region is shown in capitals, so "gone" reads "GONE"; non-ASCII letters such
    // as "ö" stay as they are.
    EXPECT_EQ(card.model.currentLabel(), c.label);
    EXPECT_EQ(card.model.subtitle(), c.subtitle);
    EXPECT_EQ(card.model.accessibilityLabel(), std::string("Region, ") + c.label);
    EXPECT_EQ(card.model.accessibilityHint(), "Choose a server region");
    EXPECT_EQ(card.model.caption(), "VPN region");
    const auto rows = card.model.rows();
    // Automatic plus the three regions, the duplicate included.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (RegionCardModel::Row{"auto", "Automatic", "Picks the fastest working region", c.checked == "auto"}));
    EXPECT_EQ(rows[1].title, "Germany");
    EXPECT_EQ(rows[1].subtitle, "Connect via this location");
    int checks = 0;
    for (const auto& row : rows) {
      if (row.checked) {
        ++checks;
        EXPECT_EQ(row.id, c.checked);
      }
    }
    // With "de" chosen both of its rows match the id, hence the limit of two.
    EXPECT_LE(checks, c.checked == "de" ? 2 : 1) << "rows with the chosen id carry the mark";
    if (c.checked.empty()) {
      EXPECT_EQ(checks, 0);
    }
  }
}

// The height is (n + 1) rows of 52 plus 16, capped at 520. One region gives 2 * 52 + 16 = 120 and
// eight give 484; nine would need 536 and get 520. An empty list adds room for the note.
TEST(RegionCard, PopoverHeight) {
  const struct {
    int n;
    double height;
  } cases[] = {{0, 68 + RegionCardModel::kNoteHeight}, {1, 120}, {7, 432}, {8, 484}, {9, 520}, {40, 520}};
  for (const auto& c : cases) {
    Card card;
    card.model.setRegions(regions(c.n));
    EXPECT_EQ(card.model.popoverHeight(), c.height) << c.n;
    // "Automatic" alone says why: no configuration yet.
    EXPECT_EQ(card.model.emptyListNote(),
              c.n == 0 ? std::optional<std::string>("No regions are available until the configuration is fetched.")
                       : std::nullopt);
    // The extra row is Automatic, which is there even without regions.
    EXPECT_EQ(card.model.rows().size(), std::size_t(c.n + 1));
    // Taller lists than the popover scroll.
    EXPECT_EQ((c.n + 1) * RegionCardModel::kRowHeight + 16 + (c.n == 0 ? RegionCardModel::kNoteHeight : 0) >
                  card.model.popoverHeight(),
              c.n >= 9);
  }
}

// A pick writes the binding and closes the popover whatever the value; the report goes out only if
// the value differs from the one before.
TEST(RegionCard, PicksWriteCloseAndReportOnlyChanges) {
  Card card;
  card.model.setRegions(regions(3));
  EXPECT_FALSE(card.model.showSheet()) << "closed at start";
  card.model.open();
  EXPECT_TRUE(card.model.showSheet());
  card.model.pick("auto");  // the current value
  EXPECT_FALSE(card.model.showSheet());
  EXPECT_EQ(card.writes, 1) << "written even when unchanged";
  EXPECT_TRUE(card.picked.empty());

  card.model.open();
  card.model.pick("r1");
  EXPECT_FALSE(card.model.showSheet());
  EXPECT_EQ(card.value, "r1");
  EXPECT_EQ(card.model.currentLabel(), "Region 1") << "the label follows at once";
  EXPECT_EQ(card.picked, (std::vector<std::string>{"r1"}));

  card.model.open();
  card.model.pick("r1");
  // The selection is already "r1", so the list of reports stays at one although the binding is
  // written again.
  EXPECT_EQ(card.picked.size(), 1u) << "a re-pick does nothing";
  card.model.open();
  card.model.dismiss();
  EXPECT_FALSE(card.model.showSheet());
  // Three picks so far made three writes; opening and dismissing added none.
  EXPECT_EQ(card.writes, 3) << "dismissing picks nothing";

  // A change made elsewhere shows at once.
  card.value = "r2";
  EXPECT_EQ(card.model.currentLabel(), "Region 2");
  // The comparison uses the binding's present value, "r2", which was set from outside. Going to
  // "auto" is therefore a change and is reported, even with the popover closed.
  card.model.pick("auto");
  EXPECT_EQ(card.picked, (std::vector<std::string>{"r1", "auto"}));
}

}  // namespace
}  // namespace sarn::app
