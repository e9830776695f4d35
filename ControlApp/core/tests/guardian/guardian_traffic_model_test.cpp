// The traffic model on manual time over a source whose answers the test releases one by one, with
// the scan report kept in a settings store in a temporary directory.
#include <sarnvpn/guardian/guardian_traffic_model.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_guardian_source.hpp>

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace guardian_traffic_model_test {

using namespace sarn::app;
namespace fakes = sarn::app::testing;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianFlows;
using sarn::kit::GuardianScanReport;
using sarn::kit::GuardianScore;
using sarn::platform::Date;
using Source = fakes::HeldGuardianTrafficSource;

// Runs the guardian traffic model against a source that holds each request until the test answers
// it. A test makes the model, puts scores into the source's cache and passes a flow report in
// through load; it then scans, clears or selects filters, and checks both the model's state and
// the requests the source recorded. Released answers travel over the manual queue, so a test
// drains it before looking at the result. The scan report is saved in a temporary directory and
// read back through separate store objects. The host named here is given to the model as its own
// scoring service, which scans leave out.
constexpr const char* kOwn = "score.sarnvpn.example";

GuardianFlow flow(std::string host, bool unusual = false) {
  GuardianFlow f;
  f.host = std::move(host);
  f.ports = {443};
  f.bytesDown = 100;
  f.unusual = unusual;
  return f;
}

GuardianScore score(std::string host, std::string verdict, std::optional<std::string> seenBy = {}) {
  GuardianScore s;
  s.host = std::move(host);
  s.verdict = std::move(verdict);
  s.seenBy = std::move(seenBy);
  return s;
}

// The total agrees with the single item and the verdict is fixed, so two reports built for the
// same host compare equal. The scan tests rely on this when they compare a kept report with a
// newly built one.
GuardianScanReport report(std::string host) {
  GuardianScanReport r;
  r.summary.total = 1;
  GuardianScanReport::Item item;
  item.host = std::move(host);
  item.verdict = "known";
  r.items = {item};
  return r;
}

std::vector<std::string> hosts(const std::vector<GuardianFlow>& flows) {
  std::vector<std::string> out;
  for (const auto& f : flows) out.push_back(f.host);
  return out;
}

// The model lives in the test body, not in the fixture, so a test can destroy it while the source,
// the queue and the store stay alive.
class TrafficModelTest : public ::testing::Test {
 protected:
  // Creates another settings object over the same directory on each call, so a value read back
  // here does not come from the object that wrote it.
  std::shared_ptr<sarn::kit::SharedDefaults> open() {
    return sarn::kit::SharedDefaults::create(dir.path(), "group.com.sarnvpn");
  }
  StoreProvider provider() {
    return [this] { return open(); };
  }
  std::unique_ptr<GuardianTrafficModel> make() {
    auto m = std::make_unique<GuardianTrafficModel>(
        source, GuardianTrafficModel::Services{.store = provider(),
                                               .now = [this] { return clock; },
                                               .ownHost = std::string(kOwn)});
    // Connected after construction, so the counter starts at zero whatever the model does while it
    // is being built.
    sub = m->changed().connect([this] { ++changes; });
    return m;
  }
  // Gives the model a flow report through a reload.
  void load(GuardianTrafficModel& m, std::optional<GuardianFlows> flows) {
    // The reload has to come first, since answerFlows releases a request that is already held. A
    // failed ASSERT leaves just this helper, not the calling test.
    m.reload();
    ASSERT_TRUE(source->answerFlows(std::move(flows)));
    queue.drain();
  }

  sarn::platform::testing::TempDir dir{"sarn-traffic-model"};
  fakes::ManualMainQueue queue;
  // Takes a reference to the queue, which is therefore declared above it and destroyed after it.
  std::shared_ptr<Source> source = std::make_shared<Source>(queue);
  Date clock{800000000};
  int changes = 0;
  Signal::Subscription sub;
};

TEST_F(TrafficModelTest, AFreshModelStartsWithTheSavedReportAndFetchesNothing) {
  // The report must be in the store before make, because the model picks it up as it is
  // constructed.
  GuardianReportStore(provider()).save(report("kept.example"), Date{790000000});
  auto m = make();
  ASSERT_TRUE(m->report());
  EXPECT_EQ(m->report()->items[0].host, "kept.example");
  // The time is the one saved with the report; the fixture's clock, 800000000, plays no part.
  EXPECT_EQ(m->reportAt(), Date{790000000});
  // A report from an earlier run is available but does not open by itself.
  EXPECT_FALSE(m->openReport());
  EXPECT_FALSE(m->flows());
  EXPECT_FALSE(m->scanning());
  EXPECT_EQ(m->kindFilter(), GuardianTrafficFilter::all);
  EXPECT_TRUE(source->flowRequests.empty());
  EXPECT_EQ(source->cacheReads, 0);
}

TEST_F(TrafficModelTest, ADamagedSavedReportIsIgnoredAndLeftInPlace) {
  // Well-formed JSON of the wrong shape: savedAt is a text where a time is needed, and the report
  // is empty.
  const std::string damaged = R"({"savedAt": "soon", "report": {}})";
  open()->setObject(sarn::kit::Object(sarn::platform::plist::Bytes(damaged.begin(), damaged.end())),
                    GuardianReportStore::kKey);
  auto m = make();
  EXPECT_FALSE(m->report());
  EXPECT_FALSE(m->reportAt());
  // The bytes are compared whole, so a model that rewrote or removed the entry when it could not
  // read it would fail here.
  EXPECT_EQ(open()->dataForKey(GuardianReportStore::kKey),
            sarn::platform::plist::Bytes(damaged.begin(), damaged.end()));
}

TEST_F(TrafficModelTest, ReloadTakesWhateverComesAndClearKeepsTheOldReportWithoutAnAnswer) {
  auto m = make();
  source->cache.entries.emplace("a.example", score("a.example", "known"));
  load(*m, GuardianFlows{5, {flow("a.example")}});
  ASSERT_TRUE(m->flows());
  EXPECT_EQ(m->cache().entries.size(), 1u);
  // The score cache is read when the answer to the reload is handled, once for each answer.
  EXPECT_EQ(source->cacheReads, 1);

  m->clear();
  ASSERT_TRUE(source->answerClear(std::nullopt));
  queue.drain();
  ASSERT_TRUE(m->flows()) << "no answer to clear: the old report stays";
  EXPECT_EQ(m->flows()->flows.size(), 1u);
  // The cache is read again even though the clear brought no flows.
  EXPECT_EQ(source->cacheReads, 2);

  m->clear();
  ASSERT_TRUE(source->answerClear(GuardianFlows{0, {}}));
  queue.drain();
  // An empty report is still a report; it differs from the missing one that the reload below
  // leaves behind.
  ASSERT_TRUE(m->flows());
  EXPECT_TRUE(m->flows()->flows.empty());

  load(*m, std::nullopt);
  EXPECT_FALSE(m->flows()) << "tunnel down: reload empties the report";
  // Four reads: the first reload, the unanswered clear, the answered clear and the reload without
  // an answer.
  EXPECT_EQ(source->cacheReads, 4);
}

TEST_F(TrafficModelTest, ScanOrderPutsRareUnusualRowsFirstAndDropsTheirHostsFromTheRest) {
  auto m = make();
  source->cache.entries.emplace("a.example", score("a.example", "clear", "rare"));
  source->cache.entries.emplace("b.example", score("b.example", "clear", "rare"));
  source->cache.entries.emplace("d.example", score("d.example", "clear", "common"));
  // b is rare but not unusual; c unusual without a score; d unusual but not rare; the second a
  // (not unusual) is a duplicate of a first-part host.
  load(*m, GuardianFlows{9, {flow("b.example"), flow("c.example", true), flow("a.example", true),
                             flow("d.example", true), flow("a.example")}});
  // The rare and unusual a.example moves to the front. The rest keep the order of the report, b,
  // c, d, and the second a.example is dropped because its host is already in the first part.
  EXPECT_EQ(hosts(m->scanCandidates()),
            (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example"}));

  // Built with neither a store nor a clock, which the model accepts as long as no step needs them.
  GuardianTrafficModel bare(source, {.store = {}, .now = {}, .ownHost = std::string(kOwn)});
  EXPECT_TRUE(bare.scanCandidates().empty()) << "no report: no rows";
}

TEST_F(TrafficModelTest, ScanHostsLeaveOutTheScoringServiceAndKeepAHundred) {
  auto m = make();
  GuardianFlows flows;
  for (int i = 0; i < 150; ++i) flows.flows.push_back(flow("h" + std::to_string(i) + ".test"));
  flows.flows[3].host = kOwn;
  flows.flows[7].host = std::string("api.") + kOwn;
  // Gives "notscore.sarnvpn.example": the same ending, but with no dot in front of it, so it is
  // not a subdomain and has to stay.
  flows.flows[9].host = std::string("not") + kOwn;  // another domain that merely ends alike
  load(*m, flows);
  const auto sent = m->scanHosts();
  // The two excluded hosts go before the cut: 150 flows less 2 leave 148, of which the first 100
  // are sent. Cutting first would leave 98.
  ASSERT_EQ(sent.size(), 100u);
  // With h3 gone, h4 moves to index 3. With h7 gone as well, the rows from h8 on sit two places
  // earlier, which puts h101 at index 99.
  EXPECT_EQ(sent[3].host, "h4.test");
  EXPECT_EQ(sent[6].host, "h8.test");
  EXPECT_EQ(sent[7].host, std::string("not") + kOwn);
  EXPECT_EQ(sent[99].host, "h101.test");
}

TEST_F(TrafficModelTest, ScanWithoutAReportSendsNothingAndWithAnEmptyOneSendsAnEmptyList) {
  auto m = make();
  m->scan();
  EXPECT_FALSE(m->scanning());
  EXPECT_TRUE(source->scans.empty());
  // A scan that cannot start does not even notify.
  EXPECT_EQ(changes, 0);

  load(*m, GuardianFlows{0, {}});
  m->scan();
  EXPECT_TRUE(m->scanning());
  ASSERT_EQ(source->scans.size(), 1u);
  EXPECT_TRUE(source->scans[0].empty());
}

TEST_F(TrafficModelTest, ASuccessfulScanKeepsItsReportAndAFailureKeepsThePreviousOne) {
  auto m = make();
  load(*m, GuardianFlows{3, {flow("a.example")}});

  m->scan();
  EXPECT_TRUE(m->scanning());
  // The clock moves between the request and the answer, so the time checked below can come from
  // the arrival of the report and not from the start of the scan.
  clock = Date{800000123};
  ASSERT_TRUE(source->answerScan(report("a.example")));
  queue.drain();
  EXPECT_FALSE(m->scanning());
  EXPECT_FALSE(m->scanError());
  ASSERT_TRUE(m->report());
  EXPECT_EQ(m->reportAt(), Date{800000123});
  EXPECT_TRUE(m->openReport());
  const auto saved = GuardianReportStore(provider()).load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->report, report("a.example"));
  EXPECT_EQ(saved->savedAt, Date{800000123});

  // Lowered by hand after the success raised it, so that the loop can show that a failure does not
  // raise it again.
  m->setOpenReport(false);
  for (const auto error : {GuardianScanError::quota, GuardianScanError::offline, GuardianScanError::busy,
                           GuardianScanError::timedOut, GuardianScanError::failed}) {
    m->scan();
    // A time later than the saved one; if a failure touched reportAt or the store, the checks
    // below would see 900000000.
    clock = Date{900000000};
    ASSERT_TRUE(source->answerScan(error));
    queue.drain();
    EXPECT_FALSE(m->scanning());
    EXPECT_EQ(m->scanError(), error);
    EXPECT_EQ(m->report(), report("a.example"));
    EXPECT_EQ(m->reportAt(), Date{800000123});
    EXPECT_FALSE(m->openReport());
    EXPECT_EQ(GuardianReportStore(provider()).load()->savedAt, Date{800000123});
  }
  // The next scan starts by forgetting the last failure.
  m->scan();
  EXPECT_FALSE(m->scanError());
  EXPECT_TRUE(m->scanning());
}

TEST_F(TrafficModelTest, AReloadDuringAScanReplacesTheFlowsAndASecondScanReturnsAtOnce) {
  auto m = make();
  load(*m, GuardianFlows{3, {flow("a.example"), flow("b.example")}});
  m->scan();
  ASSERT_EQ(source->scans.size(), 1u);

  load(*m, GuardianFlows{4, {flow("c.example")}});
  EXPECT_EQ(hosts(m->flows()->flows), (std::vector<std::string>{"c.example"}));
  EXPECT_TRUE(m->scanning()) << "the reload does not touch the running scan";

  m->scan();
  EXPECT_EQ(source->scans.size(), 1u) << "one scan at a time";
  // The running scan holds the hosts it was started with, not those of the reload.
  EXPECT_EQ(hosts(source->scans[0]), (std::vector<std::string>{"a.example", "b.example"}));

  ASSERT_TRUE(source->answerScan(report("a.example")));
  queue.drain();
  EXPECT_FALSE(m->scanning());
  // The scan's answer brings a report and leaves the flows of the later reload alone.
  EXPECT_EQ(hosts(m->flows()->flows), (std::vector<std::string>{"c.example"}));
}

TEST_F(TrafficModelTest, AnswersAfterTheModelIsGoneAreDropped) {
  auto m = make();
  load(*m, GuardianFlows{3, {flow("a.example")}});
  m->scan();
  m->reload();
  m->clear();
  m.reset();
  // The source still holds all three requests after the model is gone, so releasing them succeeds;
  // what must not happen is that the queued answers reach the dead model.
  EXPECT_TRUE(source->answerScan(report("late.example")));
  EXPECT_TRUE(source->answerFlows(GuardianFlows{1, {}}));
  EXPECT_TRUE(source->answerClear(GuardianFlows{1, {}}));
  const int before = source->cacheReads;
  queue.drain();
  EXPECT_EQ(source->cacheReads, before) << "nothing of the dead model ran";
  EXPECT_FALSE(GuardianReportStore(provider()).load()) << "the late report is not saved";
}

TEST_F(TrafficModelTest, SelectionsKeepAtMostOneFilterAndASecondTapDeselects) {
  auto m = make();
  m->selectGroup("Example");
  EXPECT_EQ(m->groupFilter(), "Example");
  // Selecting a group also records it as open in the toggles.
  EXPECT_EQ(m->toggled().at("Example"), true);
  m->selectCountry("DE");
  EXPECT_FALSE(m->groupFilter()) << "a country replaces the group";
  EXPECT_EQ(m->countryFilter(), "DE");
  m->selectProtocol(GuardianProtocol::https);
  EXPECT_FALSE(m->countryFilter());
  EXPECT_EQ(m->protocolFilter(), GuardianProtocol::https);
  m->selectProtocol(GuardianProtocol::https);
  EXPECT_FALSE(m->protocolFilter());
  m->selectCountry("DE");
  m->selectCountry("DE");
  EXPECT_FALSE(m->countryFilter());
  m->selectGroup("Example");
  m->selectGroup("Example");
  EXPECT_FALSE(m->groupFilter());
  EXPECT_EQ(m->toggled().at("Example"), true) << "the deselected group stays open";

  m->setKindFilter(GuardianTrafficFilter::known);
  m->setQuery("cdn");
  m->selectGroup("Other");
  m->clearFilters();
  EXPECT_FALSE(m->groupFilter());
  EXPECT_EQ(m->kindFilter(), GuardianTrafficFilter::known) << "clearFilters leaves kind, query and toggles";
  EXPECT_EQ(m->query(), "cdn");
  EXPECT_EQ(m->filters().kind, GuardianTrafficFilter::known);
  // "Example" and "Other", each left there by its selection.
  EXPECT_EQ(m->toggled().size(), 2u);
}

TEST_F(TrafficModelTest, EveryWriteOfAPublishedFieldNotifies) {
  auto m = make();
  // The order matters: "g" is collapsed before the last entry selects it. Some writes change
  // nothing, such as openReport, which is already false, and clearFilters with no filter set; they
  // notify all the same.
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"confirming", [&] { m->setConfirming(true); }},
      {"asking", [&] { m->setAsking(true); }},
      {"openReport", [&] { m->setOpenReport(false); }},
      {"kindFilter", [&] { m->setKindFilter(GuardianTrafficFilter::attention); }},
      {"query", [&] { m->setQuery("x"); }},
      {"toggled", [&] { m->setToggled("g", false); }},
      {"clearFilters", [&] { m->clearFilters(); }},
      {"selectGroup", [&] { m->selectGroup("g"); }},
  };
  for (const auto& [name, write] : writes) {
    const int before = changes;
    write();
    // Exactly one notification, also for selectGroup, which writes both the filter and the toggle.
    EXPECT_EQ(changes, before + 1) << name;
  }
  EXPECT_TRUE(m->confirming());
  EXPECT_TRUE(m->asking());
  EXPECT_EQ(m->toggled().at("g"), true) << "selecting the group opened it again";
}

TEST_F(TrafficModelTest, ExpansionFollowsTheTogglesThenAttentionThenTheSelection) {
  auto m = make();
  const GuardianFlow calm = flow("calm.example");
  const GuardianFlow odd = flow("odd.example", true);
  const std::vector<GuardianFlowFacts> quiet = {GuardianFlowFacts(calm, nullptr)};
  const std::vector<GuardianFlowFacts> loud = {GuardianFlowFacts(calm, nullptr), GuardianFlowFacts(odd, nullptr)};
  EXPECT_FALSE(m->isExpanded("g", quiet));
  EXPECT_TRUE(m->isExpanded("g", loud));
  m->selectGroup("g");
  // Empties the toggles, because selectGroup has just put "g" there as open. Without this the next
  // check would pass through the toggle and say nothing about the selection.
  m->setToggled({});
  EXPECT_TRUE(m->isExpanded("g", quiet)) << "the selected group";
  EXPECT_FALSE(m->isExpanded("h", quiet));
  m->setToggled("g", false);
  // "g" is still the selected group here, so the collapse wins over the selection too.
  EXPECT_FALSE(m->isExpanded("g", loud)) << "an explicit collapse wins over attention";
  m->setToggled("h", true);
  EXPECT_TRUE(m->isExpanded("h", quiet));
}

}  // namespace guardian_traffic_model_test
