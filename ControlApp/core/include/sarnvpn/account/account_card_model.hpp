// AccountCardModel: the account card's flows. Sign-out asks once; deletion asks twice, then waits
// for the store, and a failure shows the store's message until it is dismissed, after which the
// flow starts again from the first question. The account itself is always the store's. Main
// thread only.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <SarnVPNKit/localizer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sarn::app {

class AccountCardModel {
 public:
  // `store` must outlive the model; `dismiss` closes the card.
  AccountCardModel(AccountStore& store, const kit::Localizer& texts, std::function<void()> dismiss);
  ~AccountCardModel();

  const std::optional<AccountStore::Account>& account() const { return store_.account(); }
  bool showsCode() const;
  bool confirmSignOut() const { return confirmSignOut_; }
  bool confirmDelete() const { return confirmDelete_; }
  bool confirmDeleteFinal() const { return confirmDeleteFinal_; }
  bool deleting() const { return deleting_; }
  const std::optional<std::string>& deleteError() const { return deleteError_; }

  // "Sign out of <address>?" and the first deletion question's message, for the account shown now.
  std::string signOutTitle() const;
  std::string deleteMessage() const;

  // The card came on screen.
  void appeared();
  void askSignOut();
  void signOut();  // the dialog's "Sign out"
  void askDelete();
  void continueDelete();  // the first question's "Continue"
  void deleteNow();       // the final question's "Delete account"
  // "Cancel" in any question, or the question closed otherwise.
  void cancel();
  void dismissError();

  Signal& changed() { return changed_; }

 private:
  AccountStore& store_;
  const kit::Localizer& texts_;
  std::function<void()> dismiss_;
  bool confirmSignOut_ = false;
  bool confirmDelete_ = false;
  bool confirmDeleteFinal_ = false;
  bool deleting_ = false;
  std::optional<std::string> deleteError_;
  std::shared_ptr<AccountCardModel*> self_;  // a deletion that ends after the card finds it empty
  Signal::Subscription storeChanged_;
  Signal changed_;
};

}  // namespace sarn::app
