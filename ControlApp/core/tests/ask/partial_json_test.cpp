/*
 * Feeds cut and malformed JSON to readPartialJson and checks the value it returns and its
 * `complete` flag. Whole replies are cut at each byte in turn, and `extends` requires that nothing
 * read from one prefix is taken back at the next. A table of short texts then fixes what a
 * particular cut or fault leaves behind. The last two tests cover a text above one mebibyte and
 * nesting far beyond the reader's limit.
 */
#include <sarnvpn/ask/partial_json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sarn::app {
namespace {

using nlohmann::json;

// `later` extends `earlier`: every string grew at its end, every list and object kept what it
// had (each part extended in turn) and only gained parts; numbers and literals never change.
bool extends(const json& earlier, const json& later) {
  // The library's type tag also tells kinds of number apart: 1 is unsigned and 1.5 is a float, so
  // a number read too early fails here. The get_ref calls below rely on equal types as well.
  if (earlier.type() != later.type()) return false;
  switch (earlier.type()) {
    case json::value_t::string: {
      const auto& a = earlier.get_ref<const std::string&>();
      // compare clamps to the end of `later`, so a shorter string counts as different: "a" does
      // not extend "ab".
      return later.get_ref<const std::string&>().compare(0, a.size(), a) == 0;
    }
    case json::value_t::array:
      // Must come before the loop, because indexing a const list past its end is undefined.
      if (earlier.size() > later.size()) return false;
      for (std::size_t i = 0; i < earlier.size(); ++i)
        if (!extends(earlier[i], later[i])) return false;
      return true;
    case json::value_t::object:
      // The same holds for a missing key on a const object, hence contains before later[k].
      for (const auto& [k, v] : earlier.items())
        if (!later.contains(k) || !extends(v, later[k])) return false;
      return true;
    default: return earlier == later;
  }
}

// Replies as a model writes them: escapes, text outside ASCII raw and escaped, a rule without an
// app, empty lists, blanks between the parts.
const std::vector<std::string> kGolden = {
    R"({"summary":"Mostly Firefox, talking to example.com.","findings":["example.com: 120 connections","cdn.example.net: 4 MB"],"suggestedRules":[{"app":"org.mozilla.firefox","host":"tracker.example","verdict":"block","why":"flagged as a tracker"},{"host":"ads.example","verdict":"allow","why":"you asked"}]})",
    "{\n  \"summary\": \"Caf\xC3\xA9 \\u00e9t\xC3\xA9 \\ud83d\\ude00 \xF0\x9F\x98\x80 \\\"quoted\\\" back\\\\slash\\nline\\ttab\\/\",\n  \"findings\": [],\n  \"suggestedRules\": []\n}",
    R"({"tool": "destinations", "arguments": {"sortBy": 2, "limit": -1.5e3, "all": true, "none": null, "deep": [[1, [2]], {"x": {}}]}})",
    R"(["a", 0, -0.25, 1E+2, false, {"k": "v"}])",
};

TEST(PartialJson, EveryPrefixOfAGoldenReplyGrowsIntoIt) {
  for (const auto& text : kGolden) {
    SCOPED_TRACE(text);
    const auto whole = json::parse(text);
    std::optional<json> previous;
    // Counts bytes, not characters, so cuts also fall inside UTF-8 sequences and escapes. The last
    // round, n == text.size(), reads the whole reply.
    for (std::size_t n = 0; n <= text.size(); ++n) {
      const auto read = readPartialJson(std::string_view(text).substr(0, n));
      // Having no value is allowed only until the first one appears; an empty object already
      // counts as a value.
      if (!read) {
        ASSERT_FALSE(previous) << "value lost at " << n;
        continue;
      }
      ASSERT_TRUE(extends(read->value, whole)) << "prefix " << n << " gives " << read->value.dump();
      if (previous) {
        ASSERT_TRUE(extends(*previous, read->value)) << "prefix " << n << " shrank to " << read->value.dump();
      }
      // Holds because each golden text ends with its closing bracket. A text with trailing blanks
      // would already be complete at a shorter prefix.
      ASSERT_EQ(read->complete, n == text.size()) << "prefix " << n;
      // Any value read is valid JSON again (no broken UTF-8 reaches it).
      ASSERT_NO_THROW((void)read->value.dump()) << "prefix " << n;
      previous = read->value;
    }
    ASSERT_TRUE(previous);
    EXPECT_EQ(*previous, whole);
  }
}

struct Case {
  const char* name;
  std::string text;
  const char* value;  // the value as JSON text; nullptr for no value
  bool complete;
};

TEST(PartialJson, CutsAndBadInput) {
  // A cut and a fault end alike: what came before is kept, a string stops at its last whole
  // character, an unfinished number, literal or key is dropped, and `complete` is false. So [12
  // gives [] since another digit may follow, while [12, gives [12]. After the outer value closes,
  // blanks keep it complete but a second brace does not.
  const std::vector<Case> cases = {
      {"empty", "", nullptr, false},
      {"blanks", " \n\t", nullptr, false},
      {"not json", "hello", nullptr, false},
      {"escape cut after u00", R"("ab\u00)", R"("ab")", false},
      {"escape cut after backslash", R"("ab\)", R"("ab")", false},
      {"high surrogate alone at the end", R"("a\ud83d)", R"("a")", false},
      {"pair cut after the second backslash", R"("a\ud83d\)", R"("a")", false},
      {"pair cut inside the low half", R"("a\ud83d\ude0)", R"("a")", false},
      {"pair whole", R"("a\ud83d\ude00")", "\"a\xF0\x9F\x98\x80\"", true},
      {"high surrogate then text", R"({"s":"a\ud83dx","t":1})", R"({"s":"a"})", false},
      {"low surrogate alone", R"(["a\udc00b"])", R"(["a"])", false},
      {"UTF-8 cut between tokens", "[\"caf\xC3", R"(["caf"])", false},
      {"UTF-8 cut in a four-byte sequence", "\"x\xF0\x9F\x98", R"("x")", false},
      {"invalid UTF-8 byte", "{\"s\":\"ab\xFF" "cd\",\"t\":1}", R"({"s":"ab"})", false},
      {"overlong UTF-8", "[\"a\xC0\xAF\"]", R"(["a"])", false},
      {"UTF-8 surrogate", "[\"a\xED\xA0\x80\"]", R"(["a"])", false},
      {"raw line feed in a string", "[\"a\nb\"]", R"(["a"])", false},
      {"repeated key", R"({"a":1,"a":2})", R"({"a":2})", true},
      {"repeated key cut", R"({"a":"xy","a":"z)", R"({"a":"z"})", false},
      {"key cut", R"({"summ)", "{}", false},
      {"key without colon", R"({"summary")", "{}", false},
      {"key without value", R"({"summary": )", "{}", false},
      {"value just begun", R"({"summary": ")", R"({"summary":""})", false},
      {"literal cut", "[tru", "[]", false},
      {"literal cut after one", "[true,fa", "[true]", false},
      {"wrong literal", "[trux]", "[]", false},
      {"number without digits", "[-", "[]", false},
      {"number cut at the point", "[1.", "[]", false},
      {"number cut in the exponent", "[2e", "[]", false},
      {"number nothing follows yet", "[12", "[]", false},
      {"number ended", "[12,", "[12]", false},
      {"number alone", "12", nullptr, false},
      {"leading zero", "[01]", "[0]", false},
      {"reply not an object", R"({"reply": 5})", R"({"reply":5})", true},
      {"closing twice", R"({"a":1}})", R"({"a":1})", false},
      {"missing colon", R"({"a" 1})", "{}", false},
      {"missing comma", R"([1 2])", "[1]", false},
      {"key not a string", R"({a:1})", "{}", false},
      {"trailing blanks", "{\"a\":[]} \n", R"({"a":[]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = readPartialJson(c.text);
    // Such a row expects no value at all, so its `complete` field is not looked at.
    if (!c.value) {
      EXPECT_FALSE(read) << read->value.dump();
      continue;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, json::parse(c.value));
    EXPECT_EQ(read->complete, c.complete);
  }
}

TEST(PartialJson, AMebibyteOfFindingsCutInTheMiddle) {
  std::string text = R"({"summary":"s","findings":[)";
  const std::string finding(1000, 'f');
  for (int i = 0; i < 1100; ++i) text += (i ? ",\"" : "\"") + finding + "\"";
  text += "]}";
  ASSERT_GT(text.size(), 1u << 20);
  // The text has 1103328 bytes, so the cut keeps 551664. That is 27 bytes of opening, 549 whole
  // findings with their commas, and a 550th that has 989 of its 1000 letters.
  const auto cut = text.substr(0, text.size() / 2);
  const auto read = readPartialJson(cut);
  ASSERT_TRUE(read);
  const auto& findings = read->value.at("findings");
  ASSERT_GT(findings.size(), 500u);
  EXPECT_LT(findings.size(), 600u);
  // Leaves out the last finding, which the cut shortened.
  for (std::size_t i = 0; i + 1 < findings.size(); ++i) EXPECT_EQ(findings[i], finding);
  EXPECT_TRUE(readPartialJson(text)->complete);
}

TEST(PartialJson, DeepNestingIsReadAsCutAtTheLimit) {
  const std::string deep(100000, '[');
  const auto read = readPartialJson(deep);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->complete);
  // The outermost list counts as 1, and the walk enters element 0 until it meets an empty list.
  // The reader thus keeps 128 lists and treats the next bracket as the end of the text.
  int depth = 1;
  for (const json* v = &read->value; !v->empty(); v = &(*v)[0]) ++depth;
  EXPECT_EQ(depth, 128);
}

}  // namespace
}  // namespace sarn::app
