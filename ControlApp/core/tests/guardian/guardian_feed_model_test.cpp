// The home card's feed on manual time: a traffic source whose flow answer the test releases, a
// score cache it hands out, and the refusal-log double. Which flows and rows become notices, their
// fields, one per host, the order, and when the list is published.
#include <sarnvpn/guardian/guardian_feed_model.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_guardian_source.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <platform/testing/temp_dir.hpp>
#include <runtime/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace guardian_feed_model_test {

using namespace sarn::app;
namespace fakes = sarn::app::testing;
using sarn::kit::GuardianContext;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianFlows;
using sarn::kit::GuardianScore;
using sarn::platform::Date;
using Kind = GuardianNotice::Kind;

// Drives the feed model through whole polls and reads back its notices, scores and signals. A poll
// asks the source for flows, and once that answer arrives the model reads the refusal log and
// merges both into one list, newest first. The tests fill the source's cache and the log's rows
// beforehand, then start the poll, release the flows and drain the queue, in that order, since
// nothing is complete until the queue has run. The fixed clock lets each expected time be written
// as an offset from this value.
constexpr double kNow = 800000000;

// The time is an age in seconds, so a flow with 10 is expected at kNow - 10. The unusual flag is
// what can give a flow without a flagged score a notice.
GuardianFlow flow(std::string host, std::int64_t lastSecsAgo, bool unusual = false, std::int64_t connections = 1,
                  std::optional<std::string> cc = {}) {
  GuardianFlow f;
  f.host = std::move(host);
  f.lastSecsAgo = lastSecsAgo;
  f.unusual = unusual;
  f.connections = connections;
  f.cc = std::move(cc);
  return f;
}

// The verdict decides whether a flow is flagged: "blocked" and "suspicious" do so, "clear" and
// "known" do not. A seenBy of "rare" adds no flag by itself.
GuardianScore score(std::string host, std::string verdict, std::optional<std::string> label = {},
                    std::optional<std::string> seenBy = {}) {
  GuardianScore s;
  s.host = std::move(host);
  s.verdict = std::move(verdict);
  s.label = std::move(label);
  s.seenBy = std::move(seenBy);
  return s;
}

// ts is an absolute time here, unlike the age a flow carries. With bits at 0 the reason key
// supplies the notice text, and a row with refused set to false gives no notice.
GuardStoreRow row(std::string host, double ts, bool refused = true, std::int64_t bits = 0,
                  std::string reason = "malware") {
  GuardStoreRow r;
  r.host = std::move(host);
  r.port = 443;
  r.bits = bits;
  r.reason = std::move(reason);
  r.ts = Date{ts};
  r.refused = refused;
  return r;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as which notices
// exist.
std::vector<std::pair<Kind, std::string>> kinds(const std::vector<GuardianNotice>& notices) {
  std::vector<std::pair<Kind, std::string>> out;
  for (const auto& n : notices) out.emplace_back(n.kind, n.host);
  return out;
}

// Each test gets a fresh fixture. Member order matters: the stores, texts and formats are declared
// before the model that uses them, so they exist when the constructor body builds it and are
// destroyed after it. The subscriptions come last and therefore go first.
class FeedTest : public ::testing::Test {
 protected:
  FeedTest() {
    // The first-party callback reads the member on each call, so a test can add hosts after the
    // model is built. The category numbers are bit positions: malware is bit 1 and phishing bit 3.
    model = std::make_unique<GuardianFeedModel>(GuardianFeedModel::Services{
        .log = log,
        .firstParty = [this] { return std::shared_ptr<const sarn::kit::FirstPartySet>(firstParty); },
        .categories = [] { return std::map<std::string, int>{{"phishing", 3}, {"malware", 1}}; },
        .texts = &texts,
        .formats = &formats,
        .now = [] { return Date{kNow}; }});
    // changed fires for new scores and for a new list, noticesChanged for a new list alone, hence
    // two counters.
    subs.push_back(model->changed().connect([this] { ++changes; }));
    subs.push_back(model->noticesChanged().connect([this] { ++noticeChanges; }));
  }
  // One poll with this flow answer; true when it ended.
  bool poll(std::optional<GuardianFlows> flows) {
    // The callback captures this local by reference, so the poll has to finish in the drain below,
    // before the function returns.
    bool ended = false;
    model->poll(*source, [&] { ended = true; });
    // The poll must already be waiting for its flows at this point; the answer cannot be released
    // before the request.
    EXPECT_TRUE(source->answerFlows(std::move(flows)));
    // Runs the flow answer and then the log's answer, which is queued behind it. Without the drain
    // the list would still be the previous one.
    queue.drain();
    return ended;
  }

  sarn::platform::testing::TempDir dir{"sarn-feed"};
  // The fixture never creates this subdirectory, so the English texts expected in the tests do not
  // come from a string file.
  sarn::kit::Localizer texts{dir / "strings", {"en"}};
  sarn::kit::LocaleFormats formats{"en_US"};
  fakes::ManualMainQueue queue;
  std::shared_ptr<fakes::HeldGuardianTrafficSource> source =
      std::make_shared<fakes::HeldGuardianTrafficSource>(queue);
  std::shared_ptr<fakes::RecordingGuardStore> log = std::make_shared<fakes::RecordingGuardStore>(queue);
  std::shared_ptr<sarn::kit::FirstPartySet> firstParty = std::make_shared<sarn::kit::FirstPartySet>();
  std::unique_ptr<GuardianFeedModel> model;
  int changes = 0;
  int noticeChanges = 0;
  std::vector<Signal::Subscription> subs;
};

TEST_F(FeedTest, FlowsAndRowsBecomeNoticesWithTheirFields) {
  auto flagged = score("bad.example", "blocked", "Malware host");
  // The context carries a reason and the score a label; the notice has to show the reason, "Known
  // phishing".
  flagged.ctx = GuardianContext{64500, "Bad Org", {}, {}, "phishing", "Known phishing", {}};
  source->cache.entries.emplace("bad.example", flagged);
  source->cache.entries.emplace("odd.example", score("odd.example", "suspicious", "Odd label"));
  source->cache.entries.emplace("rare.example", score("rare.example", "clear", {}, "rare"));
  source->cache.entries.emplace("quiet.example", score("quiet.example", "suspicious"));
  // A known verdict gives the flow no notice. The entry is here to be found by the log row for
  // Log.Example through its lower-cased host.
  source->cache.entries.emplace("log.example", score("log.example", "known"));
  // 0b1010 sets bits 1 and 3; the lower one is malware, so that becomes the text. The second row
  // was not refused and must leave no trace although it is the newest.
  log->loaded = {row("Log.Example", kNow - 100, true, 0b1010), row("skip.example", kNow - 1, false),
                 row("nowhere.example", kNow - 200, true, 0, "scanner")};
  ASSERT_TRUE(poll(GuardianFlows{60, {flow("bad.example", 10, true, 3, "DE"), flow("odd.example", 20),
                                      flow("rare.example", 30, true, 12, "us"), flow("calm.example", 40),
                                      flow("quiet.example", 50), flow("Log.Example", 60, false, 1, "FR")}}));
  // One poll asks the log once, for at most 200 rows.
  EXPECT_EQ(log->limits, (std::vector<std::int64_t>{200}));

  const auto& n = model->notices();
  // Newest first: 10, 20, 30, 50, 100 and 200 seconds ago. calm.example is absent because it has
  // neither a flagged score nor the unusual mark. Log.Example stands at the row's 100 seconds, not
  // at its flow's 60.
  ASSERT_EQ(kinds(n), (std::vector<std::pair<Kind, std::string>>{{Kind::flagged, "bad.example"},
                                                                  {Kind::flagged, "odd.example"},
                                                                  {Kind::unusual, "rare.example"},
                                                                  {Kind::flagged, "quiet.example"},
                                                                  {Kind::blocked, "Log.Example"},
                                                                  {Kind::blocked, "nowhere.example"}}));
  // A flagged score with the unusual mark: flagged only; its reason from the context.
  EXPECT_EQ(n[0].detail, "Known phishing");
  EXPECT_EQ(n[0].at, Date{kNow - 10});
  EXPECT_EQ(n[0].cc, "DE");
  ASSERT_TRUE(n[0].ctx);
  EXPECT_EQ(n[0].ctx->org, "Bad Org");
  // The score's context had no country, so the flow's is filled in.
  EXPECT_EQ(n[0].ctx->cc, "DE");
  EXPECT_EQ(n[1].detail, "Odd label") << "no context: the score's label";
  EXPECT_EQ(n[2].detail, "12 connections");
  // The country code is passed on as the flow gave it, without changing its case.
  EXPECT_EQ(n[2].cc, "us");
  ASSERT_TRUE(n[2].ctx) << "the rare score's context";
  EXPECT_EQ(n[2].ctx->cc, "us");
  EXPECT_EQ(n[3].detail, "Flagged") << "no context and no label";
  // The log row: the text of its smallest configured bit, the country of the first flow of its
  // exact host, the context of its lower-cased host's score; the host as logged.
  EXPECT_EQ(n[4].detail, "Malware");
  EXPECT_EQ(n[4].at, Date{kNow - 100});
  EXPECT_EQ(n[4].cc, "FR");
  ASSERT_TRUE(n[4].ctx);
  EXPECT_EQ(n[4].ctx->cc, "FR") << "a bare known score: only the flow's country";
  EXPECT_FALSE(n[4].ctx->org);
  EXPECT_EQ(n[5].detail, "Scanner") << "no bits: the reason key's title";
  EXPECT_FALSE(n[5].cc);
}

TEST_F(FeedTest, OneNoticePerExactHostTheStrictlyLaterWinning) {
  source->cache.entries.emplace("a.example", score("a.example", "blocked", "Flagged host"));
  source->cache.entries.emplace("b.example", score("b.example", "blocked", "Flagged host"));
  // a: blocked at now-5 beats flagged at now-7; b: flagged at now-3 beats blocked at now-5; c: two
  // rows at the same time, the first walked stays; A.example is another host.
  log->loaded = {row("a.example", kNow - 5, true, 0, "phishing"), row("b.example", kNow - 5),
                 row("c.example", kNow - 9, true, 0, "phishing"), row("c.example", kNow - 9, true, 0, "scanner"),
                 row("c.example", kNow - 20, true, 0, "proxy")};
  // A.example does not match the cached score of a.example, so it is listed as unusual and not as
  // flagged.
  ASSERT_TRUE(poll(GuardianFlows{9, {flow("a.example", 7), flow("b.example", 3), flow("A.example", 1, true)}}));
  const auto& n = model->notices();
  ASSERT_EQ(kinds(n), (std::vector<std::pair<Kind, std::string>>{{Kind::unusual, "A.example"},
                                                                  {Kind::flagged, "b.example"},
                                                                  {Kind::blocked, "a.example"},
                                                                  {Kind::blocked, "c.example"}}));
  // The detail belongs to the winning entry: the log row's reason, not the label "Flagged host" of
  // the older flow.
  EXPECT_EQ(n[2].detail, "Phishing");
  // Also shows that the oldest row for c.example, with the proxy reason, did not replace the first
  // one.
  EXPECT_EQ(n[3].detail, "Phishing");
}

TEST_F(FeedTest, BadFlowAnswersAndRowsAreHeldToSaneNotices) {
  struct Case {
    const char* name;
    std::optional<GuardianFlows> flows;
    std::vector<GuardStoreRow> rows;
    std::vector<std::pair<Kind, std::string>> want;
    std::vector<Date> at;
    std::vector<std::string> detail;
  };
  // Subtracting this many seconds from the clock would land far before 1970, so the expected time
  // is held at Unix time 0.
  const auto maxSecs = std::numeric_limits<std::int64_t>::max();
  // Times are kept between 1970 and now: an age of -50 and a row one hour ahead both become kNow.
  // A negative connection count is shown as 0, and a row with an empty host is dropped.
  const std::vector<Case> cases = {
      {"no flow answer: the log still counts", std::nullopt, {row("x.example", kNow - 3)},
       {{Kind::blocked, "x.example"}}, {Date{kNow - 3}}, {"Malware"}},
      {"negative seconds ago read as now, 2^63 as 1970, negative connections as none",
       GuardianFlows{1, {flow("soon.example", -50, true, -4), flow("old.example", maxSecs, true, 7)}},
       {},
       {{Kind::unusual, "soon.example"}, {Kind::unusual, "old.example"}},
       {Date{kNow}, Date::fromUnix(0)},
       {"0 connections", "7 connections"}},
      {"an empty host, a row from the future, a row only noticed", GuardianFlows{1, {}},
       {row("", kNow - 1), row("future.example", kNow + 3600), row("seen.example", kNow - 1, false)},
       {{Kind::blocked, "future.example"}}, {Date{kNow}}, {"Malware"}},
  };
  // All cases run on one model, so each poll must replace the list of the case before it
  // completely.
  for (const auto& c : cases) {
    log->loaded = c.rows;
    ASSERT_TRUE(poll(c.flows)) << c.name;
    const auto& n = model->notices();
    EXPECT_EQ(kinds(n), c.want) << c.name;
    // A wrong count is reported above without stopping the test, so the loop is bounded by both
    // sizes to stay within the lists.
    for (std::size_t i = 0; i < n.size() && i < c.at.size(); ++i) {
      EXPECT_EQ(n[i].at, c.at[i]) << c.name << " #" << i;
      EXPECT_EQ(n[i].detail, c.detail[i]) << c.name << " #" << i;
    }
  }
}

TEST_F(FeedTest, AStoreThatReturnsMoreThanItWasAskedForGivesTwoHundredRows) {
  // Each row is one second older than the last, so h0 is the newest and the first 200 rows are h0
  // to h199.
  for (int i = 0; i < 250; ++i) log->loaded.push_back(row("h" + std::to_string(i) + ".example", kNow - i));
  ASSERT_TRUE(poll(GuardianFlows{}));
  ASSERT_EQ(model->notices().size(), 200u);
  EXPECT_EQ(model->notices().back().host, "h199.example");
}

TEST_F(FeedTest, FirstPartyHostsGiveNoNoticeAndTheirScoresAreDroppedAndCounted) {
  // The entry is for sarnvpn.example, and the hosts below it, api and cdn, are covered by it too.
  firstParty->add("sarnvpn.example", true, sarn::kit::FirstPartySet::Source::brand);
  source->cache.feedDate = "2026-12-14";
  source->cache.checkedAt = Date{kNow - 60};
  source->cache.entries.emplace("api.sarnvpn.example", score("api.sarnvpn.example", "blocked", "Own"));
  source->cache.entries.emplace("cdn.sarnvpn.example", score("cdn.sarnvpn.example", "known"));
  // Has to exist before the poll, because the two messages are logged while it runs.
  sarn::testing::LogCapture capture(sarn::log::Level::info, "sarnvpn");
  // This flow is both blocked by its score and marked unusual, so either reason alone would have
  // given a notice. cdn has no flow, yet its score is dropped too, which makes the count 2.
  ASSERT_TRUE(poll(GuardianFlows{5, {flow("api.sarnvpn.example", 1, true)}}));
  EXPECT_TRUE(model->notices().empty());
  EXPECT_TRUE(model->scores().entries.empty());
  EXPECT_EQ(model->scores().feedDate, "2026-12-14") << "feed date and check time stay";
  EXPECT_EQ(model->scores().checkedAt, Date{kNow - 60});
  EXPECT_TRUE(capture.has("sarnvpn | [firstparty] scores: 2 cached first-party verdict(s) ignored")) << capture.dump();
  EXPECT_TRUE(capture.has("sarnvpn | [firstparty] flows: 1 first-party row(s) cleared")) << capture.dump();
}

TEST_F(FeedTest, EqualListsAreNotPublishedAgainButScoresAre) {
  log->loaded = {row("x.example", kNow - 3)};
  // The first list differs from the empty one the model starts with, so both signals fire.
  ASSERT_TRUE(poll(GuardianFlows{}));
  EXPECT_EQ(noticeChanges, 1);
  EXPECT_EQ(changes, 2) << "scores, then notices";
  ASSERT_TRUE(poll(GuardianFlows{}));
  EXPECT_EQ(noticeChanges, 1);
  EXPECT_EQ(changes, 3) << "scores only";
  // Host, time and kind stay the same; the text alone goes from Malware to Phishing, and that is
  // enough to publish again.
  log->loaded = {row("x.example", kNow - 3, true, 0, "phishing")};
  ASSERT_TRUE(poll(GuardianFlows{}));
  EXPECT_EQ(noticeChanges, 2) << "a changed detail is a changed list";
  EXPECT_EQ(model->notices()[0].detail, "Phishing");
}

TEST_F(FeedTest, APollWhoseModelIsGoneChangesNothing) {
  bool ended = false;
  // Calls the model directly because the fixture's poll() leaves no room to destroy the model
  // between the request and the answer.
  model->poll(*source, [&] { ended = true; });
  // The answer released next finds no model, so it must neither read the log nor call the end
  // callback.
  model.reset();
  EXPECT_TRUE(source->answerFlows(GuardianFlows{}));
  queue.drain();
  EXPECT_FALSE(ended);
  EXPECT_TRUE(log->limits.empty()) << "the log is not asked";

  // Gone while the log is read.
  model = std::make_unique<GuardianFeedModel>(GuardianFeedModel::Services{.log = log, .texts = &texts});
  // This first poll, with the model alive, proves the setup completes, so the missing callback in
  // the second one can be put down to the reset.
  model->poll(*source, [&] { ended = true; });
  EXPECT_TRUE(source->answerFlows(GuardianFlows{}));
  queue.drain();
  EXPECT_TRUE(ended);
  ended = false;
  model->poll(*source, [&] { ended = true; });
  EXPECT_TRUE(source->answerFlows(GuardianFlows{}));
  // The flow answer is already queued, and the log's answer is queued only once that has run. This
  // task therefore falls between the two, after the log was asked and before it replies.
  queue.post([&] { model.reset(); });  // runs before the log's answer
  queue.drain();
  EXPECT_FALSE(ended);
}

TEST_F(FeedTest, TheInertLogCompletesAtOnceSoTheFeedStillPublishes) {
  // A separate model with its own log; the fixture's model takes no part. No clock is passed, so
  // the test checks kinds and hosts but no times.
  GuardianFeedModel feed({.log = std::make_shared<InertGuardStore>(), .texts = &texts, .formats = &formats});
  int published = 0;
  auto sub = feed.noticesChanged().connect([&] { ++published; });
  source->cache.entries.emplace("bad.example", score("bad.example", "blocked", "Bad"));
  bool ended = false;
  feed.poll(*source, [&] { ended = true; });
  ASSERT_TRUE(source->answerFlows(GuardianFlows{1, {flow("bad.example", 1)}}));
  queue.drain();
  EXPECT_TRUE(ended);
  // The log's completion arrives inside the call that asks for it, and the list must still be
  // published exactly once.
  EXPECT_EQ(published, 1);
  EXPECT_EQ(kinds(feed.notices()), (std::vector<std::pair<Kind, std::string>>{{Kind::flagged, "bad.example"}}));
}

}  // namespace guardian_feed_model_test
