// The scoring service's replies: the forgiving score reply and the strict scan report.
#include <SarnVPNKit/guardian/score_reply.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sarn::kit {
namespace {

using json = nlohmann::json;

// The outer shape is strict: `scores` must be a list, and each item an object with a text host.
// One bad item refuses the whole reply, even next to a good one.
TEST(GuardianScoreResponse, DecodesWholeOrNotAtAll) {
  struct Case {
    const char* name;
    const char* text;
    bool decodes;
  };
  // A lifetime counts as an integer by value, not by spelling: 60.0 is accepted, 60.5 is not, and
  // 1e20 is refused because 64 bits end near 9.2e18. Null means absent for the lifetime and the
  // feed date, but not for the required list.
  const std::vector<Case> cases = {
      {"empty list", R"({"scores":[]})", true},
      {"no scores", R"({"feed_date":"d","ttl_secs":60})", false},
      {"scores not a list", R"({"scores":{}})", false},
      {"null scores", R"({"scores":null})", false},
      {"item without host", R"({"scores":[{"host":"a.example"},{"verdict":"blocked"}]})", false},
      {"host not a text", R"({"scores":[{"host":5}]})", false},
      {"item not an object", R"({"scores":["a.example"]})", false},
      {"lifetime as text", R"({"scores":[],"ttl_secs":"60"})", false},
      {"lifetime with a fraction", R"({"scores":[],"ttl_secs":60.5})", false},
      {"lifetime past 64 bits", R"({"scores":[],"ttl_secs":1e20})", false},
      {"integral lifetime", R"({"scores":[],"ttl_secs":60.0})", true},
      {"null lifetime and feed date", R"({"scores":[],"ttl_secs":null,"feed_date":null})", true},
      {"feed date as number", R"({"scores":[],"feed_date":20260101})", false},
      {"not an object", R"([{"scores":[]}])", false},
      {"not JSON", R"({"scores":[)", false},
      {"not UTF-8", "{\"scores\":[{\"host\":\"\xff\"}]}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GuardianScoreResponse::fromJSONText(c.text).has_value(), c.decodes) << c.name;

  const auto empty = GuardianScoreResponse::fromJSONText(R"({"scores":[]})");
  // Equal to a default reply, so the missing lifetime and feed date stay absent instead of turning
  // into zero or empty text.
  EXPECT_EQ(*empty, GuardianScoreResponse{});
}

// Inside an item only the host is required. Any other field of the wrong type is dropped alone,
// and the item and the rest of the reply are kept.
TEST(GuardianScoreResponse, ItemFieldsOfTheWrongTypeAreAbsent) {
  // The scores try three ways to be unusable: a number given as text, one with a fraction, and 2
  // to the 64th, one more than even an unsigned 64-bit value can hold.
  const auto reply = GuardianScoreResponse::fromJSONText(R"({
    "feed_date": "2026-05-01", "ttl_secs": 7200, "scores": [
      {"host": "Bad.Example", "score": "87", "verdict": "blocked", "label": "Malware", "service": "X",
       "cc": "ru", "org": "Org", "class": "malware", "provider": "feed", "seen_by": "rare",
       "ctx": {"asn": "AS64500", "reason": " Known bad "}},
      {"host": "odd.example", "score": 12.5, "verdict": 3, "label": null, "class": [], "seen_by": {},
       "ctx": {"category": "ads"}},
      {"host": "big.example", "score": 18446744073709551616, "ctx": "text"}]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->feedDate, "2026-05-01");
  EXPECT_EQ(reply->ttlSecs, 7200);
  ASSERT_EQ(reply->scores.size(), 3u);

  GuardianScoreResponse::Item first;
  first.host = "Bad.Example";  // as received; the cache lower-cases
  first.verdict = "blocked";
  first.label = "Malware";
  first.service = "X";
  first.cc = "ru";
  first.org = "Org";
  first.cls = "malware";
  first.provider = "feed";
  first.seenBy = "rare";
  // The context is cleaned while decoding: "AS64500" becomes the number 64500, and the spaces
  // around the reason are trimmed.
  first.ctx = GuardianContext{64500, {}, {}, {}, {}, "Known bad", {}};
  EXPECT_EQ(reply->scores[0], first);  // the score given as text is absent, the rest unaffected

  GuardianScoreResponse::Item odd;
  odd.host = "odd.example";
  // Whole items are compared, so each field not set here must be absent. That includes the
  // context, whose only key, `category`, leaves nothing to keep.
  EXPECT_EQ(reply->scores[1], odd);
  GuardianScoreResponse::Item big;
  big.host = "big.example";
  EXPECT_EQ(reply->scores[2], big);
}

// Stricter than the score reply: an optional field of the wrong type, such as a label that is
// `true`, refuses the whole report. Only `ctx` is forgiven and becomes absent.
TEST(GuardianScanReport, DecodesStrictlyExceptTheContext) {
  struct Case {
    const char* name;
    const char* text;
    bool decodes;
  };
  // Missing and null counts both decode, while text or a fraction does not. The network number
  // must be a plain number here, although a context also takes it in the "AS" form.
  const std::vector<Case> cases = {
      {"minimal", R"({"summary":{},"items":[]})", true},
      {"no summary", R"({"items":[]})", false},
      {"no items", R"({"summary":{}})", false},
      {"null summary", R"({"summary":null,"items":[]})", false},
      {"summary not an object", R"({"summary":[],"items":[]})", false},
      {"items not a list", R"({"summary":{},"items":{}})", false},
      {"count as text", R"({"summary":{"total":"3"},"items":[]})", false},
      {"null count", R"({"summary":{"total":null},"items":[]})", true},
      {"count with a fraction", R"({"summary":{"total":2.5},"items":[]})", false},
      {"asn as text", R"({"summary":{},"items":[{"host":"a.example","asn":"AS15"}]})", false},
      {"asn as number", R"({"summary":{},"items":[{"host":"a.example","asn":15}]})", true},
      {"ips not texts", R"({"summary":{},"items":[{"host":"a.example","ips":[1]}]})", false},
      {"insights not a list", R"({"summary":{},"items":[{"host":"a.example","insights":"x"}]})", false},
      {"verdict of the wrong type", R"({"summary":{},"items":[{"host":"a.example","verdict":1}]})", false},
      {"label of the wrong type", R"({"summary":{},"items":[{"host":"a.example","label":true}]})", false},
      {"no host", R"({"summary":{},"items":[{"verdict":"clear"}]})", false},
      {"ctx of the wrong shape", R"({"summary":{},"items":[{"host":"a.example","ctx":[1,2]}]})", true},
      {"feed date as number", R"({"summary":{},"items":[],"feed_date":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GuardianScanReport::fromJSONText(c.text).has_value(), c.decodes) << c.name;

  // The smallest useful report, to check the defaults: zero counts, a "clear" verdict and empty
  // lists.
  const auto zeros = GuardianScanReport::fromJSONText(R"({"summary":{},"items":[{"host":"a.example","ctx":{"category":"x"}}]})");
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->summary, GuardianScanReport::Summary{});
  ASSERT_EQ(zeros->items.size(), 1u);
  EXPECT_EQ(zeros->items[0].verdict, "clear");
  EXPECT_TRUE(zeros->items[0].ips.empty());
  EXPECT_TRUE(zeros->items[0].insights.empty());
  EXPECT_EQ(zeros->items[0].ctx, std::nullopt);
}

// Encoding and decoding must be inverse, both for an item with nothing but a host and for one with
// nearly every field set.
TEST(GuardianScanReport, EncodesWhatItDecodes) {
  GuardianScanReport report;
  report.feedDate = "2026-05-01";
  report.summary = {3, 1, 1, 2, 1};
  GuardianScanReport::Item bare;
  bare.host = "plain.example";
  GuardianScanReport::Item full;
  full.host = "203.0.113.9";
  full.ips = {"203.0.113.9"};
  full.verdict = "blocked";
  full.label = "Botnet";
  full.service = "Svc";
  full.cc = "DE";
  full.asn = 64500;
  full.asname = "EXAMPLE-AS";
  full.insights = {"new", "rare"};
  full.ctx = GuardianContext{{}, "Org", {}, {}, {}, {}, "c2"};
  report.items = {bare, full};

  const json j = report.toJSON();
  const json& first = j["items"][0];
  // Absent optional fields are left out, whereas the verdict and the two lists are written even at
  // their defaults, so a consumer can count on them.
  EXPECT_FALSE(first.contains("label"));
  EXPECT_FALSE(first.contains("ctx"));
  EXPECT_EQ(first["verdict"], "clear");
  EXPECT_EQ(first["ips"], json::array());
  EXPECT_EQ(first["insights"], json::array());
  EXPECT_EQ(j["summary"]["unknown"], 1);

  // Goes through the dumped text and not the JSON object, so the real parser is part of the round
  // trip.
  const auto back = GuardianScanReport::fromJSONText(j.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, report);
  // Equal reports must have equal hashes, or they could not serve as keys in unordered containers.
  EXPECT_EQ(std::hash<GuardianScanReport>{}(*back), std::hash<GuardianScanReport>{}(report));
  GuardianScanReport changed = report;
  // Takes "rare" from the second item's insights, a difference deep inside that equality still has
  // to notice.
  changed.items[1].insights.pop_back();
  EXPECT_NE(changed, report);
}

}  // namespace
}  // namespace sarn::kit
