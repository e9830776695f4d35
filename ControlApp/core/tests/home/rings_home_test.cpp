// The rings home page's words per phase, language and rates, and the protection row's rules.
#include <sarnvpn/home/rings_home_model.hpp>

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace sarn::app {
namespace {

using K = VpnState::Kind;
using R = RingsHome::Role;

// Stands in for the policy's route caption and puts the attempt number into the text, so a test
// can see which attempt was asked for.
std::string route(int attempt) { return "Route " + std::to_string(attempt); }

// Supplies an English localizer without any files and a German one with three translated phrases.
// Phrases missing from the German file come out in English, which the tables rely on.
struct Texts {
  platform::testing::TempDir tmp;
  kit::Localizer english{"/nonexistent", {"en"}};
  // A pointer, because the localizer can be created only after its file has been written in the
  // constructor.
  std::unique_ptr<kit::Localizer> german;
  Texts() {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the localizer is built.
    std::ofstream(tmp.path() / "de.json")
        << R"({"Tap to connect": "Zum Verbinden tippen", "Not connected": "Nicht verbunden", "Route 1": "Weg 1"})";
    german = std::make_unique<kit::Localizer>(tmp.path(), std::vector<std::string>{"de"});
  }
};

TEST(RingsHome, StatusBlockPerStateLanguageAndRates) {
  Texts t;
  const struct {
    VpnState state;
    // Selects both the localizer and usesEnglishUI. The English UI says "Click", while other
    // languages look up the "Tap" text: "Tap to connect" has a German translation, "Tap to
    // disconnect" has none and stays English.
    bool english;
    // Rates replace the caption only while connected, and the download rate decides. An upload
    // rate alone keeps "Click to disconnect"; a download rate alone shows the rates with nothing
    // after the up arrow.
    std::string down, up;
    std::string key;
    // No icon while off, connecting or disconnecting; connected has the lock and an error the
    // warning triangle.
    std::optional<std::string> icon;
    R iconRole;
    std::string title;
    R titleRole;
    // An error's own message is shown unchanged, markup characters included; an empty one is
    // replaced by general advice.
    std::string caption;
    bool rates;
    // True for the error state alone.
    bool tryAgain;
  } cases[] = {
      {VpnState::disconnected(), true, "", "", "off", std::nullopt, R::ink, "Not connected", R::inkMuted, "Click to connect", false, false},
      {VpnState::disconnected(), false, "", "", "off", std::nullopt, R::ink, "Nicht verbunden", R::inkMuted, "Zum Verbinden tippen", false, false},
      {VpnState::disconnected(), true, "1 KB/s", "2 KB/s", "off", std::nullopt, R::ink, "Not connected", R::inkMuted, "Click to connect", false, false},
      {VpnState::connecting(), true, "", "", "ing", std::nullopt, R::ink, "Connecting\u2026", R::ink, "Route 0", false, false},
      {VpnState::connecting(), false, "1 KB/s", "", "ing", std::nullopt, R::ink, "Connecting\u2026", R::ink, "Route 0", false, false},
      {VpnState::connected(), true, "", "", "on", "lock.fill", R::success, "Connected", R::success, "Click to disconnect", false, false},
      {VpnState::connected(), false, "", "", "on", "lock.fill", R::success, "Connected", R::success, "Tap to disconnect", false, false},
      {VpnState::connected(), true, "", "5 KB/s", "on", "lock.fill", R::success, "Connected", R::success, "Click to disconnect", false, false},
      {VpnState::connected(), true, "1.2 MB/s", "300 KB/s", "on", "lock.fill", R::success, "Connected", R::success,
       "\u2193 1.2 MB/s   \u2191 300 KB/s", true, false},
      {VpnState::connected(), false, "1.2 MB/s", "", "on", "lock.fill", R::success, "Connected", R::success, "\u2193 1.2 MB/s   \u2191 ", true, false},
      {VpnState::disconnecting(), true, "", "", "ding", std::nullopt, R::ink, "Disconnecting", R::ink, "Stopping\u2026", false, false},
      {VpnState::disconnecting(), false, "1 KB/s", "1 KB/s", "ding", std::nullopt, R::ink, "Disconnecting", R::ink, "Stopping\u2026", false, false},
      {VpnState::error(""), true, "", "", "err", "exclamationmark.triangle.fill", R::windowMark, "Connection Failed", R::ink,
       "Try again or check your network.", false, true},
      {VpnState::error("<b>x</b> timed out"), false, "1 KB/s", "1 KB/s", "err", "exclamationmark.triangle.fill", R::windowMark,
       "Connection Failed", R::ink, "<b>x</b> timed out", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(VpnState::name(c.state.kind)) + (c.english ? " en " : " de ") + c.down + "/" + c.up);
    RingsHomeInput in;
    in.state = c.state;
    in.downRate = c.down;
    in.upRate = c.up;
    in.usesEnglishUI = c.english;
    const RingsHome h = RingsHome::make(in, c.english ? t.english : *t.german, route);
    EXPECT_EQ(h.stateKey, c.key);
    EXPECT_EQ(h.icon, c.icon);
    // The icon's role is compared only where there is an icon; otherwise both sides are ink and
    // the check passes.
    EXPECT_EQ(c.icon ? h.iconRole : R::ink, c.iconRole);
    EXPECT_EQ(h.title, c.title);
    EXPECT_EQ(h.titleRole, c.titleRole);
    EXPECT_EQ(h.caption, c.caption);
    EXPECT_EQ(h.captionIsRates, c.rates);
    // The spoken form spells the rates out in words, as arrows do not read well aloud. Other
    // captions are spoken as they stand.
    EXPECT_EQ(h.captionAccessibility, c.rates ? "Download " + c.down + ", upload " + c.up : c.caption);
    EXPECT_EQ(h.tryAgain, c.tryAgain);
    EXPECT_EQ(h.tryAgainTitle, "Try Again");
  }
  // The route caption follows the attempt and is looked up as a text of its own.
  RingsHomeInput in;
  in.state = VpnState::connecting();
  // Phase 1 makes the route function return "Route 1", which the German file maps to "Weg 1". The
  // table above used phase 0, whose text has no translation.
  in.connectPhase = 1;
  in.usesEnglishUI = false;
  EXPECT_EQ(RingsHome::make(in, *t.german, route).caption, "Weg 1");
}

// The row needs a connected tunnel and a count, and it gives way to the card. Here the count is
// supplied directly, so the states that hide the row do so even with a count of 3.
TEST(RingsHome, ProtectionRowAndLowerSection) {
  Texts t;
  const struct {
    const char* name;
    VpnState state;
    std::optional<std::int64_t> count;
    // Changes what a zero count says. Without a name the row reads "0 blocked today"; with one it
    // reads "Shield+ · On" and names the number only once something was blocked.
    std::optional<std::string> protectionName;
    bool card;
    std::optional<std::string> row;
  } cases[] = {
      {"count 0, no name", VpnState::connected(), 0, std::nullopt, false, "Protected \u00b7 0 blocked today"},
      {"count 5, no name", VpnState::connected(), 5, std::nullopt, false, "Protected \u00b7 5 blocked today"},
      {"large count", VpnState::connected(), 123456789012, std::nullopt, false, "Protected \u00b7 123456789012 blocked today"},
      {"count 0, named", VpnState::connected(), 0, "Shield+", false, "Shield+ \u00b7 On"},
      {"count 3, named", VpnState::connected(), 3, "<i>Shield</i>", false, "<i>Shield</i> \u00b7 3 blocked today"},
      {"a card hides it", VpnState::connected(), 3, "Shield+", true, std::nullopt},
      {"no count", VpnState::connected(), std::nullopt, std::nullopt, false, std::nullopt},
      {"connecting", VpnState::connecting(), 3, std::nullopt, false, std::nullopt},
      {"disconnected", VpnState::disconnected(), 3, std::nullopt, false, std::nullopt},
      {"disconnecting", VpnState::disconnecting(), 3, std::nullopt, false, std::nullopt},
      {"error", VpnState::error("x"), 3, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingsHomeInput in;
    in.state = c.state;
    in.protectedCount = c.count;
    in.protectionName = c.protectionName;
    in.hasProtectionCard = c.card;
    const RingsHome h = RingsHome::make(in, t.english, route);
    EXPECT_EQ(h.protectionRow, c.row);
    // The inset depends on the card, not on the row: a case with neither still gets 24.
    EXPECT_EQ(h.lowerTopInset, c.card ? 16 : 24);
    EXPECT_EQ(h.protectionHint, "Shows what was blocked");
  }
  RingsHomeInput in;
  // Offers are off in a default input, and the list is then empty rather than filled and merely
  // hidden.
  EXPECT_TRUE(RingsHome::make(in, t.english, route).offers.empty());
  in.showOffers = true;
  const RingsHome h = RingsHome::make(in, t.english, route);
  EXPECT_TRUE(h.showOffers);
  // The order is part of the expectation: the eSIM comes before the number.
  EXPECT_EQ(h.offers, (std::vector<RingsHome::Offer>{{"simcard.fill", "Travel eSIM", "Mobile data abroad"},
                                                     {"phone.badge.plus", "US number", "A second line"}}));
  EXPECT_EQ(h.offersTitle, "Travel add-ons");
  EXPECT_EQ(h.offersNote, "Optional, bought separately. Not needed for the VPN.");
}

}  // namespace
}  // namespace sarn::app
