// The traffic sections' view model over a traffic model fed by a held source, the user rules in a
// real settings store of a test brand, and a scripted rules source on manual time: flags, pills,
// row and header texts, the filter chip, expansion, when the facts are rebuilt, and Block/Allow.
#include <sarnvpn/guardian/guardian_traffic_sections_model.hpp>

#include "rules_test_support.hpp"

#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_guardian_source.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/shared_keys.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace guardian_traffic_sections_test {

using namespace sarn::app;
namespace fakes = sarn::app::testing;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianFlows;
using sarn::kit::GuardianScore;
using Model = GuardianTrafficSectionsModel;

// Tests the view model that turns the traffic model's flows into group headers, row texts and
// flags, and that carries out Block and Allow. A test loads flows into the traffic model, which
// the sections model is built on and follows, and then reads texts or calls applyRule. Rules come
// from the settings store until a snapshot is set in the shared binding, whose tick also makes the
// facts rebuild. The flow built here has defaults that raise no flag of their own: port 443, more
// download than upload and 600 seconds of age, which is too old to count as active.
GuardianFlow flow(std::string host, std::int64_t up = 0, std::int64_t down = 1000, std::int64_t port = 443) {
  GuardianFlow f;
  f.host = std::move(host);
  f.ports = {port};
  f.bytesUp = up;
  f.bytesDown = down;
  f.portBytes = {{port, up + down}};
  f.connections = 2;
  f.lastSecsAgo = 600;
  return f;
}

GuardianScore score(std::string host, std::string verdict) {
  GuardianScore s;
  s.host = std::move(host);
  s.verdict = std::move(verdict);
  return s;
}

std::vector<std::string> texts(const std::vector<GuardianPillText>& pills) {
  std::vector<std::string> out;
  for (const auto& p : pills) out.push_back(p.text);
  return out;
}

// The traffic model belongs to the fixture and the sections model to the test body, so the view
// model goes first and a test can drop it early.
class SectionsTest : public ::testing::Test {
 protected:
  // The traffic model's report (and the held cache) through a reload.
  void load(std::vector<GuardianFlow> flows) {
    // Scores have to be in the source's cache before this call, since the cache is taken up
    // together with the answer.
    traffic.reload();
    ASSERT_TRUE(source->answerFlows(GuardianFlows{60, std::move(flows)}));
    queue.drain();
  }
  std::unique_ptr<Model> make() {
    // The clock stands still, so ages in the texts come from lastSecsAgo alone. No notifier is
    // given, and the rules source is separate from the traffic source, which keeps the requests of
    // the two apart.
    return std::make_unique<Model>(traffic,
                                   Model::Services{.store = [s = brand.store()] { return s; },
                                                   .notify = nullptr,
                                                   .rules = rules,
                                                   .texts = &fakes::englishTexts(),
                                                   .formats = &formats,
                                                   .now = [] { return sarn::platform::Date::fromUnix(1'800'000'000); }},
                                   binding);
  }
  // Returns a reference into the model's own facts, so it must not be kept across a load or a
  // tick, which rebuild them.
  const GuardianFlowFacts& factOf(const Model& m, std::string_view host) {
    for (const auto& f : m.facts().facts)
      if (f.flow().host == host) return f;
    // An exception makes the test fail at once, where a missing host would otherwise leave nothing
    // to refer to.
    throw std::runtime_error("no such host");
  }

  fakes::RulesBrand brand;
  fakes::ManualMainQueue queue;
  std::shared_ptr<fakes::HeldGuardianTrafficSource> source = std::make_shared<fakes::HeldGuardianTrafficSource>(queue);
  // Has no store and no clock, because these tests never scan. It takes the source declared above
  // it, so the order of these members matters.
  GuardianTrafficModel traffic{source, {.store = {}, .now = {}, .ownHost = std::string("score.example")}};
  std::shared_ptr<fakes::ScriptedGuardianSource> rules = std::make_shared<fakes::ScriptedGuardianSource>(queue);
  std::shared_ptr<GuardianBinding> binding = std::make_shared<GuardianBinding>();
  sarn::kit::LocaleFormats formats{"en_US"};
};

TEST_F(SectionsTest, UploadHeavyNeedsMoreThanThreeTimesTheDownloadAndAMebibyte) {
  // Both limits are strict. 4,000,000 is more than 3 x 1,000,000 but less than 3 x 1,333,334 =
  // 4,000,002; 1,048,576 is exactly a mebibyte and not enough, one byte more is. The row with two
  // maximum values checks that tripling the download does not overflow into a wrong yes.
  const struct {
    std::int64_t up, down;
    bool heavy;
  } cases[] = {
      {4'000'000, 1'000'000, true},
      {4'000'000, 1'333'334, false},
      {1'048'576, 0, false},
      {1'048'577, 0, true},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), false},
      {-5, 0, false},
  };
  for (const auto& c : cases) {
    const auto f = flow("up.example", c.up, c.down);
    const auto flags = texts(Model::rowFlags(GuardianFlowFacts(f, nullptr), false));
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "Upload-heavy"), c.heavy ? 1 : 0) << c.up << "/" << c.down;
  }
}

TEST_F(SectionsTest, FlagsComeInTheirOrderAndOnlyFourAreShown) {
  // The cache key has to equal the flow's host for the score to be found. Being rare comes from
  // seenBy; the verdict "clear" adds no flag.
  source->cache.entries.emplace("203.0.113.9", [] {
    auto s = score("203.0.113.9", "clear");
    s.seenBy = "rare";
    return s;
  }());
  // Port 80 gives "Unencrypted", 4,000,000 bytes up against 10 down gives "Upload-heavy", and the
  // address as host gives "Raw IP".
  auto all = flow("203.0.113.9", 4'000'000, 10, 80);
  all.unusual = true;
  all.longLived = true;
  // Has no entry in the cache, hence "New today", and no upload, hence no "Upload-heavy".
  auto unscored = flow("198.51.100.1", 0, 10, 80);
  unscored.unusual = true;
  unscored.longLived = true;
  load({all, unscored});
  brand.store()->setObject(sarn::kit::Object(std::string(R"({"allow":[],"deny":["203.0.113.9"]})")), sarn::kit::SharedKeys::guardianUserRules.name);
  auto m = make();

  // Everything but "New today" (it has a score) for the first; all but "Blocked" and "Rare" for the
  // second.
  EXPECT_EQ(texts(Model::rowFlags(factOf(*m, "203.0.113.9"), true)),
            (std::vector<std::string>{"Blocked", "Rare", "Unusual", "Unencrypted", "Upload-heavy", "Long-lived", "Raw IP"}));
  // rowFlags is told by its second argument whether the host is denied and does not look it up,
  // which is why the test passes false here.
  EXPECT_EQ(texts(Model::rowFlags(factOf(*m, "198.51.100.1"), false)),
            (std::vector<std::string>{"Unusual", "Unencrypted", "Long-lived", "Raw IP", "New today"}));
  const auto row = m->rowTexts(factOf(*m, "203.0.113.9"));
  // rowTexts keeps the first four of the seven in their fixed order, so "Upload-heavy",
  // "Long-lived" and "Raw IP" fall off the end.
  EXPECT_EQ(texts(row.flags), (std::vector<std::string>{"Blocked", "Rare", "Unusual", "Unencrypted"}));
  EXPECT_EQ(row.flags[0].color, std::nullopt) << "Blocked is muted ink";
  EXPECT_EQ(row.flags[1].color, NamedColor::teal);
  EXPECT_EQ(row.flags[2].color, NamedColor::purple);
  EXPECT_EQ(row.flags[3].color, NamedColor::orange);
  EXPECT_TRUE(row.denied);

  const struct {
    // A bare IPv6 address counts as raw, while the same address in brackets does not.
    const char* host;
    bool raw;
  } raw[] = {{"192.0.2.7", true}, {"2001:db8::1", true}, {"name.example", false}, {"[2001:db8::1]", false}};
  for (const auto& c : raw) {
    const GuardianFlow f = flow(c.host);
    const auto flags = texts(Model::rowFlags(GuardianFlowFacts(f, nullptr), false));
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "Raw IP"), c.raw ? 1 : 0) << c.host;
  }
}

TEST_F(SectionsTest, RowTextsOfScoredUnscoredAndBothListedDestinations) {
  // The country code is in lower case on purpose; the detail line still has to show the flag for
  // DE.
  auto bad = score("bad.example", "blocked");
  bad.label = "Malware host";
  bad.service = "Bad Service";
  bad.cc = "de";
  source->cache.entries.emplace("bad.example", bad);
  auto scored = flow("bad.example", 2048, 4096);
  // UDP connections are added to the ordinary ones: 2 + 3 give the "5 connections" below.
  scored.udpConnections = 3;
  scored.lastSecsAgo = 120;
  auto negative = flow("new.example", -7, -1);
  negative.lastSecsAgo = -30;
  load({scored, negative});
  // new.example stands in both lists, so its row must read as denied and allowed together.
  // BAD.example differs from the loaded host by case alone.
  brand.store()->setObject(
      sarn::kit::Object(std::string(R"({"allow":["new.example"],"deny":["new.example","BAD.example"]})")),
      sarn::kit::SharedKeys::guardianUserRules.name);
  auto m = make();

  const auto row = m->rowTexts(factOf(*m, "bad.example"));
  ASSERT_TRUE(row.verdict);
  EXPECT_EQ(*row.verdict, (GuardianPillText{"Flagged", NamedColor::red}));
  EXPECT_EQ(row.flowLine, "5 connections \u00B7 \u2193 4 KB \u2191 2 KB");
  EXPECT_EQ(row.detailLine, "Malware host \u00B7 Bad Service \u00B7 \U0001F1E9\U0001F1EA \u00B7 HTTPS \u00B7 2 min. ago");
  EXPECT_FALSE(row.denied) << "exact strings: BAD.example is another host";
  // The "blocked" verdict of the score is not a user rule: it colours the pill but does not make
  // the row denied.
  EXPECT_TRUE(texts(row.flags).empty());

  const auto fresh = m->rowTexts(factOf(*m, "new.example"));
  EXPECT_FALSE(fresh.verdict) << "no score, no pill";
  EXPECT_TRUE(fresh.denied);
  EXPECT_TRUE(fresh.allowed);
  EXPECT_EQ(texts(fresh.flags), (std::vector<std::string>{"Blocked", "New today"}));
  EXPECT_EQ(fresh.flowLine, "2 connections \u00B7 \u2193 Zero KB \u2191 Zero KB") << "negative counters read as 0";
  EXPECT_EQ(fresh.detailLine, "HTTPS \u00B7 Allowed \u00B7 0 sec. ago") << "no reason or summary; a negative age is now";
  // Rule lists read once for many rows decide as the stored ones would.
  const auto listed = m->rowTexts(factOf(*m, "bad.example"), Model::RuleSets{.allow = {}, .deny = {"bad.example"}});
  // The stored rules do not deny bad.example, so this can come from the lists passed in and
  // nowhere else.
  EXPECT_TRUE(listed.denied);
  EXPECT_FALSE(listed.allowed);
  EXPECT_EQ(texts(listed.flags), (std::vector<std::string>{"Blocked"}));
  EXPECT_EQ(m->rowTexts(factOf(*m, "new.example"), m->ruleSets()), fresh);

  // Verdicts are compared exactly. "Blocked" with a capital is unknown and falls back to "No
  // record", as "clear" does.
  const struct {
    const char* verdict;
    GuardianPillText want;
  } pills[] = {{"blocked", {"Flagged", NamedColor::red}},
               {"suspicious", {"Suspicious", NamedColor::orange}},
               {"known", {"Known", NamedColor::blue}},
               {"clear", {"No record", NamedColor::green}},
               {"Blocked", {"No record", NamedColor::green}}};
  for (const auto& c : pills) EXPECT_EQ(Model::verdictPill(c.verdict), c.want) << c.verdict;
}

TEST_F(SectionsTest, TheBoundSnapshotDecidesTheRuleListsElseTheStore) {
  brand.store()->setObject(sarn::kit::Object(std::string(R"({"allow":["a.example"],"deny":[]})")), sarn::kit::SharedKeys::guardianUserRules.name);
  auto m = make();
  EXPECT_TRUE(m->ruleSets().allow.contains("a.example"));
  EXPECT_TRUE(m->ruleSets().deny.empty());
  sarn::kit::GuardianSnapshot snap;
  snap.deny = {"gone.example"};
  binding->set(snap);
  EXPECT_TRUE(m->ruleSets().deny.contains("gone.example")) << "held by the tunnel though not stored";
  // The snapshot replaces the stored lists and is not merged with them, so the stored a.example is
  // no longer allowed.
  EXPECT_TRUE(m->ruleSets().allow.empty());
}

TEST_F(SectionsTest, GroupHeadersAndTheirExpansion) {
  auto odd = flow("x.odd.example");
  odd.unusual = true;
  odd.cc = "US";
  // 299 and 300 seconds stand on either side of the limit for an active group.
  auto recent = flow("a.busy.example", 0, 9000);
  recent.lastSecsAgo = 299;
  auto old = flow("b.busy.example", 0, 1000);
  old.lastSecsAgo = 300;
  load({odd, recent, old});
  auto m = make();
  ASSERT_EQ(m->visible().size(), 2u);
  // busy.example, with 9,000 + 1,000 bytes, comes ahead of odd.example with 1,000, although odd
  // was loaded first.
  const auto& busy = m->visible()[0];
  ASSERT_EQ(busy.name, "busy.example");
  auto header = m->groupHeader(busy);
  EXPECT_TRUE(header.active) << "one row at 299 seconds";
  EXPECT_EQ(header.caption, "2 destinations \u00B7 HTTPS \u00B7 10 KB");
  // Neither of its flows carries a country code, so there is no flag to show.
  EXPECT_FALSE(header.flag);
  EXPECT_FALSE(header.expanded);
  const auto oddHeader = m->groupHeader(m->visible()[1]);
  EXPECT_FALSE(oddHeader.active) << "300 seconds is not recent";
  EXPECT_EQ(oddHeader.flag, "\U0001F1FA\U0001F1F8");
  EXPECT_TRUE(oddHeader.caption.starts_with("1 destination \u00B7")) << oddHeader.caption;
  EXPECT_TRUE(oddHeader.expanded) << "a row needs attention";

  // Expand, collapse, and a collapse that outlasts the attention.
  m->toggleGroup(m->visible()[0]);
  // The group is taken from visible() again after each toggle, since the reference held above
  // points into a list that follows the traffic model.
  EXPECT_TRUE(m->groupHeader(m->visible()[0]).expanded);
  m->toggleGroup(m->visible()[0]);
  EXPECT_FALSE(m->groupHeader(m->visible()[0]).expanded);
  m->toggleGroup(m->visible()[1]);
  // This group was open through attention alone, without a toggle. The first tap therefore stores
  // an explicit false, which then outweighs the attention.
  EXPECT_FALSE(m->groupHeader(m->visible()[1]).expanded);
  EXPECT_EQ(traffic.toggled().at("odd.example"), false);
}

TEST_F(SectionsTest, TheFilterChipText) {
  auto m = make();
  EXPECT_FALSE(m->activeFilterLabel());
  // Each selection replaces the one before, so the chip shows one filter at a time and nothing has
  // to be cleared between the steps.
  traffic.selectProtocol(GuardianProtocol::https);
  EXPECT_EQ(m->activeFilterLabel(), "HTTPS");
  traffic.selectCountry("DE");
  EXPECT_EQ(m->activeFilterLabel(), "\U0001F1E9\U0001F1EA Germany");
  // The flag is made from the two letters whether or not such a region exists; the name falls back
  // to the code.
  traffic.selectCountry("ZZ");
  EXPECT_EQ(m->activeFilterLabel(), "\U0001F1FF\U0001F1FF ZZ") << "no name for the unknown region: the code";
  traffic.selectCountry("DEU");
  // The space between flag and name stays when the flag is empty.
  EXPECT_EQ(m->activeFilterLabel(), " DEU") << "three letters: no flag";
  traffic.selectGroup("Example CDN");
  EXPECT_EQ(m->activeFilterLabel(), "Example CDN");
  traffic.clearFilters();
  EXPECT_FALSE(m->activeFilterLabel());
}

TEST_F(SectionsTest, FactsAreRebuiltOnlyWhenFlowsCacheOrTheTickChange) {
  load({flow("a.one.example"), flow("b.two.example")});
  auto m = make();
  // Taken after construction, which may build the facts itself; the checks below compare against
  // this value and not against zero.
  const auto built = m->builds();
  int changes = 0;
  auto sub = m->changed().connect([&] { ++changes; });
  traffic.setQuery("one");
  // The query and the kind filter choose among facts that are already built.
  EXPECT_EQ(m->builds(), built);
  ASSERT_EQ(m->visible().size(), 1u);
  EXPECT_EQ(m->visible()[0].name, "one.example");
  traffic.setKindFilter(GuardianTrafficFilter::known);
  EXPECT_TRUE(m->visible().empty());
  EXPECT_EQ(m->builds(), built);
  // One notification for each of the two filter writes.
  EXPECT_EQ(changes, 2);
  binding->tick();
  EXPECT_EQ(m->builds(), built + 1);
  load({flow("c.three.example")});
  // A lower bound, because the reload changes both the flows and the cache.
  EXPECT_GT(m->builds(), built + 1);
  traffic.setKindFilter(GuardianTrafficFilter::all);
  // The query "one" and the kind filter survive the load and would hide c.three.example, so both
  // are reset before looking.
  traffic.setQuery("");
  ASSERT_EQ(m->visible().size(), 1u);
  EXPECT_EQ(m->visible()[0].rows[0].flow().host, "c.three.example");
}

TEST_F(SectionsTest, BlockStoresSendsBindsAndTicksEvenWithoutAnAnswer) {
  auto m = make();
  sarn::kit::GuardianSnapshot reply;
  reply.deny = {"tracker.example"};
  // A single scripted reply: the first request uses it up and the later ones get no answer.
  rules->snapshots = {reply};
  // The spaces, the capitals and the final dot are removed before the host is stored or sent; both
  // checks below expect "tracker.example".
  m->applyRule("deny", " Tracker.Example. ");
  EXPECT_EQ(binding->localTick(), 0) << "the tick follows the reply";
  queue.drain();
  EXPECT_EQ(rules->requests, (std::vector<std::string>{"guardian-rule:deny:tracker.example"}));
  EXPECT_EQ(userRules(brand.store().get()).deny, (std::vector<std::string>{"tracker.example"}));
  ASSERT_TRUE(binding->snapshot());
  EXPECT_EQ(binding->snapshot()->deny, reply.deny);
  EXPECT_EQ(binding->localTick(), 1);

  // Two quick taps while the tunnel gives no answer: two sends, two ticks, one stored rule, the
  // bound snapshot as it was.
  m->applyRule("deny", "quick.example");
  m->applyRule("deny", "quick.example");
  queue.drain();
  EXPECT_EQ(rules->requests.size(), 3u);
  // One tick from the first rule and two from the taps, since a request without an answer ticks as
  // well.
  EXPECT_EQ(binding->localTick(), 3);
  EXPECT_EQ(userRules(brand.store().get()).deny, (std::vector<std::string>{"tracker.example", "quick.example"}));
  EXPECT_EQ(binding->snapshot()->deny, reply.deny);

  // Allow moves it over.
  m->applyRule("allow", "quick.example");
  queue.drain();
  EXPECT_EQ(userRules(brand.store().get()).allow, (std::vector<std::string>{"quick.example"}));
  // The fourth request ticks once more, again without an answer.
  EXPECT_EQ(binding->localTick(), 4);
}

TEST_F(SectionsTest, AReplyAfterTheViewIsGoneLeavesOnlyTheStoredRule) {
  auto m = make();
  sarn::kit::GuardianSnapshot reply;
  reply.deny = {"late.example"};
  rules->snapshots = {reply};
  m->applyRule("deny", "late.example");
  m.reset();
  queue.drain();
  // The rule does not depend on the reply, so it is stored even though the model was gone before
  // the queue ran.
  EXPECT_EQ(userRules(brand.store().get()).deny, (std::vector<std::string>{"late.example"}));
  // The binding belongs to the fixture and outlives the model, so a late reply that still got
  // through would show up here.
  EXPECT_FALSE(binding->snapshot());
  EXPECT_EQ(binding->localTick(), 0);
}

}  // namespace guardian_traffic_sections_test
