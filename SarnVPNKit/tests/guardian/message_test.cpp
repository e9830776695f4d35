// The Guardian message texts, the rules time stamp and the comparison of rule lists.
#include <SarnVPNKit/guardian/message.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using sarn::kit::GuardianMessage;
using nlohmann::json;

// The host goes into the rule text unchanged: its spaces stay and its colons are not escaped, so
// an IPv6 host adds colons of its own. The category mask keeps the low 16 bits: 65536 + 5 gives 5,
// -1 gives 65535, and INT64_MIN, whose low bits are zero, gives 0.
TEST(GuardianMessageTexts, BuiltMessages) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {GuardianMessage::rule(GuardianMessage::deny, "2001:db8::1"), "guardian-rule:deny:2001:db8::1"},
      {GuardianMessage::rule("allow", " a.test "), "guardian-rule:allow: a.test "},
      {GuardianMessage::rules(R"({"allow":[],"deny":[]})"), R"(guardian-rules:{"allow":[],"deny":[]})"},
      {GuardianMessage::enabled(false), "guardian-enabled:0"},
      {GuardianMessage::enabled(true), "guardian-enabled:1"},
      {GuardianMessage::categoriesOff(0), "guardian-categories:0"},
      {GuardianMessage::categoriesOff((1 << 16) + 5), "guardian-categories:5"},
      {GuardianMessage::categoriesOff(-1), "guardian-categories:65535"},
      {GuardianMessage::categoriesOff(65535), "guardian-categories:65535"},
      {GuardianMessage::categoriesOff(INT64_MIN), "guardian-categories:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(GuardianMessage::get, "guardian-get");
  EXPECT_EQ(GuardianMessage::flowsClear, "guardian-flows-clear");
  EXPECT_EQ(GuardianMessage::categoriesOffKey, "guardianCategoriesOff");
}

// Values above 1e12 are taken as milliseconds and divided by 1000, so 2e12 becomes 2e9. 1e12
// itself is still seconds, while one more gives 1000000000.001. Zero, negative numbers and
// anything that is not a number give no value.
TEST(GuardianMessageTexts, UpdatedSeconds) {
  struct Case {
    const char* value;  // null: no value
    std::optional<double> want;
  } cases[] = {
      {"2000000000", 2e9}, {"2e12", 2e9},          {"1000000000000", 1e12}, {"1000000000001", 1000000000.001},
      {"1.5", 1.5},        {"0", std::nullopt},    {"-5", std::nullopt},    {R"("2000000000")", std::nullopt},
      {"true", std::nullopt}, {"null", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    if (!c.value) {
      // A null pointer stands for a rules object without the member and reads as no value.
      EXPECT_EQ(GuardianMessage::updatedSeconds(nullptr), c.want);
      continue;
    }
    const json v = json::parse(c.value);
    EXPECT_EQ(GuardianMessage::updatedSeconds(&v), c.want) << c.value;
  }
}

// The lists are compared as sets, so order and repeats do not matter, and other keys such as
// "updated" are ignored. A list that is absent, is not an array or holds a non-text element counts
// as empty: ["c",1] equals no deny list. Case matters, and a host moved from deny to allow is a
// difference.
TEST(GuardianMessageTexts, SameLists) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {R"({"allow":["a","b"],"deny":["c"]})", R"({"allow":["b","a","b"],"deny":["c"],"updated":5})", true},
      {R"({"allow":["a"]})", R"({"allow":["a"],"deny":[]})", true},
      {R"({"allow":["a"],"deny":["c",1]})", R"({"allow":["a"]})", true},
      {R"({"allow":["a"],"deny":"c"})", R"({"allow":["a"],"deny":[]})", true},
      {R"({"allow":["A"]})", R"({"allow":["a"]})", false},
      {R"({"allow":["a"],"deny":["c"]})", R"({"allow":["a"],"deny":["d"]})", false},
      {R"({"allow":[],"deny":["c"]})", R"({"allow":["c"],"deny":[]})", false},
      {"[]", "{}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GuardianMessage::sameLists(json::parse(c.a), json::parse(c.b)), c.same) << c.a << " vs " << c.b;
    // The comparison must give the same answer with its arguments swapped.
    EXPECT_EQ(GuardianMessage::sameLists(json::parse(c.b), json::parse(c.a)), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
