// The context lines: which lines show, their limits, the reverse-name text, a scan-report item's
// fallbacks, and what hostile values become.
#include <sarnvpn/guardian/guardian_context_lines.hpp>

#include <SarnVPNKit/localizer.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace guardian_context_lines_test {

using namespace sarn::app;
using sarn::kit::GuardianContext;
using sarn::kit::GuardianContextText;
using sarn::kit::GuardianScanReport;
using sarn::kit::Localizer;
using Opt = std::optional<std::string>;

// Exercises the model that turns a context's reason, organisation and reverse name into display
// lines, and the cleaner those texts pass through. Most tests build a model from three optional
// texts and read its answers back. The scan-report test instead asks the static lines() to derive
// the three texts from an item. Wording comes from the Localizer passed to each call, and this
// shared one points at a directory that is not meant to exist, so the English expected below does
// not depend on a string file.
const Localizer& english() {
  static const Localizer texts("/nonexistent-strings", {"en"});
  return texts;
}

// The two line limits follow the compact flag alone: 0 and 2 without it, 2 and 1 with it, even
// when the text in question is absent or not shown.
TEST(GuardianContextLines, WhichLinesShowAndTheirLimits) {
  struct Case {
    const char* name;
    // An absent text and an empty one differ: {} hides its line, while "" still shows it and keeps
    // the model from being empty.
    Opt reason, who, rdns;
    bool showReason, compact;
    bool empty, showsReason, showsWho, showsRdns;
    int reasonLines, whoLines;
  } cases[] = {
      {"only a reason, not shown", "Phishing", {}, {}, false, false, true, false, false, false, 0, 2},
      {"only a reason, shown", "Phishing", {}, {}, true, false, false, true, false, false, 0, 2},
      {"only a reverse name", {}, {}, "a.example", false, false, false, false, false, true, 0, 2},
      {"compact organisation", {}, "Org", {}, false, true, false, false, true, false, 2, 1},
      {"all three, compact", "Bad", "Org", "r.example", true, true, false, true, true, true, 2, 1},
      {"present but empty texts count", "", "", "", true, false, false, true, true, true, 0, 2},
      {"nothing at all", {}, {}, {}, true, false, true, false, false, false, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // showReason masks the reason and nothing else. In the first row a reason is present, yet the
    // model reports empty because its single text may not be shown.
    const GuardianContextLinesModel m(GuardianContextText(c.reason, c.who, c.rdns), c.showReason, c.compact);
    EXPECT_EQ(m.isEmpty(), c.empty);
    EXPECT_EQ(m.showsReason(), c.showsReason);
    EXPECT_EQ(m.showsWho(), c.showsWho);
    EXPECT_EQ(m.showsRdns(), c.showsRdns);
    EXPECT_EQ(m.reasonMaxLines(), c.reasonLines);
    EXPECT_EQ(m.whoMaxLines(), c.whoLines);
  }
}

TEST(GuardianContextLines, ReverseNameLineAndAccessibilityText) {
  // showReason is true here but there is no reason, so the accessibility text must be the
  // reverse-name line alone, with no blank line before it.
  const GuardianContextLinesModel rdnsOnly(GuardianContextText({}, {}, "host-1.isp.example"), true, false);
  EXPECT_EQ(rdnsOnly.rdnsLine(english()), "Reverse DNS: host-1.isp.example");
  EXPECT_EQ(rdnsOnly.accessibilityText(english()), "Reverse DNS: host-1.isp.example");

  // The parts are joined by a newline, organisation first and then the reverse name.
  const GuardianContextLinesModel all(GuardianContextText("Tracker", "Org \u00B7 AS1", "r.example"), false, false);
  EXPECT_EQ(all.accessibilityText(english()), "Org \u00B7 AS1\nReverse DNS: r.example") << "no reason when not shown";

  sarn::platform::testing::TempDir dir("sarn-ctx-lines");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the Localizer below reads the directory.
  std::ofstream(dir / "de.json") << R"({"guardian_ctx_rdns": "Reverse-DNS: %@"})";
  // The same model gives German text because the template is looked up on each call; %@ is where
  // the host name goes.
  EXPECT_EQ(rdnsOnly.rdnsLine(Localizer(dir.path(), {"de"})), "Reverse-DNS: host-1.isp.example");
}

TEST(GuardianContextLines, ScanReportItemFallbacks) {
  // The arguments come in the order the table rows use. The host is fixed, so a row with nothing
  // else set also shows that the host is not used as a fallback text.
  const auto item = [](std::optional<GuardianContext> ctx, Opt label, Opt service, Opt asname,
                       std::optional<std::int64_t> asn, Opt cc) {
    GuardianScanReport::Item i;
    i.host = "x.example";
    i.ctx = std::move(ctx);
    i.label = std::move(label);
    i.service = std::move(service);
    i.asname = std::move(asname);
    i.asn = asn;
    i.cc = std::move(cc);
    return i;
  };
  // This context has its own organisation and number, so the item's "Service" and AS number 1 must
  // both lose to "Ctx Org" and 13335.
  GuardianContext withReason;
  withReason.reason = "Known tracker";
  withReason.rdns = "edge.cdn.example";
  withReason.org = "Ctx Org";
  withReason.asn = 13335;
  struct Case {
    const char* name;
    GuardianScanReport::Item item;
    Opt reason, who, rdns;
  } cases[] = {
      {"no context: service before AS name", item({}, {}, "Service Co", "AS-NAME", {}, {}), {}, "Service Co", {}},
      {"no context, no service: AS name", item({}, {}, {}, "AS-NAME", 64500, {}), {}, "AS-NAME \u00B7 AS64500", {}},
      {"no context: the label is the reason", item({}, "Malware host", {}, {}, {}, {}), "Malware host", {}, {}},
      {"the context's reason beats the label", item(withReason, "Label", "Service", {}, 1, {}), "Known tracker",
       "Ctx Org \u00B7 AS13335", "edge.cdn.example"},
      {"nothing at all", item({}, {}, {}, {}, {}, {}), {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = GuardianContextLinesModel::lines(c.item, english());
    EXPECT_EQ(text.reason, c.reason);
    EXPECT_EQ(text.who, c.who);
    EXPECT_EQ(text.rdns, c.rdns);
  }
  // The item's country fills a context without one.
  const auto text = GuardianContextLinesModel::lines(item({}, {}, "Svc", {}, {}, "DE"), english());
  // Stops the test before the dereference below if no organisation line was made.
  ASSERT_TRUE(text.who);
  EXPECT_EQ(*text.who, "Svc \u00B7 Germany");
}

TEST(GuardianContextLines, HostileTextsStayOnePlainLine) {
  EXPECT_EQ(guardianDisplayLine("<b>bold</b>"), "<b>bold</b>") << "markup stays text";
  // The literal is split because a hex escape takes every hex digit after it: "\x7fe" would be
  // read as one escape, not as DEL followed by e.
  EXPECT_EQ(guardianDisplayLine("a\nb\tc\rd\x7f" "e"), "a b c d e");
  // These separators take two or three bytes in UTF-8, yet each becomes a single space.
  EXPECT_EQ(guardianDisplayLine("a\u0085b\u2028c\u2029d"), "a b c d");
  EXPECT_EQ(guardianDisplayLine("caf\u00e9 \u00b7 ok"), "caf\u00e9 \u00b7 ok") << "printable non-ASCII kept";
  const std::string huge(10 * 1024, 'x');
  EXPECT_EQ(guardianDisplayLine(huge).size(), 1024u);
  // Never cut inside a character: 3-byte characters, a 1024-byte cap leaves 341 of them.
  std::string euros;
  // 400 characters of 3 bytes make 1200 bytes, over the cap. 341 of them take 1023 bytes, and the
  // one byte left cannot hold another.
  for (int i = 0; i < 400; ++i) euros += "\u20ac";
  EXPECT_EQ(guardianDisplayLine(euros), euros.substr(0, 341 * 3));
  // A sequence cut short at the end is dropped, not half copied.
  EXPECT_EQ(guardianDisplayLine(std::string("ab\xe2\x82")), "ab");

  // All three texts go through the same cleaning inside the model, so a caller can pass them raw.
  const GuardianContextLinesModel m(GuardianContextText("r\nr", "w\x01w", "d\nd"), true, true);
  EXPECT_EQ(m.reason(), "r r");
  EXPECT_EQ(m.who(), "w w");
  EXPECT_EQ(m.rdnsLine(english()), "Reverse DNS: d d");
}

}  // namespace guardian_context_lines_test
