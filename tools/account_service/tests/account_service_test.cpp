// The account service program as a process, over https with its throw-away authority: it prints
// the code it would mail, signs in with it, answers the link status and deletes the account; the
// request lines it prints carry no body, so no code.
#include "account_service/account_service.hpp"

#include <platform/http_session.hpp>
#include <platform/testing/child_process.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

namespace sarn::account_service {
namespace {

using json = nlohmann::json;
using platform::HttpRequest;
using platform::HttpSession;
using platform::testing::ChildProcess;
using platform::testing::TempDir;

TEST(AccountServiceProgram, SignsInWithThePrintedCodeOverHttps) {
  TempDir dir("sarn-account-program");
  ChildProcess program({SARN_ACCOUNT_SERVICE, "--https", "account.test", "--cert-dir", dir.path().string(), "--app-key",
                        "key-1"});
  // Both lines are needed before the first request: one names the certificate file, the other the
  // port.
  const auto ca = program.waitForLine("ca ");
  const auto listening = program.waitForLine("listening ");
  ASSERT_TRUE(ca && listening) << program.errorOutput();
  const std::string port = listening->substr(listening->rfind(':') + 1);
  // substr(3) drops the "ca " prefix. The name map sends account.test to loopback, so the
  // certificate is checked against its own name without any DNS entry.
  const auto session = HttpSession::direct().withTestHooks(
      {.caFile = ca->substr(3), .nameMap = {"account.test:" + port + ":127.0.0.1"}});
  // Gives the status and the parsed body. A failed transfer is recorded and returned as status 0
  // with null, so the missing response is not touched. A null body sends neither content nor a
  // Content-Type, as the GET requests need.
  auto exchange = [&](std::string method, std::string_view target, const json& body, std::string key = "key-1") {
    HttpRequest r;
    r.method = std::move(method);
    r.url = "https://account.test:" + port + std::string(target);
    r.headers = {{"X-App-Key", std::move(key)}};
    if (!body.is_null()) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = body.dump();
    }
    const auto result = session.perform(r);
    EXPECT_TRUE(result.ok()) << (result.error ? result.error->description : "");
    return result.ok() ? std::pair(result.response->status, json::parse(result.response->body, nullptr, false))
                       : std::pair(0L, json());
  };
  const std::string cid(32, 'a');

  // Refused on the key alone, before the body is read, so no code is made.
  EXPECT_EQ(exchange("POST", kStartPath, {{"email", "me@example.com"}, {"cid", cid}}, "wrong").first, 401);
  // The domain "b." has its only dot at the end, which the address check rejects.
  EXPECT_EQ(exchange("POST", kStartPath, {{"email", "a@b."}, {"cid", cid}}).second["detail"], "invalid email");
  EXPECT_EQ(exchange("POST", kStartPath, {{"email", "me@example.com"}, {"cid", cid}}).first, 200);
  // Both refused requests above printed no code, so the first "code " line belongs to the accepted
  // one.
  const auto mailed = program.waitForLine("code ");
  ASSERT_TRUE(mailed);
  const std::string code = mailed->substr(mailed->rfind(' ') + 1);
  ASSERT_EQ(code.size(), 6u) << *mailed;

  // The guess must differ from the real code, so it switches to "111111" if that happens to be
  // "000000".
  const std::string wrong = code == "000000" ? "111111" : "000000";
  const auto refused = exchange("POST", kVerifyPath, {{"email", "me@example.com"}, {"code", wrong}, {"cid", cid}});
  EXPECT_EQ(refused.first, 401);
  EXPECT_EQ(refused.second["detail"], "wrong code");
  // Five digits fail the format check before any lookup. Neither refusal uses up the pending code,
  // so the right one still works next.
  EXPECT_EQ(exchange("POST", kVerifyPath, {{"email", "me@example.com"}, {"code", "12345"}, {"cid", cid}}).second["detail"],
            "code must be 6 digits");
  const auto verified = exchange("POST", kVerifyPath, {{"email", "me@example.com"}, {"code", code}, {"cid", cid}});
  ASSERT_EQ(verified.first, 200);
  EXPECT_EQ(verified.second["ok"], true);
  EXPECT_EQ(verified.second["email"], "me@example.com");
  const std::string accountCode = verified.second["account_code"];

  const std::string status = std::string(kStatusPath) + "?cid=" + cid;
  EXPECT_EQ(exchange("GET", status, nullptr).second, (json{{"logged_in", true}, {"email", "me@example.com"}}));
  // A code that is sent must match the account's; the 403 leaves the account in place for the next
  // request to delete.
  EXPECT_EQ(exchange("POST", kDeletePath, {{"cid", cid}, {"confirm", true}, {"code", "SARN-0"}}).first, 403);
  EXPECT_EQ(exchange("POST", kDeletePath, {{"cid", cid}, {"confirm", true}, {"code", accountCode}}).first, 200);
  // The link went with the account, so the same cid is no longer known.
  EXPECT_EQ(exchange("POST", kDeletePath, {{"cid", cid}, {"confirm", true}}).first, 404);
  EXPECT_EQ(exchange("GET", status, nullptr).second, (json{{"logged_in", false}}));

  const auto line = program.waitForLine("POST " + std::string(kVerifyPath));
  // The whole line is compared, so anything printed after the path would fail the test.
  EXPECT_EQ(line, "POST " + std::string(kVerifyPath));
  EXPECT_EQ(program.stop(), 0);
}

// Runs the service in this process with its default options. Each request for the address counts,
// although none is verified, so five pass and the sixth gets 429.
TEST(AccountService, MoreThanFiveCodesForOneAddressAreRefused) {
  AccountService service;
  const auto session = HttpSession::direct();
  HttpRequest r;
  r.method = "POST";
  r.url = service.base() + std::string(kStartPath);
  r.headers = {{"X-App-Key", "sarnvpn"}, {"Content-Type", "application/json"}};
  r.body = json{{"email", "me@example.com"}, {"cid", "c"}}.dump();
  std::vector<long> statuses;
  for (int i = 0; i < 6; ++i) statuses.push_back(session.perform(r).response->status);
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 200, 200, 429}));
}

}  // namespace
}  // namespace sarn::account_service
