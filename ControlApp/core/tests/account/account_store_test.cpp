// The account store over the private-file keychain, the app's defaults and the shared settings
// store in temporary folders, against the local account service; the worker and the main queue
// are run by hand, so the order of replies and user actions is the test's.
#include "account_fixture.hpp"

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

using account_service::Reply;
using json = nlohmann::json;
using Account = AccountStore::Account;
using test::AccountLog;
using test::AccountWorld;
using test::isLowerHex32;

TEST(AccountStore, AStoredAddressLoadsAtOnceAndItsCodeOnceRead) {
  AccountWorld w;
  w.defaults->setObject(kit::Object("me@example.com"), LiveAccountStore::emailKey("sarnvpn"));
  // The key is spelled out here instead of coming from codeAccount(), so a change to that name,
  // which would lose codes already stored, fails this test.
  w.keychain->set("SARN-7", "com.sarnvpn.account.sarnvpn.code");
  auto store = w.makeStore();
  // The address is there straight from the constructor. The code has to wait for the worker to
  // read the keychain and for the main queue to publish it, which settle() does.
  EXPECT_EQ(store->account(), (Account{"me@example.com", std::nullopt}));
  w.settle();
  EXPECT_EQ(store->account(), (Account{"me@example.com", "SARN-7"}));
}

TEST(AccountStore, OnlyTheAddressDecidesWhetherSomeoneIsSignedIn) {
  struct Row {
    std::optional<std::string> email;
    std::optional<std::string> code;
    std::optional<Account> loaded;
  };
  // A missing address and an empty one both mean signed out, even with a code in the keychain; an
  // address without a code is still an account.
  const Row rows[] = {
      {"me@example.com", std::nullopt, Account{"me@example.com", std::nullopt}},
      {std::nullopt, "SARN-7", std::nullopt},
      {"", "SARN-7", std::nullopt},
  };
  for (const auto& row : rows) {
    AccountWorld w;
    if (row.email) w.defaults->setObject(kit::Object(*row.email), LiveAccountStore::emailKey("sarnvpn"));
    if (row.code) w.keychain->set(*row.code, LiveAccountStore::codeAccount("sarnvpn"));
    auto store = w.makeStore();
    w.settle();
    EXPECT_EQ(store->account(), row.loaded);
  }
}

TEST(AccountStore, AVerificationIsKeptAcrossLaunches) {
  AccountWorld w;
  {
    auto store = w.makeStore();
    int changes = 0;
    auto sub = store->changed().connect([&] { ++changes; });
    // The address sent and the one in the reply differ in letter case, and the reply's spelling is
    // the one kept. The account is published before settle(), in one notification for address and
    // code together.
    store->apply(json{{"ok", true}, {"email", "Me@Example.com"}, {"account_code", "SARN-1"}}, "me@example.com");
    EXPECT_EQ(store->account(), (Account{"Me@Example.com", "SARN-1"}));
    EXPECT_EQ(changes, 1);
    w.settle();
  }
  EXPECT_EQ(w.storedEmail(), "Me@Example.com");
  EXPECT_EQ(w.storedCode(), "SARN-1");
  // A second store on the same folders stands in for the next launch; the first one is gone by the
  // end of its scope.
  auto again = w.makeStore();
  w.settle();
  EXPECT_EQ(again->account(), (Account{"Me@Example.com", "SARN-1"}));
}

TEST(AccountStore, AVerificationReplyFillsWhatItLacksFromTheAddressSent) {
  // What is published and what the keychain keeps are judged apart, because a reply without a
  // usable code publishes none yet leaves the stored one alone.
  struct Row {
    json reply;
    Account published;
    std::optional<std::string> keptCode;
  };
  // Empty strings are published as they came, but an empty code does not overwrite "OLD-1". Values
  // of the wrong type, such as 7 for the address, count as missing, and so does everything in a
  // reply that is no object: the address falls back to the one sent and the code to none.
  const Row rows[] = {
      {json{{"ok", true}, {"account_code", "SARN-2"}}, Account{"sent@example.com", "SARN-2"}, "SARN-2"},
      // Without a code: none published, the old one stays in the keychain.
      {json{{"ok", true}, {"email", "new@example.com"}}, Account{"new@example.com", std::nullopt}, "OLD-1"},
      {json{{"email", ""}, {"account_code", ""}}, Account{"", ""}, "OLD-1"},
      {json{{"email", 7}, {"account_code", 12345678}}, Account{"sent@example.com", std::nullopt}, "OLD-1"},
      {json::array({1, 2}), Account{"sent@example.com", std::nullopt}, "OLD-1"},
      {json{{"email", "<b>x</b>@y.z"}}, Account{"<b>x</b>@y.z", std::nullopt}, "OLD-1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply.dump());
    AccountWorld w;
    // Just a code is stored beforehand, so every row shows whether the reply replaced it or left
    // it.
    w.keychain->set("OLD-1", LiveAccountStore::codeAccount("sarnvpn"));
    auto store = w.makeStore();
    store->apply(row.reply, "sent@example.com");
    w.settle();
    EXPECT_EQ(store->account(), row.published);
    EXPECT_EQ(w.storedCode(), row.keptCode);
  }
}

TEST(AccountStore, ARefusedCodeWriteStillPublishesTheAccountAndLogsNoSecret) {
  AccountWorld w;
  auto items = std::make_shared<platform::testing::MemorySecretStore>();
  items->failWrites(-25308);
  // Replaced before makeStore(), which takes the keychain pointer as it is then. The client id
  // keeps the file keychain and is not affected by the failing writes.
  w.keychain = std::make_shared<SecretStoreKeychain>(nullptr, items);
  AccountLog log;
  auto store = w.makeStore();
  store->apply(json{{"email", "me@example.com"}, {"account_code", "SECRET-CODE-9"}}, "me@example.com");
  w.settle();
  // The code stays in the running store although its write failed. The address goes to the app's
  // defaults and so is saved regardless of the keychain.
  EXPECT_EQ(store->account(), (Account{"me@example.com", "SECRET-CODE-9"}));
  EXPECT_EQ(w.storedEmail(), "me@example.com");
  // The whole captured log is searched, from trace level up, and not just the account's own lines.
  EXPECT_EQ(log.dump().find("SECRET-CODE-9"), std::string::npos) << log.dump();
  // A keychain that cannot be read loads the address alone.
  items->failLookups(-25308);
  auto next = w.makeStore();
  w.settle();
  EXPECT_EQ(next->account(), (Account{"me@example.com", std::nullopt}));
}

TEST(AccountStore, SignOutForgetsAddressAndCodeButKeepsTheClientId) {
  AccountWorld w;
  auto store = w.makeStore();
  // Asking for the id here creates it before the log capture starts, so its "[cid]" lines stay out
  // of the exact comparison at the end.
  const std::string cid = w.clientID->current();
  store->save(Account{"me@example.com", "SARN-3"});
  w.settle();
  AccountLog log;
  store->signOut();
  w.settle();
  EXPECT_FALSE(store->account());
  EXPECT_FALSE(w.storedEmail());
  EXPECT_FALSE(w.storedCode());
  EXPECT_EQ(w.clientID->current(), cid);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[account] signed out on this device"});
}

// A deletion the service confirms (or no longer knows about) signs out and gives the install a new
// client id, in the keychain and in the settings store alike.
TEST(AccountStore, ADeletionReplacesTheClientIdEverywhere) {
  // When the service is not told of the link it answers 404. The account is gone there either way,
  // so both answers must have the same result here.
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "200" : "404");
    AccountWorld w;
    auto store = w.makeStore();
    const std::string old = w.clientID->current();
    // The old id is put into the settings store first, so the test shows a replacement there and
    // not just a first write.
    w.settings->setObject(kit::Object(old), "cid");
    store->save(Account{"me@example.com", "SARN-4"});
    if (known) w.service.link(old, "me@example.com", "SARN-4");
    w.settle();
    AccountLog log;
    // Two levels, to tell a completion that did not run (outer empty) from one that ran without an
    // error (inner empty).
    std::optional<std::optional<std::string>> result;
    store->deleteAccount([&](std::optional<std::string> message) { result = message; });
    w.settle();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_FALSE(store->account());
    EXPECT_FALSE(w.storedCode());
    EXPECT_FALSE(w.service.hasAccount("me@example.com"));
    const auto fresh = w.settings->stringForKey("cid");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(isLowerHex32(*fresh)) << *fresh;
    EXPECT_NE(*fresh, old);
    // Settings store, keychain and the ClientID object must agree on one new id; a difference
    // would give the install two identities.
    EXPECT_EQ(w.keychain->string(ClientID::kAccount), fresh);
    EXPECT_EQ(w.clientID->current(), *fresh);
    // The request must carry the old id and code, so both have to be taken before the local
    // sign-out and the erasure.
    const json body = w.lastBody(CashierApi::kDeletePath);
    EXPECT_EQ(body["cid"], old);
    EXPECT_EQ(body["code"], "SARN-4");
    // The order is part of the check: sign out, erase the old id, create the new one, and report
    // the deletion last.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[account] signed out on this device", "[cid] erased locally",
                                                        "[cid] generated and stored", "[account] deleted; local cid reset"}));
  }
}

TEST(AccountStore, WithoutASettingsStoreTheNewIdWaitsForItsFirstReader) {
  AccountWorld w;
  auto store = w.makeStore();
  const std::string old = w.clientID->current();
  // The store gets a function that reads this flag when called, so switching it off after
  // makeStore() still takes effect.
  w.settingsAvailable = false;
  w.service.http().script(std::string(CashierApi::kDeletePath), Reply::json({{"ok", true}}));
  bool done = false;
  // Becomes true just when the completion ran and brought no message, so one flag covers both.
  store->deleteAccount([&](std::optional<std::string> message) { done = !message; });
  w.settle();
  EXPECT_TRUE(done);
  // The deletion succeeds without a place to copy the id to. Nothing is written there later in
  // this test, yet current() already gives a new id.
  EXPECT_FALSE(w.settings->stringForKey("cid"));
  EXPECT_NE(w.clientID->current(), old);
}

TEST(AccountStore, ADeletionWhileSignedOutSendsTheLeftoverCodeOrNone) {
  for (const bool leftover : {true, false}) {
    AccountWorld w;
    // A code without an address leaves the store signed out, so the deletion has to take the code
    // from the keychain and not from the account.
    if (leftover) w.keychain->set("LEFT-1", LiveAccountStore::codeAccount("sarnvpn"));
    auto store = w.makeStore();
    w.service.http().script(std::string(CashierApi::kDeletePath), Reply::json({{"ok", true}}));
    store->deleteAccount([](std::optional<std::string>) {});
    w.settle();
    const json body = w.lastBody(CashierApi::kDeletePath);
    // lastBody() gives null when no request was made, so this also proves that the deletion was
    // sent while signed out.
    ASSERT_TRUE(body.is_object());
    // Without a code the field must be absent altogether, not present as null or as an empty
    // string.
    EXPECT_EQ(body.contains("code"), leftover) << body.dump();
    if (leftover) { EXPECT_EQ(body["code"], "LEFT-1"); }
  }
}

TEST(AccountStore, ARefusedDeletionChangesNothingAndSaysWhy) {
  struct Row {
    std::optional<Reply> reply;  // none: the service is gone
    std::string message;
    std::string log;
  };
  // The status picks the message: 401 has a text of its own, 500 gets the general one, and 0
  // stands for no answer at all. The service's detail texts, "nope" and "wrong code", are not
  // passed on to the user.
  const Row rows[] = {
      {Reply::json({{"detail", "nope"}}, 500), "Something went wrong. Try again.", "[account] delete refused (500)"},
      {Reply::json({{"detail", "wrong code"}}, 401), "That code isn't right. Check the email and try again.",
       "[account] delete refused (401)"},
      {std::nullopt, "Couldn't reach SarnVPN. Check your connection and try again.", "[account] delete refused (0)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.log);
    AccountWorld w;
    // The row without a reply uses a client with an empty base address, so its request fails
    // without a status. It is set before makeStore(), which copies the client pointer.
    if (row.reply) w.service.http().script(std::string(CashierApi::kDeletePath), *row.reply);
    else w.cashier = w.makeCashier("");
    auto store = w.makeStore();
    const std::string cid = w.clientID->current();
    store->save(Account{"me@example.com", "SARN-5"});
    // The saved code must be in the keychain and the queues idle before the log capture starts, so
    // that the refusal's line is the one line compared below.
    w.settle();
    AccountLog log;
    std::optional<std::string> message;
    store->deleteAccount([&](std::optional<std::string> m) { message = m; });
    w.settle();
    EXPECT_EQ(message, row.message);
    EXPECT_EQ(store->account(), (Account{"me@example.com", "SARN-5"}));
    EXPECT_EQ(w.storedCode(), "SARN-5");
    EXPECT_EQ(w.clientID->current(), cid);
    EXPECT_EQ(log.messages(), std::vector<std::string>{row.log});
  }
}

TEST(AccountStore, TheLinkCheckActsOnlyOnAClearAnswer) {
  const Account signedIn{"me@example.com", "SARN-6"};
  struct Row {
    Reply reply;
    std::optional<Account> after;
  };
  // Signing out takes a 200 reply whose "logged_in" is the JSON value false. The string "false",
  // an array, HTML, a missing field or a 500 all leave the account as it was. A true with a new,
  // non-empty address replaces the address and keeps the code.
  const Row rows[] = {
      {Reply::json({{"logged_in", false}}), std::nullopt},
      {Reply::json({{"logged_in", true}, {"email", "other@example.com"}}), Account{"other@example.com", "SARN-6"}},
      {Reply::json({{"logged_in", true}, {"email", ""}}), signedIn},
      {Reply::json({{"logged_in", true}, {"email", "me@example.com"}}), signedIn},
      {Reply::json({{"logged_in", true}}), signedIn},
      {Reply::json({{"logged_in", false}}, 500), signedIn},
      {Reply::json({{"email", "x@y.z"}}), signedIn},
      {Reply::json({{"logged_in", "false"}}), signedIn},
      {Reply{200, "[false]"}, signedIn},
      {Reply{200, "<html>logged_in</html>", "text/html"}, signedIn},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply.body);
    AccountWorld w;
    auto store = w.makeStore();
    store->save(signedIn);
    w.settle();
    w.service.http().script(std::string(CashierApi::kStatusPath), row.reply);
    // Called for its effect: an id that does not exist yet is created now, so its log lines come
    // before the capture and do not upset the comparison.
    w.clientID->current();
    AccountLog log;
    store->refreshStatus();
    w.settle();
    EXPECT_EQ(store->account(), row.after);
    // Exactly one request for every row: an unclear answer is not followed by another try.
    EXPECT_EQ(w.service.http().count(CashierApi::kStatusPath), 1u);
    if (!row.after) {
      EXPECT_EQ(log.messages(), (std::vector<std::string>{"[account] cashier no longer links this cid; forgetting",
                                                          "[account] signed out on this device"}));
    }
    // A changed address has to reach the app's defaults too, or the next launch would load the old
    // one.
    if (row.after) { EXPECT_EQ(w.storedEmail(), row.after->email); }
  }
}

TEST(AccountStore, TheLinkCheckAsksOnlyWithAnAccountAndForThisInstall) {
  AccountWorld w;
  auto store = w.makeStore();
  // Nobody is signed in yet, so there is nothing to check and the request count stays at zero.
  store->refreshStatus();
  w.settle();
  EXPECT_EQ(w.service.http().count(CashierApi::kStatusPath), 0u);
  store->save(Account{"me@example.com", std::nullopt});
  w.service.link(w.clientID->current(), "me@example.com", "SARN-8");
  store->refreshStatus();
  w.settle();
  // The service knows a code for this link, but the check does not bring it over: the account
  // still has none.
  EXPECT_EQ(store->account(), (Account{"me@example.com", std::nullopt}));
  w.service.renameAccount(w.clientID->current(), "renamed@example.com");
  store->refreshStatus();
  w.settle();
  EXPECT_EQ(store->account(), (Account{"renamed@example.com", std::nullopt}));
  w.service.unlink(w.clientID->current());
  store->refreshStatus();
  w.settle();
  EXPECT_FALSE(store->account());
}

TEST(AccountStore, ALinkCheckReplyForAnAccountThatChangedMeanwhileIsDropped) {
  AccountWorld w;
  auto store = w.makeStore();
  store->save(Account{"first@example.com", std::nullopt});
  // This answer would sign the first account out if it were applied in time.
  w.service.http().script(std::string(CashierApi::kStatusPath), Reply::json({{"logged_in", false}}));
  store->refreshStatus();
  w.worker.drain();  // the reply is in, not yet applied
  store->signOut();
  // The account is now a different one while the reply for the first still waits on the main
  // queue. Applied now, its "logged_in": false would sign out the second account, so the store has
  // to compare before acting.
  store->save(Account{"second@example.com", "SARN-9"});
  w.settle();
  EXPECT_EQ(store->account(), (Account{"second@example.com", "SARN-9"}));
}

TEST(AccountStore, KeychainWorkKeepsTheOrderItWasAskedIn) {
  AccountWorld w;
  auto store = w.makeStore();
  // The three calls queue their keychain work without a settle() between them. Run out of order,
  // the removal could come last and leave no code, or the first write could leave "SARN-10".
  store->save(Account{"me@example.com", "SARN-10"});
  store->signOut();
  store->save(Account{"me@example.com", "SARN-11"});
  w.settle();
  EXPECT_EQ(w.storedCode(), "SARN-11");
}

}  // namespace
}  // namespace sarn::app
