// The account card's flows over the live store and the local account service: the questions, the
// deletion's outcomes and what "Cancel" leaves alone.
#include "account_fixture.hpp"

#include <sarnvpn/account/account_card_model.hpp>

#include <gtest/gtest.h>

namespace sarn::app {
namespace {

using account_service::Reply;
using Account = AccountStore::Account;
using test::AccountWorld;

// Members are destroyed in reverse order, so the card goes before the store it was built on and
// before the counter its callback writes to. It is held in an optional so that a test can end it
// early with reset().
struct CardWorld : AccountWorld {
  std::unique_ptr<LiveAccountStore> store = makeStore();
  int dismissed = 0;
  std::optional<AccountCardModel> card;
  CardWorld() {
    store->save(Account{"me@example.com", "SARN-12"});
    // The link uses the same client id, address and code as the saved account, so the local
    // service recognises it when a test deletes it or asks for its status.
    service.link(clientID->current(), "me@example.com", "SARN-12");
    settle();
    card.emplace(*store, *texts, [this] { ++dismissed; });
  }
};

TEST(AccountCard, TheQuestionsNameTheAccountShown) {
  CardWorld w;
  EXPECT_TRUE(w.card->showsCode());
  EXPECT_EQ(w.card->signOutTitle(), "Sign out of me@example.com?");
  EXPECT_EQ(w.card->deleteMessage(), "This erases me@example.com and its account code. It cannot be undone.");
  // The same card is read again without settle(): its texts come from the store's present account,
  // and an empty code counts as no code to show.
  w.store->save(Account{"other@example.com", ""});
  EXPECT_FALSE(w.card->showsCode());
  EXPECT_EQ(w.card->signOutTitle(), "Sign out of other@example.com?");
}

TEST(AccountCard, EveryCancelSendsNothingAndKeepsTheAccount) {
  CardWorld w;
  w.card->askSignOut();
  EXPECT_TRUE(w.card->confirmSignOut());
  w.card->cancel();
  w.card->askDelete();
  w.card->cancel();
  // The third round cancels one step deeper. continueDelete() swaps the first question for the
  // final one, so confirmDelete() is already false before the cancel.
  w.card->askDelete();
  w.card->continueDelete();
  EXPECT_FALSE(w.card->confirmDelete());
  EXPECT_TRUE(w.card->confirmDeleteFinal());
  w.card->cancel();
  w.settle();
  EXPECT_FALSE(w.card->confirmSignOut() || w.card->confirmDelete() || w.card->confirmDeleteFinal());
  EXPECT_EQ(w.service.http().count(CashierApi::kDeletePath), 0u);
  EXPECT_TRUE(w.store->account());
  EXPECT_EQ(w.dismissed, 0);
}

TEST(AccountCard, SignOutForgetsTheAccountAndCloses) {
  CardWorld w;
  w.card->askSignOut();
  w.card->signOut();
  // Checked without settle(), because signing out takes effect at once on this device and needs no
  // answer from the service.
  EXPECT_FALSE(w.store->account());
  EXPECT_EQ(w.dismissed, 1);
  EXPECT_TRUE(w.service.http().requests().empty());
}

TEST(AccountCard, AFailedDeletionShowsTheMessageAndStartsOverAfterwards) {
  CardWorld w;
  w.service.http().script(std::string(CashierApi::kDeletePath), Reply::json({{"detail", "busy"}}, 503));
  w.card->askDelete();
  w.card->continueDelete();
  w.card->deleteNow();
  // deleteNow() has queued its work but nothing has run yet, so the card is caught here in its
  // waiting state.
  EXPECT_TRUE(w.card->deleting());
  w.card->askDelete();  // the button is disabled while deleting
  EXPECT_FALSE(w.card->confirmDelete());
  w.settle();
  EXPECT_FALSE(w.card->deleting());
  // The text is the general one for a 503; the service's own detail, "busy", is not shown.
  EXPECT_EQ(w.card->deleteError(), "Something went wrong. Try again.");
  EXPECT_TRUE(w.store->account());
  EXPECT_EQ(w.dismissed, 0);
  w.card->dismissError();
  EXPECT_FALSE(w.card->deleteError());
  w.card->askDelete();
  EXPECT_TRUE(w.card->confirmDelete());
}

TEST(AccountCard, ADeletionClosesTheCardWithANewClientId) {
  CardWorld w;
  const std::string old = w.clientID->current();
  w.card->askDelete();
  w.card->continueDelete();
  w.card->deleteNow();
  w.settle();
  EXPECT_EQ(w.dismissed, 1);
  EXPECT_FALSE(w.store->account());
  EXPECT_NE(w.clientID->current(), old);
  // The test put no "cid" in the settings store, so the value found here was written by the
  // deletion itself.
  EXPECT_EQ(w.settings->stringForKey("cid"), w.clientID->current());
}

TEST(AccountCard, EachAppearanceChecksTheLinkAndAnUnlinkedAccountShowsSignedOut) {
  CardWorld w;
  int changes = 0;
  auto sub = w.card->changed().connect([&] { ++changes; });
  // Just the service forgets the link; the store keeps its account until appeared() asks and the
  // reply is applied in settle().
  w.service.unlink(w.clientID->current());
  w.card->appeared();
  w.settle();
  EXPECT_EQ(w.service.http().count(CashierApi::kStatusPath), 1u);
  EXPECT_FALSE(w.card->account());
  // At least one, since the test does not fix how many notifications a sign-out causes. The card
  // stays open and shows the signed-out state, hence no dismissal.
  EXPECT_GE(changes, 1);
  EXPECT_EQ(w.dismissed, 0);
}

TEST(AccountCard, ADeletionEndingAfterTheCardClosedTouchesNoCard) {
  CardWorld w;
  w.card->askDelete();
  w.card->continueDelete();
  w.card->deleteNow();
  // The card goes while the request still waits on the worker. The store must finish the deletion
  // alone, and its completion must not reach the destroyed card or call the dismiss callback.
  w.card.reset();
  w.settle();
  EXPECT_FALSE(w.store->account());
  EXPECT_EQ(w.dismissed, 0);
}

}  // namespace
}  // namespace sarn::app
