// Checks that a reply of the Ask model keeps to the reply schema the app generates under: the
// three properties, at most five findings and three rules, each rule's four texts, a verdict of
// "allow" or "block" (a prefix of one while it streams).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace sarn::platform::testing {

// `reply` (partial when `whole` is false) keeps to the reply schema.
inline void expectReplyShape(const nlohmann::json& reply, bool whole) {
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  for (const auto& [key, value] : reply.items())
    EXPECT_TRUE(key == "summary" || key == "findings" || key == "suggestedRules") << key;
  if (whole) {
    ASSERT_TRUE(reply.contains("summary") && reply.contains("findings") && reply.contains("suggestedRules")) << reply.dump();
  }
  if (reply.contains("summary")) {
    EXPECT_TRUE(reply["summary"].is_string());
  }
  if (reply.contains("findings")) {
    ASSERT_TRUE(reply["findings"].is_array());
    EXPECT_LE(reply["findings"].size(), 5u);
    for (const auto& f : reply["findings"]) EXPECT_TRUE(f.is_string());
  }
  if (reply.contains("suggestedRules")) {
    ASSERT_TRUE(reply["suggestedRules"].is_array());
    EXPECT_LE(reply["suggestedRules"].size(), 3u);
    for (const auto& rule : reply["suggestedRules"]) {
      ASSERT_TRUE(rule.is_object());
      for (const auto& [key, value] : rule.items()) {
        EXPECT_TRUE(key == "app" || key == "host" || key == "verdict" || key == "why") << key;
        EXPECT_TRUE(value.is_string());
      }
      if (rule.contains("verdict")) {
        const auto v = rule["verdict"].get<std::string>();
        if (whole) {
          EXPECT_TRUE(v == "allow" || v == "block") << v;
        } else {
          EXPECT_TRUE(std::string("allow").rfind(v, 0) == 0 || std::string("block").rfind(v, 0) == 0) << v;
        }
      }
      if (whole) {
        EXPECT_TRUE(rule.contains("host") && rule.contains("verdict") && rule.contains("why"));
      }
    }
  }
}

// The reply's final text: whole JSON under the schema.
inline void expectWholeReply(const std::string& raw, const nlohmann::json& partial) {
  const auto whole = nlohmann::json::parse(raw, nullptr, false);
  ASSERT_FALSE(whole.is_discarded()) << raw;
  EXPECT_EQ(whole, partial);
  expectReplyShape(whole, true);
}

}  // namespace sarn::platform::testing
