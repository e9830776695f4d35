// The reply the model generates (its schema, its content form both ways, untrusted content), the
// instructions, the two note tables in English and through a translated table, and the age texts.
#include <sarnvpn/ask/ask_reply.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/utf8.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace sarn::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Built once on first use and then shared. No string tables are expected under that path, so the
// note functions give their English wording.
const kit::Localizer& english() {
  static const kit::Localizer texts("/nonexistent-strings", {"en"});
  return texts;
}

// Pins the schema as the model sees it, wording and key order included. Its limits of five
// findings and three rules are the same ones fromContent applies, so the two have to change
// together.
TEST(AskReply, SchemaCarriesTheDescriptionsAndGuides) {
  const auto& s = MacAskReply::schema();
  EXPECT_EQ(s["description"], "An answer about this computer's own network traffic");
  std::vector<std::string> order;
  // The schema has to keep insertion order. A key-sorted json object would list findings,
  // suggestedRules, summary here and fail the comparison.
  for (const auto& [key, value] : s["properties"].items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"summary", "findings", "suggestedRules"}));
  EXPECT_EQ(s["properties"]["summary"]["description"], "One or two plain sentences that answer the question");
  EXPECT_EQ(s["properties"]["findings"]["description"],
            "Up to five short facts from the tools, each naming the host or app it is about");
  EXPECT_EQ(s["properties"]["findings"]["maxItems"], 5);
  EXPECT_EQ(s["properties"]["suggestedRules"]["description"], "Rules worth proposing; empty when nothing should change");
  EXPECT_EQ(s["properties"]["suggestedRules"]["maxItems"], 3);
  const auto& rule = s["properties"]["suggestedRules"]["items"];
  EXPECT_EQ(rule["description"], "A rule the user may apply with one click");
  // The vector is reused, so without the clear the three outer keys would stay in front of the
  // rule's own.
  order.clear();
  for (const auto& [key, value] : rule["properties"].items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"app", "host", "verdict", "why"}));
  EXPECT_EQ(rule["properties"]["app"]["description"],
            "The app's exact identifier from the data; omit for a rule that applies to every app");
  EXPECT_EQ(rule["properties"]["host"]["description"], "The exact destination host from the data");
  // Comparing the dumped text fixes the order of type, description and enum as well as their
  // values.
  EXPECT_EQ(rule["properties"]["verdict"].dump(), R"({"type":"string","description":"allow or block","enum":["allow","block"]})");
  EXPECT_EQ(rule["properties"]["why"]["description"], "Why, in a few words");
  EXPECT_EQ(rule["required"].dump(), R"(["host","verdict","why"])") << "app may be left out";
  EXPECT_EQ(s["required"].dump(), R"(["summary","findings","suggestedRules"])");
}

// Checks both ways in, parsed json and raw text, against one reply. The second rule has no app,
// which shows that an absent app is written as a missing key and not as null.
TEST(AskReply, ContentRoundTrips) {
  const MacAskReply reply{.summary = "Two destinations were blocked.",
                          .findings = {"ads.example was blocked 3 times", "Mail reached mail.example"},
                          .suggestedRules = {{.app = "org.example.Mail", .host = "ads.example", .verdict = "block",
                                              .why = "an ad server"},
                                             {.host = "good.example", .verdict = "allow", .why = "needed"}}};
  const auto content = reply.toContent();
  // An exact text match, so the order of the written keys counts: summary, findings,
  // suggestedRules, and in a rule app, host, verdict, why.
  EXPECT_EQ(content.dump(),
            R"({"summary":"Two destinations were blocked.","findings":["ads.example was blocked 3 times","Mail reached )"
            R"(mail.example"],"suggestedRules":[{"app":"org.example.Mail","host":"ads.example","verdict":"block","why":)"
            R"("an ad server"},{"host":"good.example","verdict":"allow","why":"needed"}]})");
  // The plain json type sorts its keys while parsing, so this also proves that fields are found by
  // name and not by position.
  EXPECT_EQ(MacAskReply::fromContent(json::parse(content.dump())), reply);
  EXPECT_EQ(MacAskReply::fromContentText(content.dump()), reply);
  EXPECT_EQ(MacAskReply::fromContentText(content.dump()).toContent().dump(), content.dump());
  // The empty reply too.
  EXPECT_EQ(MacAskReply{}.toContent().dump(), R"({"summary":"","findings":[],"suggestedRules":[]})");
  EXPECT_EQ(MacAskReply::fromContentText(MacAskReply{}.toContent().dump()), MacAskReply{});
}

// Shows how fromContent and fromContentText treat input that does not fit. A field of the wrong
// type falls back to its default while the fields that fit are kept, but text that does not parse,
// or is not an object, gives a wholly empty reply. No case expects an exception.
TEST(AskReply, UntrustedContentTakesWhatFits) {
  // Fifty valid findings, of which the first five are kept, in order.
  json fifty = json::array();
  for (int i = 0; i < 50; ++i) fifty.push_back("finding " + std::to_string(i));
  // The want field names just the members that should survive; the others keep their defaults, so
  // a leftover value would also fail the comparison.
  struct Case {
    const char* name;
    std::string content;
    MacAskReply want;
  } cases[] = {
      {"arrays where texts belong", R"({"summary":["a"],"findings":"one","suggestedRules":{"host":"x"}})", {}},
      {"fifty findings", json{{"summary", "s"}, {"findings", fifty}}.dump(),
       {.summary = "s", .findings = {"finding 0", "finding 1", "finding 2", "finding 3", "finding 4"}}},
      {"findings of other types skipped", R"({"findings":[1,"a",null,["b"],"c"]})", {.findings = {"a", "c"}}},
      {"rules without a host, with another verdict, or not objects",
       R"({"suggestedRules":[{"verdict":"block","why":"w"},{"host":"h","verdict":"deny"},{"host":"h","verdict":"Block"},
           "x",{"host":"a","verdict":"allow"},{"host":"b","verdict":"block"},{"host":"c","verdict":"block"},
           {"host":"d","verdict":"block"}]})",
       {.suggestedRules = {{.host = "a", .verdict = "allow"}, {.host = "b", .verdict = "block"},
                           {.host = "c", .verdict = "block"}}}},
      {"app null or not a text is absent", R"({"suggestedRules":[{"app":null,"host":"a","verdict":"allow","why":5},
           {"app":7,"host":"b","verdict":"block"}]})",
       {.suggestedRules = {{.host = "a", .verdict = "allow"}, {.host = "b", .verdict = "block"}}}},
      {"extra keys ignored", R"({"summary":"s","extra":{"deep":[1,2]},"suggestedRules":[{"host":"a","verdict":"allow","x":1}]})",
       {.summary = "s", .suggestedRules = {{.host = "a", .verdict = "allow"}}}},
      {"broken escape", R"({"summary":"bad \q escape"})", {}},
      {"lone surrogate escape", R"({"summary":"\ud800"})", {}},
      {"cut short", R"({"summary":"half)", {}},
      {"not an object", R"(["summary"])", {}},
      {"empty text", "", {}},
  };
  // In the rules case the missing host, "deny", "Block" and "x" are dropped, which also shows that
  // verdicts are case-sensitive. Of the valid a, b, c and d the first three stay. The limit
  // therefore counts accepted rules, not array positions; cutting the array to three entries first
  // would leave none.
  for (const auto& c : cases) EXPECT_EQ(MacAskReply::fromContentText(c.content), c.want) << c.name;

  // A value built in memory may hold any bytes: texts come out valid.
  json built{{"summary", "a\xff"}, {"findings", {"b\xc3"}}, {"suggestedRules", {{{"host", "h\x80"}, {"verdict", "block"}}}}};
  // The value is handed over directly because dump() with its default settings throws on invalid
  // UTF-8, so these bytes could not take the route through text.
  const auto reply = MacAskReply::fromContent(built);
  // The stray byte 0xff becomes U+FFFD, which is EF BF BD in UTF-8, and the valid "a" before it
  // stays.
  EXPECT_EQ(reply.summary, "a\xEF\xBF\xBD");
  // A cut-off two-byte sequence and, below, a lone continuation byte. Using at(0) also requires
  // the entry to be kept, since it throws when the list is empty.
  EXPECT_TRUE(sarn::utf8::valid(reply.findings.at(0)));
  EXPECT_TRUE(sarn::utf8::valid(reply.suggestedRules.at(0).host));
}

// A partial reply accepts what the full one rejects, since its fields may still be missing or half
// written. "bl", the beginning of block, is kept; "maybe", the beginning of neither verdict, is
// dropped while its rule stays. A rule with just an app is kept too, and the bare 3 is skipped.
TEST(AskReply, PartialReplies) {
  const auto p = MacAskReply::Partial::fromContent(
      json::parse(R"({"summary":"Two","suggestedRules":[{"host":"a.example","verdict":"bl"},{"app":"x"},
                      {"host":"b","verdict":"maybe"},3]})"),
      "gen-7");
  EXPECT_EQ(p.generationId, "gen-7");
  EXPECT_EQ(p.summary, "Two");
  // A field that has not arrived is unset, which is different from an empty list.
  EXPECT_FALSE(p.findings);
  // An ASSERT, because the next check dereferences the optional.
  ASSERT_TRUE(p.suggestedRules);
  EXPECT_EQ(*p.suggestedRules,
            (std::vector<MacAskRule::Partial>{{.host = "a.example", .verdict = "bl"}, {.app = "x"}, {.host = "b"}}));
  // Unset fields are left out of the content, and so is the generation id, which is passed in
  // beside the content.
  EXPECT_EQ(p.toContent().dump(),
            R"({"summary":"Two","suggestedRules":[{"host":"a.example","verdict":"bl"},{"app":"x"},{"host":"b"}]})");
  // A default json is null, not an object. It gives a partial that holds nothing but its id, and
  // that writes back as an empty object.
  const auto empty = MacAskReply::Partial::fromContent(json(), "g");
  EXPECT_EQ(empty, (MacAskReply::Partial{.generationId = "g"}));
  EXPECT_EQ(empty.toContent().dump(), "{}");
}

// Compares the whole instruction text, so a changed word in the prompt has to be changed here as
// well. The protection name appears in one place, as the source of verdicts, and the display name
// stands in when there is none.
TEST(AskInstructions, WithAndWithoutAProtectionName) {
  const std::string tail =
      "- If the data is empty or does not answer the question, say so plainly.\n"
      "- Keep it short: a summary of one or two sentences, then up to five findings, each naming the host or app it is "
      "about.\n"
      "- Propose a rule only when it clearly helps, as a suggestedRules entry, never as prose. app must be an exact app "
      "identifier from the tools, or omitted for a rule for every app; host must be an exact host from the tools; "
      "verdict is allow or block.\n"
      "- Answer in the language of the question, in plain words.";
  // Builds the expected text from the display name d and the protection name p. The shared ending
  // is kept apart because neither name occurs in it.
  const auto text = [&](const std::string& d, const std::string& p) {
    return "You are Ask " + d + ", built into the " + d +
           " app on this computer. You answer questions about this computer's own network traffic, and nothing else.\n"
           "Rules:\n"
           "- Look at the data with the tools before answering. Every host, app, country and number in your answer must "
           "come from a tool result; never guess.\n"
           "- Never invent threat facts. Call a destination a threat, tracker, malware, phishing or suspicious only when "
           "a tool reports " +
           p + "'s verdict as blocked or suspicious, or it was blocked today. Otherwise it is just a destination; say "
               "it was not flagged.\n" +
           tail;
  };
  EXPECT_EQ(askInstructions("Orvalis", "Orvalis Shield"), text("Orvalis", "Orvalis Shield"));
  // Makes a brand from in-memory bundle keys, so a test states just the key it cares about.
  const auto brand = [](std::map<std::string, std::string, std::less<>> extra) {
    std::map<std::string, std::string, std::less<>> keys{{"BrandID", "orvalis"}, {"BrandDisplayName", "Orvalis"},
                                                         {"BrandAppGroup", "g"}, {"BrandTunnelBundleID", "t"},
                                                         {"BrandKeychainGroup", "k"}};
    // merge moves over only keys that are not there yet, so extra can add to the base keys but
    // cannot replace them.
    keys.merge(extra);
    return std::make_shared<kit::BrandRuntime>(std::make_shared<platform::testing::MemoryBundleInfo>(keys), nullptr,
                                               [](std::string_view) { return std::optional<std::string>(); });
  };
  EXPECT_EQ(askInstructions(*brand({{"BrandProtectionName", "Orvalis Shield"}})), text("Orvalis", "Orvalis Shield"));
  // Without BrandProtectionName the display name is used for both, the same as passing nullopt
  // below.
  EXPECT_EQ(askInstructions(*brand({})), text("Orvalis", "Orvalis"));
  EXPECT_EQ(askInstructions("Orvalis", std::nullopt), text("Orvalis", "Orvalis"));
  const auto lines = askInstructions("X", std::nullopt);
  // Seven line breaks make eight lines: the introduction, "Rules:" and six rules. The last one has
  // no break after it.
  EXPECT_EQ(std::ranges::count(lines, '\n'), 7);
  EXPECT_FALSE(lines.ends_with("\n"));
  // The name passed in is "X", so a match could come only from the fixed wording.
  EXPECT_EQ(lines.find("Mac"), std::string::npos);
}

// Pins the English note for four unavailable reasons and four generation errors. Each table has an
// "other" entry with a general note for causes without wording of their own.
TEST(AskNotes, EnglishTables) {
  struct Unavailable {
    AskUnavailableReason reason;
    const char* note;
  } unavailable[] = {
      {AskUnavailableReason::deviceNotEligible,
       "This computer cannot run the on-device model, so this is the standard answer."},
      {AskUnavailableReason::notEnabled,
       "Install an on-device model for answers from the on-device model; this is the standard answer."},
      {AskUnavailableReason::modelNotReady, "The on-device model is still loading; this is the standard answer for now."},
      {AskUnavailableReason::other, "On-device answers need an on-device model on this computer; this is the standard answer."},
  };
  for (const auto& c : unavailable) EXPECT_EQ(askUnavailableNote(c.reason, english()), c.note);
  struct Failed {
    AskGenerationError error;
    const char* note;
  } failed[] = {
      {AskGenerationError::exceededContextWindowSize,
       "That needed more than the on-device model can hold at once; this is the standard answer."},
      {AskGenerationError::guardrailViolation, "The on-device model declined this one; this is the standard answer."},
      {AskGenerationError::unsupportedLanguageOrLocale,
       "The on-device model does not answer in this language yet; this is the standard answer."},
      {AskGenerationError::other, "The on-device model could not answer; this is the standard answer."},
  };
  for (const auto& c : failed) EXPECT_EQ(askGenerationErrorNote(c.error, english()), c.note);
}

// The key looked up in a string table can differ from the English note shown: the table here says
// "This Mac cannot run Apple Intelligence", while the English note says "This computer cannot run
// the on-device model". Rewording the English must leave the key alone, or existing translations
// stop matching.
TEST(AskNotes, KeyedByTheOriginalTexts) {
  platform::testing::TempDir dir{"sarn-ask-strings"};
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the localizer is built.
  std::ofstream(dir.path() / "de.json") << json{
      {"This Mac cannot run Apple Intelligence, so this is the standard answer.", "Gerät ungeeignet."},
      {"The on-device model could not answer; this is the standard answer.", "Keine Antwort."}}.dump();
  const kit::Localizer german(dir.path(), {"de"});
  EXPECT_EQ(askUnavailableNote(AskUnavailableReason::deviceNotEligible, german), "Gerät ungeeignet.");
  EXPECT_EQ(askGenerationErrorNote(AskGenerationError::other, german), "Keine Antwort.");
  // The German table has no entry for this note, so the English wording is returned instead of the
  // key or an empty text.
  EXPECT_EQ(askUnavailableNote(AskUnavailableReason::modelNotReady, german),
            "The on-device model is still loading; this is the standard answer for now.");
}

// Ages are rounded down to the largest whole unit: 359 seconds is 5 min, 86399 is 23 h, and 86400
// is the first to count as a day. Zero and negative ages read "just now". The extreme values check
// that nothing overflows across the int64 range.
TEST(AskAge, Table) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "just now"},
      {-3600, "just now"},
      {0, "just now"},
      {59, "just now"},
      {60, "1 min ago"},
      {359, "5 min ago"},
      {3599, "59 min ago"},
      {3600, "1 h ago"},
      {86399, "23 h ago"},
      {86400, "1 d ago"},
      {std::int64_t{1} << 62, "53375995583650 d ago"},
      {std::numeric_limits<std::int64_t>::max(), "106751991167300 d ago"},
  };
  // The largest value, 9223372036854775807 seconds, divided by 86400 gives the 106751991167300
  // days in the table.
  for (const auto& c : cases) EXPECT_EQ(askAgeText(c.seconds), c.text) << c.seconds;

  // A fixed moment, so that the results do not depend on the clock.
  const platform::Date now = platform::Date::fromUnix(1'699'963'200.0);
  // These dates reach the same texts through the age, now minus date. Fractions are cut off, not
  // rounded: 59.999 seconds is still "just now" and 3599.9 is still 59 min.
  struct DateCase {
    platform::Date date;
    const char* text;
  } dates[] = {
      {now.adding(-59.999), "just now"},
      {now.adding(-60.0), "1 min ago"},
      {now.adding(-3599.9), "59 min ago"},
      {now.adding(-86400.5), "1 d ago"},
      {now.adding(30), "just now"},
      {platform::Date{-std::numeric_limits<double>::infinity()}, "106751991167300 d ago"},
      {platform::Date{std::numeric_limits<double>::infinity()}, "just now"},
      {platform::Date{std::numeric_limits<double>::quiet_NaN()}, "just now"},
  };
  // Converting an infinite, NaN or out-of-range double to an integer is undefined in C++, so the
  // overload has to deal with those before any cast. A date infinitely far back gives the text of
  // the largest int64 age, while an infinitely late date and NaN give "just now".
  for (const auto& c : dates) EXPECT_EQ(askAgeText(c.date, now), c.text) << c.date.sinceReference;
}

}  // namespace
}  // namespace sarn::app
