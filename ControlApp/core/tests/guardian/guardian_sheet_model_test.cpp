// The Guardian panel's status card, live loop and refreshes, the traffic header, the scan
// confirmation and the scan report, on manual time with answering sources, the real settings
// store of a temporary shared directory and a real refusal-log double.
#include "rules_test_support.hpp"

#include <sarnvpn/guardian/guardian_center.hpp>
#include <sarnvpn/guardian/guardian_report_model.hpp>
#include <sarnvpn/guardian/guardian_sheet_model.hpp>
#include <sarnvpn/guardian/guardian_traffic_header_model.hpp>
#include <sarnvpn/testing/fake_tunnel_control.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_guardian_source.hpp>

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeTunnelControl;
using testing::ManualMainQueue;
using testing::RecordingGuardStore;
using testing::RulesBrand;

// Answers flows and clear through the queue; holds scans until the test answers them.
class AnsweringTraffic final : public GuardianTrafficSource {
 public:
  explicit AnsweringTraffic(MainQueue& q) : queue(q) {}
  // Held by reference, so the queue has to outlive this double. Panel ensures that by declaring
  // its queue first.
  MainQueue& queue;
  // Empty means the tunnel gives no flow report, which differs from a report that holds no rows.
  // Tests switch between the two.
  std::optional<kit::GuardianFlows> current;
  // Separate from current, so a clear can go unanswered while flow requests still succeed.
  std::optional<kit::GuardianFlows> clearReply;
  kit::GuardianScoreCache cache;
  int flowRequests = 0, clears = 0, scoreNows = 0;
  // scans and heldScans grow together: entry i of one is the request whose callback is entry i of
  // the other.
  std::vector<std::vector<kit::GuardianFlow>> scans;
  std::vector<ScanDone> heldScans;
  void flows(FlowsDone done) override {
    ++flowRequests;
    // The answer is copied when the request is made. A test that changes current afterwards
    // affects the next request, not one already queued.
    queue.post([done = std::move(done), a = current] { done(a); });
  }
  void clear(FlowsDone done) override {
    ++clears;
    // Answering a clear leaves current alone, so a later flows() would still report the old rows.
    queue.post([done = std::move(done), a = clearReply] { done(a); });
  }
  void scoreNow() override { ++scoreNows; }
  kit::GuardianScoreCache cachedScores() override { return cache; }
  void scan(std::vector<kit::GuardianFlow> flows, ScanDone done) override {
    scans.push_back(std::move(flows));
    // Nothing is posted here. The scan stays running until a test calls the stored callback, and
    // that call takes effect directly, without a drain.
    heldScans.push_back(std::move(done));
  }
};

kit::GuardianFlow flow(std::string host) {
  kit::GuardianFlow f;
  f.host = std::move(host);
  f.ports = {443};
  f.connections = 1;
  return f;
}

// Hosts are numbered from 0, so flows(3) gives host0.example, host1.example and host2.example, and
// tests can check that order and limits hold.
kit::GuardianFlows flows(int n, std::string_view prefix = "host") {
  kit::GuardianFlows out;
  for (int i = 0; i < n; ++i) out.flows.push_back(flow(std::string(prefix) + std::to_string(i) + ".example"));
  return out;
}

// The number of entries is what the checked count reports. The feed date is optional because a
// missing date and an empty one produce different lines.
kit::GuardianScoreCache cacheOf(int n, std::optional<std::string> feedDate) {
  kit::GuardianScoreCache c;
  c.feedDate = std::move(feedDate);
  for (int i = 0; i < n; ++i) {
    kit::GuardianScore s;
    s.host = "scored" + std::to_string(i) + ".example";
    s.verdict = "clear";
    // The score is passed as a copy, so s.host stays intact while it is also used for the key.
    c.entries.emplace(s.host, s);
  }
  return c;
}

kit::GuardianSnapshot snapshot(bool enabled) {
  kit::GuardianSnapshot s;
  s.enabled = enabled;
  return s;
}

// Member order matters. The doubles take the queue in their initialisers, so it comes before them,
// and the model comes last because it holds plain pointers to the queue, centre, tunnel, signal
// and formats and must be destroyed first.
struct Panel {
  RulesBrand brand;
  ManualMainQueue queue;
  std::shared_ptr<testing::AnsweringGuardianSource> source = std::make_shared<testing::AnsweringGuardianSource>(queue);
  std::shared_ptr<AnsweringTraffic> traffic = std::make_shared<AnsweringTraffic>(queue);
  // The 7 is the count the log answers with; it reaches the card as "7 blocked today" by way of
  // the centre.
  std::shared_ptr<RecordingGuardStore> log = std::make_shared<RecordingGuardStore>(queue, 7);
  // Held by pointer so that a test can destroy the centre while answers are still queued.
  std::unique_ptr<LiveGuardianCenter> center =
      std::make_unique<LiveGuardianCenter>(LiveGuardianCenter::Services{.store = log});
  FakeTunnelControl tunnel;
  Signal switchChanged;
  // Read through a callback when the model asks, unlike the texts, which are handed over when it
  // is built.
  bool scoring = true;
  std::optional<std::string> protectionName = "Shield+";
  // A set value fixes the wording. When it is reset, the choice follows the language of the
  // localizer.
  std::optional<bool> english = true;
  const kit::Localizer* texts = &testing::englishTexts();
  kit::LocaleFormats formats{"en_US"};
  std::unique_ptr<GuardianSheetModel> model;

  // Builds a fresh value on each call. Changing protectionName or texts later does not reach a
  // model that already has its copy, so tests call this or make() again. The formats pointer
  // refers into this Panel, which must therefore stay in place.
  GuardianPanelTexts panelTexts() const {
    return {.protectionName = protectionName, .displayName = "Orvalis", .texts = texts, .formats = &formats, .english = english};
  }
  // Replaces any earlier model, so a reference from a previous call dangles afterwards. The clock
  // is constant, which lets a test work out exact ages from the scan's end.
  GuardianSheetModel& make() {
    model = std::make_unique<GuardianSheetModel>(GuardianSheetModel::Services{
        .queue = &queue,
        .source = source,
        .traffic = traffic,
        .center = center.get(),
        .log = log,
        .store = [s = brand.store()] { return s; },
        .scoringEnabled = [this] { return scoring; },
        .tunnel = &tunnel,
        .switchChanged = &switchChanged,
        .texts = panelTexts(),
        .now = [] { return platform::Date::fromUnix(1765700000); }});
    return *model;
  }
  // Only writes the value, through otherStore() while the model reads store(). It raises no
  // signal, so a test of the live reaction must also call switchChanged.notify().
  void setSwitch(std::optional<kit::Object> value) {
    brand.otherStore()->setObject(std::move(value), kit::GuardianMessage::enabledKey);
  }
};

// The header and the description follow different inputs. The header needs a snapshot, scoring
// enabled and a switch that is not a stored boolean false; an absent switch or the text "false"
// counts as on. The description ignores the switch, so a stored false beside an enabled snapshot
// still shows the protecting sentence.
TEST(GuardianSheetCard, EachStateOfTheCard) {
  const struct {
    const char* name;
    std::optional<kit::GuardianSnapshot> snap;
    bool scoring;
    std::optional<kit::Object> stored;
    std::optional<std::string> protectionName;
    bool on;
    std::string description;
  } cases[] = {
      {"tunnel down", std::nullopt, true, std::nullopt, "Shield+", false, "Connect to turn Shield+ on"},
      {"tunnel down, no protection name", std::nullopt, true, std::nullopt, std::nullopt, false,
       "Connect to turn Orvalis on"},
      {"scoring off in the configuration", snapshot(true), false, std::nullopt, "Shield+", false,
       "Protection is off. Turn it on in Rules."},
      {"snapshot disabled, switch absent: header on, description off", snapshot(false), true, std::nullopt, "Shield+",
       true, "Protection is off. Turn it on in Rules."},
      {"switch stored false, snapshot on", snapshot(true), true, kit::Object(false), "Shield+", false,
       "Known malware, phishing and hijacked hosts are refused before they reach this computer."},
      {"switch a text reads as on", snapshot(true), true, kit::Object("false"), "Shield+", true,
       "Known malware, phishing and hijacked hosts are refused before they reach this computer."},
      {"switch stored true", snapshot(true), true, kit::Object(true), "Shield+", true,
       "Known malware, phishing and hijacked hosts are refused before they reach this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p;
    p.scoring = c.scoring;
    p.protectionName = c.protectionName;
    // The switch and the snapshot are put in place before the model loads, so a single load sees
    // the whole case.
    p.setSwitch(c.stored);
    p.source->current = c.snap;
    auto& m = p.make();
    m.loadOnAppear();
    // The sources answer through the queue, so the card has no snapshot to show until the drain
    // runs.
    p.queue.drain();
    EXPECT_EQ(m.protectionOn(), c.on);
    EXPECT_EQ(m.statusDescription(), c.description);
  }
  Panel p;
  auto& m = p.make();
  EXPECT_EQ(m.onTitle(), "Shield+ \u00B7 On");
  p.protectionName.reset();
  // A new model is needed to pick up the missing name. The title then falls back to "Protection",
  // whereas the descriptions above fall back to the display name.
  EXPECT_EQ(p.make().title(), "Protection");
}

TEST(GuardianSheetCard, OtherLanguagesLookUpThePhoneSentence) {
  platform::testing::TempDir strings{"sarn-panel-strings"};
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the localizer is built from the folder. The two placeholders take the protection name
  // and the display name, in that order.
  std::ofstream(strings.path() / "de.json")
      << R"({"Known malware, phishing and hijacked hosts are refused before they reach your phone.": "Bekannte Schadhosts werden abgewiesen.",
            "guardian_traffic_privacy": "%1$@ prüft; %2$@ speichert nichts."})";
  const kit::Localizer german(strings.path(), {"de_DE"});
  platform::testing::TempDir empty{"sarn-panel-strings-empty"};
  // An empty table makes both lookups miss, which shows the fallback: the English phone wording,
  // not the computer wording.
  std::ofstream(empty.path() / "de.json") << "{}";
  const kit::Localizer plainGerman(empty.path(), {"de_DE"});
  for (const auto& [texts, sentence, privacy] :
       {std::tuple{&german, "Bekannte Schadhosts werden abgewiesen.", "Shield+ pr\u00FCft; Orvalis speichert nichts."},
        std::tuple{&plainGerman, "Known malware, phishing and hijacked hosts are refused before they reach your phone.",
                   "Shield+ checks the places your phone connects to against our threat list. Your device id and "
                   "those addresses are sent to Orvalis and used for that check. Orvalis keeps no browsing history."}}) {
    Panel p;
    p.texts = texts;
    p.english.reset();  // from the language the texts were chosen in
    p.source->current = snapshot(true);
    auto& m = p.make();
    m.loadOnAppear();
    p.queue.drain();
    EXPECT_EQ(m.statusDescription(), sentence);
    EXPECT_EQ(GuardianTrafficHeaderModel(m.traffic(), p.panelTexts()).privacyLine(), privacy);
  }
  // Here english is true, so the privacy line speaks of "this computer" and does not use the phone
  // sentence.
  Panel p;
  auto& m = p.make();
  EXPECT_EQ(GuardianTrafficHeaderModel(m.traffic(), p.panelTexts()).privacyLine(),
            "Shield+ checks the places this computer connects to against our threat list. Your device id and those "
            "addresses are sent to Orvalis and used for that check. Orvalis keeps no browsing history.");
}

// A real calendar date is reformatted, so 2026-12-14 becomes Dec 14, 2026. Anything else is shown
// as it stands: v42 is no date and 2026-02-30 is no existing day. Without a date the list part is
// dropped, but an empty string still counts as present and leaves "list from " with nothing after
// it.
TEST(GuardianSheetCard, CheckedLineAndListDate) {
  const struct {
    int entries;
    std::optional<std::string> feedDate;
    std::string line;
  } cases[] = {
      {12, "2026-12-14", "Checked 12 destinations \u00B7 list from Dec 14, 2026"},
      {12, std::nullopt, "Checked 12 destinations"},
      {0, std::nullopt, "Checked 0 destinations"},
      {1234, "v42", "Checked 1,234 destinations \u00B7 list from v42"},
      {3, "", "Checked 3 destinations \u00B7 list from "},
      {3, "2026-02-30", "Checked 3 destinations \u00B7 list from 2026-02-30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Panel p;
    p.source->current = snapshot(true);
    p.traffic->cache = cacheOf(c.entries, c.feedDate);
    auto& m = p.make();
    // The cache is already filled at this point, so the zero shows that building the model does
    // not count; loading does.
    EXPECT_EQ(m.checkedCount(), 0);
    m.loadOnAppear();
    p.queue.drain();
    EXPECT_EQ(m.checkedCount(), c.entries);
    EXPECT_EQ(m.checkedLine(), c.line);
  }
}

TEST(GuardianSheetLoad, AppearLoadsEverythingInOrderAndCountsToday) {
  Panel p;
  p.source->current = snapshot(true);
  p.traffic->current = flows(3);
  p.traffic->cache = cacheOf(2, std::nullopt);
  auto& m = p.make();
  int changes = 0;
  auto sub = m.changed().connect([&] { ++changes; });
  bool done = false;
  // The flag is captured by reference and set when the load completes, so the queue is drained
  // while it is still in scope.
  m.loadOnAppear([&] { done = true; });
  p.queue.drain();
  EXPECT_TRUE(done);
  // The centre's pass (snapshot and notes), then the panel's own snapshot.
  EXPECT_EQ(p.source->requests, (std::vector<std::string>{"guardian-get", "guardian-notes", "guardian-get"}));
  EXPECT_EQ(p.center->blockedToday(), 7);
  EXPECT_EQ(m.blockedTodayLine(), "7 blocked today");
  ASSERT_TRUE(m.snap());
  ASSERT_TRUE(m.traffic().flows());
  EXPECT_EQ(m.traffic().flows()->flows.size(), 3u);
  EXPECT_EQ(m.checkedCount(), 2);
  EXPECT_EQ(m.stateTick(), 0) << "the full load does not tick";
  EXPECT_GT(changes, 0);
}

// The load leaves answers in the queue that would normally end in reading today's count from the
// centre. The model goes first because it holds a plain pointer to the centre; the drain then
// delivers those answers with both gone.
TEST(GuardianSheetLoad, TodaysCountIsDroppedOnceTheCentreIsGone) {
  Panel p;
  auto& m = p.make();
  m.loadOnAppear();
  p.model.reset();
  p.center.reset();
  EXPECT_NO_FATAL_FAILURE(p.queue.drain());
}

// appear() loads once and starts the loop. Each later pass fetches the flows and raises stateTick
// by one, so the tick counts passes without the first load.
TEST(GuardianSheetLive, FirstPassAfterFiveSecondsThenEveryFiveUntilHidden) {
  Panel p;
  p.source->current = snapshot(true);
  auto& m = p.make();
  m.appear();
  p.queue.drain();
  const int afterLoad = p.traffic->flowRequests;
  ASSERT_EQ(afterLoad, 1);
  p.traffic->current = flows(4);
  // 4999 ms and then 1 ms hit the five-second boundary exactly, so an interval that is even
  // slightly short fails the first check.
  p.queue.advance(4999ms);
  EXPECT_EQ(p.traffic->flowRequests, afterLoad) << "not before 5 s";
  EXPECT_EQ(m.stateTick(), 0);
  p.queue.advance(1ms);
  EXPECT_EQ(p.traffic->flowRequests, afterLoad + 1);
  EXPECT_EQ(m.stateTick(), 1);
  EXPECT_EQ(m.traffic().flows()->flows.size(), 4u);
  // The tunnel goes away: the pass leaves no snapshot and no flows.
  p.source->current.reset();
  p.traffic->current.reset();
  p.queue.advance(5s);
  EXPECT_EQ(m.stateTick(), 2);
  EXPECT_FALSE(m.snap());
  EXPECT_FALSE(m.traffic().flows());
  EXPECT_FALSE(m.canClear());
  EXPECT_EQ(m.checkedCount(), 0) << "the loop does not count";
  m.disappear();
  // Thirty seconds would fit six more passes. The empty queue also shows that no timer is left
  // waiting.
  p.queue.advance(30s);
  EXPECT_EQ(m.stateTick(), 2) << "no pass after the panel is hidden";
  EXPECT_EQ(p.queue.pending(), 0u);
}

// With inlineLoop off, appear() still does its single load, hence one flow request, but twenty
// seconds, room for four passes, bring no other. The services left out here also show that the
// panel works without a centre, log, store, tunnel or switch signal.
TEST(GuardianSheetLive, NotInlineRunsNoLoop) {
  Panel p;
  p.make();
  p.model = std::make_unique<GuardianSheetModel>(GuardianSheetModel::Services{
      .queue = &p.queue, .source = p.source, .traffic = p.traffic, .texts = p.panelTexts(), .inlineLoop = false});
  p.model->appear();
  p.queue.advance(20s);
  EXPECT_EQ(p.model->stateTick(), 0);
  EXPECT_EQ(p.traffic->flowRequests, 1);
}

TEST(GuardianSheetLive, StatusKindAndSwitchChangesRefreshAtOnceRateUpdatesDoNot) {
  Panel p;
  // The state is set before the model is built, so connected is the starting kind and does not
  // itself count as a change.
  p.tunnel.setState(VpnState::connected());
  auto& m = p.make();
  m.appear();
  p.queue.drain();
  // Counts only the snapshot requests, because a full load also asks for notes and makes two
  // snapshot requests of its own. The tests below compare with the number after that load.
  const auto gets = [&] { return std::count(p.source->requests.begin(), p.source->requests.end(), "guardian-get"); };
  const auto before = gets();
  // A rate update: the fields change, the kind does not.
  auto f = p.tunnel.fields();
  f.upRate = "1 KB/s";
  p.tunnel.set(f);
  p.queue.drain();
  EXPECT_EQ(gets(), before);
  EXPECT_EQ(m.stateTick(), 0);
  p.tunnel.setState(VpnState::disconnecting());
  p.queue.drain();
  EXPECT_EQ(gets(), before + 1);
  EXPECT_EQ(m.stateTick(), 1);
  p.setSwitch(kit::Object(false));
  // Writing the store is silent, so this signal is what triggers the refresh.
  p.switchChanged.notify();
  p.queue.drain();
  EXPECT_EQ(m.stateTick(), 2);
  // Hidden: neither is heard.
  m.disappear();
  p.switchChanged.notify();
  p.tunnel.setState(VpnState::connected());
  p.queue.drain();
  EXPECT_EQ(m.stateTick(), 2);
}

// Work started by the signal, by Refresh and by Clear is still outstanding when the model is
// destroyed. Ten seconds cover two loop intervals, and the empty queue at the end shows that the
// loop did not schedule itself again.
TEST(GuardianSheetLive, ARefreshFinishingAfterThePanelIsGoneWritesNothing) {
  Panel p;
  auto& m = p.make();
  m.appear();
  p.queue.drain();
  p.switchChanged.notify();
  m.refreshAction();
  m.clearTraffic();
  p.model.reset();
  EXPECT_NO_FATAL_FAILURE(p.queue.advance(10s));
  EXPECT_EQ(p.queue.pending(), 0u);
}

TEST(GuardianSheetActions, RefreshScoresNowAndCountsTheCacheAfresh) {
  Panel p;
  p.traffic->current = flows(2);
  auto& m = p.make();
  // Filled after the model is built and without a load before it, so the count of 5 can come only
  // from the refresh.
  p.traffic->cache = cacheOf(5, std::nullopt);
  bool done = false;
  m.refreshAction([&] { done = true; });
  p.queue.drain();
  EXPECT_TRUE(done);
  EXPECT_EQ(p.traffic->scoreNows, 1);
  EXPECT_EQ(m.checkedCount(), 5);
}

TEST(GuardianSheetActions, ClearEmptiesOnAnAnswerKeepsRowsWithoutAndIsOffWithNoRows) {
  Panel p;
  auto& m = p.make();
  m.loadOnAppear();
  p.queue.drain();
  EXPECT_FALSE(m.canClear()) << "no flow report";
  // A report is now present but has no rows. Clear stays off, and calling clearTraffic() anyway
  // sends no request.
  p.traffic->current = kit::GuardianFlows{};
  m.refreshAfterChange();
  p.queue.drain();
  EXPECT_FALSE(m.canClear()) << "a report without rows";
  m.clearTraffic();
  p.queue.drain();
  EXPECT_EQ(p.traffic->clears, 0);
  p.traffic->current = flows(3);
  m.refreshAfterChange();
  p.queue.drain();
  ASSERT_TRUE(m.canClear());
  // The tunnel does not answer: the rows stay.
  m.clearTraffic();
  p.queue.drain();
  EXPECT_EQ(p.traffic->clears, 1);
  EXPECT_EQ(m.traffic().flows()->flows.size(), 3u);
  // Taken after the refreshes above, which raise the tick themselves, so only the effect of Clear
  // is compared.
  const auto tick = m.stateTick();
  // The reply is now present and empty, while current still holds three flows. The rows vanish
  // because the reply itself is used; fetching again would bring them back.
  p.traffic->clearReply = kit::GuardianFlows{};
  m.clearTraffic();
  p.queue.drain();
  EXPECT_TRUE(m.traffic().flows()->flows.empty());
  EXPECT_FALSE(m.canClear());
  EXPECT_EQ(m.stateTick(), tick) << "Clear touches no tick";
}

// ---- the header and the confirmation ---------------------------------------------------------

TEST(GuardianTrafficHeader, CountScanStateAndStatusLine) {
  Panel p;
  auto& m = p.make();
  // One header is kept through the whole test. It reads the traffic model afresh on each call, so
  // it follows the refreshes without being rebuilt.
  GuardianTrafficHeaderModel h(m.traffic(), p.panelTexts());
  EXPECT_EQ(h.countLine(), "Since connect \u00B7 0 destinations");
  EXPECT_FALSE(h.scanEnabled());
  // Dimmed and disabled are separate: dimming means there is no report, while a report without a
  // host to send is disabled at full opacity.
  EXPECT_TRUE(h.scanDimmed());
  EXPECT_EQ(h.status(), GuardianTrafficHeaderModel::Status::notConnected);
  EXPECT_EQ(h.statusText(), "Scanning works while you're connected.");
  EXPECT_EQ(h.askLabel(), "Ask Orvalis");
  EXPECT_EQ(h.scanLabel(), "Scan");

  p.traffic->current = kit::GuardianFlows{};
  m.refreshAfterChange();
  p.queue.drain();
  EXPECT_EQ(h.countLine(), "Since connect \u00B7 0 destinations");
  EXPECT_FALSE(h.scanEnabled()) << "no host to send";
  EXPECT_FALSE(h.scanDimmed()) << "full opacity with a report";
  EXPECT_EQ(h.status(), GuardianTrafficHeaderModel::Status::none);

  // Only the scoring service's own hosts: still nothing to send.
  kit::GuardianFlows own;
  // Both the service's own host and a name below it must be left out of a scan.
  own.flows = {flow("api.scoring.test"), flow("edge.api.scoring.test")};
  p.traffic->current = own;
  m.refreshAfterChange();
  p.queue.drain();
  // A separate model is needed because make() passes no own host. It shares the traffic source, so
  // it loads the same two flows.
  GuardianTrafficModel ownModel(p.traffic, {.ownHost = "api.scoring.test"});
  ownModel.reload();
  p.queue.drain();
  EXPECT_FALSE(GuardianTrafficHeaderModel(ownModel, p.panelTexts()).scanEnabled());

  p.traffic->current = flows(12);
  m.refreshAfterChange();
  p.queue.drain();
  EXPECT_EQ(h.countLine(), "Since connect \u00B7 12 destinations");
  EXPECT_TRUE(h.scanEnabled());
  // The scanning state is set within the call, so no drain is needed before the label is checked.
  m.traffic().scan();
  EXPECT_EQ(h.scanLabel(), "Scanning\u2026");
  EXPECT_FALSE(h.scanEnabled());
  ASSERT_EQ(p.traffic->heldScans.size(), 1u);
  // Calling the held callback ends the scan. A failure sets the status line but leaves no last
  // scan to show.
  p.traffic->heldScans[0](GuardianScanError::quota);
  EXPECT_EQ(h.status(), GuardianTrafficHeaderModel::Status::error);
  EXPECT_EQ(h.statusText(), "You've reached today's scan limit. Try again tomorrow.");
  EXPECT_FALSE(h.hasLastScan());
}

TEST(GuardianTrafficHeader, ConfirmationListsAtMostAHundredAndSendScansOnce) {
  Panel p;
  p.traffic->current = flows(150);
  auto& m = p.make();
  m.loadOnAppear();
  p.queue.drain();
  // Three hours after the scan's end.
  GuardianTrafficHeaderModel h(m.traffic(), p.panelTexts(), [] { return platform::Date::fromUnix(1765700000 + 10800); });
  // The list keeps the report's order and stops at 100 of the 150 flows; the scan further down
  // sends the same number.
  const auto hosts = h.confirmHosts();
  EXPECT_EQ(hosts.size(), 100u);
  EXPECT_EQ(hosts.front(), "host0.example");
  EXPECT_EQ(h.confirmSends(hosts.size()), "The scan sends these 100 addresses and your device id.");
  EXPECT_EQ(h.confirmTitle(), "Send these destinations?");
  EXPECT_EQ(h.confirmBackground(),
            "Shield+ already checks these addresses in the background; a scan fetches the full report.");
  // h keeps the texts it was built with, so the fallback to the display name is checked on a new
  // header.
  p.protectionName.reset();
  EXPECT_EQ(GuardianTrafficHeaderModel(m.traffic(), p.panelTexts()).confirmBackground(),
            "Orvalis already checks these addresses in the background; a scan fetches the full report.");

  // Sending closes the confirmation by itself, so it must be open first for that check to mean
  // anything.
  m.traffic().setConfirming(true);
  h.send();
  EXPECT_FALSE(m.traffic().confirming()) << "closed before the scan finishes";
  EXPECT_TRUE(m.traffic().scanning());
  // A second Send from a reopened sheet returns at once.
  m.traffic().setConfirming(true);
  bool second = false;
  // The callback runs at once because a scan is already running. The one recorded request below
  // shows that nothing was sent twice.
  h.send([&] { second = true; });
  EXPECT_TRUE(second);
  EXPECT_EQ(p.traffic->scans.size(), 1u);
  EXPECT_EQ(p.traffic->scans[0].size(), 100u);

  kit::GuardianScanReport report;
  // The order is total, flagged, suspicious, known services and the rest; here 1 + 0 + 1 + 1 makes
  // 3.
  report.summary = {3, 1, 0, 1, 1};
  p.traffic->heldScans[0](report);
  EXPECT_TRUE(m.traffic().openReport()) << "the report opens by itself";
  EXPECT_TRUE(h.hasLastScan());
  EXPECT_EQ(h.lastScanTitle(), "Last scan");
  // The scan ended on the panel's fixed clock and the header's clock is 10800 seconds later, which
  // is exactly three hours.
  EXPECT_EQ(h.scannedAgo(), "Scanned 3 hr. ago");
}

// ---- the report ---------------------------------------------------------------------------

kit::GuardianScanReport::Item item(std::string host, std::string verdict, std::vector<std::string> insights = {}) {
  kit::GuardianScanReport::Item i;
  i.host = std::move(host);
  i.verdict = std::move(verdict);
  i.insights = std::move(insights);
  return i;
}

// Starts with two flows loaded, because a scan needs hosts to send. No snapshot is set, so the
// stored rules decide which control a row shows until a test supplies one.
struct ReportRig : Panel {
  ReportRig() {
    traffic->current = flows(2);
    make();
    model->loadOnAppear();
    queue.drain();
  }
  // Tests that only read the report leave the rules source null; the one that blocks a host passes
  // it, to see the message sent.
  GuardianReportModel report(std::shared_ptr<GuardianSource> rules = nullptr) {
    return GuardianReportModel(model->traffic(), model->binding(),
                               {.store = [s = brand.store()] { return s; }, .rules = std::move(rules), .texts = panelTexts()});
  }
  void finishScan(kit::GuardianScanReport r) {
    // scan() has to come first, since it is what adds the callback that the next line answers.
    model->traffic().scan();
    traffic->heldScans.back()(std::move(r));
  }
};

TEST(GuardianReport, SectionsInVerdictOrderWithReportOrderKept) {
  ReportRig rig;
  kit::GuardianScanReport r;
  r.items = {item("k.example", "known"), item("b1.example", "blocked"), item("w.example", "weird"),
             item("s.example", "suspicious"), item("b2.example", "blocked")};
  rig.finishScan(r);
  auto rep = rig.report();
  using S = GuardianReportModel::Section;
  // The numbers are positions in the report's items. "weird" is an unknown verdict and goes to the
  // clear section, and the two blocked items keep their order as 1 and 4.
  EXPECT_EQ(rep.sections(), (std::vector<S>{{"blocked", {1, 4}}, {"suspicious", {3}}, {"known", {0}}, {"clear", {2}}}));
  std::vector<std::string> titles;
  for (const auto& s : rep.sections()) titles.push_back(rep.sectionTitle(s.verdict));
  EXPECT_EQ(titles, (std::vector<std::string>{"Flagged", "Suspicious", "Known services", "No record"}));
  // itemRow takes the position in the report, not the place on screen: 2 is w.example, although it
  // is listed last.
  EXPECT_EQ(rep.itemRow(2).pill.text, "No record");
  EXPECT_EQ(rep.itemRow(2).pill.color, NamedColor::green);
  EXPECT_EQ(rep.itemRow(1).pill.color, NamedColor::red);
  EXPECT_EQ(rep.itemRow(0).control, GuardianReportModel::Control::none) << "a known item has no control";
  EXPECT_EQ(rep.itemRow(2).control, GuardianReportModel::Control::none);
  EXPECT_EQ(rep.itemRow(3).control, GuardianReportModel::Control::block);
}

TEST(GuardianReport, HundredItemsOneSection) {
  ReportRig rig;
  kit::GuardianScanReport r;
  for (int i = 0; i < 100; ++i) r.items.push_back(item("h" + std::to_string(i) + ".example", "clear"));
  rig.finishScan(r);
  const auto sections = rig.report().sections();
  // Verdicts without items produce no section, so a view need not handle empty ones.
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].items.size(), 100u);
}

// The suspicious part appears only above zero, so both 0 and -3 drop it. The total, flagged and
// known parts are shown whatever their value, negative ones included, and the fifth number does
// not appear in the line.
TEST(GuardianReport, SummaryLine) {
  const struct {
    kit::GuardianScanReport::Summary summary;
    std::string line;
  } cases[] = {
      {{12, 2, 0, 7, 3}, "12 destinations \u00B7 2 flagged \u00B7 7 known services"},
      {{12, 2, 1, 7, 3}, "12 destinations \u00B7 2 flagged \u00B7 1 suspicious \u00B7 7 known services"},
      {{-1, -2, -3, -4, 0}, "-1 destinations \u00B7 -2 flagged \u00B7 -4 known services"},
      {{1200, 0, 0, 0, 0}, "1,200 destinations \u00B7 0 flagged \u00B7 0 known services"},
  };
  for (const auto& c : cases) {
    ReportRig rig;
    EXPECT_EQ(rig.report().summaryLine(), "") << "no report";
    kit::GuardianScanReport r;
    r.summary = c.summary;
    rig.finishScan(r);
    EXPECT_EQ(rig.report().summaryLine(), c.line);
  }
}

TEST(GuardianReport, ErrorsRescanAndInsights) {
  const struct {
    GuardianScanError error;
    const char* text;
  } errors[] = {
      {GuardianScanError::offline, "You're offline. Connect and try again."},
      {GuardianScanError::busy, "The checker is busy. Try again in a minute."},
      {GuardianScanError::timedOut, "The scan took too long. Try again."},
      {GuardianScanError::quota, "You've reached today's scan limit. Try again tomorrow."},
      {GuardianScanError::failed, "The scan didn't finish. Try again."},
  };
  for (const auto& e : errors) EXPECT_EQ(GuardianReportModel::errorText(e.error, testing::englishTexts()), e.text);

  ReportRig rig;
  kit::GuardianScanReport r;
  // Only the first insight is considered: the empty one hides the line even though "later"
  // follows. The host with angle brackets must come through unchanged, as plain text.
  r.items = {item("a.example", "blocked", {"", "later"}), item("<b>x</b>.example", "suspicious", {"First", "Second"})};
  rig.finishScan(r);
  rig.model->traffic().scan();
  // This second scan fails after a successful one, so the error line and the earlier sections have
  // to be shown together.
  rig.traffic->heldScans.back()(GuardianScanError::quota);
  auto rep = rig.report();
  EXPECT_EQ(rep.errorLine(), "You've reached today's scan limit. Try again tomorrow.");
  EXPECT_EQ(rep.sections().size(), 2u) << "the previous report stays";
  EXPECT_FALSE(rep.itemRow(0).insight) << "an empty first insight shows none";
  EXPECT_EQ(rep.itemRow(1).insight, "First");
  EXPECT_EQ(rep.itemRow(1).host, "<b>x</b>.example");
  EXPECT_TRUE(rep.rescanEnabled());
  EXPECT_FALSE(rep.rescanHint());
  rep.rescan();
  EXPECT_TRUE(rig.model->traffic().confirming());
  EXPECT_TRUE(rig.traffic->heldScans.size() == 2) << "Rescan only opens the confirmation";
  // Disconnected: Rescan off with its hint.
  rig.traffic->current.reset();
  // The report model is not rebuilt; it sees the lost flow report through the traffic model after
  // this refresh.
  rig.model->refreshAfterChange();
  rig.queue.drain();
  EXPECT_FALSE(rep.rescanEnabled());
  EXPECT_EQ(rep.rescanHint(), "Scanning works while you're connected.");
}

// Blocking stores the host, sends the rule and raises localTick so that views read the rows again.
// Which list decides the control depends on whether a snapshot is bound: the stored one without
// it, the snapshot's own with it.
TEST(GuardianReport, BlockStoresSendsAndTurnsIntoBlocked) {
  ReportRig rig;
  kit::GuardianScanReport r;
  r.items = {item("bad.example", "blocked"), item("Odd.Example.", "suspicious")};
  rig.finishScan(r);
  // Disconnected, no snapshot bound: the stored deny list decides.
  rig.source->current.reset();
  rig.model->refreshAfterChange();
  rig.queue.drain();
  ASSERT_FALSE(rig.model->snap());
  auto rep = rig.report(rig.source);
  const auto tick = rig.model->localTick();
  rep.block(0);
  rig.queue.drain();
  EXPECT_EQ(rig.model->localTick(), tick + 1);
  EXPECT_EQ(rep.itemRow(0).control, GuardianReportModel::Control::blocked);
  EXPECT_EQ(userRules(rig.brand.store().get()).deny, (std::vector<std::string>{"bad.example"}));
  EXPECT_EQ(rig.source->requests.back(), "guardian-rule:deny:bad.example");
  // A host that is stored normalised still reads as blocked.
  rep.block(1);
  rig.queue.drain();
  // "Odd.Example." is lower-cased and loses its trailing dot before it is sent. The row keeps the
  // original spelling, so the comparison has to normalise it too.
  EXPECT_EQ(rig.source->requests.back(), "guardian-rule:deny:odd.example");
  EXPECT_EQ(rep.itemRow(1).control, GuardianReportModel::Control::blocked);
  // A bound snapshot decides over the store: until it lists the host, Block stays.
  kit::GuardianSnapshot s = snapshot(true);
  rig.source->current = s;
  rig.model->refreshAfterChange();
  rig.queue.drain();
  // The host is still in the stored list from the first block, yet the control goes back to Block
  // because the snapshot does not contain it.
  EXPECT_EQ(rep.itemRow(0).control, GuardianReportModel::Control::block);
  s.deny = {"bad.example"};
  rig.source->current = s;
  // No refresh is called after this. The row turns to blocked because blocking itself makes the
  // panel fetch the snapshot again, and that one now lists the host.
  rep.block(0);
  rig.queue.drain();
  EXPECT_EQ(rep.itemRow(0).control, GuardianReportModel::Control::blocked);
}

}  // namespace
}  // namespace sarn::app
