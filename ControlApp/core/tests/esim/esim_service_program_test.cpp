// The client against the local eSIM service run as its own process, over http and over https with
// the program's throw-away authority: operations, the on-chain rail it refuses, App Store
// hand-overs checked against the store key, and a request log without bodies.
#include <sarnvpn/esim/esim_api.hpp>

#include <esim_service/esim_service.hpp>
#include <platform/testing/child_process.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>

#include "esim_test_locale.hpp"

namespace {

using namespace sarn::app::esim;
using sarn::platform::HttpSession;

TEST(ESimServiceProgram, OperationsOverHttpAndHttps) {
  sarn::app::esim::testing::TestLocales locales;
  const ESimTexts texts{"Fixture Mobile", locales.en};
  const auto key = sarn::scoring::SigningKey::generate();
  // A second key pair the program is never told about; it signs the hand-over that has to be
  // refused.
  const auto other = sarn::scoring::SigningKey::generate();
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    sarn::platform::testing::TempDir dir("sarn-esim-program");
    std::vector<std::string> args{"--store-key", key.publicKeyHex(), "--refuse-rail", "usdt-tron"};
    if (https) args.insert(args.end(), {"--https", "esim.test", "--cert-dir", dir.path().string()});
    // The program's path goes in front of the options, as the first argument of the process.
    args.insert(args.begin(), SARN_ESIM_SERVICE);
    sarn::platform::testing::ChildProcess program(args);
    std::optional<std::string> ca;
    if (https) {
      // With https the program prints the path of its authority before the listening line, so the
      // two have to be read in this order.
      ca = program.waitForLine("");
      ASSERT_TRUE(ca && ca->starts_with("ca ")) << ca.value_or("-");
    }
    const auto listening = program.waitForLine("");
    ASSERT_TRUE(listening && listening->starts_with("listening 127.0.0.1:")) << listening.value_or("-");
    // The port is read from the program's own line, so the test fixes no number. The last colon
    // separates it from the address.
    const std::string port = listening->substr(listening->rfind(':') + 1);
    HttpSession::TestHooks hooks;
    if (https) {
      hooks.caFile = ca->substr(3);
      // Maps the test name to the loopback address. The client still connects by name, so the
      // certificate is checked against "esim.test".
      hooks.nameMap = {"esim.test:" + port + ":127.0.0.1"};
    }
    const auto http = std::make_shared<HttpSession>(HttpSession::direct().withTestHooks(hooks));
    const ESimAPI api((https ? "https://esim.test:" : "http://127.0.0.1:") + port, http, locales.en, {"de_DE"});

    const auto catalogue = api.catalog();
    ASSERT_TRUE(std::holds_alternative<ESimAPI::Catalogue>(catalogue));
    EXPECT_EQ(std::get<ESimAPI::Catalogue>(catalogue).catalog.countries[2].name, "Cura\u00E7ao");
    const auto us = std::get<Destination>(api.destination("US"));
    EXPECT_EQ(us.plans->size(), 4u);
    const auto created = std::get<ESimOrderCreated>(
        api.createOrder(us.plans->front(), "device", ESimPayRail::apple, std::nullopt, "SAVE10", std::nullopt, "u"));
    EXPECT_EQ(created.appleProductId, "esim.credit.us-1gb-7d");
    EXPECT_EQ(created.discountCents, std::nullopt);  // the store rail sends no code

    // This rail was switched off by an argument at the start. The refusal is for the rail and not
    // the order: the same order gets its panel with "usdc-base" below.
    const auto refused = api.onchain(created.orderId, "usdt-tron");
    ASSERT_TRUE(std::holds_alternative<Failure>(refused));
    EXPECT_EQ(std::get<Failure>(refused).status, 409);
    EXPECT_EQ(texts.userMessage(std::get<Failure>(refused)), "Rail unavailable.");
    EXPECT_TRUE(std::holds_alternative<ESimOnchainPanel>(api.onchain(created.orderId, "usdc-base")));

    // The payload is the same as in the valid hand-over below; only the signing key differs, so
    // the 400 is due to the signature.
    const std::string forged = sarn::esimservice::signJWS(other, R"({"transactionId":"1"})");
    const auto bad = api.appleAck(created.orderId, forged);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    const std::string jws = sarn::esimservice::signJWS(key, R"({"transactionId":"1"})");
    // An empty result means success here, since the call returns only a failure.
    EXPECT_EQ(api.appleAck(created.orderId, jws), std::nullopt);
    EXPECT_EQ(api.appleAck(created.orderId, jws), std::nullopt);  // the repeat's 409 counts as done
    EXPECT_EQ(std::get<ESimOrderState>(api.order(created.orderId)).status, "paid");

    // The log names method and path only: no signed transaction reaches it.
    std::string log;
    // One line for each request above: the catalogue, the destination, the order, two on-chain,
    // three hand-overs and the status, which makes nine. Adding or removing a call changes this
    // number.
    for (int i = 0; i < 9; ++i)
      if (auto l = program.waitForLine("")) log += *l + "\n";
    EXPECT_NE(log.find("POST /v1/orders/" + created.orderId + "/apple"), std::string::npos) << log;
    // The start of the token is enough to find it, even if a line were cut short.
    EXPECT_EQ(log.find(jws.substr(0, 20)), std::string::npos);
    EXPECT_EQ(program.stop(), 0);  // SIGTERM ends it cleanly
  }
}

TEST(ESimServiceJWS, VerifiesOnlyTheKeysOwnSignature) {
  const auto key = sarn::scoring::SigningKey::generate();
  const std::string jws = sarn::esimservice::signJWS(key, "{}");
  EXPECT_TRUE(sarn::esimservice::verifyJWS(jws, key.publicKeyHex()));
  EXPECT_FALSE(sarn::esimservice::verifyJWS(jws, sarn::scoring::SigningKey::generate().publicKeyHex()));
  // One character added at the end must already break the check.
  EXPECT_FALSE(sarn::esimservice::verifyJWS(jws + "A", key.publicKeyHex()));
  // Malformed tokens, with too few parts, empty parts or no dots, must give false and not throw.
  for (const char* bad : {"", "a.b", "...", "not a jws"}) EXPECT_FALSE(sarn::esimservice::verifyJWS(bad, key.publicKeyHex()));
}

}  // namespace
