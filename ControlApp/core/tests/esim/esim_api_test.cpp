// The eSIM client over real HTTP against the local eSIM service: exact requests (method, raw
// target, query order, headers, bodies), the order flow through the control endpoint, failure texts
// by status and body, body cuts, refused connections and a base that cannot make a request.
#include <sarnvpn/esim/esim_api.hpp>
#include <sarnvpn/esim/esim_events.hpp>

#include <esim_service/esim_service.hpp>

#include <gtest/gtest.h>

#include <random>

#include "esim_test_locale.hpp"

namespace {

using namespace sarn::app::esim;
using sarn::esimservice::ESimService;
using sarn::scoring::Reply;
using json = nlohmann::json;

// Calls the eSIM client against a service running inside the test and checks both ends: the
// outcome the caller gets and the request the service recorded. An operation mostly returns a
// value or a Failure; the fixture unwraps the first and turns the second into a test failure, and
// ESimTexts supplies the wording a user would see. Scripted replies replace the service's own
// answer on one path, for statuses and bodies it would not give by itself. Orders and claims
// change the service's state, so the steps inside a test depend on their order. The last tests use
// a fixed client or plain functions and need no service.
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

// The order of the members matters: api is built from service.base(), http and locales, so these
// must be declared before it. GoogleTest makes a new fixture for each test, so recorded requests,
// orders and scripted replies do not carry over.
class ESimClient : public ::testing::Test {
 protected:
  std::shared_ptr<const sarn::platform::HttpClient> http =
      std::make_shared<sarn::platform::HttpSession>(sarn::platform::HttpSession::direct());
  sarn::app::esim::testing::TestLocales locales;
  ESimService service;
  ESimAPI api{service.base(), http, locales.en, {"en_GB.UTF-8", "de_DE", "fr"}};
  ESimTexts texts{"Fixture Mobile", locales.en};

  // Needs at least one recorded request, since back() on an empty list is undefined. The result is
  // a copy, so later calls do not change it.
  sarn::scoring::RecordedRequest last() const { return service.requests().back(); }
  // The reference points into the outcome passed in. When that is a temporary, as in
  // value(api.catalog()), copy the result or use it within the same statement; a reference kept
  // longer would dangle.
  template <typename T>
  const T& value(const Outcome<T>& o) {
    // Reported first because std::get on the wrong alternative throws std::bad_variant_access,
    // which would not tell what the failure was.
    if (const auto* f = std::get_if<Failure>(&o)) ADD_FAILURE() << "failed: " << f->text << " " << f->status;
    return std::get<T>(o);
  }
};

TEST_F(ESimClient, CatalogueRequestFrame) {
  const auto catalogue = value(api.catalog());
  EXPECT_EQ(catalogue.catalog.countries.size(), 5u);
  // The outcome carries the undecoded reply next to the parsed catalogue, and it must still parse
  // by itself.
  EXPECT_EQ(json::parse(catalogue.bytes)["countries"][0]["id"], "US");
  const auto r = last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v1/destinations");
  EXPECT_EQ(r.header("Accept"), "application/json");
  // Locale names from the constructor become language tags: the encoding is cut off, the
  // underscore becomes a hyphen, and each later tag weighs 0.2 less than the one before.
  EXPECT_EQ(r.header("Accept-Language"), "en-GB, de-DE;q=0.8, fr;q=0.6");
  // nullopt means that the header was not sent at all, which is stricter than an empty value.
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);
  EXPECT_EQ(r.header("User-Agent"), std::nullopt);
  EXPECT_EQ(r.header("Cookie"), std::nullopt);
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

// Slashes and percent signs in an id are escaped, so "a/b" cannot become two segments and "%2F"
// turns into "%252F" rather than a slash. The dots of "." and ".." are escaped as well, because
// plain dot segments may be resolved away from a path.
TEST_F(ESimClient, IdsStayOneSegment) {
  struct Case {
    const char* id;
    const char* target;
  } cases[] = {{"US", "/v1/destinations/US"}, {"a/b", "/v1/destinations/a%2Fb"}, {"..", "/v1/destinations/%2E%2E"},
               {".", "/v1/destinations/%2E"}, {"%2F", "/v1/destinations/%252F"}, {"new york", "/v1/destinations/new%20york"}};
  for (const auto& c : cases) {
    (void)api.destination(c.id);
    EXPECT_EQ(last().target, c.target) << c.id;
  }
  EXPECT_EQ(value(api.destination("US")).plans->size(), 4u);
  const auto sent = service.requests().size();
  // The explicit length 3 keeps the NUL and the b after it; built from the literal alone, the
  // string would end after "a". Each of these ids holds a control character and must be refused.
  for (std::string bad : {std::string("a\nb"), std::string("a\0b", 3), std::string("\x7f")}) {
    const auto r = api.destination(bad);
    ASSERT_TRUE(std::holds_alternative<Failure>(r));
    EXPECT_EQ(texts.userMessage(std::get<Failure>(r)), "Something went wrong. Try again.");
  }
  EXPECT_EQ(service.requests().size(), sent);  // nothing was sent
  // 10 KiB: one segment, which the service refuses as too long a target.
  const auto tooLong = api.destination(std::string(10240, 'x'));
  ASSERT_TRUE(std::holds_alternative<Failure>(tooLong));
  EXPECT_EQ(std::get<Failure>(tooLong).status, 414);
}

TEST_F(ESimClient, QueriesInOrder) {
  (void)api.recommend("DE", 7, "socials");
  EXPECT_EQ(last().target, "/v1/recommend?dest=DE&days=7&usage=socials");
  EXPECT_EQ(value(api.esims(kDevice)).size(), 3u);
  EXPECT_EQ(last().target, std::string("/v1/esims?device_id=") + kDevice + "&usage=true");
  Plan plan;
  // Only the slug is filled in, as it is the part of the plan that appears in the request.
  plan.slug = "us-1gb-7d";
  EXPECT_TRUE(value(api.checkDiscount("SAVE10", plan, kDevice)).ok);
  EXPECT_EQ(last().target, std::string("/v1/discounts/check?code=SAVE10&plan_slug=us-1gb-7d&device_id=") + kDevice);
  (void)api.search("a&b=c");
  // An unescaped & would end the search text early and start a second parameter.
  EXPECT_EQ(last().target, "/v1/search?q=a%26b%3Dc");
}

TEST_F(ESimClient, SearchMergesBestThenAlso) {
  const json a{{"id", "A"}, {"kind", "country"}, {"name", "A"}}, b{{"id", "B"}, {"kind", "country"}, {"name", "B"}};
  // "A" comes in both lists and must be returned once, in its place from "best": [A] and [A, B]
  // give A, B.
  service.script("/v1/search", Reply::json({{"best", {a}}, {"also", {a, b}}}));
  const auto found = value(api.search("x"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "A");
  EXPECT_EQ(found[1].id, "B");
  service.script("/v1/search", Reply::json({{"best", json::array()}, {"also", json::array()}}));
  EXPECT_TRUE(value(api.search("x")).empty());
}

// A server error, a body that is not JSON and an object without "topups" all give nullopt, so the
// caller cannot tell them apart. fetchTopups, tested further down, reports a Failure instead.
TEST_F(ESimClient, TopupsNeverFail) {
  EXPECT_EQ(api.topups("8901")->size(), 2u);
  service.script("/v1/esims/8901/topups", Reply{500, "{}"});
  EXPECT_EQ(api.topups("8901"), std::nullopt);
  service.script("/v1/esims/8901/topups", Reply{200, "<html>", "text/html"});
  EXPECT_EQ(api.topups("8901"), std::nullopt);
  service.script("/v1/esims/8901/topups", Reply::json(json::object()));
  EXPECT_EQ(api.topups("8901"), std::nullopt);
}

TEST_F(ESimClient, AccessCodeClaimMovesESims) {
  (void)api.esims("source-device");
  const auto code = value(api.accessCode("source-device"));
  EXPECT_EQ(json::parse(last().body), (json{{"device_id", "source-device"}}));
  EXPECT_EQ(last().header("Content-Type"), "application/json");
  std::string typed = " \t" + code + " \n";
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  // With the blanks added above, claim has to trim the text and restore the upper case, which the
  // check of the sent body proves.
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(value(api.claim(typed, kDevice)), 3);
  EXPECT_EQ(json::parse(last().body)["code"], code);
  // The 3 claimed eSIMs join the 3 that the service lists for this device anyway.
  EXPECT_EQ(value(api.esims(kDevice)).size(), 6u);
  // The code is used up by the first claim, so even its exact form is refused now.
  const auto again = api.claim(code, kDevice);
  ASSERT_TRUE(std::holds_alternative<Failure>(again));
  EXPECT_EQ(texts.userMessage(std::get<Failure>(again)), "Code expired.");
}

// A crypto order also says "pay": "card". An empty iccid or code is left out of the body instead
// of being sent as empty text. The third row, with the Apple rail and an iccid, expects the given
// discount code to be left out while the email stays.
TEST_F(ESimClient, OrderBodiesPerRailAndTheOrderFlow) {
  Plan plan;
  plan.slug = "us-1gb-7d";
  const std::string utm = ESimAPI::campaign("sarnvpn");
  struct Case {
    ESimPayRail rail;
    std::optional<std::string> iccid, code, email;
    json want;
  } cases[] = {
      {ESimPayRail::card, std::nullopt, "SAVE10", "a@example.com",
       {{"plan_slug", "us-1gb-7d"}, {"device_id", kDevice}, {"utm", utm}, {"pay", "card"}, {"code", "SAVE10"}, {"email", "a@example.com"}}},
      {ESimPayRail::crypto, "", "", std::nullopt, {{"plan_slug", "us-1gb-7d"}, {"device_id", kDevice}, {"utm", utm}, {"pay", "card"}}},
      {ESimPayRail::apple, "8901", "SAVE10", "a@example.com",
       {{"plan_slug", "us-1gb-7d"}, {"device_id", kDevice}, {"utm", utm}, {"pay", "apple"}, {"iccid", "8901"}, {"email", "a@example.com"}}},
  };
  for (const auto& c : cases) {
    (void)value(api.createOrder(plan, kDevice, c.rail, c.iccid, c.code, c.email, utm));
    EXPECT_EQ(last().target, "/v1/orders");
    // Comparing parsed JSON ignores the order of keys but still fails on an extra or missing one.
    EXPECT_EQ(json::parse(last().body), c.want);
  }
  EXPECT_EQ(utm, "utm_source=sarnvpn&utm_medium=ios");

  const auto created = value(api.createOrder(plan, kDevice, ESimPayRail::card, std::nullopt, "SAVE10", std::nullopt, utm));
  EXPECT_EQ(created.amountCents, 405);
  EXPECT_EQ(value(api.order(created.orderId)).status, "pending");
  const auto panel = value(api.onchain(created.orderId, "usdt-tron"));
  // The rail travels in the query, so the body is empty and there is no Content-Type to send.
  EXPECT_EQ(last().target, "/v1/orders/" + created.orderId + "/onchain?rail=usdt-tron");
  EXPECT_EQ(last().body, "");
  EXPECT_EQ(last().header("Content-Type"), std::nullopt);
  // The same sum as above, as text in whole units: 405 cents are "4.05".
  EXPECT_EQ(panel.amount, "4.05");
  // The states must be set in this order. "paid" alone delivers nothing; the order lists its eSIM
  // only once it is "provisioned".
  for (const char* state : {"paid", "provisioned"}) {
    sarn::platform::HttpRequest control;
    control.method = "POST";
    control.url = service.base() + "/control/orders/" + created.orderId + "/" + state;
    // Sent through the HTTP session directly, past the client under test, since it only moves the
    // service's order forward.
    ASSERT_EQ(http->perform(control).response->status, 200);
    const auto now = value(api.order(created.orderId));
    EXPECT_EQ(now.status, state);
    EXPECT_EQ(now.esims.size(), std::string(state) == "provisioned" ? 1u : 0u);
  }
  // The device's usual 3 and the provisioned one. The orders from the loop above were never paid
  // and add nothing.
  EXPECT_EQ(value(api.esims(kDevice)).size(), 4u);
}

TEST_F(ESimClient, CryptoPayURLResolution) {
  const auto created = value(api.createOrder(Plan{.slug = "de-3gb-15d"}, kDevice, ESimPayRail::crypto, {}, {}, {}, "u"));
  const auto crypto = value(api.crypto(created.orderId));
  EXPECT_EQ(crypto.payURL, service.base() + "/pay/" + created.orderId);
  EXPECT_TRUE(crypto.fake);
  // An absolute https address is kept, and a path with one leading slash is joined to the client's
  // base. The other forms give no address: a different scheme, "//host", which would lead to
  // another host, an empty text and a path without the slash. The call itself still succeeds, so
  // callers must check payURL.
  struct Case {
    json payURL;
    std::optional<std::string> want;
  } cases[] = {{"https://pay.example/x", "https://pay.example/x"}, {"/p/1?a=b", service.base() + "/p/1?a=b"},
               {"javascript:alert(1)", std::nullopt}, {"//evil.example/x", std::nullopt}, {"", std::nullopt},
               {"p/1", std::nullopt}};
  const std::string path = "/v1/orders/" + created.orderId + "/crypto";
  for (const auto& c : cases) {
    service.script(path, Reply::json({{"order_id", created.orderId}, {"pay_url", c.payURL}}));
    const auto got = value(api.crypto(created.orderId));
    EXPECT_EQ(got.payURL, c.want) << c.payURL;
    // The scripted reply does not mention this flag, and an absent flag reads as false.
    EXPECT_FALSE(got.fake);
  }
}

TEST_F(ESimClient, AppleAcknowledgement) {
  const auto created = value(api.createOrder(Plan{.slug = "us-1gb-7d"}, kDevice, ESimPayRail::apple, {}, {}, {}, "u"));
  // nullopt means acknowledged; anything else is the failure.
  EXPECT_EQ(api.appleAck(created.orderId, "header.payload.sig"), std::nullopt);
  EXPECT_EQ(json::parse(last().body), (json{{"jws", "header.payload.sig"}}));
  // A 409 counts as success here, so acknowledging the same order twice is not reported as an
  // error.
  EXPECT_EQ(api.appleAck(created.orderId, "header.payload.sig"), std::nullopt);  // the service's 409
  const std::string path = "/v1/orders/" + created.orderId + "/apple";
  service.script(path, Reply{400, R"({"error":"bad jws"})"});
  EXPECT_EQ(api.appleAck(created.orderId, "x")->status, 400);
  service.script(path, Reply{200, ""});
  // A success status is not enough: the empty body is not JSON and fails to decode, while {}
  // passes below.
  EXPECT_EQ(api.appleAck(created.orderId, "x")->kind, Failure::Kind::decode);
  service.script(path, Reply{200, "{}"});
  EXPECT_EQ(api.appleAck(created.orderId, "x"), std::nullopt);
}

// Each row scripts one reply and checks the kind of failure and the user's text. A 5xx hides the
// body's own words. Otherwise text from "error" or "detail" is shown with a capital and a full
// stop, so "code expired" and "Code expired." read the same. Without usable text the status
// decides: 404 and 429 have their own sentences, and 300, 304 and 400 share the general one.
TEST_F(ESimClient, StatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    std::optional<Failure::Kind> kind;  // none: success
    std::string message;
  } cases[] = {
      {200, "{}", std::nullopt, ""},
      {299, "{}", std::nullopt, ""},
      {204, "", Failure::Kind::decode, "We got an unexpected answer from Fixture Mobile. Update the app or try again."},
      {300, "", Failure::Kind::http, "Something went wrong. Try again."},
      {304, "", Failure::Kind::http, "Something went wrong. Try again."},
      {404, R"({"detail":"no such code"})", Failure::Kind::http, "No such code."},
      {404, "<html>", Failure::Kind::http, "We couldn't find that. Check it and try again."},
      {400, R"({"error":"code expired"})", Failure::Kind::http, "Code expired."},
      {400, R"({"error":"Code expired."})", Failure::Kind::http, "Code expired."},
      {409, R"({"detail":"already paid"})", Failure::Kind::http, "Already paid."},
      {429, "slow down", Failure::Kind::http, "Too many tries. Wait a few minutes and try again."},
      {429, R"({"error":""})", Failure::Kind::http, "Too many tries. Wait a few minutes and try again."},
      {429, R"({"error":"wait"})", Failure::Kind::http, "Wait."},
      {400, R"({"error":""})", Failure::Kind::http, "Something went wrong. Try again."},
      // An empty "error" hides "detail" from the screen rule, not from the failure's own text.
      {400, R"({"error":"","detail":"ignored"})", Failure::Kind::http, "Ignored."},
      {400, R"({"detail":["a"]})", Failure::Kind::http, "Something went wrong. Try again."},
      {500, R"({"error":"boom"})", Failure::Kind::http, "Fixture Mobile is having a moment. Try again in a minute."},
      {503, R"({"error":"boom"})", Failure::Kind::http, "Fixture Mobile is having a moment. Try again in a minute."},
      {400, "\xff\xfe", Failure::Kind::http, "Something went wrong. Try again."},
  };
  for (const auto& c : cases) {
    service.script("/v1/account/code", Reply{c.status, c.body});
    const auto r = api.accessCode(kDevice);
    if (!c.kind) {
      EXPECT_TRUE(std::holds_alternative<Failure>(r)) << c.status;  // {} has no "code"
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Failure>(r)) << c.status;
    const auto& f = std::get<Failure>(r);
    EXPECT_EQ(f.kind, *c.kind) << c.status;
    // The 204 row fails in decoding rather than by its status, so the status is compared for http
    // failures only.
    if (f.kind == Failure::Kind::http) {
      EXPECT_EQ(f.status, c.status);
    }
    EXPECT_EQ(texts.userMessage(f), c.message) << c.status << " " << c.body;
  }
  // With the required "code" present a 200 does succeed, which the {} rows could not show.
  service.script("/v1/account/code", Reply{200, R"({"code":"XY"})"});
  EXPECT_EQ(value(api.accessCode(kDevice)), "XY");
}

TEST_F(ESimClient, BodyCutAtFourHundredCharacters) {
  // The cut counts characters as a reader sees them: 399 letters and one flag make 400, although
  // the flag takes 8 bytes. It must come through whole, and all 600 letters after it must go.
  std::string body(399, 'a');
  body += "\U0001F1E9\U0001F1EA";  // one flag of two scalars across the boundary
  body += std::string(600, 'b');
  service.script("/v1/account/code", Reply{500, body, "text/plain"});
  const auto f = std::get<Failure>(api.accessCode(kDevice));
  EXPECT_EQ(f.text, std::string(399, 'a') + "\U0001F1E9\U0001F1EA");
  // Bytes that are not valid UTF-8 give an empty text, not a partial one.
  EXPECT_EQ(firstCharacters("\xff", 400), "");
  // A JSON error body past the cut no longer parses: the status decides.
  service.script("/v1/account/code", Reply{400, R"({"pad":")" + std::string(500, 'x') + R"(","error":"late"})"});
  // The cut falls inside "pad", so "late" is never seen and the 400 gets its general sentence.
  EXPECT_EQ(texts.userMessage(std::get<Failure>(api.accessCode(kDevice))), "Something went wrong. Try again.");
}

TEST_F(ESimClient, OfflineAndNoBase) {
  // Read before stopping, so that the new client aims at a port where nothing listens any longer.
  const auto port = service.port();
  service.stop();
  ESimAPI refused("http://127.0.0.1:" + std::to_string(port), http, locales.en);
  const auto r = refused.catalog();
  ASSERT_TRUE(std::holds_alternative<Failure>(r));
  EXPECT_EQ(texts.userMessage(std::get<Failure>(r)), "You're offline. Connect to Wi-Fi or data and try again.");
  for (const char* base : {"", "not a url", "ftp://x.example"}) {
    ESimAPI none(base, http, locales.en);
    const auto f = std::get<Failure>(none.catalog());
    // Status 0 with no text stands for a request that could not be formed. It is kept apart from
    // being offline, so the user is not told to check the connection.
    EXPECT_EQ(f, Failure::http(0, ""));
    EXPECT_EQ(texts.userMessage(f), "Something went wrong. Try again.");
  }
}

TEST_F(ESimClient, EventsAreOneRequestEachAndNeverReachTheCaller) {
  {
    ESimEvents events(api, "sarnvpn");
    // The first event gets a 500 as well, yet the second must still arrive; exactly two recorded
    // bodies then show that a failed event is not sent again.
    service.script("/v1/events", Reply{500, "{}"});
    events.track("landing_view", kDevice, "", {{"screen", "market"}});
    events.track("search", kDevice, "", {{"q", "ger"}, {"n", 2}});
    // Waited for inside the block, so both requests have arrived before the events object is
    // destroyed.
    ASSERT_TRUE(service.server().waitRequests(2, std::chrono::seconds(10), "/v1/events"));
  }
  std::vector<json> bodies;
  for (const auto& r : service.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/events");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    bodies.push_back(json::parse(r.body));
  }
  // The indexes below rely on events being sent in the order they were tracked.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], (json{{"events", {{{"name", "landing_view"}, {"device_id", kDevice}, {"dest", ""},
                                          {"utm", "utm_source=sarnvpn&utm_medium=ios"}, {"props", {{"screen", "market"}}},
                                          {"source", "ios"}}}}}));
  EXPECT_EQ(bodies[1]["events"].size(), 1u);
  EXPECT_EQ(bodies[1]["events"][0]["props"]["n"], 2);

  // A refused connection: the call still returns and nothing reaches the caller.
  ESimAPI refused("http://127.0.0.1:1", http, locales.en);
  ESimEvents lost(refused, "sarnvpn");
  lost.track("search", kDevice, "", {});
}

TEST_F(ESimClient, StalledEventsHoldOneThreadAndABoundedQueue) {
  service.script("/v1/events", Reply{.stall = true});
  ESimEvents events(api, "sarnvpn");
  events.track("plan_changed", kDevice, "DE", {{"days", 3}});
  // The first event has to be on its way before the loop starts. It then no longer counts as
  // waiting, which makes the figures below exact: of the next 200, kMaxWaiting are held and the
  // rest are dropped.
  ASSERT_TRUE(service.server().waitRequests(1, std::chrono::seconds(10), "/v1/events"));
  for (int i = 0; i < 200; ++i) events.track("plan_changed", kDevice, "DE", {{"days", i}});
  EXPECT_EQ(events.waiting(), ESimEvents::kMaxWaiting);
  EXPECT_EQ(events.dropped(), 200 - ESimEvents::kMaxWaiting);
  // The client answers other calls meanwhile.
  EXPECT_EQ(value(api.catalog()).catalog.regions.size(), 3u);
  service.stop();  // ends the stalled request, so the events thread can finish
}

TEST_F(ESimClient, WebStyleOperations) {
  // A copy whose utmSource and session are changed step by step; each check depends on the values
  // set before it.
  ESimAPI web = api;
  web.utmSource = "";
  (void)web.fetchCatalog();
  // An empty source is still sent as a parameter with no value.
  EXPECT_EQ(last().target, "/v1/destinations?utm_source=");
  EXPECT_EQ(last().header("Accept-Language"), std::nullopt);
  EXPECT_EQ(last().header("Cookie"), std::nullopt);
  web.utmSource = "news letter";
  // An empty session sends no Cookie header, rather than one with an empty token.
  web.session = "";
  (void)web.fetchDestination("a/b");
  EXPECT_EQ(last().target, "/v1/destinations/a%2Fb?utm_source=news%20letter");
  EXPECT_EQ(last().header("Cookie"), std::nullopt);
  web.session = "tok123";
  EXPECT_EQ(value(web.fetchTopups("8901")).size(), 2u);
  EXPECT_EQ(last().target, "/v1/esims/8901/topups?utm_source=news%20letter");
  EXPECT_EQ(last().header("Cookie"), "esim_session=tok123");
  EXPECT_EQ(value(web.fetchSims(kDevice)).size(), 3u);
  // This path carries no utm_source, and it sends usage=1 where esims sends usage=true.
  EXPECT_EQ(last().target, std::string("/v1/esims?device_id=") + kDevice + "&usage=1");  // not a plan path
  const auto code = value(web.requestAccessCode("other"));
  EXPECT_EQ(last().header("Content-Type"), "application/json");
  EXPECT_NE(last().header("Accept"), "application/json");  // the web-style POST sets none of its own
  EXPECT_EQ(value(web.claimCode(code, kDevice)), 3);
  EXPECT_EQ(json::parse(last().body)["code"], code);  // sent as given
  service.script("/v1/esims/8901/topups", Reply{500, std::string(1000, 'x')});
  // The body is cut at 300 characters here, against 400 in accessCode.
  EXPECT_EQ(std::get<Failure>(web.fetchTopups("8901")).text, std::string(300, 'x'));
  service.script("/v1/esims/8901/topups", Reply::json(json::object()));
  EXPECT_EQ(std::get<Failure>(web.fetchTopups("8901")).kind, Failure::Kind::decode);  // "topups" is required here
  // The value of next is the escaped form of /me.
  EXPECT_EQ(web.signInURL("google", kDevice), service.base() + "/auth/google/login?next=%2Fme&device_id=" + kDevice + "&app=1");
  Plan plan;
  plan.slug = "us-1gb-7d";
  // The language becomes the first path segment and is left out when there is none. An empty iccid
  // is dropped and a given one goes last. The utm_source is the fixed app_ios, not the "news
  // letter" set above.
  EXPECT_EQ(web.checkoutURL(plan, kDevice, "", "de"),
            service.base() + "/de/checkout?plan=us-1gb-7d&device_id=" + kDevice + "&app=1&utm_source=app_ios");
  EXPECT_EQ(web.checkoutURL(plan, kDevice, "8901", std::nullopt),
            service.base() + "/checkout?plan=us-1gb-7d&device_id=" + kDevice + "&app=1&utm_source=app_ios&iccid=8901");
  web.logEvent("landing_view", kDevice, "", {{"screen", "market"}});
  ASSERT_TRUE(service.server().waitRequests(1, std::chrono::seconds(10), "/v1/events"));
  const auto event = json::parse(service.requests().back().body);
  // Unlike ESimEvents, logEvent adds no campaign to the event.
  EXPECT_EQ(event["events"][0].count("utm"), 0u);
  EXPECT_EQ(event["events"][0]["source"], "ios");
}

TEST_F(ESimClient, AStalledServerPastTheIdleLimitIsOffline) {
  auto limits = ESimAPI::defaultLimits();
  // Only the idle limit is shortened, so the stalled reply ends the call after about 300 ms and
  // the other defaults still apply.
  limits.idle = std::chrono::milliseconds(300);
  const ESimAPI impatient(service.base(), http, locales.en, {"en"}, limits);
  service.script("/v1/destinations", Reply{.stall = true});
  const auto r = impatient.catalog();
  ASSERT_TRUE(std::holds_alternative<Failure>(r));
  EXPECT_EQ(std::get<Failure>(r), Failure::offline());
  // A body past 8 MiB is a transport failure of its own, passed on with its description.
  service.script("/v1/destinations", Reply{200, std::string((9u << 20), ' ')});
  const auto big = std::get<Failure>(api.catalog());
  EXPECT_EQ(big.kind, Failure::Kind::transport);
  // The user sees a transport failure's own description unchanged, so it must not be empty.
  EXPECT_EQ(texts.userMessage(big), big.text);
  EXPECT_FALSE(big.text.empty());
}

// Statuses a test server cannot send as a final reply, through a client that hands them back.
TEST(ESimStatuses, InformationalAndRedirectStatusesFail) {
  // Gives every request the same status and the body {} without any network, so only the client's
  // own judgement of the status is tested.
  struct Fixed : sarn::platform::HttpClient {
    long status;
    explicit Fixed(long s) : status(s) {}
    sarn::platform::HttpResult perform(const sarn::platform::HttpRequest&) const override {
      sarn::platform::HttpResult r;
      r.response.emplace();
      r.response->status = status;
      r.response->body = "{}";
      return r;
    }
  };
  sarn::app::esim::testing::TestLocales locales;
  // 199 and 300 are the nearest neighbours of the accepted range, 200 to 299.
  for (long status : {100L, 199L, 300L, 304L, 404L}) {
    const ESimAPI api("http://127.0.0.1:9", std::make_shared<Fixed>(status), locales.en, {"en"});
    const auto r = api.order("o");
    ASSERT_TRUE(std::holds_alternative<Failure>(r)) << status;
    EXPECT_EQ(std::get<Failure>(r), Failure::http(status, "{}"));
  }
}

TEST(ESimAccountToken, SHA256AsVersionFourUUID) {
  // The SHA-256 of "abc" starts with ba7816bf 8f01cfea 414140de 5dae2223. Its first 16 bytes are
  // used, with two changes: the version digit becomes 4, so cfea turns into 4fea, and the top two
  // bits of the ninth byte become 10, so 41 turns into 81.
  EXPECT_EQ(ESimAPI::appAccountToken("abc"), "ba7816bf-8f01-4fea-8141-40de5dae2223");
  // The fixed seed gives the same 1000 inputs on each run.
  std::mt19937 rng(3);
  for (int i = 0; i < 1000; ++i) {
    const auto token = ESimAPI::appAccountToken(std::to_string(rng()));
    ASSERT_EQ(token.size(), 36u);
    EXPECT_EQ(token[14], '4');
    // With its top two bits set to 10, this digit can only be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(token[19]), std::string::npos) << token;
  }
}

// Entries after the third are left out. "C" names no language and is skipped without using up a
// weight, so "de" comes first with none. A name with a line break is skipped too, as it would
// otherwise start a new header line.
TEST(AcceptLanguage, AtMostThreeWeightedTags) {
  struct Case {
    std::vector<std::string> preferred;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{"en_GB.UTF-8"}, "en-GB"},
      {{"de", "en_US.UTF-8@euro", "fr", "it", "es"}, "de, en-US;q=0.8, fr;q=0.6"},
      {{"C", "de"}, "de"},
      {{"de\r\nX: y", "fr"}, "fr"},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptLanguageHeader(c.preferred), c.want);
}

TEST(PayRails, RawValues) {
  EXPECT_EQ(payRailFrom("crypto"), ESimPayRail::crypto);
  // The match is exact, so a capital letter is enough to give no rail.
  EXPECT_EQ(payRailFrom("Card"), std::nullopt);
  EXPECT_EQ(payRailRawValue(ESimPayRail::apple), "apple");
}

}  // namespace
