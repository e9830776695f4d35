// "My eSIMs", the access-code dialogs, the phone-number page and the eSIM page's root over the
// local eSIM service on manual time.
#include <sarnvpn/esim/esim_mine_model.hpp>
#include <sarnvpn/esim/esim_tab_root_model.hpp>

#include <cctype>

#include "esim_store_fixture.hpp"

namespace sarn::app::esim {
namespace {

using testing::StoreRig;
using testing::json;
using testing::Reply;

// 2027-01-15 12:00 UTC.
constexpr platform::Date kNow = platform::Date::fromUnix(1800014400);

// Builds one row as the service would list it. Usage is fixed at 10 of 100 left, so a test can
// change only the status, the usage status, the expiry and the level, which are the fields that
// decide the phase.
json sim(const std::string& iccid, const std::string& status, const std::string& usageStatus, const std::string& expiry,
         const std::string& level = "data") {
  return {{"iccid", iccid}, {"status", status}, {"level", level},
          {"usage", {{"remaining", 10}, {"total", 100}, {"status", usageStatus}, {"expired_at", expiry}}}};
}

// Until nothing is in flight: an answer may start another request (a claim reloads the list).
void settleAll(StoreRig& rig) {
  // The join comes first because a request still on a worker has put nothing on the main queue
  // yet, and a drain would return 0 too early. The loop ends only when a drain after a join ran
  // nothing.
  do rig.threads.join();
  while (rig.main.drain() > 0);
}

// Matches the path exactly, so requests for other pages don't count. It reads the service's own
// record and therefore sees the loads of every store that talks to this rig.
std::size_t listLoads(const StoreRig& rig) {
  std::size_t n = 0;
  for (const auto& r : rig.service.requests()) n += r.path == "/v1/esims";
  return n;
}

// Keeps the order of the list, so a comparison checks the sorting as well as the membership.
std::vector<std::string> iccids(const std::vector<ESim>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.iccid);
  return out;
}

std::vector<std::string> titles(const ESimMineModel& mine) {
  std::vector<std::string> out;
  for (const auto& s : mine.sections()) out.push_back(s.title);
  return out;
}

TEST(ESimMine, PlaceholdersUntilTheFirstLoadThenPhasesInFixedOrder) {
  StoreRig rig;
  // The phases are mixed on purpose: a past row comes first and "active2" follows "upcoming". An
  // answer shown in service order, without grouping, would fail the checks below.
  rig.service.script("/v1/esims", Reply::json({{"esims", json::array({
      sim("past", "expired", "EXPIRED", "2020-01-01T00:00:00Z"),
      sim("active", "active", "ACTIVE", "2099-01-01T00:00:00Z"),
      sim("upcoming", "new", "NOT_ACTIVE", "2099-01-01T00:00:00Z"),
      sim("active2", "active", "ACTIVE", "2099-01-01T00:00:00Z"),
      // Never activated: an expiry already passed does not make it past.
      sim("waiting", "new", "NOT_ACTIVE", "2020-01-01T00:00:00Z"),
      // Calls and texts finished with an expiry ahead: the line still works; data only: past.
      sim("voice", "active", "FINISHED", "2099-01-01T00:00:00Z", "voice"),
      sim("dataonly", "active", "FINISHED", "2099-01-01T00:00:00Z", "data"),
      // Only an iccid, unknown status, expiry in 1970 or 2200.
      json{{"iccid", "bare"}},
      sim("old", "weird", "SOMETHING", "1970-01-01T00:00:00Z"),
      sim("far", "weird", "SOMETHING", "2200-01-01T00:00:00Z")})}}));
  ESimMineModel mine(rig.store(), [] { return kNow; });
  // Building the model sends nothing; the first load starts with appeared(), and until its answer
  // is drained the page is loading rather than empty.
  EXPECT_EQ(mine.block(), ESimMineModel::Block::loading);
  mine.appeared();
  rig.settle();
  ASSERT_EQ(mine.block(), ESimMineModel::Block::list);
  // The order of the sections doesn't follow the answer, whose first row belongs to "Past".
  EXPECT_EQ(titles(mine), (std::vector<std::string>{"Active", "Ready to install", "Past"}));
  // Inside a section the rows keep the order of the service. "voice" has used up its data but
  // stays here, because its level is not data only and its 2099 expiry lies after kNow.
  EXPECT_EQ(iccids(mine.sections()[0].sims), (std::vector<std::string>{"active", "active2", "voice"}));
  // "bare" has no status, usage or expiry and still gets a place instead of being dropped. "far"
  // has a status nobody knows, so its expiry decides: 2200 is after kNow in 2027.
  EXPECT_EQ(iccids(mine.sections()[1].sims), (std::vector<std::string>{"upcoming", "waiting", "bare", "far"}));
  // "old" has the same unknown status as "far", but 1970 is before kNow, which makes it past.
  // "dataonly" differs from "voice" only in its level.
  EXPECT_EQ(iccids(mine.sections()[2].sims), (std::vector<std::string>{"past", "dataonly", "old"}));
}

TEST(ESimMine, OnlyNonEmptyPhasesAndTheEmptyStateWithHintOrError) {
  StoreRig rig;
  rig.service.script("/v1/esims", Reply::json({{"esims", json::array({sim("a", "expired", "EXPIRED", "2020-01-01T00:00:00Z")})}}));
  ESimMineModel mine(rig.store(), [] { return kNow; });
  mine.appeared();
  rig.settle();
  EXPECT_EQ(titles(mine), std::vector<std::string>{"Past"});

  // A failed load keeps the list and says nothing on this page.
  rig.service.script("/v1/esims", Reply::json({{"detail", "resting"}}, 503));
  mine.reload();
  rig.settle();
  EXPECT_EQ(mine.block(), ESimMineModel::Block::list);

  // Unlike the failure above, this is a successful answer with no rows, so it does replace the
  // list and the page falls back to the hint.
  rig.service.script("/v1/esims", Reply::json({{"esims", json::array()}}));
  mine.reload();
  rig.settle();
  EXPECT_EQ(mine.block(), ESimMineModel::Block::empty);
  EXPECT_EQ(mine.emptyText(), ESimMineModel::kEmptyHint);
  EXPECT_TRUE(mine.sections().empty());

  // A fresh rig is needed here: this store has never loaded a list, so there is nothing to keep
  // and the error text takes the place of the hint.
  StoreRig failing;
  failing.service.script("/v1/esims", Reply::json({{"error", "The list is resting."}}, 400));
  ESimMineModel broken(failing.store(), [] { return kNow; });
  broken.appeared();
  failing.settle();
  EXPECT_EQ(broken.block(), ESimMineModel::Block::empty);
  EXPECT_EQ(broken.emptyText(), "The list is resting.");
}

TEST(ESimMine, ReloadDuringALoadSendsOneRequestAndAThousandRowsGroupOnce) {
  StoreRig rig;
  json many = json::array();
  // Odd numbers become active and even ones expired, 500 of each. The expiry is 2099 for both, so
  // the even rows land in "Past" by their status and not by their date.
  for (int i = 0; i < 1000; ++i) many.push_back(sim(std::to_string(i), i % 2 ? "active" : "expired", i % 2 ? "ACTIVE" : "EXPIRED", "2099-01-01T00:00:00Z"));
  rig.service.script("/v1/esims", Reply::json({{"esims", many}}));
  ESimMineModel mine(rig.store(), [] { return kNow; });
  int changes = 0;
  auto sub = mine.changed().connect([&] { ++changes; });
  mine.appeared();
  // Nothing has been drained yet, so the first load is still open. This call and the next one must
  // join it rather than send a request of their own.
  mine.reload();
  mine.appeared();
  rig.settle();
  EXPECT_EQ(listLoads(rig), 1u);
  ASSERT_EQ(mine.sections().size(), 2u);
  EXPECT_EQ(mine.sections()[0].sims.size(), 500u);
  EXPECT_EQ(mine.sections()[1].sims.size(), 500u);
  // A bound instead of an exact count: loading and its answer may each notify, but the number must
  // not grow with the rows. One signal per row would give about 1000.
  EXPECT_LE(changes, 4);
}

TEST(ESimRestore, TheButtonCountsTrimmedCharacters) {
  StoreRig rig;
  ESimRestoreModel restore(rig.store());
  // The limit is four characters after trimming, counted as characters and not bytes. "  ab  "
  // leaves 2 and is refused. The three umlauts take 6 bytes but count as 3, so they are refused
  // too, while a fourth letter passes. Tabs and no-break spaces are trimmed like blanks; "\nab\n"
  // keeps its line breaks and reaches 4.
  const struct {
    std::string code;
    bool enabled;
  } cases[] = {{"", false}, {"  ab  ", false}, {"\t ab\t", false}, {"abc-d", true}, {"abcd", true},
               {"\nab\n", true},  // line breaks are not trimmed
               {"    ", false}, {std::string(4096, ' '), false}, {std::string(4096, 'x'), true},
               {"<b>x</b>", true}, {"\xC2\xA0" "ab\xC2\xA0", false}, {"\xC3\xA4\xC3\xB6\xC3\xBC", false},
               {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", true}};
  for (const auto& c : cases) {
    restore.setCode(c.code);
    EXPECT_EQ(restore.canRestore(), c.enabled) << c.code.size() << " bytes";
  }
  // Refused: nothing is sent.
  restore.setCode(" ab ");
  // Called directly, past the disabled button: restore() has to check the length itself, and must
  // not turn busy when it refuses.
  restore.restore();
  rig.settle();
  EXPECT_EQ(rig.requests("/v1/account/claim"), 0u);
  EXPECT_FALSE(restore.busy());
}

TEST(ESimRestore, MovedTexts) {
  // Only exactly 1 takes the singular. A negative count is shown as 0, and the largest 64-bit
  // value must print in full.
  const struct {
    std::int64_t moved;
    const char* text;
  } cases[] = {{1, "1 eSIM moved to this computer."},
               {3, "3 eSIMs moved to this computer."},
               {0, "0 eSIMs moved to this computer."},
               {-5, "0 eSIMs moved to this computer."},
               {9223372036854775807, "9223372036854775807 eSIMs moved to this computer."}};
  for (const auto& c : cases) EXPECT_EQ(ESimRestoreModel::movedText(c.moved), c.text) << c.moved;

  // The same numbers again, now through a real claim, so the count also has to survive the JSON
  // answer without being narrowed. Each case gets its own rig, which lets the list loads below
  // start from zero.
  for (const auto& c : cases) {
    StoreRig rig;
    rig.service.script("/v1/account/claim", Reply::json({{"ok", true}, {"moved", c.moved}}));
    ESimRestoreModel restore(rig.store());
    restore.setCode("ab12-cd34");
    restore.restore();
    // Busy is set inside restore() itself, before any answer is drained; a second click in the
    // same turn already finds it set.
    EXPECT_TRUE(restore.busy());
    settleAll(rig);
    EXPECT_TRUE(restore.done());
    EXPECT_FALSE(restore.busy());
    EXPECT_EQ(restore.message(), c.text);
    // A successful claim reloads the list once, which is why this test needs settleAll() and not a
    // single settle.
    EXPECT_EQ(listLoads(rig), 1u);
  }
}

TEST(ESimRestore, AFailureThenASuccessReplacesTheTextAndDoneStaysDone) {
  StoreRig rig;
  // The service's words are turned into a sentence for display: "code expired" becomes "Code
  // expired." with a capital and a full stop.
  rig.service.script("/v1/account/claim", Reply::json({{"error", "code expired"}}, 400));
  ESimRestoreModel restore(rig.store());
  restore.setCode("  ab12-cd34 ");
  restore.restore();
  restore.restore();  // busy: no second claim
  settleAll(rig);
  EXPECT_EQ(rig.requests("/v1/account/claim"), 1u);
  EXPECT_FALSE(restore.done());
  EXPECT_EQ(restore.message(), "Code expired.");
  EXPECT_TRUE(rig.store().sims().empty());  // untouched
  EXPECT_EQ(listLoads(rig), 0u);

  rig.service.script("/v1/account/claim", Reply::json({{"ok", true}, {"moved", 2}}));
  // The code is not set again: a failure leaves the typed text in place, so the user can simply
  // try once more.
  restore.restore();
  settleAll(rig);
  EXPECT_EQ(restore.message(), "2 eSIMs moved to this computer.");
  EXPECT_TRUE(restore.done());
  // A long enough code would normally enable the button, but after a success the model stays
  // finished and the next restore() sends nothing.
  restore.setCode("another-code");
  EXPECT_FALSE(restore.canRestore());
  restore.restore();
  settleAll(rig);
  EXPECT_EQ(rig.requests("/v1/account/claim"), 2u);
  // The code went as typed and the client normalised it.
  const auto reqs = rig.service.requests();
  // The last request is the list reload that follows the claim, so the claim is the one before it.
  // The typed "  ab12-cd34 " arrives trimmed and in capitals.
  EXPECT_EQ(json::parse(reqs[reqs.size() - 2].body)["code"], "AB12-CD34");
}

TEST(ESimRestore, ClosingWhileBusyStillReloadsTheStore) {
  StoreRig rig;
  rig.service.script("/v1/account/claim", Reply::json({{"ok", true}, {"moved", 1}}));
  {
    // The inner scope destroys the model while its claim is still open. The answer then arrives
    // without it, so the reload must not depend on the model being alive.
    ESimRestoreModel restore(rig.store());
    restore.setCode("ab12-cd34");
    restore.restore();
  }
  settleAll(rig);
  EXPECT_TRUE(rig.store().simsLoaded());
  EXPECT_EQ(listLoads(rig), 1u);
}

TEST(ESimAccessCode, EachPresentationAsksAndMovingWorksBetweenDevices) {
  StoreRig rig;  // one service, two devices
  // The copy shares the rig's service and queue, so settleAll(rig) also finishes the work of the
  // second store. Only the device id and the cache differ; with a shared cache directory the two
  // devices could see each other's list.
  ESimStore::Parts otherParts = rig.parts();
  otherParts.deviceID = [] { return std::string("fedcba9876543210fedcba9876543210"); };
  otherParts.cacheDirectory.reset();
  ESimStore other(std::move(otherParts));

  ESimMineModel mineA(rig.store(), [] { return kNow; });
  ESimMineModel mineB(other, [] { return kNow; });
  mineA.appeared();
  mineB.appeared();
  settleAll(rig);
  const auto before = rig.store().sims().size();
  // With an empty list the final checks would hold even if nothing moved, since 0 equals twice 0.
  ASSERT_GT(before, 0u);

  ESimAccessCodeModel first(rig.store());
  EXPECT_FALSE(first.code());
  first.load();
  settleAll(rig);
  ASSERT_TRUE(first.code());
  // A new presentation sends its own request although a code was fetched a moment ago, hence two
  // requests and not one.
  ESimAccessCodeModel second(rig.store());
  second.load();
  settleAll(rig);
  EXPECT_EQ(rig.requests("/v1/account/code"), 2u);

  ESimRestoreModel restore(other);
  restore.setCode(*second.code());
  restore.restore();
  settleAll(rig);
  EXPECT_TRUE(restore.done()) << restore.message().value_or("");
  // The move happened on the service, so the first device learns of it only by loading again.
  mineA.reload();
  mineB.reload();
  settleAll(rig);
  EXPECT_TRUE(rig.store().sims().empty());
  // The service gives each device a list of the same size at the start. With n rows each, the
  // first ends with none and the second with its own n plus the n that moved.
  EXPECT_EQ(other.sims().size(), 2 * before);
}

TEST(ESimAccessCode, AFailureShowsTheServiceText) {
  StoreRig rig;
  // The body is empty, so there is no text to take over and the message has to come from the
  // status 429.
  rig.service.script("/v1/account/code", Reply{429, ""});
  ESimAccessCodeModel code(rig.store());
  code.load();
  rig.settle();
  EXPECT_FALSE(code.code());
  EXPECT_EQ(code.error(), "Too many tries. Wait a few minutes and try again.");
}

json plan(const std::string& slug, const std::string& level, int days, int price) {
  // This takes a copy of a complete fixture plan, so the fields that are not overwritten stay
  // valid for the decoder and the edits don't reach the fixture.
  auto p = sarn::esimservice::fixtureDestinations()["countries"][0]["plans"][0];
  p["slug"] = slug;
  p["level"] = level;
  p["days"] = days;
  p["price_cents"] = price;
  return p;
}

// Renames the first fixture country to US, the destination the number page asks for, and replaces
// its plans; the rest stays as in the fixture.
json usWith(json plans) {
  auto d = sarn::esimservice::fixtureDestinations()["countries"][0];
  d["id"] = "US";
  d["plans"] = std::move(plans);
  return d;
}

std::vector<std::string> slugs(const std::vector<Plan>& plans) {
  std::vector<std::string> out;
  for (const auto& p : plans) out.push_back(p.slug);
  return out;
}

TEST(ESimNumber, FiltersSortsAndNamesTheLowestPrice) {
  StoreRig rig;
  // Both plans with level "data" are left out, though at 100 cents they are the cheapest. The rest
  // sorts by days, then price: n7, then n30a at 800 before the two at 900. n30b and eq1 tie and
  // keep the order of the service. "Data" with a capital is not filtered.
  rig.service.script("/v1/destinations/US", Reply::json(usWith(json::array({
      plan("d1", "data", 7, 100), plan("n30b", "voice", 30, 900), plan("n7", "voice", 7, 500),
      plan("d2", "data", 1, 100), plan("n30a", "Data", 30, 800), plan("eq1", "voice", 30, 900)}))));
  std::vector<std::string> events;
  ESimNumberModel number({rig.store(), [&](std::string name, std::string dest, nlohmann::json props) {
                            events.push_back(name + " " + dest + " " + props.dump());
                          }});
  EXPECT_TRUE(number.numberPlans().empty());
  EXPECT_FALSE(number.fromText());
  number.appeared();
  rig.settle();
  EXPECT_EQ(slugs(number.numberPlans()), (std::vector<std::string>{"n7", "n30a", "n30b", "eq1"}));
  // The price comes from the filtered plans: 500 cents of n7, not the 100 cents of the data plans.
  EXPECT_EQ(number.fromText(), "From $5");
  EXPECT_EQ(events, std::vector<std::string>{R"(landing_view US {"screen":"number"})"});

  // Cached: no request, but the event again.
  number.appeared();
  rig.settle();
  EXPECT_EQ(rig.requests("/v1/destinations/US"), 1u);
  EXPECT_EQ(events.size(), 2u);

  // A failed refresh with plans shown is silent.
  rig.service.script("/v1/destinations/US", Reply::json({{"detail", "gone"}}, 500));
  number.load(true);
  rig.settle();
  EXPECT_FALSE(number.error());
  EXPECT_EQ(number.numberPlans().size(), 4u);
}

TEST(ESimNumber, FailureThenRetryAndDestinationsWithoutNumberPlans) {
  StoreRig rig;
  rig.service.script("/v1/destinations/US", Reply::json({{"detail", "resting"}}, 400));
  // No event callback is passed, and appeared() must cope with that.
  ESimNumberModel number({rig.store(), {}});
  number.appeared();
  rig.settle();
  // With no plans to show, the failure is reported, in contrast to the silent failed refresh in
  // the test before.
  EXPECT_EQ(number.error(), "Resting.");
  EXPECT_FALSE(number.dest());

  rig.service.script("/v1/destinations/US", Reply::json(usWith(json::array({plan("d", "data", 7, 100)}))));
  number.load(true);
  rig.settle();
  EXPECT_FALSE(number.error());
  // A destination that sells only data plans is a successful answer: it is present and the error
  // is gone, but there is no plan to list and no lowest price.
  ASSERT_TRUE(number.dest());
  EXPECT_TRUE(number.numberPlans().empty());
  EXPECT_FALSE(number.fromText());

  auto bare = usWith(json::array());
  // Here the key is missing altogether, which has to give the same empty list as an empty array.
  bare.erase("plans");
  rig.service.script("/v1/destinations/US", Reply::json(bare));
  number.load(true);
  rig.settle();
  EXPECT_TRUE(number.numberPlans().empty());
}

TEST(ESimLinkId, OnlyPlainIdsAreLookedUp) {
  StoreRig rig;
  // Each id would otherwise become part of a request path. The length 3 for "u\0s" matters:
  // without it the string would end at the zero byte and become the acceptable "u". 65 characters
  // is one over the limit, and a hyphen is refused only at the front.
  const std::string refused[] = {"", "..", "../v1/orders", "US/../x", "%2e%2e", "-us", std::string(65, 'a'),
                                 std::string(10240, 'a'), std::string("u\0s", 3), "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8",
                                 "us ", "us?x=1"};
  for (const auto& id : refused) {
    EXPECT_FALSE(isLinkableDestinationId(id)) << id.size() << " bytes";
    ESimLinkedDestinationModel linked(rig.store(), id);
    linked.load();
    rig.settle();
    EXPECT_TRUE(linked.failed());
    EXPECT_FALSE(linked.dest());
  }
  // Checked once after all the ids: a refusal fails on the spot, without asking the service.
  EXPECT_TRUE(rig.service.requests().empty());
  for (const std::string& id : {std::string("US"), std::string("fr"), std::string("Europe"), std::string("a"), std::string(64, 'a'), std::string("north-america-2")})
    EXPECT_TRUE(isLinkableDestinationId(id)) << id;
}

TEST(ESimLinkedDestination, CatalogueFirstThenTheNormalisedRequest) {
  StoreRig rig;
  rig.store().loadCatalog(false);
  rig.settle();
  ASSERT_FALSE(rig.store().countries().empty());
  const std::string known = rig.store().countries().front().id;
  const std::size_t before = rig.service.requests().size();

  // A known id in another case: from the catalogue, no request.
  std::string folded = known;
  // The cast is needed because tolower is undefined for negative values, which a plain char may
  // hold.
  for (auto& c : folded) c = char(std::tolower(static_cast<unsigned char>(c)));
  // If the fixture's id had no capitals, the lookup below would prove nothing about ignoring case.
  ASSERT_NE(folded, known);
  ESimLinkedDestinationModel lower(rig.store(), folded);
  lower.load();
  rig.settle();
  ASSERT_TRUE(lower.dest());
  EXPECT_EQ(lower.dest()->id, known);
  EXPECT_EQ(rig.service.requests().size(), before);

  // Unknown two-letter id: upper-cased; a long mixed-case id: lower-cased.
  rig.service.script("/v1/destinations/QQ", Reply::json({{"detail", "no"}}, 404));
  ESimLinkedDestinationModel two(rig.store(), "qq");
  two.load();
  rig.settle();
  EXPECT_EQ(rig.requests("/v1/destinations/QQ"), 1u);
  EXPECT_TRUE(two.failed());

  // No reply is scripted for this id; the service's own refusal makes the load fail, and the
  // recorded path shows the lower-casing.
  ESimLinkedDestinationModel slug(rig.store(), "Atlantis-Islands");
  slug.load();
  rig.settle();
  EXPECT_EQ(rig.requests("/v1/destinations/atlantis-islands"), 1u);
  EXPECT_TRUE(slug.failed());

  // Retry success replaces the failure.
  auto found = sarn::esimservice::fixtureDestinations()["countries"][0];
  found["id"] = "QQ";
  rig.service.script("/v1/destinations/QQ", Reply::json(found));
  two.retry();
  // Checked before the answer is drained: retry() clears the old failure at once, so the page goes
  // back to waiting.
  EXPECT_FALSE(two.failed());
  rig.settle();
  EXPECT_FALSE(two.failed());
  ASSERT_TRUE(two.dest());
  EXPECT_EQ(two.dest()->id, "QQ");
}

TEST(ESimTabRoot, ALinkShowsTheShopPushesItsPageAndClearsTheRouterOneTurnLater) {
  // Posted work waits here until drain(), which lets the test look at the state between the link's
  // arrival and the next turn.
  sarn::app::testing::ManualMainQueue main;
  WebLinkRouter router(std::vector<std::string>{"example.com"});
  Navigation navigation;
  router.setEsimDestination("fr");  // published before the page appeared
  ESimTabRootModel root({router, navigation, main});
  // Starts away from the shop, so the switch caused by the link can be seen. The link is already
  // in the router, yet the model takes it up only in appeared().
  root.setSegment(ESimTabRootModel::Segment::mine);
  EXPECT_FALSE(root.linkedDestination());
  root.appeared();
  EXPECT_EQ(root.segment(), ESimTabRootModel::Segment::shop);
  EXPECT_EQ(root.linkedDestination(), "fr");
  EXPECT_EQ(router.esimDestination(), "fr");  // not before the next turn
  main.drain();
  EXPECT_FALSE(router.esimDestination());
  EXPECT_EQ(root.linkedDestination(), "fr");  // clearing the router does not close the page

  root.linkedClosed();
  EXPECT_FALSE(root.linkedDestination());
  root.setSegment(ESimTabRootModel::Segment::mine);
  // No second appeared() is needed: by now the model follows the router's changes, and the page
  // and segment switch within this call.
  router.setEsimDestination("Europe");
  EXPECT_EQ(root.segment(), ESimTabRootModel::Segment::shop);
  EXPECT_EQ(root.linkedDestination(), "Europe");
  main.drain();
  EXPECT_FALSE(router.esimDestination());

  navigation.setEsimOpenNumber(true);
  EXPECT_TRUE(root.numberShown());
  // Closing the page also resets the flag in the shared navigation state, which would otherwise
  // still ask for the page.
  root.numberClosed();
  EXPECT_FALSE(navigation.esimOpenNumber());
  EXPECT_FALSE(kRingsProtectionPaneShownDefault);
}

}  // namespace
}  // namespace sarn::app::esim
