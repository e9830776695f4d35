// The sign-in sheet's rules against the local account service, on manual time: the address as
// sent, the code entry, the cool-down, refusals and what a verification records.
#include "account_fixture.hpp"

#include <sarnvpn/account/sign_in_model.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

using account_service::Reply;
using json = nlohmann::json;
using Account = AccountStore::Account;
using test::AccountWorld;
using namespace std::chrono_literals;

// Adds a store, a sheet and two callback counters to the account world. Members are built in this
// order and destroyed in reverse, so the store must stay above the sheet, which keeps a raw
// pointer to it. The callbacks capture this, so a SheetWorld must stay where it was built.
struct SheetWorld : AccountWorld {
  std::unique_ptr<LiveAccountStore> store = makeStore();
  int signedIn = 0;
  int dismissed = 0;
  std::shared_ptr<SignInModel> sheet = SignInModel::make({
      .cashier = cashier,
      .clientID = [id = clientID] { return id->current(); },
      .store = store.get(),
      .worker = workerQueue(),
      .main = &main,
      .post = [this](MainQueue::Task task) { main.post(std::move(task)); },
      .texts = texts,
      .displayName = "SarnVPN",
      .siteHost = "sarnvpn.example",
      .onSignedIn = [this] { ++signedIn; },
      .dismiss = [this] { ++dismissed; },
  });

  // Types an address, sends it and lets the queued work finish. The code stage is reached only if
  // the service accepts: with the service stopped the sheet stays at the email stage, which a
  // later test relies on.
  void toCodeStage(std::string typed = "me@example.com") {
    sheet->setEmail(std::move(typed));
    sheet->sendCode();
    settle();
  }
};

TEST(SignIn, OnlyAPlausibleAddressMayBeSent) {
  struct Row {
    const char* typed;
    bool valid;
  };
  const Row rows[] = {
      {"me@example.com", true},     {"  Me@Example.COM \n", true}, {"a@b.c@d.e", true},
      {"@x.y", false},              {"a@.b", false},               {"a@b.", false},
      {"a@b", false},               {"me @example.com", false},    {"", false},
      {"me.example.com", false},    {"a@b.c", true},
  };
  for (const auto& row : rows) EXPECT_EQ(SignInModel::isEmailValid(row.typed), row.valid) << row.typed;
  // Length alone is no ground for refusal: 1024 letters fail for want of an @, while 1005
  // characters with a proper ending pass.
  EXPECT_FALSE(SignInModel::isEmailValid(std::string(1024, 'a')));
  EXPECT_TRUE(SignInModel::isEmailValid(std::string(1000, 'a') + "@b.cd"));
  EXPECT_EQ(SignInModel::normalizedEmail("\t Me@ExAmple.COM \r\n"), "me@example.com");
}

TEST(SignIn, TheCodeKeepsTheFirstSixNumbers) {
  struct Row {
    const char* typed;
    const char* kept;
  };
  // Other characters are dropped first and the rest is cut to six, so "1 2 3 4 5 6" keeps all its
  // digits and "1234567" loses the 7. Bytes that are not valid UTF-8 are skipped without ending
  // the scan. Their literal is split in two because a hex escape would otherwise swallow the "12"
  // after it.
  const Row rows[] = {
      {"1 2 3 4 5 6", "123456"},
      {"1234567", "123456"},
      {"12ab34", "1234"},
      {"code: 98-76-54!", "987654"},
      {"\u0661\u0662\u0663", "\u0661\u0662\u0663"},  // Arabic-Indic digits are numbers too
      {"abc", ""},
      {"\xff\xfe" "12", "12"},
  };
  for (const auto& row : rows) EXPECT_EQ(SignInModel::codeDigits(row.typed), row.kept) << row.typed;
}

TEST(SignIn, TheCodeIsMailedToTheTrimmedLowerCaseAddress) {
  SheetWorld w;
  w.sheet->setEmail("  Me@Example.COM ");
  EXPECT_TRUE(w.sheet->isEmailValid());
  w.sheet->sendCode();
  // The request waits on the worker until settle() runs it, so the busy state can be observed here
  // and the second press below really meets it.
  EXPECT_TRUE(w.sheet->busy());
  w.sheet->sendCode();  // busy: nothing more
  w.settle();
  EXPECT_EQ(w.service.http().count(CashierApi::kStartPath), 1u);
  EXPECT_EQ(w.lastBody(CashierApi::kStartPath)["email"], "me@example.com");
  EXPECT_EQ(w.lastBody(CashierApi::kStartPath)["cid"], w.clientID->current());
  EXPECT_EQ(w.sheet->stage(), SignInModel::Stage::code);
  EXPECT_EQ(w.sheet->sentEmail(), "me@example.com");
  // The typed text is left as it was, and only sentEmail() and the request carry the trimmed
  // lower-case form.
  EXPECT_EQ(w.sheet->email(), "  Me@Example.COM ");
  EXPECT_EQ(w.sheet->focus(), SignInModel::Field::code);
  EXPECT_EQ(w.sheet->title(), "Check your email");
  EXPECT_FALSE(w.sheet->busy());
}

TEST(SignIn, PastedDigitsVerifyAndRecordTheAccount) {
  SheetWorld w;
  w.toCodeStage();
  // Seven digits are cut to 424242, the code the service mailed. Reaching six starts the
  // verification by itself, without a button, hence busy on the next lines.
  w.sheet->codeChanged("4 2 4 2 4 2 7");
  EXPECT_EQ(w.sheet->code(), "424242");
  EXPECT_TRUE(w.sheet->busy());
  w.settle();
  ASSERT_TRUE(w.store->account());
  EXPECT_EQ(w.store->account()->email, "me@example.com");
  EXPECT_TRUE(w.store->account()->accountCode);
  EXPECT_EQ(w.signedIn, 1);
  EXPECT_EQ(w.dismissed, 1);
  EXPECT_EQ(w.lastBody(CashierApi::kVerifyPath)["code"], "424242");
}

TEST(SignIn, TheCoolDownCountsDownOnceASecondThenOffersANewCode) {
  SheetWorld w;
  w.toCodeStage();
  EXPECT_EQ(w.sheet->resendWait(), 30);
  EXPECT_EQ(w.sheet->resendText(), "Resend code in 0:30");
  // Manual time makes the count exact: 30 - 3 = 27, then 27 - 26 = 1, then 0 after one more
  // second.
  w.main.advance(3s);
  EXPECT_EQ(w.sheet->resendText(), "Resend code in 0:27");
  w.main.advance(26s);
  EXPECT_EQ(w.sheet->resendWait(), 1);
  w.main.advance(1s);
  EXPECT_EQ(w.sheet->resendWait(), 0);
  // No tick once the button shows: time moves, the sheet does not redraw.
  int changes = 0;
  auto sub = w.sheet->changed().connect([&] { ++changes; });
  w.main.advance(10s);
  EXPECT_EQ(changes, 0);
  // Resending works here because the wait has reached 0. It makes the second start request and
  // sets the wait back to 30.
  w.sheet->resendCode();
  w.settle();
  EXPECT_EQ(w.service.http().count(CashierApi::kStartPath), 2u);
  EXPECT_EQ(w.sheet->notice(), "New code sent.");
  EXPECT_EQ(w.sheet->resendWait(), 30);
}

TEST(SignIn, RefusedCodesSayWhyAndEmptyTheBoxes) {
  struct Row {
    Reply reply;
    std::string error;
    // Seconds left before a new code may be asked for. An expired code lifts the cool-down at
    // once, since a new code is the only way on. After the other refusals it still reads 30, as no
    // time passes in this test.
    int waitAfter;
  };
  const Row rows[] = {
      {Reply::json({{"detail", "code expired or not requested"}}, 401), "This code has expired. Send a new one.", 0},
      {Reply::json({{"detail", "wrong code"}}, 401), "That code isn't right. Check the email and try again.", 30},
      {Reply::json({{"ok", false}}, 200), "Something went wrong. Try again.", 30},
      {Reply::json({{"detail", "code must be 6 digits"}}, 400), "Enter all six digits of the code.", 30},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    // A new world for each row, so no error, cool-down or scripted reply carries over from the row
    // before.
    SheetWorld w;
    w.toCodeStage();
    w.service.http().script(std::string(CashierApi::kVerifyPath), row.reply);
    w.sheet->codeChanged("111111");
    // The worker goes first: it makes the request and posts the outcome to the main queue, which
    // would have nothing to run if it were drained before.
    w.worker.drain();
    w.main.drain();
    EXPECT_EQ(w.sheet->error(), row.error);
    EXPECT_EQ(w.sheet->code(), "");
    EXPECT_EQ(w.sheet->resendWait(), row.waitAfter);
    EXPECT_EQ(w.sheet->focus(), SignInModel::Field::code);
    EXPECT_FALSE(w.store->account());
    EXPECT_EQ(w.signedIn, 0);
    w.sheet->codeChanged("1");  // the next digit clears the error
    EXPECT_FALSE(w.sheet->error());
  }
}

TEST(SignIn, WhileBusyASixthDigitStartsNoSecondVerification) {
  SheetWorld w;
  w.toCodeStage();
  w.sheet->codeChanged("000000");
  ASSERT_TRUE(w.sheet->busy());
  // Six digits would normally start a verification and resendCode() would ask for a new code, but
  // the first verification is still queued, so both must be ignored and one job stays pending.
  w.sheet->codeChanged("999999");
  w.sheet->resendCode();
  EXPECT_EQ(w.worker.pending(), 1u);
  w.settle();
  EXPECT_EQ(w.service.http().count(CashierApi::kVerifyPath), 1u);
  // The one start request is the one toCodeStage() made, so the resend sent nothing.
  EXPECT_EQ(w.service.http().count(CashierApi::kStartPath), 1u);
}

TEST(SignIn, ADifferentAddressKeepsWhatWasTypedWithoutACoolDown) {
  SheetWorld w;
  w.toCodeStage("  Me@Example.com");
  w.sheet->codeChanged("12");
  w.sheet->useDifferentEmail();
  EXPECT_EQ(w.sheet->stage(), SignInModel::Stage::email);
  EXPECT_EQ(w.sheet->email(), "  Me@Example.com");
  EXPECT_EQ(w.sheet->code(), "");
  // Going back clears the wait, so a corrected address can be sent at once instead of sitting out
  // the first one's 30 seconds.
  EXPECT_EQ(w.sheet->resendWait(), 0);
  EXPECT_EQ(w.sheet->focus(), SignInModel::Field::email);
  EXPECT_EQ(w.sheet->subtitle(), "Use the same email address as on sarnvpn.example.");
}

TEST(SignIn, WithoutTheServiceTheMessageNamesTheBrand) {
  SheetWorld w;
  // Stopped before the address is sent, so the very first request fails and the sheet must stay
  // where the address can be edited.
  w.service.http().stop();
  w.toCodeStage();
  EXPECT_EQ(w.sheet->stage(), SignInModel::Stage::email);
  EXPECT_EQ(w.sheet->error(), "Couldn't reach SarnVPN. Check your connection and try again.");
  w.sheet->setEmail("me@example.co");
  EXPECT_FALSE(w.sheet->error());
}

TEST(SignIn, AVerificationThatEndsAfterTheSheetClosedStillRecordsTheAccount) {
  SheetWorld w;
  w.toCodeStage();
  w.sheet->codeChanged("424242");
  // The verification is queued but has not run when the sheet is let go. Its job must therefore
  // reach the store without the sheet, or the user would be signed in at the service with no
  // account recorded here. The dismiss callback stays silent because the sheet is already gone.
  w.sheet->detach();
  w.sheet.reset();
  w.settle();
  ASSERT_TRUE(w.store->account());
  EXPECT_EQ(w.store->account()->email, "me@example.com");
  EXPECT_EQ(w.dismissed, 0);
}

}  // namespace
}  // namespace sarn::app
