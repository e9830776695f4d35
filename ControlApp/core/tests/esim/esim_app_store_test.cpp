// The store purchase rail: the signed-transaction reader, the order map, purchases through the
// checkout with every outcome, and the catch-up pass, against the local purchase store (in process
// and as its own program) and the local eSIM service checking the store's signatures.
#include <sarnvpn/esim/esim_app_store.hpp>

#include <platform/testing/child_process.hpp>

#include <gtest/gtest.h>

#include "esim_checkout_fixture.hpp"

namespace sarn::app::esim {
namespace {

using testing::CheckoutRig;
using testing::fixturePlan;
using json = nlohmann::json;
using scoring::Reply;

// Drives the store purchase rail from a signed transaction up to a paid order. The first two tests
// check the building blocks alone: signature checking, the transaction reader, and the map from
// account token to order id. The rail tests then let a checkout sheet or the app store object buy
// from the local store, hand the transaction to the service, finish it and drop its map entry, in
// that order, so a failure at one step leaves enough behind for a later pass. RailRig makes the
// store and the service share one signing key. The last test repeats a purchase against the store
// running as a separate process.
const char* const kUnverified = "The App Store couldn't verify this purchase. You were not charged twice; try again.";
const char* const kPending = "Waiting for approval. Your eSIM arrives as soon as the purchase is approved.";

// JWS parts use the URL alphabet without padding, so standard base64 is rewritten here: the two
// bytes of "{}" encode as "e30=" and come out as "e30".
std::string b64url(std::string_view bytes) {
  std::string text = scoring::toBase64(bytes);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// The signature covers the two encoded parts and the dot between them, not the raw JSON. The
// header is taken as given, so a test can claim a different algorithm over a signature that is
// still genuine Ed25519.
std::string compact(const scoring::SigningKey& key, const std::string& header, const std::string& payload) {
  const std::string signedPart = b64url(header) + "." + b64url(payload);
  return signedPart + "." + b64url(key.sign(signedPart));
}

TEST(StoreJWS, OnlyEdDSAUnderTheTrustedKey) {
  const auto key = scoring::SigningKey::generate();
  const auto other = scoring::SigningKey::generate();
  const auto raw = *platform::ed25519KeyFromHex(key.publicKeyHex());
  const std::string payload = R"({"transactionId":"7","productId":"esim.credit.x","appAccountToken":"ba7816bf-8f01-4fea-8141-40de5dae2223"})";
  const std::string good = compact(key, R"({"alg":"EdDSA"})", payload);
  // Rows with a wrong or absent alg but a real signature can fail only on the header. The swapped
  // payload sits between the header and signature of the good text, cut at its first and last dot,
  // so there only the signature check can notice.
  const struct {
    const char* name;
    std::string jws;
    bool verified;
  } cases[] = {
      {"good", good, true},
      {"alg none", compact(key, R"({"alg":"none"})", payload), false},
      {"alg none unsigned", b64url(R"({"alg":"none"})") + "." + b64url(payload) + ".", false},
      {"alg in another case", compact(key, R"({"alg":"eddsa"})", payload), false},
      {"no alg", compact(key, R"({"typ":"JWT"})", payload), false},
      {"another key", compact(other, R"({"alg":"EdDSA"})", payload), false},
      {"payload swapped", good.substr(0, good.find('.') + 1) + b64url(R"({"transactionId":"8","productId":"esim.credit.x"})") +
                              good.substr(good.rfind('.')),
       false},
      {"padded", good + "=", false},
      {"four parts", good + ".e30", false},
      {"two parts", good.substr(0, good.rfind('.')), false},
      {"empty", "", false},
      {"not base64", "!!.??.**", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::verifiedJWSPayload(c.jws, raw).has_value(), c.verified);
  }
  // Reading happens on the payload that verification hands back, so the fields come from the
  // signed bytes.
  const auto read = platform::storeTransaction(*platform::verifiedJWSPayload(good, raw));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "7");
  EXPECT_EQ(read->productID, "esim.credit.x");
  EXPECT_EQ(read->appAccountToken, "ba7816bf-8f01-4fea-8141-40de5dae2223");
  // The id is a JSON number here; the reader gives nothing instead of turning 7 into "7".
  EXPECT_FALSE(platform::storeTransaction(json{{"transactionId", 7}, {"productId", "x"}}));
  // Refused keys: nothing, a single byte, and a long text whose first two characters are not hex
  // digits. The split literal is joined into one string.
  for (const char* bad : {"", "00", "zz" "00000000000000000000000000000000000000000000000000000000000000"})
    EXPECT_FALSE(platform::ed25519KeyFromHex(bad));
}

// One value that is not text empties the whole map: {"A": "o", "B": 1} reads as no orders, not as
// the A entry alone.
TEST(ESimAppStoreOrders, MapReadsOnlyTextDictionariesAndTokensAreCanonical) {
  namespace plist = platform::plist;
  const struct {
    const char* name;
    std::optional<plist::Value> value;
    ESimAppStore::Map map;
  } cases[] = {
      {"missing", std::nullopt, {}},
      {"a list", plist::Value(plist::Array{plist::Value("A"), plist::Value("b")}), {}},
      {"a text", plist::Value("x"), {}},
      {"a number inside", plist::Value(plist::Dictionary{{"A", plist::Value("o")}, {"B", plist::Value(std::int64_t{1})}}), {}},
      {"texts", plist::Value(plist::Dictionary{{"A", plist::Value("o")}, {"B", plist::Value("p")}}), {{"A", "o"}, {"B", "p"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ESimAppStore::decodeOrders(c.value), c.map);
  }
  // Map keys are in upper case while tokens may travel in lower case, so both sides go through
  // this form before they are compared.
  EXPECT_EQ(ESimAppStore::canonicalToken("ba7816bf-8f01-4fea-8141-40de5dae2223"), "BA7816BF-8F01-4FEA-8141-40DE5DAE2223");
  // Hyphens must stand in their places: the same digits without them, or with an underscore
  // instead of the last one, are refused, as is the letter g.
  for (const char* bad : {"", "ba7816bf8f014fea814140de5dae2223", "ba7816bf-8f01-4fea-8141-40de5dae222g", "ba7816bf-8f01-4fea-8141_40de5dae2223"})
    EXPECT_FALSE(ESimAppStore::canonicalToken(bad)) << bad;
}

// A service that checks the store's signatures, and a sheet on the store rail.
struct RailRig : CheckoutRig {
  static sarn::esimservice::Options options(const std::string& keyHex) {
    sarn::esimservice::Options o;
    o.storeKeyHex = keyHex;
    return o;
  }
  // The key is made here, before either server exists, because both need it: the store to sign,
  // the service to check.
  static storesim::Options storeOptions() {
    storesim::Options o;
    o.key = scoring::SigningKey::generate();
    return o;
  }
  RailRig() : RailRig(storeOptions()) {}
  // The options arrive as one parameter so that a single generated key gives the service its
  // public half and the store its private one. Calling storeOptions() twice would give two keys
  // and no signature would match.
  explicit RailRig(storesim::Options o) : CheckoutRig(options(o.key->publicKeyHex()), o) {}
  std::shared_ptr<platform::AppStore> store() { return simStore(); }
  // The app store object is made once and shared by later sheets, so a second call acts as the
  // next sheet over the same order map. Settling after appeared() completes the product lookup and
  // the catch-up pass before the rail is selected, since a failed lookup would move the selection
  // to the card.
  std::unique_ptr<ESimCheckoutModel> sheet(const char* slug = "us-1gb-7d") {
    if (!appStore) appStore = makeAppStore(store());
    auto s = make({.plan = fixturePlan(slug)});
    s->appeared();
    settle();
    s->select(ESimPayRail::apple);
    return s;
  }
  // Counts hand-overs sent, whatever the service answered, so refused and repeated ones are
  // included.
  std::size_t acks(const std::string& order) { return requests("POST", "/v1/orders/" + order + "/apple").size(); }
  std::vector<storesim::Transaction> open() {
    std::vector<storesim::Transaction> out;
    for (const auto& t : storeSim.transactions())
      if (!t.finished) out.push_back(t);
    return out;
  }
};

// The store's price is $5.49, a cent below the plan's own store price, which shows where the label
// comes from. After payment nothing is left to catch up on: the transaction is finished and the
// entry removed.
TEST(ESimAppStoreRail, PurchasedAcknowledgedFinishedAndForgotten) {
  RailRig t;
  auto sheet = t.sheet();
  EXPECT_EQ(sheet->payLabel(), "Buy $5.49");
  sheet->pay();
  t.settle();
  ASSERT_TRUE(sheet->paidOrder());
  const std::string id = *sheet->paidOrder();
  EXPECT_FALSE(sheet->error());
  EXPECT_EQ(t.acks(id), 1u);
  EXPECT_TRUE(t.open().empty());
  EXPECT_TRUE(t.appStore->storedOrders().empty());
  EXPECT_EQ(t.storeSim.transactions().at(0).token, ESimAPI::appAccountToken(id));
}

TEST(ESimAppStoreRail, PendingThenApprovedIsSettledByTheNextSheet) {
  RailRig t;
  t.storeSim.queueOutcome(storesim::Outcome::pending);
  auto sheet = t.sheet();
  sheet->pay();
  t.settle();
  EXPECT_EQ(sheet->error(), kPending);
  EXPECT_FALSE(sheet->paidOrder());
  const std::string id = sheet->appleOrder()->orderId;
  const auto token = *ESimAppStore::canonicalToken(ESimAPI::appAccountToken(id));
  // The entry outlives the unfinished purchase because a transaction approved later carries only
  // the token; without the entry it could not be traced to its order.
  EXPECT_EQ(t.appStore->storedOrders(), (ESimAppStore::Map{{token, id}}));
  t.storeSim.approvePending();
  // The same sheet's pass already ran; the next sheet's pass delivers.
  auto next = t.sheet("us-10gb-30d");
  // This sheet is for a different plan, yet it delivers the waiting order: the pass works on
  // unfinished transactions, not on the plan shown.
  EXPECT_EQ(t.acks(id), 1u);
  EXPECT_TRUE(t.open().empty());
  EXPECT_TRUE(t.appStore->storedOrders().empty());
}

TEST(ESimAppStoreRail, CancelledThenBoughtReusesTheOrderAndItsEntry) {
  RailRig t;
  t.storeSim.queueOutcome(storesim::Outcome::cancelled);
  auto sheet = t.sheet();
  sheet->pay();
  t.settle();
  // Cancelling is the buyer's choice, so no error line appears, but the order and its map entry
  // stay for another try.
  EXPECT_FALSE(sheet->error());
  EXPECT_FALSE(sheet->paidOrder());
  EXPECT_EQ(t.appStore->storedOrders().size(), 1u);
  sheet->pay();
  t.settle();
  EXPECT_TRUE(sheet->paidOrder());
  EXPECT_EQ(t.orderBodies().size(), 1u) << "the store order is kept for the sheet";
  // Two purchase attempts reach the store for one order, so both carry the same token and share
  // one entry.
  EXPECT_EQ(t.storeSim.purchases(), 2u);
  EXPECT_TRUE(t.appStore->storedOrders().empty());
}

TEST(ESimAppStoreRail, ForgedSignatureIsNeitherAcknowledgedNorFinished) {
  RailRig t;
  t.storeSim.queueOutcome(storesim::Outcome::unverified);
  auto sheet = t.sheet();
  sheet->pay();
  t.settle();
  EXPECT_EQ(sheet->error(), kUnverified);
  EXPECT_FALSE(sheet->paidOrder());
  EXPECT_EQ(t.acks(sheet->appleOrder()->orderId), 0u);
  // Leaving the transaction open keeps it available to a later pass; finishing it would tell the
  // store it was delivered.
  EXPECT_EQ(t.open().size(), 1u);
  EXPECT_EQ(t.appStore->storedOrders().size(), 1u);
  // No key trusted: even a real signature is unverified.
  auto blind = std::make_shared<platform::StoreSimAppStore>(t.storeSim.base(), std::nullopt, t.rig.http);
  // The outcome queued above was used up by the sheet, so this purchase is an ordinary one and
  // only the absent key makes it unverified.
  const auto bought = blind->purchase("esim.credit.us-1gb-7d", "ba7816bf-8f01-4fea-8141-40de5dae2223");
  EXPECT_EQ(bought.kind, platform::StorePurchase::Kind::unverified);
}

TEST(ESimAppStoreRail, FailingAcknowledgementKeepsTheEntryAndTheTransaction) {
  RailRig t;
  // The path relies on the fresh service naming its first order ord-1. The scripted failure is
  // used once, so the next hand-over gets the service's own answer.
  t.rig.service.script("/v1/orders/ord-1/apple", Reply::json({{"detail", "try later"}}, 500));
  auto sheet = t.sheet();
  sheet->pay();
  t.settle();
  ASSERT_TRUE(sheet->error());
  // The error names the provider, since the money was taken and delivery is what failed.
  EXPECT_NE(sheet->error()->find("Fixture Mobile"), std::string::npos) << *sheet->error();
  EXPECT_FALSE(sheet->paidOrder());
  EXPECT_EQ(t.open().size(), 1u);
  EXPECT_EQ(t.appStore->storedOrders().size(), 1u);
  // The next pass delivers it.
  t.sheet();
  EXPECT_TRUE(t.open().empty());
  EXPECT_TRUE(t.appStore->storedOrders().empty());
}

TEST(ESimAppStoreRail, CatchUpPassSkipsWhatIsNotOursAndGoesOnAfterAFailure) {
  RailRig t;
  t.appStore = t.makeAppStore(t.store());
  // Three orders of ours, mapped; the middle one's acknowledgement fails once.
  std::vector<std::string> orders;
  for (int i = 0; i < 3; ++i) {
    const auto created = t.rig.store().api().createOrder(fixturePlan("us-1gb-7d"), "device-1", ESimPayRail::apple, {}, {}, {}, "u");
    orders.push_back(std::get<ESimOrderCreated>(created).orderId);
  }
  // Writes the entry a purchase would have left, by reading the map, adding one pair and storing
  // it in a single update. It returns the token so the transaction can be given the same one.
  auto mapped = [&](const std::string& order) {
    const auto token = ESimAPI::appAccountToken(order);
    t.rig.defaults->update({"esim.apple.orders"}, [&](const kit::SharedDefaults::Current& current) {
      auto map = ESimAppStore::decodeOrders(current.at("esim.apple.orders"));
      map[*ESimAppStore::canonicalToken(token)] = order;
      kit::Object::Dictionary dict;
      for (const auto& [k, v] : map) dict.emplace(k, kit::Object(v));
      return std::optional(kit::SharedDefaults::Changes{{"esim.apple.orders", kit::Object(dict)}});
    });
    return token;
  };
  std::vector<std::string> ours;
  for (const auto& o : orders) ours.push_back(t.storeSim.addUnfinished("esim.credit.us-1gb-7d", mapped(o)));
  const auto unmapped = t.storeSim.addUnfinished("esim.credit.us-1gb-7d", ESimAPI::appAccountToken("nobody"));
  // "esim.creditX" begins like the credit products but lacks the dot after "credit". Its order is
  // mapped, so only the product id can keep it from being handed over.
  const auto foreign = t.storeSim.addUnfinished("esim.creditX", mapped("ord-x"));
  const auto tokenless = t.storeSim.addUnfinished("esim.credit.us-1gb-7d", std::nullopt);
  // The third argument gives it a bad signature. Product and entry are in order, which leaves
  // verification as the sole reason to skip it.
  const auto forged = t.storeSim.addUnfinished("esim.credit.us-1gb-7d", mapped("ord-y"), false);
  t.rig.service.script("/v1/orders/" + orders[1] + "/apple", Reply::json({{"detail", "try later"}}, 500));

  t.appStore->settleUnfinished();
  std::set<std::string> open;
  for (const auto& tr : t.open()) open.insert(tr.id);
  // Seven transactions went in and two were delivered. The third order was settled although the
  // second failed, so one failure does not end the pass.
  EXPECT_EQ(open, (std::set<std::string>{ours[1], unmapped, foreign, tokenless, forged}));
  const auto map = t.appStore->storedOrders();
  // Five entries were written, three for our orders and one each for ord-x and ord-y; the two
  // delivered ones are gone.
  EXPECT_EQ(map.size(), 3u);  // the failed one, the foreign product's and the forged one's
  for (const auto& [token, order] : map) EXPECT_TRUE(order == orders[1] || order == "ord-x" || order == "ord-y") << order;
  EXPECT_EQ(t.acks("ord-x") + t.acks("ord-y"), 0u);

  // The next pass delivers the one that failed; a finish the store refuses keeps its entry.
  t.storeSim.failFinishes(1);
  t.appStore->settleUnfinished();
  // The service accepted the order, but the store refused the finish. Dropping the entry now would
  // leave an open transaction with no order to match.
  EXPECT_EQ(t.appStore->storedOrders().size(), 3u);
  t.appStore->settleUnfinished();
  EXPECT_EQ(t.appStore->storedOrders().size(), 2u);
  EXPECT_EQ(t.open().size(), 4u);
  // The three are the scripted 500, the accepted one whose finish was refused, and the repeat.
  EXPECT_EQ(t.acks(orders[1]), 3u) << "the repeat hand-overs answer 409, which counts as done";
}

TEST(ESimAppStoreRail, SameOrderTwiceIsOneEntryAndAListInTheFileIsReplaced) {
  RailRig t;
  // A list under the orders key reads as an empty map, and the next purchase writes a proper
  // dictionary over it.
  t.rig.defaults->setObject(kit::Object(kit::Object::Array{kit::Object("junk")}), "esim.apple.orders");
  t.appStore = t.makeAppStore(t.store());
  EXPECT_TRUE(t.appStore->storedOrders().empty());
  const auto created = t.rig.store().api().createOrder(fixturePlan("us-1gb-7d"), "device-1", ESimPayRail::apple, {}, {}, {}, "u");
  const auto id = std::get<ESimOrderCreated>(created).orderId;
  for (int i = 0; i < 2; ++i) {
    t.storeSim.queueOutcome(storesim::Outcome::cancelled);
    // The token is derived from the order id, so the second attempt writes the same key again
    // instead of adding an entry.
    const auto outcome = t.appStore->purchase("esim.credit.us-1gb-7d", id);
    EXPECT_EQ(std::get<ESimAppStore::Outcome>(outcome), ESimAppStore::Outcome::cancelled);
  }
  EXPECT_EQ(t.appStore->storedOrders(), (ESimAppStore::Map{{*ESimAppStore::canonicalToken(ESimAPI::appAccountToken(id)), id}}));
  // A product the store does not sell: unavailable, nothing written.
  const auto none = t.appStore->purchase("esim.credit.nothing", "other");
  ASSERT_TRUE(std::holds_alternative<AppStoreFailure>(none));
  EXPECT_EQ(std::get<AppStoreFailure>(none).userText(t.rig.locales.en),
            "The App Store can't sell this plan right now. Try Card or Crypto.");
  // The entry is written only once the product is known to be sold, so "other" never got one.
  EXPECT_EQ(t.appStore->storedOrders().size(), 1u);
}

TEST(StoreSimProgram, ServesSignedTransactionsUnderItsPrintedKey) {
  platform::testing::ChildProcess program({SARN_STORE_SIM, "--product", "esim.credit.a=$1.99"});
  // The program prints its key first and its address second, and the lines must be read in that
  // order. The key follows the 11 characters of "public-key ", the port follows the last colon.
  const auto keyLine = program.waitForLine("");
  ASSERT_TRUE(keyLine && keyLine->starts_with("public-key ")) << keyLine.value_or("-");
  const auto listening = program.waitForLine("");
  ASSERT_TRUE(listening && listening->starts_with("listening 127.0.0.1:")) << listening.value_or("-");
  const std::string base = "http://127.0.0.1:" + listening->substr(listening->rfind(':') + 1);
  const auto http = std::make_shared<platform::HttpSession>(platform::HttpSession::direct());
  EXPECT_FALSE(platform::StoreSimAppStore::make("https://store.example", keyLine->substr(11), http)) << "loopback only";
  auto store = platform::StoreSimAppStore::make(base, keyLine->substr(11), http);
  ASSERT_TRUE(store);
  // An unknown product is left out of the answer and does not fail the lookup, so one of the two
  // comes back.
  const auto products = store->products({"esim.credit.a", "esim.credit.b"});
  ASSERT_TRUE(products && products->size() == 1u);
  EXPECT_EQ(products->front().displayPrice, "$1.99");
  const auto bought = store->purchase("esim.credit.a", "ba7816bf-8f01-4fea-8141-40de5dae2223");
  ASSERT_EQ(bought.kind, platform::StorePurchase::Kind::verified);
  EXPECT_EQ(bought.verification->transaction.appAccountToken, "ba7816bf-8f01-4fea-8141-40de5dae2223");
  ASSERT_EQ(store->unfinished().size(), 1u);
  EXPECT_TRUE(store->finish(bought.verification->transaction));
  EXPECT_TRUE(store->unfinished().empty());
  // A platform without a store answers with an empty list, which differs from a lookup that gave
  // no answer.
  EXPECT_EQ(platform::NoAppStore().products({"esim.credit.a"})->size(), 0u);
}

}  // namespace
}  // namespace sarn::app::esim
