// The checkout sheet's model against the local eSIM service and purchase store: rails, the pay
// flow on each rail, the discount code and totals, the crypto instructions with their watcher and
// the hosted page, and replies the sheet must not trust.
#include <sarnvpn/esim/esim_checkout_model.hpp>

#include <gtest/gtest.h>

#include "esim_checkout_fixture.hpp"

namespace sarn::app::esim {
namespace {

using testing::CheckoutRig;
using testing::fixturePlan;
using json = nlohmann::json;
using scoring::Reply;
using namespace std::chrono_literals;

// Plays a buyer at the checkout sheet and compares the texts shown, the requests sent and the
// analytics events recorded. A test makes a sheet from CheckoutRig, calls its actions, then
// settles, which joins the request threads and applies their answers on the manual main queue;
// until then the sheet is still waiting. Timers such as the order watcher and the delayed scroll
// move only when the test advances the clock. Replies come from the local service's own logic
// unless a test scripts one for a path. Sheets made from one rig share its app store object, so
// product lookups carry over between them.
const char* const kUnavailable = "Card payments are unavailable right now. Try another method.";
const char* const kThisBuild = "Card payments aren't available in this build.";

// Works on its own copy, so the plan passed in keeps its product id.
Plan withoutProduct(Plan p) {
  p.appleProductId.reset();
  return p;
}

// Blank text and a build variable that was never filled in both count as no merchant id, and a
// real id is trimmed. The id changes the rail's title only; the subtitle stays the same.
TEST(ESimCheckout, MerchantIdOnlyNamesTheCardRail) {
  const struct {
    std::optional<std::string> raw;
    std::optional<std::string> id;
    const char* title;
  } cases[] = {{std::nullopt, std::nullopt, "Card"},
               {"", std::nullopt, "Card"},
               {" \t\n", std::nullopt, "Card"},
               {"$(APPLE_PAY_MERCHANT_ID)", std::nullopt, "Card"},
               {"  merchant.com.sarn  ", "merchant.com.sarn", "Apple Pay or card"}};
  CheckoutRig t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    EXPECT_EQ(applePayMerchantID(c.raw), c.id);
    auto sheet = t.make({.plan = fixturePlan("us-1gb-7d"), .merchant = c.raw});
    EXPECT_EQ(sheet->railTitle(ESimPayRail::card), c.title);
    EXPECT_EQ(sheet->railSubtitle(ESimPayRail::card), "Visa, Mastercard, Amex");
  }
}

TEST(ESimCheckout, OfferedRailsFollowTheProductLookup) {
  CheckoutRig t;
  using R = std::vector<ESimPayRail>;
  // The store rail comes last, so withdrawing it leaves the order of the other two unchanged.
  const R two{ESimPayRail::card, ESimPayRail::crypto}, three{ESimPayRail::card, ESimPayRail::crypto, ESimPayRail::apple};

  // No product id: two rails, and the store is never asked.
  auto plain = t.make({.plan = withoutProduct(fixturePlan("us-1gb-7d"))});
  plain->appeared();
  t.settle();
  EXPECT_EQ(plain->offeredRails(), two);
  EXPECT_FALSE(plain->appleUnavailable());
  EXPECT_FALSE(plain->appleDisplayPrice());

  // A product the store sells: its display price on the rail, not the plan's.
  auto known = t.make({.plan = fixturePlan("us-1gb-7d")});
  // The store rail is offered before the lookup has answered, on the strength of the plan's
  // product id alone.
  EXPECT_EQ(known->offeredRails(), three);
  known->appeared();
  t.settle();
  EXPECT_EQ(known->offeredRails(), three);
  EXPECT_EQ(known->amountText(ESimPayRail::apple), "$5.49");
  EXPECT_EQ(known->amountText(ESimPayRail::card), "$4.50");

  // A product the store does not know: offered until the lookup fails, a selected rail falls back.
  auto unknown = t.make({.plan = fixturePlan("cw-1gb-7d")});
  EXPECT_EQ(unknown->offeredRails(), three);
  // Selecting works at this point because nothing has failed yet; the lookup below then takes the
  // rail away and moves the selection to the card.
  unknown->select(ESimPayRail::apple);
  EXPECT_EQ(unknown->rail(), ESimPayRail::apple);
  unknown->appeared();
  t.settle();
  EXPECT_TRUE(unknown->appleUnavailable());
  EXPECT_EQ(unknown->offeredRails(), two);
  EXPECT_EQ(unknown->rail(), ESimPayRail::card);
  // The failed lookup was not kept: the next sheet asks again; a found one is cached.
  const auto asked = [&] {
    // Adding the comparison counts one for a product request and zero for others.
    std::size_t n = 0;
    for (const auto& r : t.storeSim.requests()) n += r.path == "/v1/products";
    return n;
  };
  const auto before = asked();
  auto again = t.make({.plan = fixturePlan("cw-1gb-7d")});
  again->appeared();
  auto cached = t.make({.plan = fixturePlan("us-1gb-7d")});
  cached->appeared();
  t.settle();
  // Two sheets appeared but only one request was added: the product that was not found is looked
  // up again, while the known one is answered from the shared app store object.
  EXPECT_EQ(asked(), before + 1);
  EXPECT_EQ(cached->appleDisplayPrice(), "$5.49");
}

TEST(ESimCheckout, NoStoreWithdrawsTheRailBeforeAnythingShows) {
  CheckoutRig t;
  // This has to be the first sheet of the rig. The app store object is made once, so noStore would
  // have no effect after another sheet.
  auto sheet = t.make({.plan = fixturePlan("us-1gb-7d"), .noStore = true});
  // Checked before appeared(), so the rail is already gone in the first state a view could show.
  EXPECT_TRUE(sheet->appleUnavailable());
  EXPECT_EQ(sheet->offeredRails(), (std::vector{ESimPayRail::card, ESimPayRail::crypto}));
  // Selecting a rail that is not offered leaves the card selected.
  sheet->select(ESimPayRail::apple);
  EXPECT_EQ(sheet->rail(), ESimPayRail::card);
  sheet->appeared();
  t.settle();
  EXPECT_TRUE(t.storeSim.requests().empty());
}

// Keys in the patch replace those of the copy and the rest stay, so a case states only what
// differs from the good reply.
json with(json j, const json& patch) {
  j.update(patch);
  return j;
}

TEST(ESimCheckout, CardRailNeverChargesAndSaysWhy) {
  const json keys{{"order_id", "ord-s"}, {"amount_cents", 450}, {"client_secret", "cs_1"}, {"publishable_key", "pk_1"}};
  // The two keys are treated differently. An absent client secret makes the reply malformed, while
  // an empty one passes; an absent or empty publishable key means card payments are unavailable.
  // Even a complete reply ends in the message about this build, so no row leads to a paid order.
  const struct {
    const char* name;
    json reply;
    std::string error;
  } cases[] = {
      {"both keys", keys, kThisBuild},
      {"empty client secret passes", with(keys, {{"client_secret", ""}}), kThisBuild},
      {"fake", with(keys, {{"fake", true}}), kUnavailable},
      {"no publishable key", json{{"order_id", "o"}, {"amount_cents", 450}, {"client_secret", "cs"}}, kUnavailable},
      {"empty publishable key", with(keys, {{"publishable_key", ""}}), kUnavailable},
      {"no client secret", json{{"order_id", "o"}, {"amount_cents", 450}, {"publishable_key", "pk"}},
       "We got an unexpected answer from Fixture Mobile. Update the app or try again."},
      {"no order id", json{{"amount_cents", 450}}, "We got an unexpected answer from Fixture Mobile. Update the app or try again."},
      {"amount as text", json{{"order_id", "o"}, {"amount_cents", "4.50"}},
       "We got an unexpected answer from Fixture Mobile. Update the app or try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case keeps a reply or a stored card order from reaching the next one.
    CheckoutRig t;
    t.rig.service.script("/v1/orders", Reply::json(c.reply));
    auto sheet = t.make({.plan = fixturePlan("us-1gb-7d")});
    sheet->pay();
    // The answer is applied only when the main queue is drained, so the sheet is certain to be
    // busy here.
    EXPECT_TRUE(sheet->busy());
    t.settle();
    EXPECT_FALSE(sheet->busy()) << "the pay button is usable again";
    EXPECT_EQ(sheet->error(), c.error);
    EXPECT_FALSE(sheet->paidOrder());
  }
}

TEST(ESimCheckout, OnePaymentPerPressAndOneEventPerPress) {
  CheckoutRig t;
  auto sheet = t.make({.plan = fixturePlan("us-1gb-7d")});
  sheet->appeared();
  t.settle();
  EXPECT_EQ(t.count("pay_sheet_open"), 0u) << "opening the sheet sends nothing";
  sheet->pay();
  sheet->pay();  // a double press while the first runs
  t.settle();
  // The second press came while the sheet was busy and did nothing: no order and no event.
  EXPECT_EQ(t.orderBodies().size(), 1u);
  EXPECT_EQ(t.count("pay_sheet_open"), 1u);
  sheet->pay();
  t.settle();
  // Events follow accepted presses and orders do not: the third press is recorded again but reuses
  // the first order.
  EXPECT_EQ(t.count("pay_sheet_open"), 2u);
  EXPECT_EQ(t.orderBodies().size(), 1u) << "the card order is reused while the code is the same";
  const auto& e = t.events.back();
  EXPECT_EQ(e.dest, "US");
  EXPECT_EQ(e.props, (json{{"plan", "us-1gb-7d"}, {"rail", "card"}, {"topup", false}}));
  // Selecting a rail clears the error line.
  ASSERT_TRUE(sheet->error());
  sheet->select(ESimPayRail::crypto);
  EXPECT_FALSE(sheet->error());
}

// The card order is remembered with the code it was made under and reused while the applied code
// is equal to it. The sequence none, none, SAVE10, SAVE10, none therefore makes three orders from
// five presses.
TEST(ESimCheckout, CardOrderFollowsTheAppliedCode) {
  CheckoutRig t;
  auto sheet = t.make({.plan = fixturePlan("us-10gb-30d")});
  sheet->pay();
  t.settle();
  sheet->pay();
  t.settle();
  ASSERT_EQ(t.orderBodies().size(), 1u);
  // Without a code the field is left out of the body, not sent empty.
  EXPECT_FALSE(t.orderBodies()[0].contains("code"));
  sheet->setCode("save10");
  sheet->applyCode();
  t.settle();
  EXPECT_EQ(sheet->appliedCode(), "SAVE10");
  sheet->pay();
  t.settle();
  ASSERT_EQ(t.orderBodies().size(), 2u);
  EXPECT_EQ(t.orderBodies()[1]["code"], "SAVE10");
  EXPECT_EQ(sheet->cardOrderCode(), "SAVE10");
  sheet->pay();
  t.settle();
  EXPECT_EQ(t.orderBodies().size(), 2u);
  // A rejected code removes the applied one: the next attempt makes an order without it.
  sheet->setCode("NOPE");
  sheet->applyCode();
  t.settle();
  EXPECT_EQ(sheet->appliedCode(), "");
  sheet->pay();
  t.settle();
  // The last order was made under SAVE10 and the applied code is now empty, so a new one is
  // needed. The first order also had no code, but only the latest is kept.
  ASSERT_EQ(t.orderBodies().size(), 3u);
  EXPECT_FALSE(t.orderBodies()[2].contains("code"));
  for (const auto& body : t.orderBodies()) {
    EXPECT_EQ(body["pay"], "card");
    EXPECT_EQ(body["utm"], "utm_source=sarnvpn&utm_medium=ios");
    EXPECT_FALSE(body.contains("email"));
    EXPECT_FALSE(body.contains("iccid"));
  }
}

// Follows one top-up across two rails. The summary shows only the last six digits of the ICCID,
// while the order bodies carry it in full.
TEST(ESimCheckout, TopUpSendsItsIccidAndTheStoreBodyNeverACode) {
  CheckoutRig t;
  auto sheet = t.make({.plan = fixturePlan("us-10gb-30d"), .iccid = "8901000000000000001"});
  EXPECT_EQ(sheet->title(), "Top up");
  EXPECT_EQ(sheet->summaryRows().back(), (std::pair<std::string, std::string>("Adds to eSIM", "\u2026000001")));
  sheet->setCode("SAVE10");
  sheet->applyCode();
  t.settle();
  sheet->pay();  // card
  t.settle();
  sheet->select(ESimPayRail::apple);
  sheet->pay();
  t.settle();
  const auto bodies = t.orderBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["iccid"], "8901000000000000001");
  EXPECT_EQ(bodies[0]["code"], "SAVE10");
  // Comparing the whole body shows that no code is sent on the store rail, although SAVE10 is
  // still applied to the sheet.
  EXPECT_EQ(bodies[1], (json{{"plan_slug", "us-10gb-30d"}, {"device_id", "device-1"}, {"utm", "utm_source=sarnvpn&utm_medium=ios"},
                             {"pay", "apple"}, {"iccid", "8901000000000000001"}}));
  ASSERT_GE(t.count("pay_sheet_open"), 2u);
  // The purchase adds other events to the list, so only the pay presses are checked for the top-up
  // mark.
  for (const auto& e : t.events) {
    if (e.name == "pay_sheet_open") {
      EXPECT_EQ(e.props["topup"], true);
    }
  }
  // The store rail bought it at the store's price: paid, and the progress takes over.
  EXPECT_TRUE(sheet->paidOrder());
  EXPECT_EQ(t.events.back().name, "pay_success");
  EXPECT_EQ(t.events.back().props["rail"], "apple");
}

TEST(ESimCheckout, SummaryTexts) {
  CheckoutRig t;
  Destination us;
  us.id = "US";
  us.name = "United States";
  us.flag = "\U0001F1FA\U0001F1F8";
  // With a destination the title is its name; without one the plan's own place id is shown, as
  // "US" or "europe", and the flag is still found, a globe for the region. Rows with nothing to
  // say are left out: calls and texts on a data plan, the network when the operator is empty.
  const struct {
    Plan plan;
    std::optional<Destination> destination;
    const char* flag;
    const char* title;
    const char* subtitle;
    std::vector<std::pair<std::string, std::string>> rows;
  } cases[] = {
      {fixturePlan("us-1gb-7d"), us, "\U0001F1FA\U0001F1F8", "United States", "Data eSIM",
       {{"Data", "1 GB"}, {"Valid for", "7 days"}, {"Network", "Fixture Mobile"}}},
      {fixturePlan("us-number-30d"), std::nullopt, "\U0001F1FA\U0001F1F8", "US", "eSIM with a phone number",
       {{"Data", "5 GB"}, {"Valid for", "30 days"}, {"Calls and texts", "100 min \u00B7 50 texts"}, {"Network", "Fixture Mobile"}}},
      {[] {
         auto p = fixturePlan("eu-5gb-30d");
         p.operatorName.clear();
         return p;
       }(),
       std::nullopt, "\U0001F30D", "europe", "Data eSIM", {{"Data", "5 GB"}, {"Valid for", "30 days"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.slug);
    auto sheet = t.make({.plan = c.plan, .destination = c.destination});
    EXPECT_EQ(sheet->title(), "Checkout");
    EXPECT_EQ(sheet->summaryFlag(), c.flag);
    EXPECT_EQ(sheet->summaryTitle(), c.title);
    EXPECT_EQ(sheet->summarySubtitle(), c.subtitle);
    EXPECT_EQ(sheet->summaryRows(), c.rows);
  }
  auto sheet = t.make({.plan = fixturePlan("us-1gb-7d")});
  EXPECT_EQ(sheet->providerNote(), "Delivered by Fixture Mobile. You get an eSIM to install on your phone; it is not a VPN plan.");
  EXPECT_EQ(sheet->payLabel(), "Pay $4.50");
  sheet->select(ESimPayRail::crypto);
  EXPECT_EQ(sheet->payLabel(), "Pay $4.50 in crypto");
  sheet->select(ESimPayRail::apple);
  EXPECT_EQ(sheet->payLabel(), "Buy $5.50") << "before the store answers: the plan's store price";
}

// Trimming takes spaces and tabs, including the no-break, em and ideographic spaces, but not line
// breaks. Upper-casing follows Unicode, so a text can grow: the sharp s becomes two letters.
TEST(ESimCheckout, DiscountCodeIsTrimmedUpperCasedAndNeverRewritten) {
  EXPECT_EQ(normalizedDiscountCode(" \t save10\u00A0\u2003"), "SAVE10");
  EXPECT_EQ(normalizedDiscountCode("save10\n"), "SAVE10\n") << "line breaks stay";
  EXPECT_EQ(normalizedDiscountCode("\u3000"), "");
  EXPECT_EQ(normalizedDiscountCode("stra\u00DFe"), "STRASSE");

  CheckoutRig t;
  auto sheet = t.make({.plan = fixturePlan("us-10gb-30d")});
  EXPECT_FALSE(sheet->showCode());
  sheet->revealCode();
  EXPECT_TRUE(sheet->showCode());
  // Spaces alone normalise to an empty code, so the button is off, and calling applyCode() anyway
  // sends no request.
  sheet->setCode("   ");
  EXPECT_FALSE(sheet->canApply());
  sheet->applyCode();
  t.settle();
  EXPECT_TRUE(t.requests("GET", "/v1/discounts/check").empty());

  sheet->setCode("  save10 ");
  EXPECT_TRUE(sheet->canApply());
  sheet->applyCode();
  EXPECT_TRUE(sheet->codeBusy());
  t.settle();
  EXPECT_FALSE(sheet->codeBusy());
  ASSERT_EQ(t.requests("GET", "/v1/discounts/check").size(), 1u);
  EXPECT_EQ(t.requests("GET", "/v1/discounts/check")[0].target,
            "/v1/discounts/check?code=SAVE10&plan_slug=us-10gb-30d&device_id=device-1");
  // Normalising affects only what is sent; the field keeps the buyer's typing, spaces included.
  EXPECT_EQ(sheet->code(), "  save10 ");
  // SAVE10 takes a tenth off the $25.00 plan, hence $2.50.
  EXPECT_EQ(sheet->appliedLine(), "SAVE10 applied: $2.50 off");

  // A code with a line break or 2 KiB long goes as it is and comes back refused.
  for (const std::string& bad : {std::string("save10\nx"), std::string(2048, 'k')}) {
    sheet->setCode(bad);
    sheet->applyCode();
    t.settle();
    // Refusing the new code also removes SAVE10, which was applied before the loop.
    EXPECT_EQ(sheet->appliedCode(), "");
    EXPECT_EQ(sheet->reasonLine(), "Unknown code");
    EXPECT_EQ(sheet->code(), bad);
  }
  // A failed check says why in the orange row.
  t.rig.service.script("/v1/discounts/check", Reply::json({{"detail", "down for maintenance"}}, 503));
  // This code was accepted earlier, so only the scripted 503 can be the reason it is not applied
  // now.
  sheet->setCode("SAVE10");
  sheet->applyCode();
  t.settle();
  EXPECT_EQ(sheet->appliedCode(), "");
  ASSERT_TRUE(sheet->reasonLine());
  EXPECT_NE(sheet->reasonLine()->find("Fixture Mobile"), std::string::npos) << *sheet->reasonLine();
}

TEST(ESimCheckout, TotalsPerRail) {
  // HALF on the $25.00 plan gives $12.50. When the service leaves out the total, the sheet does
  // not work it out from the discount: the amount stays at $25.00 while the discount row still
  // says $12.50 off.
  const struct {
    const char* name;
    std::set<std::string> withoutTotal;
    const char* code;
    const char* total;
    std::optional<std::pair<std::string, std::string>> rows;
  } cases[] = {
      {"discounted", {}, "HALF", "$12.50", std::pair<std::string, std::string>("$25.00", "\u2212$12.50")},
      {"no total_cents keeps the list price", {"HALF"}, "HALF", "$25.00",
       std::pair<std::string, std::string>("$25.00", "\u2212$12.50")},
      {"refused", {}, "WRONG", "$25.00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sarn::esimservice::Options options;
    options.codesWithoutTotal = c.withoutTotal;
    CheckoutRig t(options);
    auto sheet = t.make({.plan = fixturePlan("us-10gb-30d")});
    // The sheet must appear so that the store lookup runs; $25.99 on the store rail comes from its
    // answer.
    sheet->appeared();
    sheet->setCode(c.code);
    sheet->applyCode();
    t.settle();
    EXPECT_EQ(sheet->amountText(ESimPayRail::card), c.total);
    EXPECT_EQ(sheet->amountText(ESimPayRail::crypto), c.total);
    EXPECT_EQ(sheet->amountText(ESimPayRail::apple), "$25.99") << "the store's price, never discounted";
    EXPECT_EQ(sheet->priceAndDiscount(), c.rows);
    sheet->select(ESimPayRail::apple);
    // The store charges its own price, so the discount rows are hidden on its rail. The code stays
    // applied, and switching back brings them up again.
    EXPECT_FALSE(sheet->priceAndDiscount());
    EXPECT_FALSE(sheet->showsDiscount());
    sheet->select(ESimPayRail::card);
    EXPECT_EQ(sheet->priceAndDiscount(), c.rows) << "nothing was cleared by the switch";
  }
}

// Walks one order from its instructions to payment. The clock moves only in advance(), so the
// scroll and the polls fall at exact times.
TEST(ESimCheckout, CryptoInstructionsWatcherAndPaidHandOver) {
  CheckoutRig t;
  auto sheet = t.make({.plan = fixturePlan("us-1gb-7d")});
  int scrolls = 0;
  auto sub = sheet->scrollToCrypto().connect([&] { ++scrolls; });
  sheet->select(ESimPayRail::crypto);
  sheet->pay();
  t.settle();
  ASSERT_TRUE(sheet->onchain());
  EXPECT_FALSE(sheet->busy());
  EXPECT_TRUE(sheet->showsCryptoPanel());
  // The panel takes the pay bar's place while the crypto rail is selected, so the order cannot be
  // placed a second time from there.
  EXPECT_FALSE(sheet->showsPayBar());
  EXPECT_EQ(sheet->onchain()->rail, "usdt-tron");
  EXPECT_EQ(sheet->sendLine(), "Send exactly 4.50 USDT on Tron");
  EXPECT_EQ(sheet->qrPayload(), sheet->onchain()->uri);
  EXPECT_EQ(sheet->walletURL(), sheet->onchain()->uri);
  // The time is written in the fixture's zone, UTC, with a narrow no-break space before AM.
  EXPECT_EQ(sheet->deadlineLine(), "Send before 12:00\u202FAM. It usually lands in a minute.");
  const auto chips = sheet->chips();
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[0].token, "USDT");
  EXPECT_EQ(chips[1].token, "USDC");
  // Settling applies answers without moving the clock, so the delayed scroll is still waiting.
  EXPECT_EQ(scrolls, 0);
  t.advance(200ms);
  EXPECT_EQ(scrolls, 1) << "the list scrolls 0.2 s after the instructions arrive";

  // Another chip: new instructions for the same order, and one more scroll.
  sheet->switchRail("usdc-base");
  t.settle();
  EXPECT_EQ(sheet->onchain()->rail, "usdc-base");
  EXPECT_EQ(sheet->sendLine(), "Send exactly 4.50 USDC on Base");
  t.advance(200ms);
  EXPECT_EQ(scrolls, 2);

  // Another rail hides the panel; the watcher keeps going.
  sheet->select(ESimPayRail::card);
  EXPECT_TRUE(sheet->showsPayBar());
  const std::string id = sheet->onchain()->orderId;
  EXPECT_EQ(sheet->watchedOrder(), id);
  // The path is exactly the order's own, so the POST requests below it for instructions are not
  // counted.
  const auto polls = [&] { return t.requests("GET", "/v1/orders/" + id).size(); };
  // The first poll 3 s after the watcher started; failed polls are silent.
  t.rig.service.script("/v1/orders/" + id, Reply::json({{"detail", "busy"}}, 500));
  // The two 200 ms steps above already count, so the clock reaches 3.4 s here, then 6.4 s and 9.4
  // s, and one poll falls into each step.
  t.advance(3s);
  EXPECT_EQ(polls(), 1u);
  EXPECT_FALSE(sheet->error());
  t.advance(3s);
  EXPECT_EQ(polls(), 2u);
  // Provisioned without ever reporting paid still completes.
  t.control(id, "provisioned");
  t.advance(3s);
  EXPECT_EQ(sheet->paidOrder(), id);
  EXPECT_FALSE(sheet->watchedOrder());
  EXPECT_EQ(t.events.back().name, "pay_success");
  // The event carries the rail selected at that moment, which is the card, although the order was
  // paid through crypto.
  EXPECT_EQ(t.events.back().props, (json{{"plan", "us-1gb-7d"}, {"rail", "card"}, {"order", id}}));
  t.advance(10s);
  EXPECT_EQ(polls(), 3u) << "no polling once paid";
}

TEST(ESimCheckout, RefusedRailFallsBackOnceNeverTwice) {
  // The first press tries usdt-tron and, if that is refused, usdc-base once. One refusal therefore
  // costs two requests and still gives instructions; two refusals also cost two, but end in an
  // error and no panel.
  const struct {
    std::set<std::string> refused;
    std::size_t requests;
    std::optional<std::string> rail;
    bool error;
  } cases[] = {{{"usdt-tron"}, 2, "usdc-base", false}, {{"usdt-tron", "usdc-base"}, 2, std::nullopt, true}, {{}, 1, "usdt-tron", false}};
  for (const auto& c : cases) {
    sarn::esimservice::Options options;
    options.refusedRails = c.refused;
    CheckoutRig t(options);
    auto sheet = t.make({.plan = fixturePlan("us-1gb-7d")});
    sheet->select(ESimPayRail::crypto);
    sheet->pay();
    t.settle();
    std::size_t n = 0;
    // Matches by the end of the path because the order id in the middle is not known here; both
    // rails are asked for through the same address.
    for (const auto& r : t.rig.service.requests()) n += r.path.ends_with("/onchain");
    EXPECT_EQ(n, c.requests);
    EXPECT_EQ(sheet->onchain() ? std::optional(sheet->onchain()->rail) : std::nullopt, c.rail);
    EXPECT_EQ(sheet->error().has_value(), c.error);
  }
  // A chip asking for the refused second rail tries once, and the instructions shown stay.
  sarn::esimservice::Options options;
  options.refusedRails = {"usdc-base"};
  CheckoutRig t(options);
  auto sheet = t.make({.plan = fixturePlan("us-1gb-7d")});
  sheet->select(ESimPayRail::crypto);
  sheet->pay();
  t.settle();
  // A chip names one rail, so there is no second choice to fall back on. The failed switch sets
  // the error and leaves the usdt-tron instructions in place.
  sheet->switchRail("usdc-base");
  t.settle();
  EXPECT_EQ(sheet->onchain()->rail, "usdt-tron");
  EXPECT_TRUE(sheet->error());
}

TEST(ESimCheckout, PanelShowsWhatTheServiceSentAndOpensOnlyWallets) {
  const json base{{"order_id", "ord-1"}, {"rail", "usdt-tron"}, {"token", "USDT"}, {"network", "Tron"}, {"address", "TQabc"},
                  {"amount", "4.500001"}, {"uri", "tron:TQabc?amount=4.500001"}, {"expires_at", "2099-01-01T00:00:00Z"},
                  {"qr", "x"}, {"rails", {"usdt-tron"}}};
  // usdt-tron is sent third but shown first, with usdc-base after it; the others follow in the
  // order received. With the seven added below that makes ten chips, none cut off.
  json tenRails = json::array({"usdc-base", "sol-x", "usdt-tron"});
  for (int i = 0; i < 7; ++i) tenRails.push_back("rail-" + std::to_string(i));
  // The QR code holds the uri as sent, or the bare address when the uri is empty. The wallet link
  // is stricter: a file or web uri still goes into the QR code but gives no link. A deadline that
  // cannot be read leaves its line empty, and markup in an address stays plain text.
  const struct {
    const char* name;
    json patch;
    std::string qr, wallet, deadline;
    std::vector<std::string> chips;
  } cases[] = {
      {"one rail: no chips", json::object(), "tron:TQabc?amount=4.500001", "tron:TQabc?amount=4.500001",
       "Send before 12:00\u202FAM. It usually lands in a minute.", {}},
      {"empty uri", {{"uri", ""}}, "TQabc", "", "Send before 12:00\u202FAM. It usually lands in a minute.", {}},
      {"file uri", {{"uri", "file:///etc/passwd"}}, "file:///etc/passwd", "", "Send before 12:00\u202FAM. It usually lands in a minute.", {}},
      {"web uri", {{"uri", "https://wallet.example/pay"}}, "https://wallet.example/pay", "",
       "Send before 12:00\u202FAM. It usually lands in a minute.", {}},
      {"unreadable deadline", {{"expires_at", "yesterday"}}, "tron:TQabc?amount=4.500001", "tron:TQabc?amount=4.500001", "", {}},
      {"ten rails", {{"rails", tenRails}}, "tron:TQabc?amount=4.500001", "tron:TQabc?amount=4.500001",
       "Send before 12:00\u202FAM. It usually lands in a minute.",
       {"usdt-tron", "usdc-base", "sol-x", "rail-0", "rail-1", "rail-2", "rail-3", "rail-4", "rail-5", "rail-6"}},
      {"markup address", {{"address", "<a href='x'>TQ</a>"}, {"uri", ""}}, "<a href='x'>TQ</a>", "",
       "Send before 12:00\u202FAM. It usually lands in a minute.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckoutRig t;
    json reply = base;
    reply.update(c.patch);
    // Paying takes two replies, the order and then its instructions, and the second path must
    // contain the id given in the first.
    t.rig.service.script("/v1/orders", Reply::json({{"order_id", "ord-1"}, {"amount_cents", 450}}));
    t.rig.service.script("/v1/orders/ord-1/onchain", Reply::json(reply));
    auto sheet = t.make({.plan = fixturePlan("us-1gb-7d")});
    sheet->select(ESimPayRail::crypto);
    sheet->pay();
    t.settle();
    ASSERT_TRUE(sheet->onchain());
    EXPECT_EQ(sheet->qrPayload(), c.qr);
    EXPECT_EQ(sheet->walletURL(), c.wallet);
    EXPECT_EQ(sheet->deadlineLine(), c.deadline);
    // The amount stays the text the service sent. Rounding it to cents would turn 4.500001 into
    // 4.50, which is no longer the exact sum asked for.
    EXPECT_EQ(sheet->onchain()->amount, "4.500001") << "shown as received";
    std::vector<std::string> chips;
    for (const auto& chip : sheet->chips()) {
      chips.push_back(chip.rail);
      // Only these two rails have a name and colour in the app. Others, such as sol-x, show the
      // rail id as the token, with no network and no colour.
      if (chip.rail != "usdt-tron" && chip.rail != "usdc-base") {
        EXPECT_EQ(chip.token, chip.rail);
        EXPECT_EQ(chip.network, "");
        EXPECT_FALSE(chip.colour);
      }
    }
    EXPECT_EQ(chips, c.chips);
  }
}

TEST(ESimCheckout, DiscountAppliedClearsTheInstructions) {
  CheckoutRig t;
  auto sheet = t.make({.plan = fixturePlan("us-10gb-30d")});
  sheet->select(ESimPayRail::crypto);
  sheet->pay();
  t.settle();
  ASSERT_TRUE(sheet->onchain());
  EXPECT_EQ(sheet->onchain()->amount, "25.00");
  sheet->setCode("HALF");
  sheet->applyCode();
  t.settle();
  // The old instructions ask for 25.00, which is wrong once the code applies, so they go away
  // together with the watcher on that order.
  EXPECT_FALSE(sheet->onchain());
  EXPECT_FALSE(sheet->watchedOrder());
  EXPECT_TRUE(sheet->showsPayBar());
  EXPECT_EQ(sheet->payLabel(), "Pay $12.50 in crypto");
  sheet->pay();
  t.settle();
  ASSERT_TRUE(sheet->onchain());
  EXPECT_EQ(sheet->onchain()->amount, "12.50") << "a new order priced with the code";
  // The crypto order also follows the code: one was made at the list price, one with HALF.
  EXPECT_EQ(t.orderBodies().size(), 2u);
}

TEST(ESimCheckout, OtherCoinsOpensOnlyHostedWebPages) {
  // An address is opened only if it is a web page and the reply is not marked fake; the first row
  // has a good address and is still refused. Refusals are silent, with no error line.
  const struct {
    const char* name;
    json reply;
    std::optional<std::string> opened;
  } cases[] = {
      {"fake", {{"order_id", "ord-1"}, {"pay_url", "https://pay.example/1"}, {"fake", true}}, std::nullopt},
      {"javascript", {{"order_id", "ord-1"}, {"pay_url", "javascript:alert(1)"}}, std::nullopt},
      {"file", {{"order_id", "ord-1"}, {"pay_url", "file:///etc/passwd"}}, std::nullopt},
      {"web page", {{"order_id", "ord-1"}, {"pay_url", "https://pay.example/1"}}, "https://pay.example/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckoutRig t;
    t.rig.service.script("/v1/orders", Reply::json({{"order_id", "ord-1"}, {"amount_cents", 450}}));
    t.rig.service.script("/v1/orders/ord-1/crypto", Reply::json(c.reply));
    auto sheet = t.make({.plan = fixturePlan("us-1gb-7d")});
    // Nothing was paid or ordered before this call, so it has to create the order itself before
    // asking for the hosted page.
    sheet->openOtherCoins();
    t.settle();
    EXPECT_EQ(sheet->safari(), c.opened);
    EXPECT_FALSE(sheet->error());
  }
  // A page left open closes when the watcher finds the order paid.
  CheckoutRig t;
  auto sheet = t.make({.plan = fixturePlan("us-1gb-7d")});
  sheet->select(ESimPayRail::crypto);
  sheet->pay();
  t.settle();
  const std::string id = sheet->onchain()->orderId;
  // The service may send a path alone; it is completed with the service's base address, as the
  // check below shows.
  t.rig.service.script("/v1/orders/" + id + "/crypto", Reply::json({{"order_id", id}, {"pay_url", "/pay/" + id}}));
  sheet->openOtherCoins();
  t.settle();
  EXPECT_EQ(sheet->safari(), t.rig.service.base() + "/pay/" + id);
  t.control(id, "paid");
  // Paying first started the watcher on this order, and its first poll is due within these three
  // seconds.
  t.advance(3s);
  EXPECT_FALSE(sheet->safari());
  EXPECT_EQ(sheet->paidOrder(), id);
}

TEST(ESimCheckout, ReplyAfterTheSheetIsGoneIsDropped) {
  CheckoutRig t;
  auto sheet = t.make({.plan = fixturePlan("us-1gb-7d")});
  sheet->select(ESimPayRail::crypto);
  sheet->pay();
  sheet->setCode("SAVE10");
  sheet->applyCode();
  // Two requests are still under way when the sheet is destroyed. Their answers arrive on the main
  // queue with no model left, so the callbacks must not touch it.
  sheet.reset();
  t.settle();
  // Ten seconds would cover the scroll and several polls; the empty queue shows that no timer
  // outlived the sheet.
  t.advance(10s);
  EXPECT_EQ(t.rig.main.pending(), 0u);
}

}  // namespace
}  // namespace sarn::app::esim
