// An eSIM's pill, list row and own page: validity, usage, labels, the install button, and the
// top-up plans fetched from the local eSIM service once per page, on manual time.
#include <sarnvpn/esim/esim_detail_model.hpp>

#include "esim_store_fixture.hpp"

// Named, not anonymous: this file shares a unity batch with the other My eSIMs tests.
namespace sarn::app::esim::detail_test {

using testing::StoreRig;
using testing::json;
using testing::Reply;

// 2027-01-15 12:00 UTC.
constexpr platform::Date kNow = platform::Date::fromUnix(1800014400);
// Seconds, the unit that Date::adding takes in these tests; a double, so the products in the case
// tables stay in floating point.
constexpr double kHour = 3600;

// EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a value.
// A record that fails to decode is reported with its JSON, and the test goes on with an empty eSIM
// instead of reading an empty optional.
ESim decoded(const json& j, const EsimLocale& locale) {
  auto sim = ESim::fromJSON(j, locale);
  EXPECT_TRUE(sim) << j.dump();
  return sim.value_or(ESim{});
}

// The default expiry lies far beyond kNow, so a case that gives no date is never expired by
// accident. An empty expiry leaves the key out altogether instead of sending an empty string.
json usage(double remaining, double total, const std::string& status, const std::string& expiry = "2099-01-01T00:00:00Z") {
  json u{{"remaining", remaining}, {"total", total}, {"status", status}};
  if (!expiry.empty()) u["expired_at"] = expiry;
  return u;
}

// The iccid is part of the top-up path that the tests script and count, and the destination_id is
// what DetailRig expects with each event, so changing either means changing those too. A null
// `use` drops the "usage" key: the "no usage" cases test a missing key, not a null one.
json record(const std::string& status, json use, const std::string& level = "data") {
  json j{{"iccid", "8901"}, {"order_id", "ord-7"}, {"destination_id", "US"}, {"destination", "United States"},
         {"line", "1 GB \u00B7 7 days"}, {"flag", "\U0001F1FA\U0001F1F8"}, {"status", status}, {"level", level}};
  if (!use.is_null()) j["usage"] = std::move(use);
  return j;
}

// The pages made here hold a callback that points back to this rig, so the rig must stay where it
// is and outlive them. Tests declare it before their pages, which are then destroyed first.
struct DetailRig {
  StoreRig rig;
  std::vector<std::pair<std::string, json>> events;
  // The clock is pinned to kNow. A test that needs time to move has to build its page itself, as
  // TheTimeIsTakenWhenThePageAppears does.
  ESimDetailModel make(const json& j) {
    return ESimDetailModel({rig.store(), decoded(j, rig.locales.en),
                            [this](std::string name, std::string dest, json props) {
                              // Checked here once, so the recorded events hold just a name and
                              // properties. A test that sends events must therefore keep the
                              // record's destination "US".
                              EXPECT_EQ(dest, "US");
                              events.emplace_back(std::move(name), std::move(props));
                            },
                            [] { return kNow; }});
  }
  std::size_t topupRequests() const { return rig.requests("/v1/esims/8901/topups"); }
};

// Part of a day counts as a whole one: 30 hours are 1.25 days and give 2, 24 hours give 1, and one
// second more gives 2 again. An expiry equal to the current time is already expired. The
// NOT_ACTIVE status is decided before the date, so even a passed expiry gives no text there.
TEST(ESimValidity, WholeDaysRoundedUpAndNoneBeforeActivation) {
  testing::TestLocales locales;
  const struct {
    const char* name;
    std::optional<double> ahead;  // seconds from now to the expiry; none: no expiry
    std::string status;
    std::optional<std::string> text;
  } cases[] = {
      {"30 hours", 30 * kHour, "ACTIVE", "2 days left"},
      {"5 hours", 5 * kHour, "ACTIVE", "1 day left"},
      {"one day exactly", 24 * kHour, "ACTIVE", "1 day left"},
      {"a second over a day", 24 * kHour + 1, "ACTIVE", "2 days left"},
      {"now", 0.0, "ACTIVE", "Expired"},
      {"a day ago", -24 * kHour, "EXPIRED", "Expired"},
      {"far ahead", 173.0 * 365 * 24 * kHour, "ACTIVE", std::to_string(173 * 365) + " days left"},
      {"1970", platform::Date::fromUnix(0).since(kNow), "ACTIVE", "Expired"},
      {"not active, expiry ahead", 30 * kHour, "NOT_ACTIVE", std::nullopt},
      {"not active, expiry passed", -30 * kHour, "NOT_ACTIVE", std::nullopt},
      {"no expiry", std::nullopt, "ACTIVE", std::nullopt},
  };
  for (const auto& c : cases) {
    // An offset of 0.0 is still a value, so the "now" case passes an expiry equal to kNow, while
    // nullopt passes none. The amounts 1 and 2 are the same in each case and play no part in the
    // text.
    Usage u = Usage::make(1, 2, c.status, false, c.ahead ? std::optional(kNow.adding(*c.ahead)) : std::nullopt);
    EXPECT_EQ(u.validityText(kNow, locales.en), c.text) << c.name;
  }
}

TEST(ESimSimStatus, PillTextAndColourByPhase) {
  testing::TestLocales locales;
  using Tint = SimStatus::Tint;
  // Several sources can end an eSIM, and the cases isolate them: the record's status in any letter
  // case, the usage status, or the date alone. In "expiry passed" both statuses are active and 10
  // of 100 is left, so just the 2020 date makes it "Expired".
  const struct {
    const char* name;
    json sim;
    SimStatus pill;
  } cases[] = {
      {"active", record("active", usage(10, 100, "ACTIVE")), {"Active", Tint::green}},
      {"not installed", record("new", usage(100, 100, "NOT_ACTIVE")), {"Not installed", Tint::tint}},
      {"no usage yet", record("pending", nullptr), {"Not installed", Tint::tint}},
      {"depleted in capitals", record("DePleted", usage(0, 100, "ACTIVE")), {"Used up", Tint::secondary}},
      {"data finished", record("active", usage(0, 100, "FINISHED")), {"Used up", Tint::secondary}},
      {"usage expired", record("active", usage(10, 100, "EXPIRED", "2020-01-01")), {"Expired", Tint::secondary}},
      {"status expired", record("expired", nullptr), {"Expired", Tint::secondary}},
      {"expiry passed", record("active", usage(10, 100, "ACTIVE", "2020-01-01")), {"Expired", Tint::secondary}},
      // Calls and texts still running: the line works although the data is finished.
      {"number finished, expiry ahead", record("active", usage(0, 100, "FINISHED"), "voice"), {"Active", Tint::green}},
  };
  for (const auto& c : cases) {
    const ESim sim = decoded(c.sim, locales.en);
    // Whether the line has calls and texts is handed to phase() as an argument. The same usage of
    // 0 of 100, FINISHED, gives "Used up" at level "data" and "Active" at level "voice".
    EXPECT_EQ(SimStatus::of(sim, sim.phase(kNow, sim.hasCallsAndTexts()), locales.en), c.pill) << c.name;
  }
}

TEST(ESimSimRow, UsageBlockOnlyWithATotalOrUnlimited) {
  testing::TestLocales locales;
  // The fraction is held between 0 and 1 while the text keeps the amount: 4096 of 1024 would be
  // 4.0 and becomes 1.0, yet the text says 4 GB. A negative remainder becomes 0 in both. A total
  // of 0 or less hides the block, unless the plan is unlimited, which shows its text without a
  // bar.
  const struct {
    const char* name;
    json use;
    bool block;
    bool bar;
    double fraction;
    std::string amount;
  } cases[] = {
      {"half left", usage(512, 1024, "ACTIVE"), true, true, 0.5, "512 MB left of 1 GB"},
      {"above the total", usage(4096, 1024, "ACTIVE"), true, true, 1.0, "4 GB left of 1 GB"},
      {"negative", usage(-50, 1024, "ACTIVE"), true, true, 0.0, "0 MB left of 1 GB"},
      {"total 0", usage(0, 0, "ACTIVE"), false, false, 0, ""},
      {"total negative", usage(5, -1, "ACTIVE"), false, false, 0, ""},
      {"unlimited", {{"is_unlimited", true}, {"remaining", 0}, {"total", 0}, {"status", "ACTIVE"}}, true, false, 1.0, "Unlimited data"},
      {"no usage", nullptr, false, false, 0, ""},
  };
  for (const auto& c : cases) {
    const ESim sim = decoded(record("active", c.use), locales.en);
    // The phase is passed in, so these cases depend on the usage alone and not on how the record's
    // phase is worked out.
    const auto row = SimRow::of(sim, ESim::Phase::active, kNow, locales.en);
    // ASSERT, because the lines below read through row.usage.
    ASSERT_EQ(row.usage.has_value(), c.block) << c.name;
    if (!c.block) continue;
    EXPECT_EQ(row.usage->bar, c.bar) << c.name;
    EXPECT_DOUBLE_EQ(row.usage->fractionLeft, c.fraction) << c.name;
    EXPECT_EQ(row.usage->amount, c.amount) << c.name;
  }
  // The validity at the list's time, not the clock's.
  auto sim = decoded(record("active", usage(1, 2, "ACTIVE", "2027-01-16T17:00:00Z")), locales.en);
  EXPECT_EQ(SimRow::of(sim, ESim::Phase::active, kNow, locales.en).usage->validity, "2 days left");
  // The expiry is 29 hours after kNow, which rounds up to 2 days. A list drawn 25 hours later has
  // 4 hours left, which rounds up to 1.
  EXPECT_EQ(SimRow::of(sim, ESim::Phase::active, kNow.adding(25 * kHour), locales.en).usage->validity, "1 day left");
}

TEST(ESimSimRow, TitleAndFlagFallBack) {
  testing::TestLocales locales;
  // Title and flag fall back separately. A two-letter code gives its country's flag even in lower
  // case, so "fr" works; other codes get the globe. For "europe" the title is the region's name
  // although the record still says "United States". An empty name falls back to the code as
  // written, and the record's own flag stays.
  const struct {
    const char* name;
    json patch;
    std::string title;
    std::string flag;
  } cases[] = {
      {"own name and flag", json::object(), "United States", "\U0001F1FA\U0001F1F8"},
      {"no flag: the code's", {{"flag", ""}, {"destination_id", "fr"}}, "United States", "\U0001F1EB\U0001F1F7"},
      {"no flag, a region: the globe", {{"flag", ""}, {"destination_id", "europe"}}, "Europe", "\U0001F30D"},
      {"no name: the code", {{"destination", ""}, {"destination_id", "xx-islands"}}, "xx-islands", "\U0001F1FA\U0001F1F8"},
      {"nothing", {{"destination", ""}, {"destination_id", ""}, {"flag", ""}}, "", "\U0001F30D"},
  };
  for (const auto& c : cases) {
    json j = record("active", nullptr);
    // A merge patch replaces the keys it names and keeps the others; a null would delete a key.
    // The patches use "" so that the key is there but empty.
    j.merge_patch(c.patch);
    const ESim sim = decoded(j, locales.en);
    const auto row = SimRow::of(sim, ESim::Phase::active, kNow, locales.en);
    EXPECT_EQ(row.title, c.title) << c.name;
    EXPECT_EQ(row.flag, c.flag) << c.name;
  }
}

// The page is more lenient than the list: SimRow drops the usage block for a total of 0, while
// usageRow() still returns a row. It returns none just when the record has no usage at all.
TEST(ESimDetail, UsageRowMinutesTextsAndInstallLabel) {
  DetailRig d;
  // A limited total of 0: the page still shows the amounts and a full bar.
  {
    auto page = d.make(record("active", usage(0, 0, "ACTIVE")));
    const auto row = page.usageRow();
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->unlimited);
    EXPECT_EQ(row->remaining, "0 MB");
    EXPECT_EQ(row->ofTotal, "left of 0 MB");
    EXPECT_DOUBLE_EQ(row->fractionLeft, 1.0);
  }
  EXPECT_FALSE(d.make(record("active", nullptr)).usageRow());
  // Unlimited usage is accepted without "remaining" and "total" in the reply.
  EXPECT_TRUE(d.make(record("active", {{"is_unlimited", true}, {"status", "ACTIVE"}})).usageRow()->unlimited);

  // A count appears when both its remainder and a total above 0 are given. The total alone decides
  // whether the line is shown, so 0 of 1 still reads "0 min", while 42 of 0 shows nothing. Minutes
  // and texts are judged apart from each other.
  const struct {
    const char* name;
    json counts;
    std::optional<std::string> minutes;
    std::optional<std::string> texts;
  } counts[] = {
      {"both", {{"remaining_voice", 42}, {"total_voice", 100}, {"remaining_text", 7}, {"total_text", 50}}, "42 min", "7 texts"},
      {"totals 0", {{"remaining_voice", 42}, {"total_voice", 0}, {"remaining_text", 7}, {"total_text", 0}}, std::nullopt, std::nullopt},
      {"no totals", {{"remaining_voice", 42}, {"remaining_text", 7}}, std::nullopt, std::nullopt},
      {"no remainders", {{"total_voice", 100}, {"total_text", 50}}, std::nullopt, std::nullopt},
      {"a total of 1, none left", {{"remaining_voice", 0}, {"total_voice", 1}}, "0 min", std::nullopt},
      {"negative total", {{"remaining_text", 3}, {"total_text", -5}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : counts) {
    json use = usage(10, 100, "ACTIVE");
    // The counts are added beside the data amounts in the same usage object, so the row exists in
    // each case and only its minutes and texts can differ.
    use.update(c.counts);
    const auto row = d.make(record("active", use)).usageRow();
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->minutes, c.minutes) << c.name;
    EXPECT_EQ(row->texts, c.texts) << c.name;
  }

  // The label tells whether the eSIM was ever started, not whether it can still be used: an
  // expired one that ran says "Install again", one with a passed date that never ran says "Install
  // eSIM".
  const struct {
    json sim;
    std::string label;
  } installs[] = {
      {record("new", usage(100, 100, "NOT_ACTIVE")), "Install eSIM"},
      {record("new", usage(100, 100, "NOT_ACTIVE", "2020-01-01")), "Install eSIM"},  // never started
      {record("active", usage(10, 100, "ACTIVE")), "Install again"},
      {record("expired", usage(0, 100, "EXPIRED", "2020-01-01")), "Install again"},
  };
  for (const auto& c : installs) EXPECT_EQ(d.make(c.sim).installLabel(), c.label) << c.sim.dump();

  auto page = d.make(record("active", usage(10, 100, "ACTIVE")));
  // ASSERT, since the rows are read by index below.
  ASSERT_EQ(page.detailRows().size(), 2u);
  EXPECT_EQ(page.detailRows()[0].label, "ICCID");
  EXPECT_EQ(page.detailRows()[0].value, "8901");
  EXPECT_EQ(page.detailRows()[1].value, "ord-7");
  json noOrder = record("active", nullptr);
  // Without an order the row disappears; it is not shown with an empty value.
  noOrder.erase("order_id");
  EXPECT_EQ(d.make(noOrder).detailRows().size(), 1u);
  EXPECT_EQ(d.make(record("active", nullptr)).title(), "United States");
  // The same record in the list would be titled "xx-islands", as TitleAndFlagFallBack shows. The
  // two titles differ on purpose, so they cannot share one fallback.
  json unnamed = record("active", nullptr);
  unnamed["destination"] = "";
  unnamed["destination_id"] = "xx-islands";
  EXPECT_EQ(d.make(unnamed).title(), "");  // the page shows the empty name, not the code
}

TEST(ESimDetail, TheTimeIsTakenWhenThePageAppears) {
  // DetailRig's clock is fixed, so this page gets one that reads `now` by reference and follows
  // the changes below. It is also given no event callback, and must cope with that when its plans
  // arrive.
  StoreRig rig;
  platform::Date now = kNow;
  ESimDetailModel page({rig.store(), decoded(record("active", usage(10, 100, "ACTIVE", "2027-01-16T17:00:00Z")), rig.locales.en), {},
                        [&] { return now; }});
  EXPECT_EQ(page.usageRow()->validity, "2 days left");
  // The expiry is 29 hours after kNow, so at 40 hours it passed 11 hours ago. The page still shows
  // the old text because it keeps the time it read earlier.
  now = kNow.adding(40 * kHour);
  EXPECT_EQ(page.usageRow()->validity, "2 days left");  // nothing ticks while it shows
  EXPECT_EQ(page.phase(), ESim::Phase::active);
  // Appearing again reads the clock anew, and validity, phase and status all follow from that one
  // time. It also starts the top-up fetch, which settle() lets finish.
  page.appeared();
  rig.settle();
  EXPECT_EQ(page.usageRow()->validity, "Expired");
  EXPECT_EQ(page.phase(), ESim::Phase::past);
  EXPECT_EQ(page.status().text, "Expired");
}

TEST(ESimDetail, TopUpsOncePerPageWithTheirEvents) {
  const json bigList = [] {
    json plans = json::array();
    // `auto` copies the plan out of the temporary catalogue, which is gone after this line; a
    // reference would dangle.
    const auto us = sarn::esimservice::fixtureDestinations()["countries"][0]["plans"][0];
    for (int i = 0; i < 500; ++i) {
      json p = us;
      // Distinct slugs let the test tell which of the 500 plans was picked.
      p["slug"] = "topup-" + std::to_string(i);
      plans.push_back(p);
    }
    return json{{"topups", plans}};
  }();
  // An empty list is still an answer: the section is there, without rows or footer, and no event
  // is sent. A failure, a reply without the list or a reply that is not JSON gives no section at
  // all. "not reloadable" hides rows and footer, but its event still counts the 2 plans received.
  const struct {
    const char* name;
    std::optional<Reply> reply;  // none: the service's own plans for the eSIM
    std::optional<bool> rechargeable;
    bool section;
    std::size_t plans;
    bool rows;
    bool footer;
    std::optional<int> shown;  // "topup_prompt_shown" n
  } cases[] = {
      {"the service's plans", std::nullopt, std::nullopt, true, 2, true, true, 2},
      {"rechargeable", std::nullopt, true, true, 2, true, true, 2},
      {"not reloadable", std::nullopt, false, true, 2, false, false, 2},
      {"none offered", Reply::json({{"topups", json::array()}}), std::nullopt, true, 0, false, false, std::nullopt},
      {"failure", Reply::json({{"detail", "down"}}, 500), std::nullopt, false, 0, false, false, std::nullopt},
      {"no list in the reply", Reply::json(json::object()), std::nullopt, false, 0, false, false, std::nullopt},
      {"not JSON", Reply{200, "<html>", "text/html"}, std::nullopt, false, 0, false, false, std::nullopt},
      {"500 plans", Reply::json(bigList), std::nullopt, true, 500, true, true, 500},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so scripted replies, request counts and events start from nothing.
    DetailRig d;
    if (c.reply) d.rig.service.script("/v1/esims/8901/topups", *c.reply);
    json j = record("active", usage(10, 100, "ACTIVE"));
    // A missing key is its own case: it acts like true, and only an explicit false hides the rows.
    if (c.rechargeable) j["rechargeable"] = *c.rechargeable;
    auto page = d.make(j);
    EXPECT_FALSE(page.topupsLoaded());
    page.appeared();
    page.appeared();  // a second appearance while it runs
    d.rig.settle();
    // Loaded means answered, not succeeded: it turns true after a failure as well.
    EXPECT_TRUE(page.topupsLoaded()) << c.name;
    ASSERT_EQ(page.topups().has_value(), c.section) << c.name;
    if (c.section) {
      EXPECT_EQ(page.topups()->size(), c.plans) << c.name;
    }
    EXPECT_EQ(page.showsTopupRows(), c.rows) << c.name;
    EXPECT_EQ(page.topupFooter().has_value(), c.footer) << c.name;
    if (c.footer) {
      EXPECT_EQ(*page.topupFooter(), ESimDetailModel::kTopupFooter);
    }
    std::vector<std::pair<std::string, json>> expected;
    if (c.shown) expected.emplace_back("topup_prompt_shown", json{{"n", *c.shown}});
    // The whole list is compared, so an event sent twice for the two appearances would fail here
    // too.
    EXPECT_EQ(d.events, expected) << c.name;

    // Shown again (a sheet closed, the page back on top): no second fetch, no second event.
    page.appeared();
    d.rig.settle();
    // One request also for the failing replies: a failed fetch is not repeated on the same page.
    EXPECT_EQ(d.topupRequests(), 1u) << c.name;
    EXPECT_EQ(d.events, expected) << c.name;

    // A top-up picked: its event, then its checkout; only rows that are shown can be picked.
    page.acceptTopup(1);
    // Index 1 is the second plan. In the "not reloadable" case that plan exists in topups() but
    // has no row, so picking it must neither send an event nor open a checkout.
    if (c.rows) {
      expected.emplace_back("topup_accepted", json{{"plan", (*page.topups())[1].slug}});
      ASSERT_TRUE(page.checkout()) << c.name;
      EXPECT_EQ(page.checkout()->slug, (*page.topups())[1].slug);
      // Closed here so that the check below holds for both kinds of case.
      page.closeCheckout();
    }
    EXPECT_FALSE(page.checkout()) << c.name;
    EXPECT_EQ(d.events, expected) << c.name;
    // An index past the end is ignored; 100000 is beyond even the list of 500.
    page.acceptTopup(100000);
    EXPECT_EQ(d.events, expected) << c.name;
  }
}

TEST(ESimDetail, AnESimOfTheDeviceGetsItsDestinationsDataPlans) {
  StoreRig rig;
  std::vector<std::pair<std::string, json>> events;
  rig.store().loadSims();
  rig.settle();
  ASSERT_FALSE(rig.store().sims().empty());
  const ESim sim = rig.store().sims().front();
  // This eSIM comes from the service and not from record(), so its destination is not checked
  // here.
  ESimDetailModel page({rig.store(), sim, [&](std::string name, std::string, json props) { events.emplace_back(name, props); },
                        [] { return kNow; }});
  page.appeared();
  rig.settle();
  std::vector<std::string> expected;
  const json catalogue = sarn::esimservice::fixtureDestinations();  // kept: a range over a temporary's part dangles
  // The expected list is worked out from the catalogue, keeping plans of level "data", so it
  // follows changes to the fixture.
  for (const auto& p : catalogue["countries"][0]["plans"])
    if (p["level"] == "data") expected.push_back(p["slug"]);
  ASSERT_TRUE(page.topups());
  std::vector<std::string> slugs;
  for (const auto& p : *page.topups()) slugs.push_back(p.slug);
  EXPECT_EQ(slugs, expected);  // in the order received
  // nlohmann compares integers by value, so the unsigned size here matches a count stored as a
  // signed number.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, json>>{{"topup_prompt_shown", json{{"n", expected.size()}}}}));
}

TEST(ESimDetail, ANewPageFetchesAgainAndTheAnswerAfterThePageIsGoneIsDropped) {
  DetailRig d;
  {
    auto first = d.make(record("active", usage(10, 100, "ACTIVE")));
    first.appeared();
    // Joining the workers leaves the answer waiting in the main queue. settle() would deliver it
    // while the page still lives and miss the case.
    d.rig.threads.join();  // answered, not yet applied
  }
  // Runs the waiting answer after its page is destroyed. It must neither touch the page nor send
  // an event.
  d.rig.main.drain();
  EXPECT_TRUE(d.events.empty());
  auto second = d.make(record("active", usage(10, 100, "ACTIVE")));
  second.appeared();
  d.rig.settle();
  // Plans belong to a page and are not shared: the first page's request and the second's make 2,
  // but only the second page lived to send its event.
  EXPECT_EQ(d.topupRequests(), 2u);
  EXPECT_EQ(d.events.size(), 1u);
}

TEST(ESimDetail, SheetsOpenAndCloseIndependently) {
  DetailRig d;
  auto page = d.make(record("active", usage(10, 100, "ACTIVE")));
  page.appeared();
  d.rig.settle();
  page.openInstall();
  // Needs the plans from settle() above; before they arrive there is no row to pick. The install
  // sheet is still open, and neither sheet closes the other.
  page.acceptTopup(0);
  EXPECT_TRUE(page.installOpen());
  ASSERT_TRUE(page.checkout());
  page.closeInstall();
  EXPECT_FALSE(page.installOpen());
  EXPECT_TRUE(page.checkout());
  page.closeCheckout();
  EXPECT_FALSE(page.checkout());
  EXPECT_TRUE(page.topups());  // the page keeps its plans
}

}  // namespace sarn::app::esim::detail_test
