// The Guardian sources over the in-memory VPN service scripted from fixture files: which tunnel a
// message goes to, how replies decode (and which do not), the cached scores from a real file, and
// the first-party filter in both roles with its log lines.
#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace sarn::app {
namespace guardian_source_test {

using kit::GuardianFlow;
using kit::GuardianFlows;
using platform::testing::TempDir;
using testing::FakeVpnService;
using testing::ManualMainQueue;

// Checks the live Guardian source and the first-party filter without a daemon. SourceTest scripts
// an in-memory VPN service from fixture files and drains a manual queue to get each answer.
// FilterTest puts FirstPartyFiltered over recording or fixed sources that answer inside the call,
// so results can be read at once. The last test joins the two halves and runs the filter over the
// live source.
constexpr const char* kBundle = "com.sarnvpn.test.tunnel";

// Opening the stream truncates the file, so a later write replaces the earlier fixture whole. The
// temporary stream closes at the end of the statement, before the code under test reads the file.
void write(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The byte count is fixed, so rows differ just in what the filter looks at or changes: the host
// and the two marks.
GuardianFlow flow(std::string host, std::int64_t blocked = 0, bool unusual = false) {
  GuardianFlow f;
  f.host = std::move(host);
  f.bytesDown = 10;
  f.blocked = blocked;
  f.unusual = unusual;
  return f;
}

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both configurations share the bundle and start out connected. A test can then disconnect the
    // first and see whether the source falls back to the second.
    vpn->saved = {{"first", kBundle, "", "", nlohmann::json::object(), true},
                  {"second", kBundle, "", "", nlohmann::json::object(), true}};
    vpn->statuses["first"] = {VpnStatus::connected, std::nullopt};
    vpn->statuses["second"] = {VpnStatus::connected, std::nullopt};
    vpn->answerGuardianFrom(fixtures.path());
  }

  // Passes a callback to the call, drains the queue once, and unwraps the result. The outer
  // optional tells whether the callback ran. A missing callback fails the test, while an answer of
  // none is returned as an ordinary empty value.
  template <typename T, typename Call>
  std::optional<T> await(Call call) {
    std::optional<std::optional<T>> out;
    call([&](std::optional<T> v) { out.emplace(std::move(v)); });
    queue.drain();
    EXPECT_TRUE(out) << "no answer";
    return out ? std::move(*out) : std::nullopt;
  }
  std::optional<GuardianFlows> flowsOf(GuardianTrafficSource& s) {
    return await<GuardianFlows>([&](auto done) { s.flows(std::move(done)); });
  }
  std::optional<GuardianFlows> clearOf(GuardianTrafficSource& s) {
    return await<GuardianFlows>([&](auto done) { s.clear(std::move(done)); });
  }

  ManualMainQueue queue;
  TempDir fixtures{"sarn-guardian-fixtures"};
  TempDir shared{"sarn-guardian-shared"};
  std::shared_ptr<FakeVpnService> vpn = std::make_shared<FakeVpnService>(queue);
  // The same fake service fills both service arguments. Members are built in declaration order, so
  // queue, shared and vpn have to stay above this one, which uses them.
  std::shared_ptr<LiveGuardianSource> live = std::make_shared<LiveGuardianSource>(
      vpn, vpn, kBundle, GuardianSourceServices{.scoresDirectory = shared.path()});
};

TEST_F(SourceTest, OnlyTheFirstTunnelWhileConnected) {
  write(fixtures / "guardian-flows", R"({"since_secs":5,"flows":[]})");
  // The first tunnel goes down while the second stays connected, so a source that searched for any
  // connected tunnel would send a message here and fail the checks below.
  vpn->statuses["first"] = {VpnStatus::disconnected, std::nullopt};
  EXPECT_FALSE(flowsOf(*live));
  EXPECT_FALSE(clearOf(*live));
  live->scoreNow();
  queue.drain();
  EXPECT_TRUE(vpn->messages.empty()) << "the connected second configuration is never tried";
  EXPECT_TRUE(testing::guardianMessagesLogged(fixtures.path()).empty());

  vpn->statuses["first"] = {VpnStatus::connected, std::nullopt};
  EXPECT_EQ(flowsOf(*live), (GuardianFlows{5, {}}));
  live->scoreNow();
  queue.drain();
  EXPECT_EQ(testing::guardianMessagesLogged(fixtures.path()),
            (std::vector<std::string>{"guardian-flows", "guardian-score-now"}));
  EXPECT_EQ(vpn->messages.back().first, "first");
}

TEST_F(SourceTest, RepliesThatAreNotAReportAreNone) {
  std::string deep;
  // A parser that recursed once per bracket would go 100000 levels deep on this text; the reply
  // has to end as no report instead.
  for (int i = 0; i < 100000; ++i) deep += '[';
  // Each row is tried as the answer to both flows and clear. The count 9223372036854775808 is one
  // above the largest signed 64-bit value, so it must be refused rather than wrapped to a negative
  // number. One bad field makes the whole report none, as the text port shows.
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // none: no fixture, no answer
    bool decodes;
  } cases[] = {
      {"a report", R"({"since_secs":60,"flows":[{"host":"a.test","ports":[443],"connections":2,"bytes_up":5,"bytes_down":9}]})", true},
      {"no answer", std::nullopt, false},
      {"empty", "", false},
      {"not JSON", "flows!", false},
      {"a JSON array", "[]", false},
      {"a text port", R"({"since_secs":1,"flows":[{"host":"a.test","ports":["443"]}]})", false},
      {"a count of 2^63", R"({"since_secs":1,"flows":[{"host":"a.test","bytes_up":9223372036854775808}]})", false},
      {"deep nesting", deep, false},
      {"not UTF-8", "{\"since_secs\":1,\"flows\":[{\"host\":\"\xFF\"}]}", false},
  };
  for (const auto& c : cases) {
    // Both files go first, so the row without a reply does not pick up the file written for the
    // row before it.
    std::filesystem::remove(fixtures / "guardian-flows");
    std::filesystem::remove(fixtures / "guardian-flows-clear");
    if (c.reply) {
      write(fixtures / "guardian-flows", *c.reply);
      write(fixtures / "guardian-flows-clear", *c.reply);
    }
    EXPECT_EQ(flowsOf(*live).has_value(), c.decodes) << c.name;
    EXPECT_EQ(clearOf(*live).has_value(), c.decodes) << c.name;
  }
}

TEST_F(SourceTest, NotesAndSnapshots) {
  const auto notes = [&] { return await<std::string>([&](auto done) { live->notes(std::move(done)); }); };
  EXPECT_FALSE(notes()) << "no answer";
  // An empty file still counts as an answer, unlike the missing file above. For notes it gives the
  // empty text, while an empty flow report is refused.
  write(fixtures / "guardian-notes", "");
  EXPECT_EQ(notes(), "") << "an empty reply is the empty text";
  write(fixtures / "guardian-notes", "caps-ack\n");
  EXPECT_EQ(notes(), "caps-ack\n");
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 is a plain parenthesis and cannot continue
  // it.
  write(fixtures / "guardian-notes", "\xC3\x28");
  EXPECT_FALSE(notes()) << "not UTF-8";

  // The fixture's file name has underscores where the message has colons. The log keeps the
  // message as it was sent, which the last check relies on.
  write(fixtures / "guardian-rule_deny_bad.test", kit::GuardianSnapshot().toJSON().dump());
  EXPECT_TRUE((await<kit::GuardianSnapshot>([&](auto done) { live->snapshot("guardian-rule:deny:bad.test", std::move(done)); })));
  EXPECT_EQ(testing::guardianMessagesLogged(fixtures.path()).back(), "guardian-rule:deny:bad.test");
}

TEST_F(SourceTest, CachedScoresFromTheFile) {
  EXPECT_TRUE(live->cachedScores().entries.empty()) << "no file";
  kit::GuardianScoreCache cache;
  cache.feedDate = "2026-12-14";
  kit::GuardianScore s;
  s.host = "a.test";
  s.verdict = "known";
  cache.entries.emplace(s.host, s);
  const std::string good = cache.toJSONText();
  const auto file = shared / std::string(kit::GuardianScoreCache::fileName);
  // The oversized row pads valid JSON with maxFileBytes spaces. Trailing spaces leave it parsable,
  // so its rejection has to come from the size bound. One entry with a wrong type empties the
  // whole cache.
  struct Case {
    const char* name;
    std::string text;
    std::size_t entries;
  } cases[] = {
      {"good", good, 1},
      {"truncated", good.substr(0, good.size() / 2), 0},
      {"one bad entry", R"({"entries":{"a.test":{"host":"a.test","verdict":7}}})", 0},
      {"over its bound", good + std::string(kit::GuardianScoreCache::maxFileBytes, ' '), 0},
      {"good again", good, 1},
  };
  // The good text comes back as the last row to show that earlier failed reads leave nothing
  // behind. It also leaves a readable file for the feed date check after the loop.
  for (const auto& c : cases) {
    write(file, c.text);
    auto got = live->cachedScores();
    EXPECT_EQ(got.entries.size(), c.entries) << c.name;
    got.entries.clear();  // a copy: the next read is not changed by it
  }
  EXPECT_EQ(live->cachedScores().feedDate, "2026-12-14");
}

// A traffic source that records what reaches it and answers as told.
class RecordingTraffic final : public GuardianTrafficSource {
 public:
  // Serves as the answer to both flows and clear; left empty, it makes the source answer none.
  std::optional<GuardianFlows> report;
  kit::GuardianScoreCache cache;
  std::vector<std::vector<std::string>> scanned;
  int scoreNows = 0;

  void flows(FlowsDone done) override { done(report); }
  void clear(FlowsDone done) override { done(report); }
  void scoreNow() override { ++scoreNows; }
  kit::GuardianScoreCache cachedScores() override { return cache; }
  void scan(std::vector<GuardianFlow> flows, ScanDone done) override {
    std::vector<std::string> hosts;
    for (const auto& f : flows) hosts.push_back(f.host);
    scanned.push_back(hosts);
    // The busy error differs from the failed error that the filter gives when it has no base, so a
    // test can tell which of the two answered.
    done(GuardianScanError::busy);
  }
};

class FilterTest : public ::testing::Test {
 protected:
  std::shared_ptr<kit::FirstPartySet> set = [] {
    auto s = std::make_shared<kit::FirstPartySet>();
    s->add("api.sarnvpn.example", true, kit::FirstPartySet::Source::brand);
    s->add("198.51.100.7", false, kit::FirstPartySet::Source::api);
    return s;
  }();
  std::shared_ptr<RecordingTraffic> traffic = std::make_shared<RecordingTraffic>();
  // The provider reads the set when it is called, not when the filter is built, so a test may
  // replace the set afterwards. The snapshot role is empty here, and traffic must be declared
  // above this member.
  FirstPartyFiltered filtered{nullptr, traffic, [this] { return std::shared_ptr<const kit::FirstPartySet>(set); }};
  sarn::testing::LogCapture log{sarn::log::Level::info, "sarnvpn"};

  // The result is read straight after the call with no queue to drain, which works because
  // RecordingTraffic and the filter answer before flows returns.
  std::optional<GuardianFlows> flowsNow() {
    std::optional<GuardianFlows> out;
    filtered.flows([&](std::optional<GuardianFlows> r) { out = std::move(r); });
    return out;
  }
};

TEST_F(FilterTest, FlowRowsStayButLoseTheirMarks) {
  // In the first row 3 blocked becomes 0 and the unusual mark on the address is dropped, which
  // makes two cleared rows in the log, while x.test keeps its 1 and its mark. In the second row
  // the first-party flow has no marks to lose, so no line is logged.
  struct Case {
    const char* name;
    std::vector<GuardianFlow> rows;
    std::vector<std::pair<std::int64_t, bool>> want;  // blocked, unusual per row
    std::optional<std::string> line;
  } cases[] = {
      {"two first-party rows marked", {flow("api.sarnvpn.example", 3), flow("x.test", 1, true), flow("198.51.100.7", 0, true)},
       {{0, false}, {1, true}, {0, false}}, "[firstparty] flows: 2 first-party row(s) cleared"},
      {"a first-party row unmarked", {flow("cdn.api.sarnvpn.example"), flow("x.test", 2)}, {{0, false}, {2, false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Shadows the fixture's capture so that each case sees its own lines. With one shared capture,
    // the line from the first case would break the second case's check that nothing was logged.
    sarn::testing::LogCapture log(sarn::log::Level::info, "sarnvpn");
    traffic->report = GuardianFlows{42, c.rows};
    const auto out = flowsNow();
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->sinceSecs, 42) << c.name;
    ASSERT_EQ(out->flows.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(out->flows[i].host, c.rows[i].host) << c.name;
      EXPECT_EQ(std::make_pair(out->flows[i].blocked, out->flows[i].unusual), c.want[i]) << c.name << " #" << i;
    }
    if (c.line) EXPECT_TRUE(log.has(std::string("sarnvpn | ") + *c.line)) << log.dump();
    else EXPECT_FALSE(log.any_starting("sarnvpn | [firstparty]")) << log.dump();
  }
  traffic->report.reset();
  EXPECT_FALSE(flowsNow());
}

TEST_F(FilterTest, ScoresAndScans) {
  kit::GuardianScore s;
  s.verdict = "known";
  traffic->cache.feedDate = "2026-12-14";
  traffic->cache.checkedAt = platform::Date{5};
  // Both cached hosts are in the set, so the entries end up empty, yet the feed date and the check
  // time must survive the filtering.
  for (const char* host : {"api.sarnvpn.example", "198.51.100.7"}) {
    s.host = host;
    traffic->cache.entries.emplace(host, s);
  }
  const auto scores = filtered.cachedScores();
  EXPECT_TRUE(scores.entries.empty());
  EXPECT_EQ(scores.feedDate, "2026-12-14");
  EXPECT_EQ(scores.checkedAt, platform::Date{5});
  EXPECT_TRUE(log.has("sarnvpn | [firstparty] scores: 2 cached first-party verdict(s) ignored")) << log.dump();

  std::optional<GuardianTrafficSource::ScanResult> result;
  // First-party flows sit between the others, so the check also proves that the three remaining
  // hosts keep their order.
  filtered.scan({flow("a.test"), flow("api.sarnvpn.example"), flow("b.test"), flow("198.51.100.7"), flow("c.test")},
                [&](GuardianTrafficSource::ScanResult r) { result = std::move(r); });
  ASSERT_EQ(traffic->scanned.size(), 1u);
  EXPECT_EQ(traffic->scanned[0], (std::vector<std::string>{"a.test", "b.test", "c.test"}));
  EXPECT_TRUE(log.has("sarnvpn | [firstparty] scan: 2 first-party destination(s) withheld")) << log.dump();
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<GuardianScanError>(*result), GuardianScanError::busy) << "the base's answer passes through";

  filtered.scan({flow("api.sarnvpn.example")}, [](auto) {});
  EXPECT_TRUE(traffic->scanned.at(1).empty()) << "only first-party: an empty scan reaches the base";
  filtered.scoreNow();
  EXPECT_EQ(traffic->scoreNows, 1);
}

TEST_F(FilterTest, AnEmptySetChangesNothingAndLogsNothing) {
  // Replaced after the filter was built, so the filter has to ask its provider again to see the
  // empty set.
  set = std::make_shared<kit::FirstPartySet>();
  traffic->report = GuardianFlows{1, {flow("api.sarnvpn.example", 3, true)}};
  EXPECT_EQ(flowsNow(), traffic->report);
  traffic->cache.entries.emplace("api.sarnvpn.example", kit::GuardianScore{});
  EXPECT_EQ(filtered.cachedScores().entries.size(), 1u);
  filtered.scan({flow("api.sarnvpn.example")}, [](auto) {});
  EXPECT_EQ(traffic->scanned.at(0).size(), 1u);
  // Calls the helper directly: a missing report stays missing and does not turn into an empty one.
  EXPECT_EQ(clearFirstPartyFlows(std::nullopt, *set), std::nullopt);
  EXPECT_FALSE(log.any_starting("sarnvpn | [firstparty]")) << log.dump();
}

// A snapshot source that answers with one fixed snapshot.
class FixedSnapshot final : public GuardianSource {
 public:
  explicit FixedSnapshot(kit::GuardianSnapshot s) : snap_(std::move(s)) {}
  void snapshot(std::string_view, SnapshotDone done) override { done(snap_); }
  void notes(NotesDone done) override { done(""); }

 private:
  kit::GuardianSnapshot snap_;
};

TEST_F(FilterTest, SnapshotEventsOfFirstPartyHostsAreHidden) {
  kit::GuardianSnapshot snap;
  // The total stays at 4 although three of the four events are hidden, because the filter trims
  // the recent list and leaves the counter alone.
  snap.sessionTotal = 4;
  // Three of the four hosts are the same first-party name, one of them in capitals. All three
  // events disappear, but the log counts distinct hosts without regard to case and so reports 1.
  for (const char* host : {"api.sarnvpn.example", "evil.test", "API.sarnvpn.example", "api.sarnvpn.example"}) {
    kit::GuardianEvent e;
    e.host = host;
    snap.recent.push_back(e);
  }
  FirstPartyFiltered both(std::make_shared<FixedSnapshot>(snap), traffic,
                          [this] { return std::shared_ptr<const kit::FirstPartySet>(set); });
  std::optional<kit::GuardianSnapshot> out;
  both.snapshot([&](std::optional<kit::GuardianSnapshot> s) { out = std::move(s); });
  ASSERT_TRUE(out);
  ASSERT_EQ(out->recent.size(), 1u);
  EXPECT_EQ(out->recent[0].host, "evil.test");
  EXPECT_EQ(out->sessionTotal, 4);
  EXPECT_TRUE(log.has("sarnvpn | [firstparty] snapshot: 1 block event host(s) hidden")) << log.dump();
  std::optional<std::string> notes;
  both.notes([&](std::optional<std::string> n) { notes = std::move(n); });
  EXPECT_EQ(notes, "");
}

TEST_F(FilterTest, AMissingRoleGivesTheEmptyAnswers) {
  FirstPartyFiltered none(nullptr, nullptr, [this] { return std::shared_ptr<const kit::FirstPartySet>(set); });
  // Each callback adds 1 only when its answer is empty, so a total of 4 needs an empty answer from
  // all four calls; a callback that never ran would leave it short.
  int answers = 0;
  none.snapshot([&](std::optional<kit::GuardianSnapshot> s) { answers += !s; });
  none.notes([&](std::optional<std::string> n) { answers += !n; });
  none.flows([&](std::optional<GuardianFlows> f) { answers += !f; });
  none.clear([&](std::optional<GuardianFlows> f) { answers += !f; });
  none.scoreNow();
  EXPECT_EQ(answers, 4);
  EXPECT_TRUE(none.cachedScores().entries.empty());
  std::optional<GuardianTrafficSource::ScanResult> result;
  // One of the two flows is withheld and logged before the missing base is noticed, and the scan
  // then ends as failed.
  none.scan({flow("a.test"), flow("api.sarnvpn.example")}, [&](auto r) { result = std::move(r); });
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<GuardianScanError>(*result), GuardianScanError::failed);
  EXPECT_TRUE(log.has("sarnvpn | [firstparty] scan: 1 first-party destination(s) withheld")) << "filtered first";
}

TEST_F(SourceTest, TheFilterOverTheLiveSourceInBothRoles) {
  write(fixtures / "guardian-flows", GuardianFlows{3, {flow("api.sarnvpn.example", 4)}}.toJSON().dump());
  auto set = std::make_shared<kit::FirstPartySet>();
  set->add("api.sarnvpn.example", false, kit::FirstPartySet::Source::brand);
  // One live object fills both roles through the shorter constructor. The answer travels through
  // the queue here, so it is fetched with flowsOf, and the 4 blocked in the fixture has to arrive
  // as 0.
  FirstPartyFiltered filtered(live, [set] { return std::shared_ptr<const kit::FirstPartySet>(set); });
  const auto out = flowsOf(filtered);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->flows.at(0).blocked, 0);
}

}  // namespace guardian_source_test
}  // namespace sarn::app
