// Block history and the statistics report.
#include "policy_test_util.hpp"

#include "runtime/clock.hpp"

#include <gmock/gmock.h>

namespace ss::blocklist {
namespace {

using ss::testing::PolicyTest;
using ss::testing::stats;

class History : public PolicyTest {};

TEST_F(History, SixtyBlocksKeepFiftyEvents) {
  // Multiples of 3 go to "user", the others to "ads", which makes 20 and 40. The counters cover
  // all 60 blocks even though only 50 events are kept.
  for (int i = 0; i < 60; ++i) note_block("h" + std::to_string(i) + ".example", 443, i % 3 ? "ads" : "user", "");
  auto s = stats();
  EXPECT_EQ(s["blocked_total"], 60);
  EXPECT_EQ(s["by_category"]["ads"].get<int>() + s["by_category"]["user"].get<int>(), 60);
  ASSERT_EQ(s["recent"].size(), 50u);
  EXPECT_EQ(s["recent"][0]["host"], "h59.example");   // newest first
  EXPECT_EQ(s["recent"][49]["host"], "h10.example");  // the oldest ten are gone
}

// An event that was not refused appears in the recent list with its bits and category but adds to
// neither counter.
TEST_F(History, ExitVerdicts) {
  note_event("notice.example", 80, 7, "tracking:seen", false);
  auto s = stats();
  EXPECT_EQ(s["blocked_total"], 0);
  EXPECT_EQ(s["by_category"], nlohmann::json::object());
  ASSERT_EQ(s["recent"].size(), 1u);
  EXPECT_EQ(s["recent"][0]["refused"], false);
  EXPECT_EQ(s["recent"][0]["bits"], 7);
  EXPECT_EQ(s["recent"][0]["category"], "tracking");

  // The category is the text before the first colon, or the whole reason if there is none.
  // ":leading" and "" both give an empty category, which is still counted under the empty key.
  struct Case {
    std::string reason;
    std::string counted_as;
  } cases[] = {{"malware:c2", "malware"}, {"plain reason", "plain reason"}, {":leading", ""}, {"", ""}, {"a:b:c", "a"}};
  for (const auto& c : cases) {
    // Clearing gives each case a by_category with a single entry. The total is not reset by it, so
    // it ends at 5, one for each case, with the unrefused event above left out.
    clear_history();
    note_event("x.example", 443, 2, c.reason, true);
    auto st = stats();
    EXPECT_EQ(st["by_category"], (nlohmann::json{{c.counted_as, 1}})) << c.reason;
    EXPECT_EQ(st["recent"][0]["category"], c.counted_as);
    EXPECT_EQ(st["recent"][0]["reason"], c.reason);
  }
  EXPECT_EQ(blocked_total(), 5u);
}

TEST_F(History, LongExitTextsAreCutByCharacters) {
  std::string reason = "cat:" + std::string(296, 'r');  // 300 characters
  // Each ü takes two bytes, so the host has 300 characters in 600 bytes. The limit of 255 counts
  // characters and must leave 510 bytes; a cut by bytes would split a character.
  std::string host;
  for (int i = 0; i < 300; ++i) host += "ü";
  note_event(host, 1, 1, reason, true);
  auto ev = stats()["recent"][0];
  EXPECT_EQ(ev["reason"].get<std::string>(), reason.substr(0, 255));
  EXPECT_EQ(ev["host"].get<std::string>().size(), 255u * 2);
  EXPECT_EQ(ev["category"], "cat");
  // A 300-character reason without a colon is its own category and stays uncut as a key, although
  // the reason shown in the event is shortened.
  std::string long_cat(300, 'k');
  note_event("h", 1, 1, long_cat, true);
  EXPECT_EQ(stats()["by_category"][long_cat], 1);  // the category comes from the full text
}

TEST_F(History, ClearKeepsTheTotal) {
  note_block("a.example", 1, "ads", "");
  note_event("b.example", 1, 3, "x:y", true);
  clear_history();
  auto s = stats();
  EXPECT_EQ(s["recent"], nlohmann::json::array());
  EXPECT_EQ(s["by_category"], nlohmann::json::object());
  EXPECT_EQ(s["blocked_total"], 2);
}

// The bytes FF and FE never occur in UTF-8, and the JSON library's strict output would throw on
// them. The report must come out as valid JSON all the same.
TEST_F(History, NonUtf8TextIsReplacedInTheReport) {
  note_event("bad\xff.example", 1, 1, "r\xfe", true);
  std::string json = stats_json();
  EXPECT_TRUE(nlohmann::json::accept(json));
}

TEST_F(History, StatsDocument) {
  // The list's age and the event's age both come from this clock, so it is set before the list is
  // installed.
  auto clock = std::make_shared<sarn::rt::ManualClock>();
  set_clock(clock);
  // The comparison is of the exact text, which is stable because the JSON library sorts object
  // keys. With no list installed the age is null, not 0.
  EXPECT_EQ(stats_json(),
            R"({"armed":false,"blocked_total":0,"by_category":{},"domains":0,"enabled":false,"list_age_secs":null,)"
            R"("list_version":0,"networks":0,"recent":[]})");
  ASSERT_EQ(install_json(R"({"version":9,"domains":["a.example","b.example","10.0.0.0/8"]})"), "ok:2:1:0");
  set_blocking_enabled(true);
  // 2.5 s before the block and 3 s after it make the list 5.5 s old, reported as 5 because
  // fractions are dropped; the event is 3 s old.
  clock->advance(std::chrono::milliseconds(2500));
  EXPECT_TRUE(blocked("A.example", 8080));
  clock->advance(std::chrono::seconds(3));
  EXPECT_EQ(stats_json(),
            R"({"armed":true,"blocked_total":1,"by_category":{"blocked":1},"domains":2,"enabled":true,)"
            R"("list_age_secs":5,"list_version":9,"networks":1,"recent":[{"bits":0,"category":"blocked",)"
            R"("host":"a.example","port":8080,"reason":"","refused":true,"secs_ago":3}]})");
}

}  // namespace
}  // namespace ss::blocklist
