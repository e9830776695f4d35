// The account service client against the local account service over real HTTP: what each request
// carries, how replies decode, and the user's message for each failure.
#include "account_fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sarn::app {
namespace {

using account_service::Reply;
using json = nlohmann::json;
using test::AccountWorld;

// One fixed client id for the whole file, so the first test can compare the status request's full
// target, query included, character for character.
constexpr const char* kCid = "0123456789abcdef0123456789abcdef";

// Gives the names only, as a set, so a missing or an extra key both show up as a mismatch. A value
// that is no object, such as the discarded result of a failed parse, gives the empty set, which is
// what a request without a body is expected to have.
std::set<std::string> keys(const json& body) {
  std::set<std::string> out;
  if (body.is_object())
    for (const auto& [k, v] : body.items()) out.insert(k);
  return out;
}

TEST(CashierApi, RequestsCarryTheAppKeyAndExactlyTheirBodyKeys) {
  AccountWorld w;
  w.cashier->startEmailSignIn("me@example.com", kCid);
  w.cashier->verifyEmailCode("me@example.com", "123456", kCid);
  // The three deletions differ only in the code: nullopt and an empty string must both leave the
  // "code" key out, and only "SARN-1" may put it in.
  w.cashier->deleteAccount(std::nullopt, kCid);
  w.cashier->deleteAccount(std::string(), kCid);
  w.cashier->deleteAccount(std::string("SARN-1"), kCid);
  // statusRequest only builds the request, perform sends it, so this pair makes one entry in the
  // service's record.
  w.cashier->perform(w.cashier->statusRequest(kCid));

  const auto all = w.service.http().requests();
  // Fatal on purpose: the loop below uses the request's index to read the table, and a seventh
  // request would read past its six rows.
  ASSERT_EQ(all.size(), 6u);
  struct Row {
    const char* method;
    std::string_view path;
    std::set<std::string> keys;
  };
  const Row rows[] = {
      {"POST", CashierApi::kStartPath, {"email", "cid"}},
      {"POST", CashierApi::kVerifyPath, {"email", "code", "cid"}},
      {"POST", CashierApi::kDeletePath, {"cid", "confirm"}},
      {"POST", CashierApi::kDeletePath, {"cid", "confirm"}},  // an empty code is no code
      {"POST", CashierApi::kDeletePath, {"cid", "confirm", "code"}},
      {"GET", CashierApi::kStatusPath, {}},
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].method, rows[i].method);
    EXPECT_EQ(all[i].path, rows[i].path);
    EXPECT_EQ(all[i].header("X-App-Key"), "sarnvpn");
    // Parsing with exceptions off turns the GET's empty body into a discarded value instead of a
    // throw, and keys() then reports no keys for it.
    const json body = json::parse(all[i].body, nullptr, false);
    EXPECT_EQ(keys(body), rows[i].keys) << all[i].body;
    // The body is const, and a const json may only be indexed by a key it holds, so the value is
    // looked up only in the rows that list the key.
    if (rows[i].keys.contains("cid")) { EXPECT_EQ(body["cid"], kCid); }
    if (rows[i].keys.contains("confirm")) { EXPECT_EQ(body["confirm"], json(true)); }
  }
  // Codes travel as JSON strings. The number 123456 would not compare equal here, and a code such
  // as 000000 would lose its zeros as a number.
  EXPECT_EQ(json::parse(all[1].body)["code"], "123456");
  EXPECT_EQ(json::parse(all[4].body)["code"], "SARN-1");
  EXPECT_EQ(all[0].header("Content-Type"), "application/json");
  // The link check: the id in the query, no body and no content type.
  EXPECT_EQ(all[5].target, std::string(CashierApi::kStatusPath) + "?cid=" + kCid);
  EXPECT_TRUE(all[5].body.empty());
  EXPECT_FALSE(all[5].header("Content-Type"));
}

// The order of the calls is the test: a code is mailed, a wrong guess leaves it usable, the right
// one spends it, and using it again counts as expired rather than wrong.
TEST(CashierApi, TheServiceSignsInWithTheCodeItMailed) {
  AccountWorld w;
  EXPECT_EQ(w.cashier->startEmailSignIn("me@example.com", kCid).status, 200);
  ASSERT_EQ(w.service.pendingCode("me@example.com"), test::kCode);
  const auto wrong = w.cashier->verifyEmailCode("me@example.com", "000000", kCid);
  EXPECT_FALSE(CashierApi::verifyAccepted(wrong));
  EXPECT_EQ(CashierApi::signInErrorMessage(wrong.status, wrong.object, *w.texts, "SarnVPN"),
            "That code isn't right. Check the email and try again.");
  const auto right = w.cashier->verifyEmailCode("me@example.com", test::kCode, kCid);
  ASSERT_TRUE(CashierApi::verifyAccepted(right));
  EXPECT_EQ(right.object["email"], "me@example.com");
  EXPECT_TRUE(right.object["account_code"].is_string());
  // The status request carries nothing but the client id, so logged_in being true shows that the
  // verification tied the sign-in to that id.
  const auto status = w.cashier->perform(w.cashier->statusRequest(kCid));
  EXPECT_EQ(status.object["logged_in"], json(true));
  const auto again = w.cashier->verifyEmailCode("me@example.com", test::kCode, kCid);
  EXPECT_EQ(CashierApi::signInErrorMessage(again.status, again.object, *w.texts, "SarnVPN"),
            "This code has expired. Send a new one.");
}

TEST(CashierApi, FailuresBecomeTheUsersMessages) {
  AccountWorld w;
  const std::string generic = "Something went wrong. Try again.";
  struct Row {
    Reply reply;
    std::string message;
  };
  // Status and detail decide together. "wrong code" gives its own message with 401 but the generic
  // one with 400 or 500, while 429 gives the rate message whatever the detail says. The {"ok":
  // false} row shows that a 200 can still be a refusal.
  const Row rows[] = {
      {Reply::json({{"detail", "wrong code"}}, 401), "That code isn't right. Check the email and try again."},
      {Reply::json({{"detail", "code expired or not requested"}}, 401), "This code has expired. Send a new one."},
      {Reply::json(json::object(), 401), generic},
      {Reply::json({{"detail", "invalid email"}}, 400), "That email address doesn't look right."},
      {Reply::json({{"detail", "code must be 6 digits"}}, 400), "Enter all six digits of the code."},
      {Reply::json({{"detail", "wrong code"}}, 400), generic},
      {Reply::json({{"detail", 401}}, 401), generic},  // a detail that is not a text is none
      {Reply::json({{"detail", "wrong code"}}, 429), "Too many codes sent. Try again in a few minutes."},
      {Reply::json({{"detail", "wrong code"}}, 500), generic},
      {Reply::json({{"ok", false}}, 200), generic},
      {Reply{401, "<html>wrong code</html>", "text/html"}, generic},
  };
  // All replies are queued first and then used up one per request in the same order, so the next
  // loop must walk the rows unchanged and send exactly one verification for each.
  for (const auto& row : rows) w.service.http().script(std::string(CashierApi::kVerifyPath), row.reply);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply.body);
    const auto reply = w.cashier->verifyEmailCode("me@example.com", "123456", kCid);
    EXPECT_EQ(reply.status, row.reply.status);
    EXPECT_FALSE(CashierApi::verifyAccepted(reply));
    EXPECT_EQ(CashierApi::signInErrorMessage(reply.status, reply.object, *w.texts, "SarnVPN"), row.message);
  }
}

TEST(CashierApi, NoReplyNamesTheBrandWhateverTheDetail) {
  AccountWorld w;
  const std::string unreachable = "Couldn't reach Sarn Test. Check your connection and try again.";
  // Nothing listens on a port the service gave up; an empty base forms no URL at all.
  std::string closed;
  {
    account_service::AccountService gone;
    closed = gone.base();
  }
  for (const std::string& base : {closed, std::string()}) {
    SCOPED_TRACE(base);
    const auto cashier = w.makeCashier(base);
    const auto reply = cashier->startEmailSignIn("me@example.com", kCid);
    // Status 0 stands for "no reply at all", and both ways of failing end in it: the refused
    // connection and the URL that could not be formed.
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(reply.object.empty());
    // The detail is made up here to show that status 0 outranks it. The brand passed in differs
    // from the other tests' "SarnVPN", so the name in the message must come from this argument.
    EXPECT_EQ(CashierApi::signInErrorMessage(reply.status, json{{"detail", "wrong code"}}, *w.texts, "Sarn Test"),
              unreachable);
    // Building a request needs a usable base but no listener: the closed port still yields one,
    // the empty base yields nothing.
    EXPECT_EQ(cashier->statusRequest(kCid).has_value(), !base.empty());
  }
}

TEST(CashierApi, RepliesThatAreNoObjectDecodeEmptyWithTheirStatus) {
  AccountWorld w;
  struct Row {
    Reply reply;
    bool accepted;
  };
  // Acceptance hangs on the status and on "ok" being the boolean false, not on a readable body.
  // The padded row is 1,048,560 spaces plus "{}", 1,048,562 bytes, just under 1 MiB, and must
  // still arrive as a reply.
  const Row rows[] = {
      {Reply{200, "[1, 2, 3]"}, true},
      {Reply{201, ""}, true},
      {Reply{200, "<html><body>hello</body></html>", "text/html"}, true},
      {Reply{200, std::string((std::size_t{1} << 20) - 16, ' ') + "{}"}, true},
      {Reply::json({{"ok", "false"}}), true},  // only the boolean false refuses
      {Reply::json({{"ok", true}, {"email", "<b>x</b>@y.z"}, {"account_code", 123}}), true},
      {Reply{404, "[]"}, false},
  };
  for (const auto& row : rows) w.service.http().script(std::string(CashierApi::kVerifyPath), row.reply);
  for (const auto& row : rows) {
    // Cut to 40 characters so that a failure in the padded row does not print a megabyte of
    // spaces.
    SCOPED_TRACE(row.reply.body.substr(0, 40));
    const auto reply = w.cashier->verifyEmailCode("me@example.com", "123456", kCid);
    EXPECT_EQ(reply.status, row.reply.status);
    EXPECT_EQ(CashierApi::verifyAccepted(reply), row.accepted);
    // Arrays, HTML and empty bodies must all leave an object behind, because looking up a string
    // key in a JSON array throws.
    EXPECT_TRUE(reply.object.is_object());
    if (row.reply.body.front() != '{') { EXPECT_TRUE(reply.object.empty()); }
  }
}

TEST(CashierApi, AReplyOverTheLimitCountsAsNoReply) {
  AccountWorld w;
  // 2,097,152 spaces between brackets are valid JSON, so only the size can be the reason for
  // dropping it. The 200 is lost as well: the caller sees status 0, as if nobody had answered.
  w.service.http().script(std::string(CashierApi::kStartPath), Reply{200, "[" + std::string(std::size_t{2} << 20, ' ') + "]"});
  const auto reply = w.cashier->startEmailSignIn("me@example.com", kCid);
  EXPECT_EQ(reply.status, 0);
  EXPECT_TRUE(reply.object.empty());
}

}  // namespace
}  // namespace sarn::app
