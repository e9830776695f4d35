// Scores and their contexts in JSON, and the scoring settings of the remote configuration.
#include <SarnVPNKit/guardian/score.hpp>
#include <SarnVPNKit/guardian/score_settings.hpp>

#include "../test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sarn::kit {
namespace {

using json = nlohmann::json;
using Text = std::optional<std::string>;

// Pins down how scores, the contexts inside them and the remote scoring settings are read from
// JSON, and how forgiving each reader is. A context drops a bad member and keeps the rest. A score
// fails as a whole when a required member is missing or a member has the wrong type. Settings fall
// back to a default or are clamped, one member at a time. The table tests name the current row
// through SCOPED_TRACE, so a failure points at its case. fullScore feeds the round trip and is
// then the good document that the failure table edits.
TEST(GuardianContext, ReadsLenientlyMemberByMember) {
  struct Case {
    const char* name;
    const char* ctx;
    std::optional<std::int64_t> asn;
    Text org, cc;
  };
  // The asn rows fix an order of steps: the text is trimmed, then each "AS" is removed in either
  // case, and what is left must be a whole signed 64-bit number. So "ASAS15" gives 15, but "AS 15"
  // leaves " 15", whose blank is no longer trimmed, and gives nothing. 9223372036854775808 is
  // 2^63, one above the largest value that fits, and is refused both as text and as a number.
  const std::vector<Case> cases = {
      {"integer asn", R"({"asn":15})", 15, {}, {}},
      {"integral number asn", R"({"asn":15.0})", 15, {}, {}},
      {"AS text", R"({"asn":"AS15"})", 15, {}, {}},
      {"lower-case as text", R"({"asn":"as15"})", 15, {}, {}},
      {"digits text", R"({"asn":" 15\n"})", 15, {}, {}},
      {"signed text", R"({"asn":"-7"})", -7, {}, {}},
      {"every AS removed", R"({"asn":"ASAS15"})", 15, {}, {}},
      {"blank stays after the removal", R"({"asn":"AS 15"})", {}, {}, {}},
      {"two signs", R"({"asn":"+-5"})", {}, {}, {}},
      {"nothing left", R"({"asn":"AS"})", {}, {}, {}},
      {"text past 64 bits", R"({"asn":"AS9223372036854775808"})", {}, {}, {}},
      {"number past 64 bits", R"({"asn":9223372036854775808})", {}, {}, {}},
      {"fraction", R"({"asn":1.5})", {}, {}, {}},
      {"boolean", R"({"asn":true})", {}, {}, {}},
      {"country trimmed and upper-cased", R"({"cc":"  de \n"})", {}, {}, "DE"},
      {"org of blanks", R"({"org":"   "})", {}, {}, {}},
      {"org of the wrong type", R"({"org":42})", {}, {}, {}},
      {"org trimmed", R"({"org":" Example Net "})", {}, "Example Net", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ctx = GuardianContext::fromJSON(json::parse(c.ctx));
    ASSERT_TRUE(ctx);  // no member fails the reading
    EXPECT_EQ(ctx->asn, c.asn);
    EXPECT_EQ(ctx->org, c.org);
    EXPECT_EQ(ctx->cc, c.cc);
  }
  // The root must be an object. An array gives no context at all, while a bad member only leaves
  // its own field unset.
  EXPECT_FALSE(GuardianContext::fromJSON(json::array()));
}

// A category alone does not count as content: fromJSON still returns a context, but it is empty,
// so fromReplyItem drops it. With a reason beside it, both are kept.
TEST(GuardianContext, ReplyItemsDropUnreadableAndEmptyContexts) {
  const json categoryOnly = json::parse(R"({"category":"ads"})");
  ASSERT_TRUE(GuardianContext::fromJSON(categoryOnly));
  EXPECT_TRUE(GuardianContext::fromJSON(categoryOnly)->isEmpty());
  const json null;
  const json list = json::array({1});
  const json unknown = json::parse(R"({"colour":"red"})");
  // The cast gives the braced list a single element type; a bare nullptr next to const json* would
  // not deduce. The null pointer stands for a member the reply lacks, which differs from &null, a
  // member present with the value null.
  for (const json* member : {static_cast<const json*>(nullptr), &null, &list, &unknown, &categoryOnly})
    EXPECT_FALSE(GuardianContext::fromReplyItem(member)) << (member ? member->dump() : "missing");
  const json reason = json::parse(R"({"reason":"Known tracker","category":"ads"})");
  const auto ctx = GuardianContext::fromReplyItem(&reason);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->reason, "Known tracker");
  EXPECT_EQ(ctx->category, "ads");
  // Unset members are left out rather than written as null, so an empty context becomes {}.
  EXPECT_EQ(GuardianContext{}.toJSON(), json::object());
}

// Sets the optional members as well, so that a field forgotten by the writer or the reader breaks
// the round trip. The fractions .25 and .5 are exact in binary, which lets the times be compared
// with plain equality.
GuardianScore fullScore() {
  GuardianScore s;
  s.host = "tracker.example";
  s.score = 87;
  s.verdict = "suspicious";
  s.label = "Tracker";
  s.service = "Ads Inc";
  s.cc = "NL";
  s.feedDate = "2026-05-01";
  s.expires = platform::Date::fromUnix(1770000000.25);
  s.used = platform::Date::fromUnix(1769996400.5);
  s.org = "Ads Net";
  s.cls = "ads";
  s.provider = "feed";
  s.seenBy = "rare";
  // The values are matched by position, and several neighbours are texts, so a changed field order
  // could shift them without a compile error.
  s.ctx = GuardianContext{64500, "Ads Net", "NL", "edge.ads.example", "tracker", "Known tracker", "ads"};
  return s;
}

TEST(GuardianScore, CacheFormRoundTripsWithTimesSince1970) {
  const GuardianScore s = fullScore();
  const json j = s.toJSON();
  EXPECT_EQ(j["expires"], 1770000000.25);
  EXPECT_EQ(j["used"], 1769996400.5);
  // Two JSON names differ from plain field names: cls is stored as "class", a C++ keyword, and the
  // context's key as "reason_key". Renaming either would make stored scores unreadable or
  // incomplete.
  EXPECT_EQ(j["class"], "ads");
  EXPECT_EQ(j["seenBy"], "rare");
  EXPECT_EQ(j["ctx"]["reason_key"], "tracker");
  const auto back = GuardianScore::fromJSON(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Equal scores must hash alike, or a hash container would not find a score that was read back.
  EXPECT_EQ(std::hash<GuardianScore>{}(*back), std::hash<GuardianScore>{}(s));

  GuardianScore bare;
  bare.host = "a.example";
  bare.verdict = "clear";
  const json minimal = bare.toJSON();
  // Both times are written even when nobody set them, because reading fails without "expires" or
  // "used".
  EXPECT_EQ(minimal.size(), 5u) << minimal.dump();  // the required members only
  EXPECT_EQ(GuardianScore::fromJSON(minimal), bare);
}

TEST(GuardianScore, ReadingFailsOnMissingOrMistypedMembers) {
  const json good = fullScore().toJSON();
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    bool reads;
  };
  // An integer may arrive as 87.0, but 8.5 is refused rather than rounded, and
  // 18446744073709551615 (2^64 - 1) does not fit a signed 64-bit score. Null counts as absent for
  // an optional member, while a wrong type there fails the whole score. The ctx must be an object
  // or null, yet odd members inside it pass, since the context's own lenient reading applies.
  // Unknown members are ignored.
  const std::vector<Case> cases = {
      {"as written", [](json&) {}, true},
      {"no used", [](json& j) { j.erase("used"); }, false},
      {"no expires", [](json& j) { j.erase("expires"); }, false},
      {"no verdict", [](json& j) { j.erase("verdict"); }, false},
      {"score as text", [](json& j) { j["score"] = "87"; }, false},
      {"score with a fraction", [](json& j) { j["score"] = 8.5; }, false},
      {"score past 64 bits", [](json& j) { j["score"] = 18446744073709551615ull; }, false},
      {"score as an integral number", [](json& j) { j["score"] = 87.0; }, true},
      {"time as an integer", [](json& j) { j["used"] = 1769996400; }, true},
      {"time as text", [](json& j) { j["used"] = "1769996400"; }, false},
      {"label of the wrong type", [](json& j) { j["label"] = 1; }, false},
      {"null label", [](json& j) { j["label"] = nullptr; }, true},
      {"null ctx", [](json& j) { j["ctx"] = nullptr; }, true},
      {"empty ctx object", [](json& j) { j["ctx"] = json::object(); }, true},
      {"ctx not an object", [](json& j) { j["ctx"] = json::array(); }, false},
      {"ctx with odd members", [](json& j) { j["ctx"] = {{"asn", true}, {"org", 5}}; }, true},
      {"unknown members", [](json& j) { j["extra"] = {1, 2}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so one edit cannot leak into the next row.
    json j = good;
    c.edit(j);
    EXPECT_EQ(GuardianScore::fromJSON(j).has_value(), c.reads) << j.dump();
  }
  // A null or empty ctx: absent or an empty context, as stored.
  json emptyCtx = good;
  emptyCtx["ctx"] = json::object();
  EXPECT_EQ(GuardianScore::fromJSON(emptyCtx)->ctx, GuardianContext{});
  json nullCtx = good;
  nullCtx["ctx"] = nullptr;
  EXPECT_EQ(GuardianScore::fromJSON(nullCtx)->ctx, std::nullopt);
}

// Both tests are case-sensitive: "blocked" and "suspicious" are flagged, "Blocked" is not. A score
// without seenBy is not rare.
TEST(GuardianScore, FlaggedAndRareCompareExactly) {
  struct Case {
    const char* verdict;
    Text seenBy;
    bool flagged, rare;
  };
  for (const auto& c : std::vector<Case>{{"blocked", "rare", true, true},
                                         {"suspicious", {}, true, false},
                                         {"Blocked", "Rare", false, false},
                                         {"clear", "common", false, false}}) {
    GuardianScore s;
    s.verdict = c.verdict;
    s.seenBy = c.seenBy;
    EXPECT_EQ(s.isFlagged(), c.flagged) << c.verdict;
    EXPECT_EQ(s.isRare(), c.rare) << c.seenBy.value_or("none");
  }
}

// Keeps the table rows short. Interval and batch have the same type, so swapping them would still
// compile.
GuardianScoreSettings settings(bool enabled, std::int64_t interval, std::int64_t batch, bool ask) {
  return {enabled, interval, batch, ask};
}

TEST(GuardianScoreSettings, ReadFromTheConfigurationMemberByMember) {
  const auto d = GuardianScoreSettings::defaults();
  // The defaults are checked against literal values first, because many rows below expect d
  // itself.
  EXPECT_EQ(d, settings(true, 600, 100, false));
  struct Case {
    const char* name;
    std::optional<std::string> config;
    GuardianScoreSettings want;
  };
  // Splices raw member text into the section; the closing "}}" ends the section and then the root.
  // An empty argument gives an empty section.
  auto section = [](const std::string& members) { return R"({"other":1,"sarnshield":{)" + members + "}}"; };
  // The interval is clamped to 60..86400 and the batch to 1..100, with fractions cut off: 7.8
  // becomes 7. Booleans count as 1 and 0, so an interval of true ends at 60 and a batch of false
  // at 1. Values such as 1e300 must land on a bound, since converting them straight to a 64-bit
  // integer is undefined. Numbers given as text are ignored. The switches take true, false, 1 and
  // 0; for enabled, 2 and null leave the default.
  const std::vector<Case> cases = {
      {"no configuration", std::nullopt, d},
      {"not JSON", "{sarnshield", d},
      {"an array", R"([{"sarnshield":{"enabled":false}}])", d},
      {"no section", R"({"api":{}})", d},
      {"section not an object", R"({"sarnshield":[1]})", d},
      {"empty section", section(""), d},
      {"interval 5", section(R"("score_interval_secs":5)"), settings(true, 60, 100, false)},
      {"interval 100000", section(R"("score_interval_secs":100000)"), settings(true, 86400, 100, false)},
      {"interval 59.9", section(R"("score_interval_secs":59.9)"), settings(true, 60, 100, false)},
      {"interval as text", section(R"("score_interval_secs":"3600")"), d},
      {"interval true", section(R"("score_interval_secs":true)"), settings(true, 60, 100, false)},
      {"interval 3600", section(R"("score_interval_secs":3600)"), settings(true, 3600, 100, false)},
      {"interval past 64 bits", section(R"("score_interval_secs":1e300)"), settings(true, 86400, 100, false)},
      {"interval far below", section(R"("score_interval_secs":-1e300)"), settings(true, 60, 100, false)},
      {"batch 0", section(R"("score_batch":0)"), settings(true, 600, 1, false)},
      {"batch -5", section(R"("score_batch":-5)"), settings(true, 600, 1, false)},
      {"batch 250", section(R"("score_batch":250)"), settings(true, 600, 100, false)},
      {"batch 7.8", section(R"("score_batch":7.8)"), settings(true, 600, 7, false)},
      {"batch unsigned past 64 bits", section(R"("score_batch":18446744073709551615)"), settings(true, 600, 100, false)},
      {"batch false", section(R"("score_batch":false)"), settings(true, 600, 1, false)},
      {"enabled false", section(R"("enabled":false)"), settings(false, 600, 100, false)},
      {"enabled 0", section(R"("enabled":0)"), settings(false, 600, 100, false)},
      {"enabled 0.0", section(R"("enabled":0.0)"), settings(false, 600, 100, false)},
      {"enabled as text", section(R"("enabled":"false")"), d},
      {"enabled 2", section(R"("enabled":2)"), d},
      {"enabled null", section(R"("enabled":null)"), d},
      {"ask_server true", section(R"("ask_server":true)"), settings(true, 600, 100, true)},
      {"ask_server 1", section(R"("ask_server":1)"), settings(true, 600, 100, true)},
      {"ask_server as text", section(R"("ask_server":"true")"), d},
      {"all four", section(R"("enabled":1,"score_interval_secs":120,"score_batch":20,"ask_server":true)"),
       settings(true, 120, 20, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = GuardianScoreSettings::from(c.config);
    EXPECT_EQ(got, c.want) << got.enabled << " " << got.intervalSecs << " " << got.batch << " " << got.askServer;
  }
}

// Each call must reflect what the store holds at that moment, so a value kept from an earlier call
// would fail here.
TEST(GuardianScoreSettings, CurrentReadsTheStoreAtEveryCall) {
  {
    // The inner scope destroys this brand before the next one is set up.
    test::InstalledBrand brand;
    EXPECT_EQ(GuardianScoreSettings::current(), GuardianScoreSettings::defaults());
    brand.store()->setObject(Object(R"({"sarnshield":{"score_batch":12}})"), "config");
    EXPECT_EQ(GuardianScoreSettings::current().batch, 12);
    // The new text replaces the old one whole, and the interval it does not name is again the
    // default 600.
    brand.store()->setObject(Object(R"({"sarnshield":{"score_batch":30,"enabled":false}})"), "config");
    EXPECT_EQ(GuardianScoreSettings::current(), settings(false, 600, 30, false));
    brand.store()->setObject(Object(std::int64_t{5}), "config");  // not a text
    EXPECT_EQ(GuardianScoreSettings::current(), GuardianScoreSettings::defaults());
  }
  test::InstalledBrand noStore("tabs", false);
  EXPECT_EQ(GuardianScoreSettings::current(), GuardianScoreSettings::defaults());
}

}  // namespace
}  // namespace sarn::kit
