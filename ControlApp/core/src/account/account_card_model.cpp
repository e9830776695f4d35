/*
 * Turns the account store's state into the account card's texts and drives its two destructive
 * actions. Sign-out takes one confirmation; deletion takes two, askDelete then continueDelete,
 * before deleteNow calls the store. Each step flips flags and then notifies, so listeners read the
 * new state.
 */
#include <sarnvpn/account/account_card_model.hpp>

namespace sarn::app {

AccountCardModel::AccountCardModel(AccountStore& store, const kit::Localizer& texts, std::function<void()> dismiss)
    : store_(store), texts_(texts), dismiss_(std::move(dismiss)), self_(std::make_shared<AccountCardModel*>(this)) {
  storeChanged_ = store_.changed().connect([this] { changed_.notify(); });
}

// A deletion's completion holds its own copy of self_, so nulling the shared pointer lets it
// notice that the card is gone.
AccountCardModel::~AccountCardModel() { *self_ = nullptr; }

bool AccountCardModel::showsCode() const {
  const auto& a = store_.account();
  return a && a->accountCode && !a->accountCode->empty();
}

std::string AccountCardModel::signOutTitle() const {
  constexpr std::string_view title = "Sign out of %@?";
  const auto& a = store_.account();
  return texts_.localized(title, title, {a ? a->email : std::string()});
}

std::string AccountCardModel::deleteMessage() const {
  constexpr std::string_view message = "This erases %@ and its account code. It cannot be undone.";
  const auto& a = store_.account();
  return texts_.localized(message, message, {a ? a->email : std::string()});
}

void AccountCardModel::appeared() { store_.refreshStatus(); }

void AccountCardModel::askSignOut() {
  confirmSignOut_ = true;
  changed_.notify();
}

void AccountCardModel::signOut() {
  confirmSignOut_ = false;
  store_.signOut();
  changed_.notify();
  // Runs last, after the flags are settled and listeners told; nothing here touches the card
  // afterwards.
  if (dismiss_) dismiss_();
}

void AccountCardModel::askDelete() {
  if (deleting_) return;
  confirmDelete_ = true;
  changed_.notify();
}

void AccountCardModel::continueDelete() {
  confirmDelete_ = false;
  confirmDeleteFinal_ = true;
  changed_.notify();
}

void AccountCardModel::deleteNow() {
  confirmDeleteFinal_ = false;
  // A second confirmation during a running deletion sends no second request.
  if (deleting_) return;
  deleting_ = true;
  changed_.notify();
  store_.deleteAccount([self = self_](std::optional<std::string> message) {
    AccountCardModel* card = *self;
    if (!card) return;
    card->deleting_ = false;
    card->deleteError_ = std::move(message);
    card->changed_.notify();
    // No message means the deletion succeeded, so the card closes; otherwise it stays to show the
    // error.
    if (!card->deleteError_ && card->dismiss_) card->dismiss_();
  });
}

// Withdraws open questions only; a deletion already running continues, as deleting_ is untouched.
void AccountCardModel::cancel() {
  confirmSignOut_ = confirmDelete_ = confirmDeleteFinal_ = false;
  changed_.notify();
}

void AccountCardModel::dismissError() {
  deleteError_.reset();
  changed_.notify();
}

}  // namespace sarn::app
